// Media candidate verdicts, skipped folders and the name and path normal forms.
#include "ferrun_core/rules/candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrun_core::rules::candidates_test {
namespace {

using V = CandidateVerdict;

TEST(MediaCandidate, Verdicts) {
  struct Case {
    std::string name;
    std::uint64_t size;
    bool hidden;
    V expected;
  };
  // Several rows fix the order of the checks. An invalid name wins over the hidden flag, and
  // hidden wins over temporary, as "~tmp.mp4" shows with the flag on. System names must match
  // whole, so "thumbs.db.mp4" is still media. One leading dot hides a file but two do not, and
  // trailing dots and spaces are ignored before the extension is judged.
  const std::vector<Case> cases = {
      {"Movie.MP4", 0, false, V::Empty},
      {"Movie.MP4", 1, false, V::Candidate},
      {"Movie.MP4.  ", 1, false, V::Candidate},
      {"Thumbs.DB", 1, false, V::SystemFile},
      {"desktop.ini", 1, false, V::SystemFile},
      {"thumbs.db.mp4", 1, false, V::Candidate},
      {"clip.mkv.part", 1, false, V::PartialDownload},
      {"clip.mkv.CRDOWNLOAD", 1, false, V::PartialDownload},
      {"clip.mkv.!qB", 1, false, V::PartialDownload},
      {"clip.mkv.opdownload", 1, false, V::PartialDownload},
      {".hidden.mp4", 1, false, V::Hidden},
      {".", 1, false, V::Hidden},
      {"~tmp.mp4", 1, false, V::Temporary},
      {"..clip.mp4", 1, false, V::Candidate},
      {"readme", 1, false, V::NoExtension},
      {".mp4x", 1, false, V::Hidden},
      {"notes.txt", 1, false, V::NotMedia},
      {"clip.mp4x", 1, false, V::NotMedia},
      {"clip.MpEg", 1, false, V::Candidate},
      {"clip.mk3d", 1, false, V::Candidate},
      {"bad\xFF.mp4", 1, false, V::InvalidName},
      {"bad\xFF.mp4", 1, true, V::InvalidName},
      {"Movie.mkv", 1, true, V::Hidden},
      {"~tmp.mp4", 1, true, V::Hidden},
      {"\xC3\x89t\xC3\xA9.MKV", 5, false, V::Candidate},
  };
  // With no neighbouring names known, PartialSibling cannot arise in this table.
  const NameSet none;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = media_candidate_verdict(c.name, true, c.size, none, c.hidden);
    EXPECT_EQ(r.verdict, c.expected);
    // The flag must agree with the verdict, so callers may test either one.
    EXPECT_EQ(r.is_candidate, c.expected == V::Candidate);
  }
  // The size of 0 is the same as in the Empty row above, but with the second argument false it is
  // not held against the file.
  EXPECT_TRUE(media_candidate_verdict("Movie.mp4", false, 0, none, false).is_candidate);
}

TEST(MediaCandidate, PartialSiblingInAnyCase) {
  // The names differ in case from the files asked about later: "CLIP.MKV.Part" has to be found for
  // "clip.mkv", and "other.mp4.aria2" for "Other.MP4". Both sides therefore need the same folding.
  std::vector<fs::DirEntry> entries(3);
  entries[0].name = "clip.mkv";
  entries[1].name = "CLIP.MKV.Part";
  entries[2].name = "other.mp4.aria2";
  NameSet names;
  name_set_extend_from_dir_entries(entries, names);
  EXPECT_EQ(media_candidate_verdict("clip.mkv", true, 10, names, false).verdict, V::PartialSibling);
  EXPECT_EQ(media_candidate_verdict("Other.MP4", true, 10, names, false).verdict,
            V::PartialSibling);
  EXPECT_EQ(media_candidate_verdict("third.mp4", true, 10, names, false).verdict, V::Candidate);
  // The same file without the set is a candidate, which shows that the refusal above came from its
  // sibling and not from its own name.
  EXPECT_EQ(media_candidate_verdict("clip.mkv", true, 10, NameSet{}, false).verdict, V::Candidate);
}

