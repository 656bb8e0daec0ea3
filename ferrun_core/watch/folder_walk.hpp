// The folder walk: whether a library folder is usable (and what to tell the user when it
// is not), the candidate video files in it and below it, and the full listing of the
// pipeline's two folder sets. Everything goes through FileSystem and blocks: run it on the
// blocking pool. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/records.hpp"

namespace ferrun_core::watch {

inline constexpr std::string_view kFolderPathNotUsable =
    "the folder's path is not usable (it must be an absolute path)";
inline constexpr std::string_view kFolderNotFound =
    "the folder was not found (is the drive or the network share available?)";
inline constexpr std::string_view kFolderAccessDenied = "access to the folder was denied";
inline constexpr std::string_view kSubfolderUnreadable = "a subfolder could not be read: ";

// The note of a folder more than kMaxFolderDepth folders below its library folder.
std::string subfolder_too_deep_text();

struct FolderCheck {
  std::filesystem::path canonical;
  std::string text;  // the normalised text of the canonical path
  bool operator==(const FolderCheck&) const = default;
};

// The canonical path and its text, or the status text to show for the folder.
std::expected<FolderCheck, std::string> folder_status_check(const fs::FileSystem& fs,
                                                            const std::filesystem::path& folder);

// The text of a path as file keys and root texts carry it: valid UTF-8, normalised; none
// for anything else.
std::optional<std::string> path_text_of(const std::filesystem::path& path);

// The status text for a folder that could not be read.
std::string folder_error_text(const IoError& error);

struct ListedRoot {
  std::string root_text;
  std::vector<library::FileKey> keys;  // every candidate found below the root, sorted
  bool operator==(const ListedRoot&) const = default;
};

struct FolderProblem {
  std::filesystem::path root;  // as passed in
  std::string message;
  bool operator==(const FolderProblem&) const = default;
};

struct FolderListing {
  std::vector<library::FileRecord> files;             // sorted by dir, then name; each file once
  std::vector<ListedRoot> listed;                     // roots whose whole tree was listed
  std::vector<std::filesystem::path> readable_roots;  // roots whose own folder was listed
  std::vector<FolderProblem> problems;                // roots unusable or not listed completely
  // Every folder listed, by its text, with the names in it that can be sidecar subtitles.
  std::vector<std::pair<std::string, std::vector<std::string>>> sidecars;
};

// Whether a file a walk finds is already known just as found: the same key, size,
// modification time and path text. Such a file counts in its root's keys, but its record is
// left out of `files`: a poll of a library in which nothing changed builds no record.
using KnownFileTest = std::function<bool(const library::FileKey& key, std::uint64_t size,
                                         std::int64_t mtime_ms, std::string_view path)>;

// Asked before each folder is read; true ends the walk there. What a walk ended so gives
// back lists only part of the folders, and its caller drops it.
using WalkStopTest = std::function<bool()>;

// Never fails: what could not be read is told in `problems`.
FolderListing folder_walk_list(const fs::FileSystem& fs,
                               std::span<const std::filesystem::path> roots,
                               library::ListingOrigin origin, const KnownFileTest& known = {},
                               const WalkStopTest& stopped = {});

// Folder path as configured → root text, for the folders whose check succeeds.
using FolderStatusMap = std::map<std::filesystem::path, std::string>;

void folder_status_record(const fs::FileSystem& fs, FolderStatusMap& map,
                          const std::filesystem::path& folder);

FolderStatusMap folder_status_map_build(const fs::FileSystem& fs,
                                        std::span<const std::filesystem::path> first,
                                        std::span<const std::filesystem::path> second);

struct FolderListingResult {
  FolderListing new_listing;    // origin: new folder
  FolderListing known_listing;  // origin: known folder
  FolderStatusMap roots;
};

// `unchanged` applies to the known folders only: a new folder reports every file.
FolderListingResult folder_listing_task(const fs::FileSystem& fs,
                                        std::span<const std::filesystem::path> new_folders,
                                        std::span<const std::filesystem::path> known_folders,
                                        const KnownFileTest& unchanged = {},
                                        const WalkStopTest& stopped = {});

}  // namespace ferrun_core::watch
