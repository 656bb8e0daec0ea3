// Text foldings, the natural name order and the lossless character lists.
#include "ferrun_core/rules/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "ferrun_core/utf8.hpp"

namespace ferrun_core::rules::unicode_test {
namespace {

struct FoldCase {
  std::string in;
  std::string out;
};

TEST(FoldText, MatchingForm) {
  const std::vector<FoldCase> cases = {
      {"Straße", "strasse"},
      {"ÉCOLE",
       "\xC3\xA9"
       "cole"},  // precomposed é kept
      {"E\xCC\x81"
       "COLE",
       "\xC3\xA9"
       "cole"},  // decomposed input composes
      {"FILE.MKV", "file.mkv"},
      {"\xE1\xBA\x9E", "ss"},                    // capital sharp s
      {"\xC5\xBF", "s"},                         // long s
      {"\xCF\x82\xCE\xA3", "\xCF\x83\xCF\x83"},  // ς Σ
      {"\xC2\xB5", "\xCE\xBC"},                  // micro sign to mu
      {"\xE2\x84\xAA", "k"},                     // Kelvin sign
      {"\xEF\xAC\x80", "ff"},                    // ligature ff
      {"\xC4\xB0", "i\xCC\x87"},                 // İ
      {"\xEA\xAD\xB0", "\xE1\x8E\xA0"},          // Cherokee small a to capital
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fold_text(c.in), c.out);
  }
}

TEST(FoldText, InvalidBytesPassThrough) {
  EXPECT_EQ(fold_text("\xFF\xC3\x89X\xC3"), "\xFF\xC3\xA9x\xC3");
  EXPECT_EQ(to_nfc("e\xCC\x81\xFF"
                   "e\xCC\x81"),
            "\xC3\xA9\xFF\xC3\xA9");
}

TEST(FoldForSort, AccentsAndLigaturesGo) {
  const std::vector<FoldCase> cases = {
      {"\xC3\x89"
       "c\xC3\xB4le",
       "ecole"},                   // Écôle
      {"\xEF\xAC\x81lm", "film"},  // ﬁlm
      {"\xC3\x89lan", "elan"},
      {"E\xCC\x81LAN", "elan"},
      {"Stra\xC3\x9F"
       "e",
       "strasse"},
      // Hangul syllables stay decomposed into their jamo.
      {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(fold_for_sort(c.in), c.out);
  }
}

TEST(LowercaseText, PerCharacterWithoutContext) {
  const std::vector<FoldCase> cases = {
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"},  // ΟΔΟΣ ends in σ
      {"\xC3\x9F", "\xC3\x9F"},                                                  // ß is not folded
      {"\xC4\xB0", "i\xCC\x87"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"E\xCC\x81", "e\xCC\x81"},  // not normalised
      {"MiXeD 42", "mixed 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lowercase_text(c.in), c.out);
  }
}

// Lower-casing one character on its own with the root locale is the full mapping without
// context; every cased character lives in the first two planes.
TEST(LowercaseText, MatchesFullMappingOfEachCharacter) {
  for (char32_t c = 0x80; c < 0x20000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    utf8::append(text, c);
    icu::UnicodeString single(static_cast<UChar32>(c));
    single.toLower(icu::Locale::getRoot());
    std::string expected;
    single.toUTF8String(expected);
    ASSERT_EQ(lowercase_text(text), expected) << "U+" << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(AsciiPaths, GiveWhatTheFullPathsGive) {
  std::vector<std::string> texts;
  for (int b = 0; b < 128; ++b) texts.emplace_back(1, static_cast<char>(b));
  std::string all;
  for (int b = 127; b >= 0; --b) all.push_back(static_cast<char>(b));
  // Every length up to a few words, so the word loop and the tail both see every byte.
  for (std::size_t n = 0; n <= 40; ++n) texts.push_back(all.substr(n, n));
  texts.push_back(all);
  for (const auto& t : texts) {
    SCOPED_TRACE(::testing::PrintToString(t));
    EXPECT_EQ(fold_text(t), detail::fold_text_full(t));
    EXPECT_EQ(fold_for_sort(t), detail::fold_for_sort_full(t));
    EXPECT_EQ(lowercase_text(t), detail::lowercase_text_full(t));
  }
  EXPECT_EQ(fold_text("AZ@[`{az"), "az@[`{az");
}

TEST(IsAscii, LooksAtEveryByte) {
  EXPECT_TRUE(is_ascii(""));
  EXPECT_TRUE(is_ascii("0123456789abcdefg"));
  for (std::size_t at = 0; at < 17; ++at) {
    std::string t(17, 'a');
    t[at] = '\x80';
    EXPECT_FALSE(is_ascii(t)) << at;
  }
}

TEST(NaturalNameCompare, Cases) {
  struct Case {
    std::string a;
    std::string b;
    std::weak_ordering expected;
  };
  const auto less = std::weak_ordering::less;
  const auto equal = std::weak_ordering::equivalent;
  const std::vector<Case> cases = {
      {"file2", "file10", less},
      {"file007", "file7", equal},
      {"a", "a1", less},
      {"1a", "a1", less},
      {"\xC3\x89lan 2", "elan 02", equal},
      {"clip 9", "clip 10b", less},
      {"9", "10", less},
      {"10", "a", less},
      {"", "", equal},
      {"", "0", less},
      {"File", "file", equal},
      {"x0", "x00", equal},
      {"x0", "x1", less},
      {"ab", "b", less},
      {"z", "\xC3\xB8", less},  // text chunks by bytes after folding (ø)
      // Longer than any integer type: compared digit by digit.
      {"x123456789012345678901234567890", "x123456789012345678901234567891", less},
      {"x99999999999999999999999", "x100000000000000000000000", less},
      {"v\xD9\xA3", "v3", std::weak_ordering::greater},  // Arabic-Indic digit is text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(natural_name_compare(c.a, c.b), c.expected);
    EXPECT_EQ(natural_name_compare(c.b, c.a), 0 <=> c.expected);
  }
}

TEST(LibraryItemOrder, NewestThenTitleThenId) {
  const ItemOrderKey part2{"Part 2", "i_bbbbbbbbbbbbbbbb", 100};
  const ItemOrderKey part10{"Part 10", "i_aaaaaaaaaaaaaaaa", 100};
  const ItemOrderKey part2_small_id{"part 2", "i_aaaaaaaaaaaaaaaa", 100};
  const ItemOrderKey newer{"Zed", "i_zzzzzzzzzzzzzzzz", 200};
  EXPECT_EQ(library_item_order(part2, part10), std::weak_ordering::less);
  EXPECT_EQ(library_item_order(part2_small_id, part2), std::weak_ordering::less);
  EXPECT_EQ(library_item_order(part2, part2_small_id), std::weak_ordering::greater);
  EXPECT_EQ(library_item_order(newer, part2), std::weak_ordering::less);
  EXPECT_EQ(library_item_order(newer, part10), std::weak_ordering::less);
  EXPECT_EQ(library_item_order(part2, part2), std::weak_ordering::equivalent);
  const ItemOrderKey oldest{"A", "i_aaaaaaaaaaaaaaaa", -5};
  EXPECT_EQ(library_item_order(oldest, part2), std::weak_ordering::greater);
}

TEST(CharList, KeepsInvalidBytes) {
  const std::string text =
      "a\xC3\xA9\xFF\xE2\x82"
      "b";
  const auto chars = decode_chars(text);
  ASSERT_EQ(chars.size(), 6u);
  EXPECT_EQ(chars[1], U'\u00E9');
  EXPECT_EQ(chars[2], kRawByteBase + 0xFF);
  EXPECT_EQ(encode_chars(chars), text);
}

}  // namespace
}  // namespace ferrun_core::rules::unicode_test
