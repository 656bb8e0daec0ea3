/*
 * Steps through UTF-8 text with decode, which consumes at least one byte even on bad input, so the
 * loops built on it finish for any byte string. Validation, counting, repair and trimming differ
 * only in what they do with each decoded result. The repair path feeds those results to append,
 * the encoding counterpart of decode.
 */
#include "ferrun_core/utf8.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace ferrun_core::utf8 {

// The caller must keep pos below s.size(), as the first byte is read unchecked. Each failure has
// length 1, so scanning resumes at the very next byte. For E2 82 AC, cp goes from 0x2 to 0x82 to
// 0x20AC with length 3.
Decoded decode(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // The last byte needed sits at pos + need, so reaching s.size() means the sequence is cut short.
  if (pos + need >= s.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 would give 0, below 0x80. Surrogates and values past
  // U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, need + 1, true};
}

// Expects a scalar value and does not check for surrogates or values that are too large. U+00E9
// becomes C3 A9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, most of most texts, are passed eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word = 0;
      // Copying avoids an unaligned read, and byte order is irrelevant because the mask tests the
      // same bit in each byte.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto d = decode(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
  return n;
}

// A cut-off E2 82 yields two U+FFFD, one per byte. Each replacement takes three bytes, so the
// result can outgrow the reservation.
std::string text_from_bytes_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = decode(bytes, i);
    i += d.len;
    append(out, d.cp);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode(text, begin);
    if (!d.valid || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = begin;
  // Scans forward, moving end past each character that is not white space; inner spaces are
  // therefore kept, and "a b " ends at 3.
  for (std::size_t i = begin; i < text.size();) {
    const auto d = decode(text, i);
    i += d.len;
    if (!(d.valid && is_white_space(d.cp))) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ferrun_core::utf8
