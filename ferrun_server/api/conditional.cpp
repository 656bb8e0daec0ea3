// The request conditions: entity tags, HTTP-dates and their order of evaluation.
#include "ferrun_server/api/conditional.hpp"

#include <array>
#include <chrono>

#include "ferrun_server/http/headers.hpp"

namespace ferrun_server::api {

namespace {

std::string_view drop_weak(std::string_view tag) {
  // W/"a" becomes "a" with its quotes kept. Weak comparison needs both sides stripped this way.
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Calls `member` on each comma-separated member (trimmed, never empty) of one list value,
// commas inside quotes not splitting; stops at the first true.
template <class Member>
bool any_member(std::string_view value, Member member) {
  const auto one = [&](std::string_view text) {
    text = http::trim_ows(text);
    return !text.empty() && member(text);
  };
  // A comma counts as a separator only outside quotes, so "a,b", "c" has two members. After an
  // unclosed quote, the rest of the value is one member.
  bool quoted = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ',' && !quoted) {
      if (one(value.substr(begin, i - begin))) return true;
      begin = i + 1;
    }
  }
  // The text after the last comma has no comma to trigger the test in the loop; a value without
  // commas is tested only here.
  return one(value.substr(begin));
}

// Blank lines count as no condition, so evaluate_preconditions treats an empty If-Match like an
// absent one.
bool has_condition(std::span<const std::string> lines) {
  for (const auto& line : lines) {
    if (!http::trim_ows(line).empty()) return true;
  }
  return false;
}

// Fixed-width decimal digits; false unless every character is one.
bool digits(std::string_view text, int& out) {
  out = 0;
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // There is no overflow check: callers must pass short fields, and those here are at most four
    // characters.
    out = out * 10 + (c - '0');
  }
  return true;
}

int month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  }
  // 0 stands for an unknown name, which unix_seconds turns into no date. The match is
  // case-sensitive.
  return 0;
}

// long_form selects the full names used by the RFC 850 form; the other two forms use the
// three-letter names.
bool is_day_name(std::string_view name, bool long_form) {
  static constexpr std::array<std::string_view, 7> kShort = {"Mon", "Tue", "Wed", "Thu",
                                                             "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 7> kLong = {
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
  for (std::size_t i = 0; i < kShort.size(); ++i) {
    if ((long_form ? kLong[i] : kShort[i]) == name) return true;
  }
  return false;
}

// "HH:MM:SS" as seconds of the day; a leap second (60) is allowed.
std::optional<int> time_of_day(std::string_view text) {
  int h = 0;
  int m = 0;
  int s = 0;
  // The length is tested first, so the fixed positions after it exist. "08:49:37" gives 28800 +
  // 2940 + 37 = 31777.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':' || !digits(text.substr(0, 2), h) ||
      !digits(text.substr(3, 2), m) || !digits(text.substr(6, 2), s) || h > 23 || m > 59 ||
      s > 60) {
    return std::nullopt;
  }
  return h * 3600 + m * 60 + s;
}

std::optional<std::int64_t> unix_seconds(int year, int month, int day, int seconds_of_day) {
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // This refuses days the calendar does not have, such as 30 February, before the conversion to a
  // day count.
  if (month == 0 || !date.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // Days before 1970 count negative. A leap second runs into the next day: 23:59:60 adds 86400,
  // the same as the following midnight.
  return static_cast<std::int64_t>(days) * 86400 + seconds_of_day;
}

}  // namespace

