// Entity-tag conditions of If-None-Match and If-Range.
#include "ferrun_server/api/conditional.hpp"

#include "ferrun_server/http/headers.hpp"

namespace ferrun_server::api {

namespace {

std::string_view drop_weak(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

bool header_value_is_visible(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

bool etag_list_matches(std::string_view validator, std::string_view value) {
  const auto member_matches = [&](std::string_view member) {
    member = http::trim_ows(member);
    if (member.empty()) return false;
    if (member == "*") return true;
    return drop_weak(member) == validator;
  };
  bool quoted = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ',' && !quoted) {
      if (member_matches(value.substr(begin, i - begin))) return true;
      begin = i + 1;
    }
  }
  return member_matches(value.substr(begin));
}

bool if_none_match_matches(std::span<const std::string> lines, std::string_view validator) {
  validator = drop_weak(validator);
  for (const auto& line : lines) {
    if (!header_value_is_visible(line)) continue;
    if (etag_list_matches(validator, line)) return true;
  }
  return false;
}

bool if_range_holds(std::span<const std::string> lines, std::string_view validator) {
  if (lines.empty()) return true;
  const std::string_view first = lines.front();
  if (!header_value_is_visible(first)) return false;
  const std::string_view tag = http::trim_ows(first);
  if (tag.empty() || tag.front() != '"') return false;
  if (validator.empty() || validator.front() != '"') return false;
  return tag == validator;
}

}  // namespace ferrun_server::api
