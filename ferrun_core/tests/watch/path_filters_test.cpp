/*
 * Checks the rules that decide whether a file belongs to a folder, first on plain text and on path
 * components, then in the filters that pick known files by them. The filters come in two shapes:
 * one returns a whole batch of observations, the others are stepped with a next function until it
 * returns nothing.
 */
#include "ferrun_core/watch/path_filters.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::watch::path_filters_test {
namespace {

using Obs = library::LibraryObservation;

TEST(PathFilters, TextRule) {
  struct Case {
    std::string_view text, folder;
    bool inside;
  };
  // A shared beginning is not enough: the text must equal the folder or go on at a separator, so
  // "/videos2/a" is outside "/videos". A folder that already ends in a slash, such as "/nas/" or
  // "/", needs no further one. Case counts.
  const std::vector<Case> cases = {
      {"/videos", "/videos", true},
      {"/videos/a", "/videos", true},
      {"/videos2/a", "/videos", false},
      {"/Videos/a", "/videos", false},
      {"/vid", "/videos", false},
      {"/nas/x", "/nas/", true},
      {"/x", "/", true},
      {"/videos/a/b", "/videos/a", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::string(c.folder));
    EXPECT_EQ(text_in_folder(c.text, c.folder), c.inside);
  }
}

TEST(PathFilters, ComponentRule) {
  struct Case {
    std::filesystem::path path, folder;
    bool inside;
  };
  // Compares component by component, so doubled slashes, a trailing slash and a "." make no
  // difference: "/videos" lies in "/videos/./".
  const std::vector<Case> cases = {
      {"/videos/a.mp4", "/videos", true},   {"/videos//a.mp4", "/videos/", true},
      {"/videos2/a.mp4", "/videos", false}, {"/Videos/a.mp4", "/videos", false},
      {"/videos", "/videos/./", true},      {"/v", "/v/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " in " + c.folder.string());
    EXPECT_EQ(path_in_folder(c.path, c.folder), c.inside);
  }
}

TEST(PathFilters, KnownKeysOutsideFoldersBecomeGone) {
  const std::vector<library::FileKey> keys{
      {"/videos", "a.mp4"}, {"/videos/sub", "b.mp4"}, {"/videos2", "c.mp4"}, {"/other", "d.mp4"}};
  const std::vector<std::string> folders{"/videos"};
  std::vector<library::FileKey> gone;
  // std::get throws if an observation is anything but FileGone, so the loop checks the kind as
  // well as the key.
  for (const auto& o : known_paths_outside_folders_collect(keys, folders)) {
    gone.push_back(std::get<Obs::FileGone>(o.value).key);
  }
  EXPECT_EQ(gone, (std::vector<library::FileKey>{{"/videos2", "c.mp4"}, {"/other", "d.mp4"}}));
  // With no folders every key is outside.
  EXPECT_EQ(known_paths_outside_folders_collect(keys, {}).size(), keys.size());
}

TEST(PathFilters, KnownKeysMissingFromAListing) {
  const std::vector<library::FileKey> keys{
      {"/v", "a.mp4"}, {"/v/s", "b.mp4"}, {"/v", "c.mp4"}, {"/w", "d.mp4"}};
  const std::unordered_set<library::FileKey> fresh{{"/v", "a.mp4"}};
  KnownPathsMissingFromListing it(keys, "/v", fresh);
  std::vector<library::FileKey> missing;
  while (auto key = known_paths_missing_from_listing_next(it)) missing.push_back(*key);
  // "/v|a.mp4" is in the fresh listing and "/w|d.mp4" lies outside the listed folder, so neither
  // is missing. Files in subfolders of "/v" are included.
  EXPECT_EQ(missing, (std::vector<library::FileKey>{{"/v/s", "b.mp4"}, {"/v", "c.mp4"}}));
}

TEST(PathFilters, KnownFilesByFolderPaths) {
  const std::vector<KnownFilePath> files{
      {"/v/a.mp4", "/v/a.mp4"}, {"/w/b.mp4", "/w/b.mp4"}, {"/v2/c.mp4", "/v2/c.mp4"}};
  const std::vector<std::filesystem::path> folders{"/v/", "/x"};
  // The flag chooses the side: false keeps the files outside every folder, true those inside at
  // least one. It has to agree with the next function used.
  KnownPathsByFolders outside(files, folders, false);
  std::vector<KnownFilePath> out;
  while (auto f = known_paths_outside_folders_next(outside)) out.push_back(*f);
  EXPECT_EQ(out, (std::vector<KnownFilePath>{files[1], files[2]}));
  KnownPathsByFolders inside(files, folders, true);
  std::vector<std::string> in;
  while (auto t = known_paths_inside_folders_next(inside)) in.push_back(*t);
  // The inside filter yields only a text for each file, where the outside one yields the whole
  // KnownFilePath.
  EXPECT_EQ(in, (std::vector<std::string>{"/v/a.mp4"}));
}

}  // namespace
}  // namespace ferrun_core::watch::path_filters_test
