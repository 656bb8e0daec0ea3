// Minimal UTF-8 stepping used by the text helpers: decode one scalar value at a
// position, append one, check a byte string for validity, repair it, and trim Unicode
// White_Space.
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
// Valid UTF-8 unchanged; every invalid sequence becomes U+FFFD.
std::string text_from_bytes_lossy(std::string_view bytes);

// Unicode White_Space (ICU's property, not the locale's).
bool is_white_space(char32_t c);
// White_Space removed at both ends; invalid bytes are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace ferrun_core::utf8
