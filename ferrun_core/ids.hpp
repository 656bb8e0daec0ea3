// Item and part identifiers ("i_"/"p_" + 16 base32 characters) and the small text and
// byte helpers that sit beside them.
#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ferrun_core/int128.hpp"

namespace ferrun_core {

inline constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

bool id_has_form(std::string_view text, std::string_view prefix);

namespace detail {
// One template for both identifier types; they differ only in the prefix. The text has a
// fixed length, kept in place: no id costs an allocation, and indexes of ids copy as bytes.
template <char P>
class Id {
 public:
  static constexpr char kPrefix[3] = {P, '_', '\0'};
  static constexpr std::size_t kSize = 18;

  static std::expected<Id, std::string> try_from(std::string text) {
    if (!id_has_form(text, kPrefix)) {
      return std::unexpected(std::string(error_prefix()) + text);
    }
    return Id(text);
  }
  static std::optional<Id> parse(std::string_view text) {
    if (!id_has_form(text, kPrefix)) return std::nullopt;
    return Id(text);
  }
  static std::optional<Id> from_base32(std::string_view base32) {
    std::array<char, kSize> text{P, '_'};
    if (base32.size() != kSize - 2) return std::nullopt;
    std::copy(base32.begin(), base32.end(), text.begin() + 2);
    const std::string_view view(text.data(), kSize);
    if (!id_has_form(view, kPrefix)) return std::nullopt;
    return Id(view);
  }
  static constexpr std::string_view error_prefix() {
    if constexpr (P == 'i') {
      return "not a valid id (expected i_<16 base32>): ";
    } else {
      return "not a valid id (expected p_<16 base32>): ";
    }
  }

  // Valid as long as the id is.
  std::string_view as_str() const { return {text_.data(), kSize}; }
  // Byte order, as the texts compare.
  std::strong_ordering operator<=>(const Id& other) const {
    return std::memcmp(text_.data(), other.text_.data(), kSize) <=> 0;
  }
  bool operator==(const Id& other) const { return text_ == other.text_; }

 private:
  // `text` has the id's form.
  explicit Id(std::string_view text) { std::copy_n(text.data(), kSize, text_.begin()); }
  std::array<char, kSize> text_{};
};
}  // namespace detail

using ItemId = detail::Id<'i'>;
using PartId = detail::Id<'p'>;

inline std::expected<ItemId, std::string> item_id_try_from(std::string text) {
  return ItemId::try_from(std::move(text));
}
inline std::optional<ItemId> item_id_parse(std::string_view text) {
  return ItemId::parse(text);
}
inline std::optional<ItemId> item_id_from_base32(std::string_view b) {
  return ItemId::from_base32(b);
}
inline std::expected<PartId, std::string> part_id_try_from(std::string text) {
  return PartId::try_from(std::move(text));
}
inline std::optional<PartId> part_id_parse(std::string_view text) {
  return PartId::parse(text);
}
inline std::optional<PartId> part_id_from_base32(std::string_view b) {
  return PartId::from_base32(b);
}

// Alphabet characters for indices [first, end) of a 128-bit value; index i takes
// bits (79 - 5i) .. (75 - 5i).
std::string base32_from_bits(Uint128 value, std::size_t first, std::size_t end);

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode_prefix(std::span<const std::uint8_t> bytes, std::size_t n);
void append_hex_bytes(std::span<const std::uint8_t> bytes, std::string& out);
void append_hex_bytes_prefix(std::span<const std::uint8_t> bytes, std::size_t n, std::string& out);

// Removes C0/C1 controls and the bidirectional embedding, override and isolate marks.
std::string strip_control_characters(std::string_view text);
// The first n Unicode scalar values.
std::string truncate_to_chars(std::string_view text, std::size_t n);
// Printable ASCII kept, every other byte shown as "?".
std::string fourcc_display_text(std::span<const std::uint8_t> bytes);

}  // namespace ferrun_core

template <char P>
struct std::hash<ferrun_core::detail::Id<P>> {
  std::size_t operator()(const ferrun_core::detail::Id<P>& id) const noexcept {
    return std::hash<std::string_view>{}(id.as_str());
  }
};

// Display writes the text unchanged; format specs are ignored.
template <char P>
struct fmt::formatter<ferrun_core::detail::Id<P>> {
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const ferrun_core::detail::Id<P>& id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", id.as_str());
  }
};
