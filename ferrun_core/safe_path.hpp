// The served-path check: only files inside a reachable library folder or inside the cache
// folder may be served or deleted. The folders become canonical roots once; each path is
// canonicalised (links resolved) and then compared with them component by component.
// Components compare byte for byte: the file system is case-sensitive, so "/srv/Videos" is
// not inside "/srv/videos".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <variant>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core {

struct AllowedRoots {
  std::vector<std::filesystem::path> library_roots;  // reachable ones, in the order given
  std::filesystem::path cache_root;
};

struct InLibraryRoot {
  std::size_t index;  // into AllowedRoots::library_roots, not into the settings' folder list
  bool operator==(const InLibraryRoot&) const = default;
};
struct InCache {
  bool operator==(const InCache&) const = default;
};
using AllowedPlace = std::variant<InLibraryRoot, InCache>;

struct AllowedPath {
  std::filesystem::path path;  // canonical
  AllowedPlace place;
  bool operator==(const AllowedPath&) const = default;
};

// `library_folders` are the enabled folders only. An unreachable folder is logged and left
// out; a cache folder that cannot be created or reached fails the whole resolution.
std::expected<AllowedRoots, CoreError> resolve_allowed_roots(
    const fs::FileSystem& fs, const std::vector<std::filesystem::path>& library_folders,
    const std::filesystem::path& cache_folder);

// Every problem of the path is PathNotAllowed, its cause dropped.
std::expected<AllowedPath, CoreError> check_path_allowed(const AllowedRoots& roots,
                                                         const fs::FileSystem& fs,
                                                         const std::filesystem::path& path);

// True when `path` lies strictly below `root`, comparing components lexically.
bool path_within_root(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace ferrun_core
