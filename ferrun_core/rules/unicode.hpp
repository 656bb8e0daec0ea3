// The text foldings every library rule compares with (matching, ordering, lower-casing),
// the natural name order built on them, and the lossless character lists the name parsers
// work on. Nothing here depends on the locale.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_core::rules {

bool is_ascii(std::string_view text);

// Canonical composition (NFC). Bytes that are not valid UTF-8 pass through unchanged.
std::string to_nfc(std::string_view text);

// The matching form: NFC, full case folding, NFC again (ASCII: "A".."Z" lowered only).
std::string fold_text(std::string_view text);
// The ordering form: NFC, full case folding, NFD, combining marks removed. The result stays
// decomposed, so accents disappear.
std::string fold_for_sort(std::string_view text);
// Per-character lowercase mapping without context rules (a final "Σ" still gives "σ") and
// without normalisation.
std::string lowercase_text(std::string_view text);

// The chunk comparison of two texts already folded with fold_for_sort: runs of ASCII digits
// compare by value (leading zeros ignored) and come before text runs; text runs by bytes.
std::weak_ordering natural_folded_compare(std::string_view a, std::string_view b);
std::weak_ordering natural_name_compare(std::string_view a, std::string_view b);

// What orders the items of a library: newest sort time first, then titles in natural order,
// then identifier texts by bytes.
struct ItemOrderKey {
  std::string_view title;
  std::string_view id;
  std::int64_t sort_ms = 0;
};
std::weak_ordering library_item_order(const ItemOrderKey& a, const ItemOrderKey& b);

// A text as a list of characters in which a byte that is not valid UTF-8 is kept as
// kRawByteBase + the byte, so that encode_chars gives back exactly the input bytes.
inline constexpr char32_t kRawByteBase = 0x110000;
std::vector<char32_t> decode_chars(std::string_view text);
std::string encode_chars(std::span<const char32_t> chars);

namespace detail {
// The general paths, whatever the text holds; the public functions take a faster road for
// ASCII text that gives the same result.
std::string fold_text_full(std::string_view text);
std::string fold_for_sort_full(std::string_view text);
std::string lowercase_text_full(std::string_view text);
}  // namespace detail

}  // namespace ferrun_core::rules
