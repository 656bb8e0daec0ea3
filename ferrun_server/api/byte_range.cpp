// Range parsing and the range decision of file responses.
#include "ferrun_server/api/byte_range.hpp"

#include <limits>

#include "ferrun_server/http/headers.hpp"

namespace ferrun_server::api {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits only, at least one; saturates at the largest value.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before the multiplication, so nothing wraps. Once at the maximum, the value
    // stays there whatever digits follow, and a later non-digit still refuses the text.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<ByteRange> parse_byte_range(std::string_view value) {
  value = http::trim_ows(value);
  const auto equals = value.find('=');
  // "bytes" has five letters, so the "=" must be at index 5; "bytes =0-1" has it at 6 and is
  // refused.
  if (equals != 5 || !http::iequals(value.substr(0, equals), "bytes")) return std::nullopt;
  const std::string_view spec = value.substr(equals + 1);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = spec.substr(0, dash);
  // Everything after the first dash has to be one number, which is how a list fails: "0-1,5-6"
  // leaves "1,5-6" here.
  const std::string_view last = spec.substr(dash + 1);
  // "-500" asks for the last 500 bytes. A lone "-" ends here too and is refused, as parse_number
  // wants at least one digit.
  if (first.empty()) {
    const auto length = parse_number(last);
    if (!length) return std::nullopt;
    return RangeSuffix{*length};
  }
  const auto start = parse_number(first);
  if (!start) return std::nullopt;
  if (last.empty()) return RangeFrom{*start};
  const auto end = parse_number(last);
  if (!end || *end < *start) return std::nullopt;
  return RangeFromTo{*start, *end};
}

RangeChoice choose_range(const RequestConditions& request, bool is_get, std::string_view validator,
                         std::uint64_t total) {
  // For an empty file, total - 1 would wrap, so end is 0 and only the count of 0 tells that there
  // is nothing to send.
  const RangeChoice whole{RangeOutcome::Whole, 0, total == 0 ? 0 : total - 1, total};
  if (!is_get || request.range.size() != 1) return whole;
  if (!header_value_is_visible(request.range.front())) return whole;
  const auto range = parse_byte_range(request.range.front());
  // A failed If-Range means the client's part belongs to another state of the file, so it gets the
  // whole file and not a refusal.
  if (!range || !if_range_holds(request.if_range, validator)) return whole;

  const RangeChoice refused{RangeOutcome::Unsatisfiable, 0, 0, 0};
  if (total == 0) return refused;
  std::uint64_t start = 0;
  std::uint64_t end = total - 1;
  if (const auto* from_to = std::get_if<RangeFromTo>(&*range)) {
    if (from_to->start >= total) return refused;
    start = from_to->start;
    // An end past the file is clamped, including a saturated one: "0-999" of 200 bytes gives 0 to
    // 199.
    end = std::min(from_to->end, total - 1);
  } else if (const auto* from = std::get_if<RangeFrom>(&*range)) {
    if (from->start >= total) return refused;
    start = from->start;
  } else {
    const auto length = std::get<RangeSuffix>(*range).length;
    if (length == 0) return refused;
    // The last 50 of 200 bytes start at 150; a suffix longer than the file starts at 0 instead of
    // wrapping below it.
    start = length <= total ? total - length : 0;
  }
  // Both ends are inclusive, hence the + 1: 150 to 199 is 50 bytes.
  return RangeChoice{RangeOutcome::Partial, start, end, end - start + 1};
}

}  // namespace ferrun_server::api
