/*
 * Checks the text forms of item and part ids and the small text helpers beside them. The parsers
 * take a prefix plus 16 base32 characters, and a rejected text comes back whole in the error. The
 * other tests cover how such characters are cut from an 80-bit value and how bytes or untidy text
 * become something that can be displayed.
 */
#include "ferrun_core/ids.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ferrun_core::ids_test {
namespace {

TEST(Ids, ValidFormsAreKept) {
  auto item = item_id_try_from("i_abcdefghijklmnop");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->as_str(), "i_abcdefghijklmnop");
  EXPECT_TRUE(part_id_try_from("p_abcdefghijklmnop").has_value());
  // The digits 2 to 7 and the letter z are the outer edges of the accepted alphabet.
  EXPECT_TRUE(part_id_parse("p_234567zzzzzzzzzz").has_value());
}

TEST(Ids, RejectedTextsCarryTheWholeInput) {
  struct Case {
    std::string text;
    bool item;
  };
  // Lengths are counted in bytes. The last row has 16 ASCII bytes plus the two of "é", 18 in all,
  // so it passes the length check and only the alphabet check can reject it. 0, 1 and 8 lie just
  // outside the digits 2 to 7.
  const std::vector<Case> cases = {
      {"i_abcdefghijklmnop", false},  // an item id is not a part id
      {"", true},
      {"i_abcdefghijklmno", true},    // 17 bytes
      {"i_abcdefghijklmnopq", true},  // 19 bytes
      {"i_abcdefghijklmn1p", true},
      {"i_abcdefghijklmn8p", true},
      {"i_abcdefghijklmn0p", true},
      {"i_abcdefghijklmnoP", true},
      {"i_abcdefghijklmno=", true},
      {" i_abcdefghijklmno", true},
      {"I_abcdefghijklmnop", true},
      {"i_abcdefghijklmn\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.item) {
      auto r = item_id_try_from(c.text);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "not a valid id (expected i_<16 base32>): " + c.text);
      EXPECT_FALSE(item_id_parse(c.text).has_value());
    } else {
      auto r = part_id_try_from(c.text);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "not a valid id (expected p_<16 base32>): " + c.text);
    }
  }
}

TEST(Ids, FromBase32NeedsSixteenCharacters) {
  EXPECT_TRUE(item_id_from_base32("abcdefghijklmnop").has_value());
  // Both neighbours of 16 are tried, and the input here has no prefix; the function adds it.
  EXPECT_FALSE(item_id_from_base32("abcdefghijklmno").has_value());
  EXPECT_FALSE(item_id_from_base32("abcdefghijklmnopq").has_value());
  EXPECT_EQ(part_id_from_base32("aaaaaaaaaaaaaaaa")->as_str(), "p_aaaaaaaaaaaaaaaa");
}

TEST(Ids, OrderIsByteOrderOfTheText) {
  auto a = *item_id_parse("i_aaaaaaaaaaaaaaa2");
  auto b = *item_id_parse("i_aaaaaaaaaaaaaaaa");
  EXPECT_LT(a, b);  // '2' sorts before 'a'
  EXPECT_EQ(fmt::format("{:>30}", a), "i_aaaaaaaaaaaaaaa2");
}

TEST(Ids, Base32FromBits) {
  EXPECT_EQ(base32_from_bits(0, 0, 16), "aaaaaaaaaaaaaaaa");
  // Sixteen characters of five bits use exactly 80 bits, and five set bits give 31, the last
  // character '7'.
  const Uint128 all80 = (static_cast<Uint128>(1) << 80) - 1;
  EXPECT_EQ(base32_from_bits(all80, 0, 16), "7777777777777777");
  // Index 3 takes bits 64..60, index 4 bits 59..55.
  const Uint128 v = (static_cast<Uint128>(0b00001) << 60) | (static_cast<Uint128>(0b11111) << 55);
  // The range is half open, so 3 to 5 yields two characters: 00001 is 'b' and 11111 is '7'. A
  // start at or beyond the end gives an empty text.
  EXPECT_EQ(base32_from_bits(v, 3, 5), "b7");
  EXPECT_EQ(base32_from_bits(v, 5, 5), "");
  EXPECT_EQ(base32_from_bits(v, 6, 5), "");
  // The top bits above 80 do not matter.
  EXPECT_EQ(base32_from_bits(~Uint128{0}, 0, 16), "7777777777777777");
}

TEST(Ids, HexHelpers) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xAB, 0x10};
  EXPECT_EQ(hex_encode(bytes), "00ab10");
  // The count is in bytes, not hex digits, so 2 gives four digits; a count above the size takes
  // everything.
  EXPECT_EQ(hex_encode_prefix(bytes, 2), "00ab");
  EXPECT_EQ(hex_encode_prefix(bytes, 10), "00ab10");
  EXPECT_EQ(hex_encode_prefix(bytes, 0), "");
  EXPECT_EQ(hex_encode({}), "");
  std::string out = "x";
  // Appends to what the string already holds.
  append_hex_bytes_prefix(bytes, 1, out);
  EXPECT_EQ(out, "x00");
}

TEST(Ids, StripControlCharacters) {
  // Besides ASCII controls, the C1 range and the marks that change text direction are removed.
  EXPECT_EQ(strip_control_characters("a\tb\u202Ec\u0085d"), "abcd");
  EXPECT_EQ(strip_control_characters("x\u2066y\u2069z\u007F\u009F"), "xyz");
  // "✓" contains the bytes 0x9C and 0x93, so the filter has to judge whole characters, not single
  // bytes.
  EXPECT_EQ(strip_control_characters("plain été ✓"), "plain été ✓");
}

TEST(Ids, TruncateToChars) {
  EXPECT_EQ(truncate_to_chars("été", 2), "ét");
  // Two characters are kept but three bytes, because "é" takes two; a cut by bytes could split it.
  EXPECT_EQ(truncate_to_chars("été", 2).size(), 3u);
  EXPECT_EQ(truncate_to_chars("abc", 10), "abc");
  EXPECT_EQ(truncate_to_chars("abc", 0), "");
}

TEST(Ids, FourccDisplayText) {
  const std::vector<std::uint8_t> avc1 = {0x61, 0x76, 0x63, 0x31};
  EXPECT_EQ(fourcc_display_text(avc1), "avc1");
  // A space is kept as it is, while the zero byte, 0x7F and 0xC3 each become '?', so the text
  // always has one character per byte.
  const std::vector<std::uint8_t> odd = {0x00, 0x20, 0x7F, 0xC3};
  EXPECT_EQ(fourcc_display_text(odd), "? ??");
}

}  // namespace
}  // namespace ferrun_core::ids_test
