// The conditions of a request: If-Match and If-Unmodified-Since (412 when they fail),
// If-None-Match (304) and If-Range, evaluated in the order of RFC 9110 section 13.2.2.
// If-Modified-Since is not evaluated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_server::api {

// The header lines a byte response depends on, as the request carried them (all lines of
// each name, in order). Copied out of the request, so a handler task owns what it reads.
struct RequestConditions {
  std::vector<std::string> if_none_match{};
  std::vector<std::string> range{};
  std::vector<std::string> if_range{};
  std::vector<std::string> if_match{};
  std::vector<std::string> if_unmodified_since{};
};

// What the preconditions decide before the method runs.
enum class Precondition : std::uint8_t {
  Proceed,      // serve as asked (a range may still apply)
  NotModified,  // 304
  Failed,       // 412
};

// `validator` is the selected representation's entity tag; `modified_ms` its modification
// time (unix milliseconds), none when it has none, so that If-Unmodified-Since is ignored.
Precondition evaluate_preconditions(const RequestConditions& request, std::string_view validator,
                                    std::optional<std::int64_t> modified_ms);

// Bytes 0x20..0x7E and tab only: what a header value must be made of to be read at all.
bool header_value_is_visible(std::string_view value);

// One If-None-Match value against the validator: "*" matches anything; tags compare
// weakly (a leading W/ on either side is ignored); commas inside quotes do not split.
bool etag_list_matches(std::string_view validator, std::string_view value);

// Every readable If-None-Match line in order; false when there is none.
bool if_none_match_matches(std::span<const std::string> lines, std::string_view validator);
inline bool if_none_match_matches(const RequestConditions& request, std::string_view validator) {
  return if_none_match_matches(request.if_none_match, validator);
}

// If-Match: a strong tag byte-equal to the validator, or "*"; a weak tag never matches, nor
// does a line that is not readable. Empty lines are no condition: with only those (or
// none) the result is true.
bool if_match_holds(std::span<const std::string> lines, std::string_view validator);

// An HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime) as unix seconds;
// none when the text is not one. A two-digit year is taken within 50 years of `now_unix_s`.
std::optional<std::int64_t> http_date_parse(std::string_view text, std::int64_t now_unix_s);

// If-Unmodified-Since: true unless its one valid date is earlier than `modified_ms` (at
// whole seconds). Several lines, or a value that is not a date, are ignored.
bool if_unmodified_since_holds(std::span<const std::string> lines, std::int64_t modified_ms,
                               std::int64_t now_unix_s);

// If-Range keeps a range only for a strong tag byte-equal to the validator.
bool if_range_holds(std::span<const std::string> lines, std::string_view validator);

}  // namespace ferrun_server::api
