// Titles from file names: parts, sequences, cleanup, site prefixes and folder titles.
#include "ferrun_core/rules/title.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrun_core::rules::title_test {
namespace {

using P = PartPattern;

// A file name and what parsing it should give. Rows without a marker leave everything after title
// empty. A part marker fills base_title, part_key, part and base_tokens, whereas a sequence marker
// fills base_title, sequence and base_tokens but no part_key, because its key sits inside the
// SequenceMarker.
struct NameCase {
  std::string name;
  std::string title;
  std::optional<std::string> base_title;
  // In these rows it is the base title in lower case, so words after the marker stay in it: Film
  // disc 2 1080p gives film 1080p.
  std::optional<std::string> part_key;
  // The values are start, end (exclusive), the token index just past the marker, the part number
  // and the pattern. In Film disc 2 1080p the marker covers characters 5 to 11 and ends before
  // token 3, and the part number is 2.
  std::optional<PartMarker> part;
  // The values are the key, start, end (exclusive), the number and whether it was written as a
  // letter. The range covers only the number, not the hyphen: in GOPR0001-1 the hyphen is
  // character 8 and the range is 9 to 10.
  std::optional<SequenceMarker> sequence;
  // Only the tokens before the marker, in lower case. Film disc 2 1080p gives just film, although
  // its part_key also holds 1080p.
  std::vector<std::string> base_tokens;
};

// Checks one name against its row and goes on after a mismatch. The extension and the stem are not
// compared here, so the part test checks them separately.
void expect_parsed(const NameCase& c, bool strip = false) {
  SCOPED_TRACE(c.name);
  const ParsedName p = title_from_file_name(c.name, strip);
  EXPECT_EQ(p.title, c.title);
  EXPECT_EQ(p.base_title, c.base_title);
  EXPECT_EQ(p.part_key, c.part_key);
  EXPECT_EQ(p.part, c.part);
  EXPECT_EQ(p.sequence, c.sequence);
  EXPECT_EQ(p.base_tokens, c.base_tokens);
}

// Each pattern is shown with a marker between a title and the end of the name, or before words
// like 1080p and x264 that may follow it. Part numbers are normalised: a and 01 both give 1. In
// Movie.Part.1.of.2 the range 6 to 17 is the same as with spaces, because a dot also takes one
// character.
TEST(TitleFromFileName, PartMarkers) {
  // The rows near the end fix what is no marker: a number above its total (3 of 2), a total of 1
  // or of 100, an ordinary word after the marker (part 2 blah), and a marker that opens the name
  // and so leaves no title before it. Such names keep their full title and get no base title.
  const std::vector<NameCase> cases = {
      {"Movie.2019.1080p.mkv", "Movie 2019 1080p", {}, {}, {}, {}, {}},
      {"Show part 2.mkv",
       "Show part 2",
       "Show",
       "show",
       PartMarker{5, 11, 3, 2, P::WordNumber},
       {},
       {"show"}},
      {"Film disc 2 1080p.mkv",
       "Film disc 2 1080p",
       "Film 1080p",
       "film 1080p",
       PartMarker{5, 11, 3, 2, P::WordNumber},
       {},
       {"film"}},
      {"Movie part 1 of 2.mkv",
       "Movie part 1 of 2",
       "Movie",
       "movie",
       PartMarker{6, 17, 5, 1, P::WordNumberOfTotal},
       {},
       {"movie"}},
      {"Movie pt1 of 3.mkv",
       "Movie pt1 of 3",
       "Movie",
       "movie",
       PartMarker{6, 14, 4, 1, P::TokenOfTotal},
       {},
       {"movie"}},
      {"Movie 1 of 3.mkv",
       "Movie 1 of 3",
       "Movie",
       "movie",
       PartMarker{6, 12, 4, 1, P::NumberOfTotal},
       {},
       {"movie"}},
      {"Movie 1of3.mkv",
       "Movie 1of3",
       "Movie",
       "movie",
       PartMarker{6, 10, 2, 1, P::CompactOf},
       {},
       {"movie"}},
      {"Movie part2.mkv",
       "Movie part2",
       "Movie",
       "movie",
       PartMarker{6, 11, 2, 2, P::Token},
       {},
       {"movie"}},
      {"Movie CD1.avi",
       "Movie CD1",
       "Movie",
       "movie",
       PartMarker{6, 9, 2, 1, P::Token},
       {},
       {"movie"}},
      {"Movie.Part.1.of.2.mkv",
       "Movie Part 1 of 2",
       "Movie",
       "movie",
       PartMarker{6, 17, 5, 1, P::WordNumberOfTotal},
       {},
       {"movie"}},
      {"Movie part a.mkv",
       "Movie part a",
       "Movie",
       "movie",
       PartMarker{6, 12, 3, 1, P::WordNumber},
       {},
       {"movie"}},
      {"Movie PART 01.mkv",
       "Movie PART 01",
       "Movie",
       "movie",
       PartMarker{6, 13, 3, 1, P::WordNumber},
       {},
       {"movie"}},
      {"Movie CD 1.mkv",
       "Movie CD 1",
       "Movie",
       "movie",
       PartMarker{6, 10, 3, 1, P::WordNumber},
       {},
       {"movie"}},
      {"Movie disc 2 of 3 1080p x264.mkv",
       "Movie disc 2 of 3 1080p x264",
       "Movie 1080p x264",
       "movie 1080p x264",
       PartMarker{6, 17, 5, 2, P::WordNumberOfTotal},
       {},
       {"movie"}},
      {"The.Movie.2019.part1.mkv",
       "The Movie 2019 part1",
       "The Movie 2019",
       "the movie 2019",
       PartMarker{15, 20, 4, 1, P::Token},
       {},
       {"the", "movie", "2019"}},
      // dvd5 and dvd9 name disc formats: they stay ordinary title words.
      {"Concert DVD9.mkv", "Concert DVD9", {}, {}, {}, {}, {}},
      {"Concert DVD2.mkv",
       "Concert DVD2",
       "Concert",
       "concert",
       PartMarker{8, 12, 2, 2, P::Token},
       {},
       {"concert"}},
      {"Movie dvd 5.mkv", "Movie dvd 5", {}, {}, {}, {}, {}},
      {"Movie 3 of 2.mkv", "Movie 3 of 2", {}, {}, {}, {}, {}},
      {"Movie 1 of 1.mkv", "Movie 1 of 1", {}, {}, {}, {}, {}},
      {"Movie 2 of 100.mkv", "Movie 2 of 100", {}, {}, {}, {}, {}},
      {"Movie part 2 blah.mkv", "Movie part 2 blah", {}, {}, {}, {}, {}},
      {"Part-2.mp4", "Part-2", {}, {}, {}, {}, {}},
      {"part 1 of 2.mkv", "part 1 of 2", {}, {}, {}, {}, {}},
      {"noext", "noext", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) expect_parsed(c);
  // The extension comes back in lower case, while the stem keeps its case.
  EXPECT_EQ(title_from_file_name("Movie CD1.AVI", false).extension, "avi");
  EXPECT_EQ(title_from_file_name("Movie CD1.AVI", false).stem, "Movie CD1");
  // A name without a dot has an empty extension, not a missing one.
  EXPECT_EQ(title_from_file_name("noext", false).extension, "");
}

// A sequence is a short number or letter joined by a hyphen to a base that ends in digits. Clip-1
// and Vacation-b have no digits before the hyphen, and GOPR0001 1 has a space in its place, so
// none of them is a sequence. Holiday 2019-12 is refused as well.
TEST(TitleFromFileName, Sequences) {
  // A letter counts by its place in the alphabet and sets the flag: GOPR0001-b gives 2 and true.
  // Its key, gopr0001 1080p, keeps the words after the marker, so files that differ in them do not
  // share a key.
  const std::vector<NameCase> cases = {
      {"GOPR0001-1.mp4",
       "GOPR0001-1",
       "GOPR0001",
       {},
       {},
       SequenceMarker{"gopr0001", 9, 10, 1, false},
       {"gopr0001"}},
      {"trip 0042-3.mp4",
       "trip 0042-3",
       "trip 0042",
       {},
       {},
       SequenceMarker{"trip 0042", 10, 11, 3, false},
       {"trip", "0042"}},
      {"GOPR0001-b 1080p.mp4",
       "GOPR0001-b 1080p",
       "GOPR0001 1080p",
       {},
       {},
       SequenceMarker{"gopr0001 1080p", 9, 10, 2, true},
       {"gopr0001"}},
      {"Holiday 2019-12.mp4", "Holiday 2019-12", {}, {}, {}, {}, {}},
      {"a 0042-3.mp4", "a 0042-3", {}, {}, {}, {}, {}},
      {"Vacation-b.mp4", "Vacation-b", {}, {}, {}, {}, {}},
      {"Clip-1.mp4", "Clip-1", {}, {}, {}, {}, {}},
      {"GOPR0001 1.mp4", "GOPR0001 1", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) expect_parsed(c);
}

// The prefix goes before the rest of the name is read. That is why CD2 starts at 6 in the last
// call: in the full name it would start at 12, after the six characters of ab.cd@. Without the
// flag the prefix stays in the title and its dots turn into spaces.
TEST(TitleFromFileName, SitePrefixOnlyWhenAsked) {
  expect_parsed({"www.site.com@Movie.2019.mkv", "Movie 2019", {}, {}, {}, {}, {}}, true);
  expect_parsed({"www.site.com@Movie.2019.mkv", "www site com@Movie 2019", {}, {}, {}, {}, {}});
  // Marker positions count in the stripped stem.
  expect_parsed({"ab.cd@Movie CD2.avi",
                 "Movie CD2",
                 "Movie",
                 "movie",
                 PartMarker{6, 9, 2, 2, P::Token},
                 {},
                 {"movie"}},
                true);
}

// Dots and underscores become spaces only if the text has no white space yet: My.Movie.2019 is
// split up, but My Movie.2019 keeps its dot. The point in 5.1 survives either way. Empty bracket
// pairs vanish, also with only a dash inside, while a pair that does not match, as in (x], is left
// alone.
TEST(TitleTextCleanup, Cases) {
  // A text that would end up empty, such as three dots or a lone dash, comes back unchanged. The
  // literals with wide spaces are split because a hex escape takes in every hex digit after it, so
  // a following B or C would become part of the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My.Movie.2019", "My Movie 2019"},
      {"My Movie.2019", "My Movie.2019"},
      {"Movie ( 2019 )", "Movie (2019)"},
      {"Movie [] x", "Movie x"},
      {"Movie (-)", "Movie"},
      {"Movie [ - ] (x)", "Movie (x)"},
      {"Dolby.5.1.Test", "Dolby 5.1 Test"},
      {"A \xE2\x80\x93 \xE2\x80\x93 B", "A \xE2\x80\x93 B"},
      {"- Movie -", "Movie"},
      {"...", "..."},
      {" - ", " - "},
      {"a__b..c", "a b c"},
      {"A.B_C D", "A.B_C D"},
      {"A\xC2\xA0"
       "B\xE3\x80\x80"
       "C",
       "A B C"},
      {"Movie \xEF\xBC\x88\xEF\xBC\x89 x\xE3\x80\x90y\xE3\x80\x91",
       "Movie x\xE3\x80\x90y\xE3\x80\x91"},
      {"Movie (x]", "Movie (x]"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(title_text_cleanup(in, std::nullopt), out);
  }
}

TEST(TitleTextCleanup, CutTakesTheSeparatorsBeforeIt) {
  // Characters 7 to 13 are the words disc 2. The dash before them goes too, otherwise the result
  // would be Film - 1080p.
  EXPECT_EQ(title_text_cleanup("Film - disc 2 1080p", CharRange{7, 13}), "Film 1080p");
  EXPECT_EQ(title_text_cleanup("Movie.CD1", CharRange{6, 9}), "Movie");
  // The range is clamped to the text.
  EXPECT_EQ(title_text_cleanup("Movie CD1", CharRange{6, 90}), "Movie");
  // Both ends are clamped to 9, the length of the text, so the range is empty and nothing is cut.
  EXPECT_EQ(title_text_cleanup("Movie CD1", CharRange{50, 90}), "Movie CD1");
  // Whether the text had white space is judged before the cut.
  EXPECT_EQ(title_text_cleanup("My.Movie x", CharRange{8, 10}), "My.Movie");
  // Nothing left: the text comes back as it was given.
  EXPECT_EQ(title_text_cleanup("CD1", CharRange{0, 3}), "CD1");
}

TEST(SitePrefixStrip, Cases) {
  struct Case {
    std::string in;
    // Also allows the form of a name, an at sign, an id with a digit in it and another at sign. So
    // ab@12@X gives X, but ab@xy@X stays.
    bool user_ids;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"ab.cd@Title", false, "Title"},
      {"ab.cd@ef.gh@Title", false, "Title"},
      {"ab.cd@@X", false, "@X"},
      {"-ab.cd@X", false, "-ab.cd@X"},
      {"ab-.cd@X", false, "ab-.cd@X"},
      {"ab.c@X", false, "ab.c@X"},
      {"ab.c1@X", false, "ab.c1@X"},
      {"abcd@X", false, "abcd@X"},
      {"a_b.cd@X", false, "a_b.cd@X"},
      {"a..cd@X", false, "a..cd@X"},
      {"ab@cd.ef@X", false, "ab@cd.ef@X"},
      {"ab.cd@", false, "ab.cd@"},
      {"ab.cd@ - ", false, "ab.cd@ - "},
      {"ab.cd@ x", false, " x"},
      {"\xC3\xA9t\xC3\xA9.fr@Film", false, "Film"},
      {"ab.abcdefghijklmnopqrstuvwxy@X", false, "ab.abcdefghijklmnopqrstuvwxy@X"},  // 25 letters
      {"@ab.cd@X", false, "@ab.cd@X"},
      {"ab@12@X", true, "X"},
      {"ab@x1@X", true, "X"},
      {"ab@xy@X", true, "ab@xy@X"},
      {"a b@12@X", true, "a b@12@X"},
      {"ab@12@X", false, "ab@12@X"},
      {"ab@@X", true, "ab@@X"},
      {"ab.cd@u@12@X", true, "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(site_prefix_strip(c.in, c.user_ids), c.out);
  }
}

// Text is judged by characters and not by bytes: a two-byte letter is allowed, yet the control
// character C2 85, the no-break space C2 A0 and a full-width bracket are not. In ASCII, a hyphen
// and signs such as + or = pass, while space, underscore, quote, backslash and bar do not.
TEST(HasDisallowedLabelChar, Cases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},    {"abc", false},      {"a-b!#$%&'+,;=^`~", false}, {"\xC3\xA9", false},
      {"a b", true},  {"a\x7F", true},     {"a\xC2\x85", true},         {"a_b", true},
      {"a\"b", true}, {"a\xC2\xA0", true}, {"\xEF\xBD\x9D", true},      {"a\\b", true},
      {"x|y", true},  {"a\x1F", true},
  };
  for (const auto& [text, disallowed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(has_disallowed_label_char(text), disallowed);
  }
}

// Tokens are joined without a separator, and every run of digits loses its leading zeros but keeps
// at least one digit: a007b0c and 000 give a7b0c0.
TEST(TokenCompactKey, DropsLeadingZeros) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"show", "01"}, "show1"},
      {{"a007b0c", "000"}, "a7b0c0"},
      {{"the", "movie", "2019"}, "themovie2019"},
      {{}, ""},
  };
  for (const auto& [tokens, key] : cases) EXPECT_EQ(token_compact_key(tokens), key);
}

