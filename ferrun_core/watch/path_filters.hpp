// Which known files lie inside or outside a set of library folders. Two rules: the text
// rule on normalised texts ("/lib" holds "/lib/a" but not "/lib2/a"), and the component
// rule on paths (the platform's own comparison).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/library/records.hpp"

namespace ferrun_core::watch {

// Text rule: `text` equals `folder`, or starts with it and either `folder` ends with "/"
// or the next character of `text` is "/". Bytes compare exactly.
bool text_in_folder(std::string_view text, std::string_view folder);
bool text_in_any_folder(std::string_view text, std::span<const std::string> folders);

// Component rule: the components of `folder` are the first components of `path`.
bool path_in_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Steps over known keys, each call yielding the next match; none once the keys are done.
class PathsOutsideFolders {
 public:
  PathsOutsideFolders(std::span<const library::FileKey> keys, std::span<const std::string> folders)
      : keys_(keys), folders_(folders) {}
  std::optional<library::FileKey> next();

 private:
  std::span<const library::FileKey> keys_;
  std::span<const std::string> folders_;
  std::size_t at_ = 0;
};

inline std::optional<library::FileKey> paths_outside_folders_next(PathsOutsideFolders& it) {
  return it.next();
}

// Every key outside all folder texts as the observation that the file is gone.
std::vector<library::LibraryObservation> known_paths_outside_folders_collect(
    std::span<const library::FileKey> keys, std::span<const std::string> folders);

class KnownPathsMissingFromListing {
 public:
  KnownPathsMissingFromListing(std::span<const library::FileKey> keys, std::string folder,
                               const std::unordered_set<library::FileKey>& fresh)
      : keys_(keys), folder_(std::move(folder)), fresh_(fresh) {}
  std::optional<library::FileKey> next();

 private:
  std::span<const library::FileKey> keys_;
  std::string folder_;
  const std::unordered_set<library::FileKey>& fresh_;
  std::size_t at_ = 0;
};

inline std::optional<library::FileKey> known_paths_missing_from_listing_next(
    KnownPathsMissingFromListing& it) {
  return it.next();
}

struct KnownFilePath {
  std::filesystem::path path;
  std::string text;
  bool operator==(const KnownFilePath&) const = default;
};

// Over known files (path and text) against folder paths, by the component rule.
class KnownPathsByFolders {
 public:
  KnownPathsByFolders(std::span<const KnownFilePath> files,
                      std::span<const std::filesystem::path> folders, bool inside)
      : files_(files), folders_(folders), inside_(inside) {}
  std::optional<const KnownFilePath*> next();

 private:
  std::span<const KnownFilePath> files_;
  std::span<const std::filesystem::path> folders_;
  bool inside_;
  std::size_t at_ = 0;
};

// The next known file in none of the folders: a copy of its path and text.
std::optional<KnownFilePath> known_paths_outside_folders_next(KnownPathsByFolders& outside);
// The next known file in one of the folders: its text.
std::optional<std::string> known_paths_inside_folders_next(KnownPathsByFolders& inside);

}  // namespace ferrun_core::watch
