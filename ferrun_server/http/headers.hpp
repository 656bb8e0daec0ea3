// Header fields of a request or response: names compare without regard to ASCII case,
// values are kept as received, and the order of fields (and of repeated names) is kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrun_server::http {

bool iequals(std::string_view a, std::string_view b);
// Spaces and tabs removed at both ends.
std::string_view trim_ows(std::string_view s);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
  };

  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  std::vector<std::string_view> get_all(std::string_view name) const;

  void append(std::string name, std::string value);
  // Room for `count` fields, for a message whose fields are known in number.
  void reserve(std::size_t count) { fields_.reserve(count); }
  // Replaces every earlier field of that name with one field at the place of the first.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Field> fields_;
};

// True when a comma-separated header value lists `token` (ASCII case ignored), as in
// "Connection: keep-alive, close".
bool header_lists_token(std::string_view value, std::string_view token);

}  // namespace ferrun_server::http
