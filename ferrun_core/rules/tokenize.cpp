// The name tokenizer.
#include "ferrun_core/rules/tokenize.hpp"

#include "ferrun_core/ascii.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::rules {
namespace {}  // namespace

// The dot counts here without regard to its neighbours; tokenize_chars makes the exception for
// decimal points. Commas and apostrophes stay inside tokens.
bool is_token_separator(char32_t c) {
  switch (c) {
    case ' ':
    case '(':
    case ')':
    case '[':
    case ']':
    case '{':
    case '}':
    case '-':
    case '_':
    case '.':
    case 0x00A0:
    case 0x2010:
    case 0x2011:
    case 0x2013:
    case 0x2014:
    case 0x3000:
    case 0x3010:
    case 0x3011:
    case 0xFF08:
    case 0xFF09:
    case 0xFF3B:
    case 0xFF3D:
    case 0xFF5B:
    case 0xFF5D:
      return true;
    default:
      return false;
  }
}

// Allows one digit on each side: the dot in "5.1" or "DDP5.1.x264" qualifies, those in "10.5" and
// "5.12" do not. At either end of the text it is false.
bool is_decimal_point(std::span<const char32_t> chars, std::size_t i) {
  if (i == 0 || i + 1 >= chars.size()) return false;
  if (!is_ascii_digit(chars[i - 1]) || !is_ascii_digit(chars[i + 1])) return false;
  if (i >= 2 && is_ascii_digit(chars[i - 2])) return false;
  return i + 2 >= chars.size() || is_token_separator(chars[i + 2]);
}

// Runs of separators produce no empty tokens: "Film..5.1" gives "Film" and "5.1".
std::vector<NameToken> tokenize_chars(std::span<const char32_t> chars) {
  std::vector<NameToken> tokens;
  std::size_t open = 0;
  bool in_token = false;
  for (std::size_t i = 0; i <= chars.size(); ++i) {
    // The extra step at chars.size() closes a token that reaches the end, and testing it first
    // avoids reading past the list.
    const bool splits = i == chars.size() || (is_token_separator(chars[i]) &&
                                              !(chars[i] == '.' && is_decimal_point(chars, i)));
    if (splits) {
      if (in_token) tokens.push_back({encode_chars(chars.subspan(open, i - open)), open, i});
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      open = i;
    }
  }
  return tokens;
}

std::vector<NameToken> tokenize_name(std::string_view text) {
  const std::vector<char32_t> chars = decode_chars(text);
  return tokenize_chars(chars);
}

}  // namespace ferrun_core::rules
