// Repair and trimming of text that comes from outside: tool output, file names, clients.
#include "ferrun_core/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ferrun_core::utf8::utf8_test {
namespace {

using namespace std::string_literals;

TEST(Utf8Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00A0\u3000name\u2003", "name"},    // no-break, ideographic and em spaces
      {"\u200Bname", "\u200Bname"},          // zero-width space is not White_Space
      {"\xFF name \xFF", "\xFF name \xFF"},  // invalid bytes are kept at the ends
      {" \xC3 ", "\xC3"},                    // a cut sequence in the middle of spaces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(Utf8Text, LossyTextReplacesEachInvalidSequence) {
  EXPECT_EQ(text_from_bytes_lossy("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_EQ(text_from_bytes_lossy("a\xFF"
                                  "b"),
            "a\uFFFD"
            "b");
  EXPECT_EQ(text_from_bytes_lossy("\xE2\x82"), "\uFFFD\uFFFD");
  EXPECT_EQ(text_from_bytes_lossy("nul\0in"s), "nul\0in"s);
  EXPECT_TRUE(is_valid(text_from_bytes_lossy("\xC0\xAF\xED\xA0\x80")));
}

// Long texts are passed eight ASCII bytes at a time: a bad or multi-byte sequence is judged
// wherever it falls, at a word's start, inside one, across two, or in the short tail.
TEST(Utf8Text, ValidityWhereverASequenceFalls) {
  const std::string ascii(21, 'a');
  const struct {
    std::string_view sequence;
    bool valid;
  } sequences[] = {
      {"\xC3\xA9", true}, {"\xE2\x82\xAC", true}, {"\xF0\x9F\x8E\xAC", true}, {"\xFF", false},
      {"\xC3", false},    {"\xE2\x82", false},    {"\xED\xA0\x80", false},    {"\xC0\xAF", false},
  };
  for (const auto& c : sequences) {
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
      std::string text = ascii;
      text.insert(at, c.sequence);
      SCOPED_TRACE(::testing::Message() << "at " << at << " of " << text.size());
      EXPECT_EQ(is_valid(text), c.valid);
    }
  }
  EXPECT_TRUE(is_valid(ascii));
  EXPECT_TRUE(is_valid(""));
}

}  // namespace
}  // namespace ferrun_core::utf8::utf8_test
