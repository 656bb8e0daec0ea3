// ASCII-only character and case helpers, for texts whose letters are compared or
// written the same whatever the locale.
#pragma once

#include <string>
#include <string_view>

namespace ferrun_core {

inline bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace ferrun_core
