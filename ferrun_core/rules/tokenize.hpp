// Splitting a file name into tokens at separator characters, keeping the decimal point of
// numbers such as 5.1 inside its token.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_core::rules {

struct NameToken {
  std::string text;       // as in the name, letter case kept
  std::size_t start = 0;  // character index of the first character
  std::size_t end = 0;    // character index one past the last character
  bool operator==(const NameToken&) const = default;
};

// The characters that end a token and belong to none ("." included; see is_decimal_point).
bool is_token_separator(char32_t c);

// Whether the "." at `index` of `chars` sits between the digits of a short number (5.1,
// DDP5.1) and so stays inside its token.
bool is_decimal_point(std::span<const char32_t> chars, std::size_t index);

std::vector<NameToken> tokenize_name(std::string_view text);
// The same on a decoded character list (see decode_chars).
std::vector<NameToken> tokenize_chars(std::span<const char32_t> chars);

}  // namespace ferrun_core::rules
