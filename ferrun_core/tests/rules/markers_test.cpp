// Release markers, part words and numbers, and the part and sequence marker search.
#include "ferrun_core/rules/markers.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ferrun_core::rules::markers_test {
namespace {

// Splits on whitespace, so empty text gives an empty list and no token is ever empty. The tests
// use it in place of the real tokenizer and must write their tokens in lower case themselves.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The result is the index at which the closing run of release markers begins, or the token count
// if there is none. "x265 movie" gives 2 because the marker is not at the end, and a phrase such
// as "web dl" counts from its first word.
TEST(ReleaseMarkerIndex, Cases) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"my movie 2019 1080p bluray x264", 3},
      {"movie side by side half", 5},  // no phrase ends in "half" alone
      {"movie half side by side", 1},
      {"movie sbs half", 1},
      {"bluray", 0},
      {"", 0},
      {"movie", 1},
      {"movie 1080p5000", 2},
      {"movie 1fps", 2},
      {"movie truehd7.3", 2},
      {"movie 0.1", 2},
      {"movie 1080x", 2},
      {"movie 10 bit", 1},
      {"movie h 264", 1},
      {"movie web dl", 1},
      {"movie dts hd ma", 1},
      {"movie full side by side", 1},
      {"movie 10bit", 1},
      {"movie 120fps", 1},
      {"movie 9.2", 1},
      {"movie vr180", 1},
      {"movie 720p 1080i 1080p60 2160p", 1},
      {"movie 640x480 1920x1080", 1},
      {"movie 12345x1080", 2},
      {"movie ddp5.1 aac2.0 atmos7.1", 1},
      {"movie xyz5.1", 2},
      {"movie 180 xvid hdr10+ 3dfou", 1},  // first and last of the table
      {"movie by side", 3},
      {"x265 movie", 2},
      {"movie \xC3\xA9t\xC3\xA9 1080p", 2},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(release_marker_index(words(text)), expected);
  }
}

// Word and number in one token. Numbers run from 1 to 99 with at most three digits, so "part007"
// is 7 but "cd0001" fails. After "dvd", 5 and 9 are refused by value, which also excludes "dvd05",
// while "dvd50" passes. Upper case is not recognised, so tokens must be folded beforehand.
TEST(PartMarkerParse, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"part1", 1},  {"part007", 7}, {"cd10", 10},   {"disc99", 99}, {"dvd50", 50},
      {"disk3", 3},  {"pt2", 2},     {"dvd1", 1},    {"part0", {}},  {"part100", {}},
      {"parta", {}}, {"dvd5", {}},   {"dvd05", {}},  {"dvd9", {}},   {"pt", {}},
      {"Part1", {}}, {"part1a", {}}, {"cd0001", {}}, {"movie1", {}}, {"", {}},
  };
  for (const auto& [token, expected] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(part_marker_parse(token), expected);
  }
}

// With the number in its own token, the letters a to d also stand for 1 to 4, which the joined
// form "parta" does not allow. The exclusion of 5 and 9 after "dvd" holds here too.
TEST(PartNumberAfterWord, Cases) {
  struct Case {
    std::string word;
    std::string token;
    std::optional<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"part", "01", 1},  {"part", "d", 4},  {"part", "a", 1},    {"part", "e", {}},
      {"dvd", "5", {}},   {"dvd", "9", {}},  {"dvd", "a", 1},     {"disc", "5", 5},
      {"part", "1a", {}}, {"part", "0", {}}, {"part", "100", {}}, {"cd", "099", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + c.token);
    EXPECT_EQ(part_number_after_word(c.word, c.token), c.expected);
  }
}

TEST(FindPartMarker, PatternsAndLimits) {
  using P = PartPattern;
  struct Case {
    std::string tokens;
    std::optional<PartMatch> expected;
  };
  // A match holds the index of the marker's first token, the part number and the pattern. For the
  // "of" forms the total must lie between 2 and 99 and be no smaller than the number. A bad total
  // rejects the marker outright: "part 3 of 2" does not fall back to a plain "part 3".
  const std::vector<Case> cases = {
      {"movie part 1 of 2", PartMatch{1, 1, P::WordNumberOfTotal}},
      {"movie pt1 of 3", PartMatch{1, 1, P::TokenOfTotal}},
      {"movie 1 of 3", PartMatch{1, 1, P::NumberOfTotal}},
      {"movie 1of3", PartMatch{1, 1, P::CompactOf}},
      {"movie disc 2", PartMatch{1, 2, P::WordNumber}},
      {"movie part2", PartMatch{1, 2, P::Token}},
      {"movie 3 of 2", std::nullopt},
      {"movie 1 of 1", std::nullopt},
      {"movie 2 of 100", std::nullopt},
      {"movie cd3 of 2", std::nullopt},
      {"movie 3of2", std::nullopt},
      {"movie part 3 of 2", std::nullopt},
      // The whole title would be the marker: the shorter rules are not tried either.
      {"part 1 of 2", std::nullopt},
      {"part2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    const auto f = words(c.tokens);
    // Passing f.size() offers all tokens to the search, with no release markers cut off
    // beforehand.
    EXPECT_EQ(find_part_marker(f, f.size()), c.expected);
  }
}

TEST(FindSequenceSuffix, Rules) {
  struct Case {
    std::string tokens;
    // The character that stood before the last token in the original name. Splitting loses it, yet
    // it decides the outcome: '-', '_' and '.' are accepted in these cases, a space is not.
    char32_t before;
    std::optional<SequenceMatch> expected;
  };
  // The stem must look like a camera name, letters followed by a digit run, in one token or two.
  // "g0001" has too few letters and "gopr01" too few digits. A separate 2019 reads as a year and
  // is refused, while 1899 is accepted. The suffix is 1 to 99 without leading zeros, or a letter,
  // so "d" gives 4 with the letter flag set.
  const std::vector<Case> cases = {
      {"gopr0001 1", '-', SequenceMatch{1, false}},
      {"gopr0001 12", '_', SequenceMatch{12, false}},
      {"abc123 d", '.', SequenceMatch{4, true}},
      {"gopr0001 1", ' ', std::nullopt},
      {"gopr0001 0", '-', std::nullopt},
      {"gopr0001 01", '-', std::nullopt},
      {"gopr0001 100", '-', std::nullopt},
      {"gopr0001 e", '-', std::nullopt},
      {"g0001 1", '-', std::nullopt},
      {"gopr01 1", '-', std::nullopt},
      {"trip 0042 3", '-', SequenceMatch{3, false}},
      {"0042 3", '-', std::nullopt},
      {"holiday 2019 12", '-', std::nullopt},
      {"holiday 1899 12", '-', SequenceMatch{12, false}},
      {"a 0042 3", '-', std::nullopt},
      {"trip1 0042 3", '-', std::nullopt},
      {"vacation b", '-', std::nullopt},
      {"clip 1", '-', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokens);
    const auto f = words(c.tokens);
    EXPECT_EQ(find_sequence_suffix(f, f.size(), c.before), c.expected);
  }
}

}  // namespace
}  // namespace ferrun_core::rules::markers_test
