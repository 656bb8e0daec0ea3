// Response framing and the header block.
#include "ferrun_server/serve/response_head.hpp"

#include <ctime>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ferrun_server/http/status.hpp"

namespace ferrun_server::serve {

// Day and month names come from the tables here, not from strftime, so the process locale cannot
// change them.
std::string http_date(std::int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// The date line changes once a second; each thread formats it only then.
std::string_view date_of(std::int64_t unix_seconds) {
  thread_local std::int64_t formatted_at = -1;
  thread_local std::string text;
  // The empty check covers a first call whose time equals the initial -1. The returned view is
  // good until this thread formats another second, so callers copy it at once.
  if (unix_seconds != formatted_at || text.empty()) {
    text = http_date(unix_seconds);
    formatted_at = unix_seconds;
  }
  return text;
}

}  // namespace

WirePlan plan_response(http::Response& response, http::Method request_method, unsigned version,
                       bool keep_alive, std::int64_t unix_seconds, std::string head_room) {
  WirePlan plan;
  auto& h = response.headers;
  // Read the handler's wish to close before its header is erased; the connection line is written
  // afresh at the end from the final decision.
  if (auto c = h.get("connection"); c && http::header_lists_token(*c, "close")) keep_alive = false;
  h.erase("connection");
  // A handler's own transfer-encoding could contradict the framing chosen below.
  h.erase("transfer-encoding");

  const auto status = response.status;
  const bool bodiless_status = (status >= 100 && status < 200) || status == 204 || status == 304;
  const auto size = http::body_size(response.body);
  const bool body_absent = std::holds_alternative<std::monostate>(response.body);

  // The status is tested before the body: a 204 given a body still goes out with no body bytes and
  // no length.
  if (bodiless_status) {
    plan.framing = Framing::None;
    // A 304 may carry the length of what a 200 would send; the others carry none.
    if (status != 304) h.erase("content-length");
  } else if (size) {
    // An absent body with a length given by the handler answers HEAD with the length of
    // the GET answer.
    if (!(body_absent && h.contains("content-length")))
      h.set("content-length", std::to_string(*size));
    plan.framing = Framing::Length;
  } else {
    h.erase("content-length");
    // The version is major and minor as one number, 11 for HTTP/1.1. Older peers do not know
    // chunked coding, so only the close can mark where their body ends, and keep_alive must go
    // false.
    if (version >= 11) {
      plan.framing = Framing::Chunked;
      h.set("transfer-encoding", "chunked");
    } else {
      plan.framing = Framing::Close;
      keep_alive = false;
    }
  }
  // Comes after the headers are settled, so HEAD shows the same length or coding as GET but sends
  // no body. A keep_alive already turned off above stays off.
  if (request_method == http::Method::Head) plan.framing = Framing::None;
  plan.keep_alive = keep_alive;

  std::string head = std::move(head_room);
  // clear() keeps the capacity, so a head handed back from an earlier answer usually saves the
  // allocation.
  head.clear();
  head.reserve(256);
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  head += std::to_string(status);
  head += ' ';
  // A status without a known phrase leaves the text empty; the space before it stays, as the
  // status line requires.
  head += http::reason_phrase(status).value_or("");
  head += "\r\n";
  bool has_date = false;
  for (const auto& f : h.fields()) {
    // A date set by the handler, in any letter case, is kept and suppresses the generated one.
    if (http::iequals(f.name, "date")) has_date = true;
    head += f.name;
    head += ": ";
    head += f.value;
    head += "\r\n";
  }
  if (!has_date) {
    head += "date: ";
    head += date_of(unix_seconds);
    head += "\r\n";
  }
  // HTTP/1.1 persists by default and needs a line only to close; HTTP/1.0 closes by default and
  // must be told to stay.
  if (!keep_alive) {
    head += "connection: close\r\n";
  } else if (version < 11) {
    head += "connection: keep-alive\r\n";
  }
  head += "\r\n";
  plan.head = std::move(head);
  return plan;
}

// Lower-case hex without padding: 6699 gives "1a2b". A size of 0 would give the line that begins
// the last chunk and so end the body early; empty pieces must not be framed with it.
std::string chunk_size_line(std::size_t size) {
  return fmt::format("{:x}\r\n", size);
}

}  // namespace ferrun_server::serve
