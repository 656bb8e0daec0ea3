// The name tokenizer and its decimal points.
#include "ferrun_core/rules/tokenize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::rules::tokenize_test {
namespace {

// Drops the character ranges, for tests that care only about where a name is split.
std::vector<std::string> texts(const std::vector<NameToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

// Ranges are start and exclusive end within the name, so the gap from 2 to 3 is the dot after My.
// Case is kept, and DDP5.1 stays one token.
TEST(TokenizeName, ReleaseNameWithCharacterRanges) {
  const auto tokens = tokenize_name("My.Movie.2019.1080p.DDP5.1.x264-GRP");
  const std::vector<NameToken> expected = {{"My", 0, 2},      {"Movie", 3, 8},    {"2019", 9, 13},
                                           {"1080p", 14, 19}, {"DDP5.1", 20, 26}, {"x264", 27, 31},
                                           {"GRP", 32, 35}};
  EXPECT_EQ(tokens, expected);
}

// The last letter is character 10 but starts at byte 16, so an offset counted in bytes would fail
// here.
TEST(TokenizeName, RangesCountCharactersNotBytes) {
  // "Été (x)【y】ｚ" with full-width and lenticular brackets.
  const auto tokens = tokenize_name("\xC3\x89t\xC3\xA9 (x)\xE3\x80\x90y\xE3\x80\x91\xEF\xBD\x9A");
  const std::vector<NameToken> expected = {
      {"\xC3\x89t\xC3\xA9", 0, 3}, {"x", 5, 6}, {"y", 8, 9}, {"\xEF\xBD\x9A", 10, 11}};
  EXPECT_EQ(tokens, expected);
}

// Runs of separators give no empty tokens. A tab is not a separator, a plus sign stays in its
// token, and an invalid byte is kept as it is instead of being dropped or splitting the name.
TEST(TokenizeName, Separators) {
  struct Case {
    std::string name;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      // en dash, em dash, hyphen, non-breaking hyphen split; the figure dash does not.
      {"a\xE2\x80\x93"
       "b\xE2\x80\x94"
       "c\xE2\x80\x90"
       "d\xE2\x80\x91"
       "e\xE2\x80\x92"
       "f",
       {"a", "b", "c", "d",
        "e\xE2\x80\x92"
        "f"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       {"a", "b", "c"}},
      {"(a)[b]{c}_d-e.f g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"\xEF\xBC\x88"
       "a\xEF\xBC\x89\xEF\xBC\xBB"
       "b\xEF\xBC\xBD\xEF\xBD\x9B"
       "c\xEF\xBD\x9D",
       {"a", "b", "c"}},
      {"hdr10+ a\tb", {"hdr10+", "a\tb"}},
      {" ..--  ", {}},
      {"", {}},
      {"bad\xFF.x", {"bad\xFF", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(tokenize_name(c.name)), c.tokens);
  }
}

// A dot is kept as a decimal point only between single digits and when the token ends right after
// the second one. Letters may come before it, as in DDP5.1, but 15.1, 5.12 and 7.1ch are split at
// the dot.
TEST(TokenizeName, DecimalPoints) {
  struct Case {
    std::string name;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"5.1", {"5.1"}},      {"DDP5.1", {"DDP5.1"}}, {"a.7.1.b", {"a", "7.1", "b"}},
      {"15.1", {"15", "1"}}, {"5.12", {"5", "12"}},  {"7.1ch", {"7", "1ch"}},
      {"x5.1)", {"x5.1"}},   {".5", {"5"}},          {"5.", {"5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(tokenize_name(c.name)), c.tokens);
  }
}

}  // namespace
}  // namespace ferrun_core::rules::tokenize_test