bool header_value_is_visible(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, bytes above 0x7F would be negative; the cast lets both bounds compare
    // plain byte values.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

bool etag_list_matches(std::string_view validator, std::string_view value) {
  return any_member(value, [&](std::string_view member) {
    // Only the list member is stripped here, so the validator must arrive without its "W/", as
    // if_none_match_matches passes it.
    return member == "*" || drop_weak(member) == validator;
  });
}

bool if_none_match_matches(std::span<const std::string> lines, std::string_view validator) {
  validator = drop_weak(validator);
  for (const auto& line : lines) {
    // An unreadable line is skipped by itself; the other lines can still match.
    if (!header_value_is_visible(line)) continue;
    if (etag_list_matches(validator, line)) return true;
  }
  return false;
}

bool if_match_holds(std::span<const std::string> lines, std::string_view validator) {
  // No condition holds trivially, but once a line says something, one member has to match or the
  // result is false.
  if (!has_condition(lines)) return true;
  // A weak validator can never be compared strongly.
  const bool strong = !validator.empty() && validator.front() == '"';
  for (const auto& line : lines) {
    if (!header_value_is_visible(line)) continue;
    const bool matched = any_member(line, [&](std::string_view member) {
      // "*" matches whatever the validator is, even a weak or empty one. Other members are
      // compared whole, so a weak member never equals a strong validator.
      return member == "*" || (strong && member == validator);
    });
    if (matched) return true;
  }
  return false;
}

// The length and separators pick one of three date forms. Once a form is picked, a bad field gives
// no date instead of trying the next form. now_unix_s matters only for the two-digit year of RFC
// 850.
std::optional<std::int64_t> http_date_parse(std::string_view text, std::int64_t now_unix_s) {
  int day = 0;
  int year = 0;
  if (text.size() == 29 && text.substr(3, 2) == ", " && text.substr(25) == " GMT") {
    // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
    const auto time = time_of_day(text.substr(17, 8));
    if (!is_day_name(text.substr(0, 3), false) || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || !digits(text.substr(5, 2), day) || !digits(text.substr(12, 4), year) ||
        !time) {
      return std::nullopt;
    }
    return unix_seconds(year, month_number(text.substr(8, 3)), day, *time);
  }
  // The shortest full day names, such as "Sunday", have six letters, so a comma earlier than index
  // 6 cannot belong to this form.
  if (const auto comma = text.find(", "); comma != std::string_view::npos && comma >= 6) {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    const auto rest = text.substr(comma + 2);
    if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' ||
        rest.substr(18) != " GMT" || !is_day_name(text.substr(0, comma), true) ||
        !digits(rest.substr(0, 2), day) || !digits(rest.substr(7, 2), year)) {
      return std::nullopt;
    }
    const auto time = time_of_day(rest.substr(10, 8));
    if (!time) return std::nullopt;
    // The year of these two digits that lies at most 50 years after now.
    const auto now_days = std::chrono::sys_days(std::chrono::days(now_unix_s / 86400));
    const int this_year = static_cast<int>(std::chrono::year_month_day(now_days).year());
    int full = this_year - this_year % 100 + year;
    // With now in 2024, "94" first gives 2094, which is past 2074 and becomes 1994, while "30"
    // stays 2030.
    if (full > this_year + 50) full -= 100;
    return unix_seconds(full, month_number(rest.substr(3, 3)), day, *time);
  }
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    const auto time = time_of_day(text.substr(11, 8));
    // A one-digit day is padded with a space, which digits would refuse, so only the digit is
    // passed on.
    const auto day_text = text[8] == ' ' ? text.substr(9, 1) : text.substr(8, 2);
    if (!is_day_name(text.substr(0, 3), false) || !digits(day_text, day) ||
        !digits(text.substr(20, 4), year) || !time) {
      return std::nullopt;
    }
    return unix_seconds(year, month_number(text.substr(4, 3)), day, *time);
  }
  return std::nullopt;
}

bool if_unmodified_since_holds(std::span<const std::string> lines, std::int64_t modified_ms,
                               std::int64_t now_unix_s) {
  // A missing, repeated or unparsable date is ignored, and the condition then counts as held.
  if (lines.size() != 1) return true;
  const auto date = http_date_parse(http::trim_ows(lines.front()), now_unix_s);
  if (!date) return true;
  // The header carries whole seconds, so the file time is rounded down to match: 1500 ms gives 1.
  // Plain division would round negative times up, hence the second branch: -1500 ms gives -2, not
  // -1.
  const std::int64_t modified_s =
      modified_ms >= 0 ? modified_ms / 1000 : -((-modified_ms + 999) / 1000);
  return modified_s <= *date;
}

Precondition evaluate_preconditions(const RequestConditions& request, std::string_view validator,
                                    std::optional<std::int64_t> modified_ms) {
  // The order matters. If-Match, when present, replaces the date check even if it holds, and
  // either failure is reported before If-None-Match is looked at. Without a modification time the
  // date check is skipped.
  if (has_condition(request.if_match)) {
    if (!if_match_holds(request.if_match, validator)) return Precondition::Failed;
  } else if (modified_ms) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (!if_unmodified_since_holds(request.if_unmodified_since, *modified_ms, now)) {
      return Precondition::Failed;
    }
  }
  if (if_none_match_matches(request, validator)) return Precondition::NotModified;
  return Precondition::Proceed;
}

bool if_range_holds(std::span<const std::string> lines, std::string_view validator) {
  // Without If-Range nothing limits the range, so choose_range goes on to honour it.
  if (lines.empty()) return true;
  const std::string_view first = lines.front();
  if (!header_value_is_visible(first)) return false;
  const std::string_view tag = http::trim_ows(first);
  // Only a strong tag starts with a quote. A weak tag or a date fails here, and choose_range then
  // sends the whole file.
  if (tag.empty() || tag.front() != '"') return false;
  // A weak or empty validator cannot prove that the bytes are the same, so parts are not joined on
  // it.
  if (validator.empty() || validator.front() != '"') return false;
  return tag == validator;
}

}  // namespace ferrun_server::api
