// The two path rules and the iterators over known files built on them.
#include "ferrun_core/watch/path_filters.hpp"

#include <algorithm>

#include "ferrun_core/fs/path_compare.hpp"

namespace ferrun_core::watch {

bool text_in_folder(std::string_view text, std::string_view folder) {
  if (!text.starts_with(folder)) return false;
  if (text.size() == folder.size()) return true;
  // The text is longer than the folder here, so the index is in range. With folder "/lib",
  // "/lib2/a" has "2" at index 4 and fails, while folder "/" already ends with the slash and so
  // takes "/a".
  return folder.ends_with('/') || text[folder.size()] == '/';
}

bool text_in_any_folder(std::string_view text, std::span<const std::string> folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::string& folder) { return text_in_folder(text, folder); });
}

bool path_in_folder(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto parts = fs::path_components(path);
  const auto prefix = fs::path_components(folder);
  // The size test has to come first, because std::equal reads as many parts as the prefix has.
  return prefix.size() <= parts.size() && std::equal(prefix.begin(), prefix.end(), parts.begin());
}

std::optional<library::FileKey> PathsOutsideFolders::next() {
  while (at_ < keys_.size()) {
    // The position moves on before the test, so the call after a match resumes behind it.
    const auto& key = keys_[at_++];
    if (!text_in_any_folder(key.dir, folders_)) return key;
  }
  return std::nullopt;
}

std::vector<library::LibraryObservation> known_paths_outside_folders_collect(
    std::span<const library::FileKey> keys, std::span<const std::string> folders) {
  std::vector<library::LibraryObservation> out;
  PathsOutsideFolders it(keys, folders);
  while (auto key = paths_outside_folders_next(it)) {
    // The key is the iterator's own copy, so moving from it leaves the caller's keys intact.
    out.emplace_back(library::LibraryObservation::FileGone{std::move(*key)});
  }
  return out;
}

std::optional<library::FileKey> KnownPathsMissingFromListing::next() {
  while (at_ < keys_.size()) {
    const auto& key = keys_[at_++];
    // Keys outside the folder are passed over, since a listing of this folder tells nothing about
    // them.
    if (text_in_folder(key.dir, folder_) && !fresh_.contains(key)) return key;
  }
  return std::nullopt;
}

std::optional<const KnownFilePath*> KnownPathsByFolders::next() {
  while (at_ < files_.size()) {
    const auto& file = files_[at_++];
    const bool in_one = std::any_of(folders_.begin(), folders_.end(), [&](const auto& folder) {
      return path_in_folder(file.path, folder);
    });
    // One class serves both directions; with no folders given, the inside form yields nothing and
    // the outside form yields every file.
    if (in_one == inside_) return &file;
  }
  return std::nullopt;
}

std::optional<KnownFilePath> known_paths_outside_folders_next(KnownPathsByFolders& outside) {
  if (auto file = outside.next()) return **file;
  return std::nullopt;
}

std::optional<std::string> known_paths_inside_folders_next(KnownPathsByFolders& inside) {
  if (auto file = inside.next()) return (*file)->text;
  return std::nullopt;
}

}  // namespace ferrun_core::watch
