// Header field storage and the comma-list token test.
#include "ferrun_server/http/headers.hpp"

#include <algorithm>

namespace ferrun_server::http {

namespace {
// Keeps header fields in a plain vector in order of arrival and finds them by scanning it with
// iequals, which folds only A to Z and so does not depend on the locale. The getters return views
// into the stored strings, so a view must not be used after its field is changed or removed.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.name, name)) out.emplace_back(f.value);
  }
  return out;
}

void Headers::append(std::string name, std::string value) {
  fields_.push_back(Field{std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return iequals(f.name, name); });
  if (first == fields_.end()) {
    fields_.push_back(Field{std::string(name), std::move(value)});
    return;
  }
  // Setting b on the fields a, b, c, b gives a, b, c: the first b takes the new value and keeps
  // its name as spelled, and the last one is removed below.
  first->value = std::move(value);
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const Field& f) { return iequals(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

bool header_lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Without a comma, substr takes the whole rest. For "keep-alive, close" the items are
    // "keep-alive" and then "close", its leading space trimmed.
    const auto item = trim_ows(value.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace ferrun_server::http