TEST(NameSet, HoldsFoldedNormalisedValidNames) {
  // A local type with nothing but a name is enough for name_set_extend_from_files, so the function
  // must not come to rely on other members.
  struct File {
    std::string name;
  };
  // The first name mixes an E followed by a combining accent with a precomposed capital accented
  // E, and ends in a dot and a space. Composing, lower-casing and trimming turn it into one plain
  // spelling. The second is not valid UTF-8 and is left out of the set.
  const std::vector<File> files = {{"E\xCC\x81T\xC3\x89.mkv. "}, {"bad\xFF"}, {"A.MP4"}};
  NameSet names;
  name_set_extend_from_files(files, names);
  EXPECT_EQ(names, (NameSet{"\xC3\xA9t\xC3\xA9.mkv", "a.mp4"}));
}

TEST(FolderIsSkipped, Cases) {
  // The unpack and failed prefixes need their closing underscore: "_failed_" matches but "_unpack"
  // does not. Likewise "eadir" without the @ is an ordinary folder. A name that is not valid UTF-8
  // is skipped, while an empty name is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"_unpack_x", true},
      {"_failed_", true},
      {"_UNPACK_movie", true},
      {"_unpack", false},
      {"@eaDir", true},
      {".git", true},
      {"~old", true},
      {"System Volume Information", true},
      {"$RECYCLE.BIN", true},
      {"lost+found", true},
      {"Temporary Items", true},
      {"", false},
      {"Movies", false},
      {"eadir", false},
      {"bad\xFF", true},
  };
  for (const auto& [name, skipped] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(folder_is_skipped(name), skipped);
  }
}

TEST(NormalizeFileName, TrimsAndComposes) {
  EXPECT_EQ(normalize_file_name("Movie.MP4.  "), "Movie.MP4");
  EXPECT_EQ(normalize_file_name("e\xCC\x81.mkv"), "\xC3\xA9.mkv");
  // Trimming would leave nothing of this name, so it is returned whole. Only the end of a name is
  // ever trimmed, as the leading space in the last check shows.
  EXPECT_EQ(normalize_file_name(" . ."), " . .");
  EXPECT_EQ(normalize_file_name(""), "");
  EXPECT_EQ(normalize_file_name(" lead"), " lead");
}

TEST(SplitExtension, Cases) {
  // The split is at the last dot. The extension is lower-cased, beyond ASCII too, while the stem
  // keeps its case.
  EXPECT_EQ(split_extension("Movie.2019.MKV"), (SplitName{"Movie.2019", "mkv"}));
  EXPECT_EQ(split_extension("x.\xC3\x89"), (SplitName{"x", "\xC3\xA9"}));
  // A final dot gives an empty extension, which differs from having none at all (nullopt). A dot
  // in first place does not split, so ".profile" has no extension, but "..a" splits at its second
  // dot.
  EXPECT_EQ(split_extension("end."), (SplitName{"end", ""}));
  EXPECT_EQ(split_extension("..a"), (SplitName{".", "a"}));
  EXPECT_EQ(split_extension(".profile"), std::nullopt);
  EXPECT_EQ(split_extension("readme"), std::nullopt);
}

TEST(PathTextNormalize, PosixForms) {
  // Repeated slashes, single-dot parts and a trailing slash are removed, but a ".." part is
  // refused instead of resolved. It must be a whole part: "..b" is an ordinary name. Relative
  // paths, drive letters and the empty text give nullopt, and a backslash is an ordinary character
  // in a name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/mnt/a//b/./c", "/mnt/a/b/c"},
      {"///x", "/x"},
      {"//nas/share/", "/nas/share"},
      {"/", "/"},
      {"/./", "/"},
      {"/a/New Folder. /x.mkv", "/a/New Folder. /x.mkv"},  // trailing dots are part of a name
      {"/a/e\xCC\x81", "/a/e\xCC\x81"},  // bytes kept: another spelling is another file
      {"/a/B\\c", "/a/B\\c"},
      {"/a/../b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/a/..b/c", "/a/..b/c"},
      {"Videos/a", std::nullopt},
      {"D:\\a\\..\\b", std::nullopt},
      {"C:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(path_text_normalize(in), out);
  }
}

}  // namespace
}  // namespace ferrun_core::rules::candidates_test