// The last part of the path is used as a title only if its tokens match the given ones. Leading
// zeros do not matter, so Show 001 matches show and 01, and the title keeps the folder's own
// spelling.
TEST(GroupTitleText, FolderNameMatchesTheTokens) {
  struct Case {
    std::string path;
    std::vector<std::string> tokens;
    bool strip;
    std::optional<std::string> title;
  };
  // Empty tokens do not match an empty folder name or one of brackets only; both give no title.
  // With strip set, a domain prefix and a prefix with an id are both removed before the
  // comparison, without which site.com@The Movie does not match.
  const std::vector<Case> cases = {
      {"/movies/The.Movie.2019", {"the", "movie", "2019"}, false, "The Movie 2019"},
      {"/x/Show 001", {"show", "01"}, false, "Show 001"},
      {"/movies/Other", {"the", "movie"}, false, std::nullopt},
      {"/movies/", {}, false, std::nullopt},
      {"/movies/()", {}, false, std::nullopt},
      {"Show", {"show"}, false, "Show"},
      {"/m/site.com@The Movie", {"the", "movie"}, true, "The Movie"},
      {"/m/site.com@The Movie", {"the", "movie"}, false, std::nullopt},
      {"/m/ab@12@The Movie", {"the", "movie"}, true, "The Movie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(group_title_text(c.path, c.tokens, c.strip), c.title);
  }
}

}  // namespace
}  // namespace ferrun_core::rules::title_test
