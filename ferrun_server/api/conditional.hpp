// Entity-tag conditions: If-None-Match lists and the request header lines that the file
// responses look at. Only entity tags count; dates and every other condition are ignored.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_server::api {

// The header lines a byte response depends on, as the request carried them (all lines of
// each name, in order). Copied out of the request, so a handler task owns what it reads.
struct RequestConditions {
  std::vector<std::string> if_none_match;
  std::vector<std::string> range;
  std::vector<std::string> if_range;
};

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

// If-Range keeps a range only for a strong tag byte-equal to the validator.
bool if_range_holds(std::span<const std::string> lines, std::string_view validator);

}  // namespace ferrun_server::api
