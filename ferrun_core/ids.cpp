/*
 * Checks the form of identifiers and turns bits, bytes and raw text into strings fit to show or
 * store. The hex functions all end in append_hex_bytes_prefix, so digits and clamping live in one
 * place. The text functions walk their input one decoded character at a time. No state is kept
 * between calls.
 */
#include "ferrun_core/ids.hpp"

#include "ferrun_core/utf8.hpp"

namespace ferrun_core {

// Upper-case letters and the digits 0, 1, 8 and 9 are refused. Id copies 18 bytes on the strength
// of this check alone.
bool id_has_form(std::string_view text, std::string_view prefix) {
  if (text.size() < 2) return false;
  if (text.substr(0, 2) != prefix) return false;
  if (text.size() != 18) return false;
  for (std::size_t i = 2; i < 18; ++i) {
    const char c = text[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

std::string base32_from_bits(Uint128 value, std::size_t first, std::size_t end) {
  std::string out;
  if (first >= end) return out;
  out.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    // Index 0 shifts by 75 and index 15 by 0, so 16 characters cover the low 80 bits; index 16
    // shifts left by 5, leaving zeros and so an 'a'.
    const int shift = 75 - 5 * static_cast<int>(i);
    const auto v = shift >= 0 ? (value >> shift) : (value << -shift);
    out.push_back(kBase32Alphabet[static_cast<std::size_t>(v & 31)]);
  }
  return out;
}

void append_hex_bytes_prefix(std::span<const std::uint8_t> bytes, std::size_t n, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // An `n` beyond the input is clamped; byte 0xAF gives "af".
  const std::size_t count = std::min(n, bytes.size());
  out.reserve(out.size() + 2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
}

void append_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out) {
  append_hex_bytes_prefix(bytes, bytes.size(), out);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex_bytes(bytes, out);
  return out;
}

std::string hex_encode_prefix(std::span<const std::uint8_t> bytes, std::size_t n) {
  std::string out;
  append_hex_bytes_prefix(bytes, n, out);
  return out;
}

namespace {
bool is_stripped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}
}  // namespace

std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    // Invalid sequences are copied as they are; tabs and line breaks go, being at or below 0x1F.
    if (!(d.valid && is_stripped(d.cp))) out.append(text.substr(i, d.len));
    i += d.len;
  }
  return out;
}

std::string truncate_to_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Cuts fall between decoded characters, so a multi-byte one is not split.
  for (std::size_t count = 0; count < n && pos < text.size(); ++count)
    pos += utf8::decode(text, pos).len;
  return std::string(text.substr(0, pos));
}

std::string fourcc_display_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const auto b : bytes) out.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '?');
  return out;
}

}  // namespace ferrun_core
