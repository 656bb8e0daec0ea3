// Minimal UTF-8 stepping used by the text helpers: decode one scalar value at a
// position, append one, and check a byte string for validity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ferrun_core::utf8 {

struct Decoded {
  char32_t cp;      // U+FFFD for an invalid sequence
  std::size_t len;  // bytes consumed, at least 1
  bool valid;
};

Decoded decode(std::string_view text, std::size_t pos);
void append(std::string& out, char32_t cp);
bool is_valid(std::string_view text);
// Number of scalar values (an invalid byte counts as one).
std::size_t count_chars(std::string_view text);

}  // namespace ferrun_core::utf8
