// Allowed roots and the served-path check.
#include "ferrun_core/safe_path.hpp"

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/log.hpp"

namespace ferrun_core {

namespace {

// Turns the configured folders into canonical roots, then judges single paths against them.
// resolve_allowed_roots comes first, and its result goes into each check_path_allowed call, which
// compares canonical forms through path_within_root, so links are resolved before the comparison.
// No state is kept between calls.
constexpr std::string_view kSafePathLog = "ferrun_core::safe_path";

}  // namespace

bool path_within_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto p = fs::path_components(path);
  const auto r = fs::path_components(root);
  // A root is not inside itself, and this length test also keeps p[i] in range below. Whole
  // components are compared, so "/srv/videos2/a.mkv" is not inside "/srv/videos".
  if (p.size() <= r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

std::expected<AllowedRoots, CoreError> resolve_allowed_roots(
    const fs::FileSystem& fs, const std::vector<std::filesystem::path>& library_folders,
    const std::filesystem::path& cache_folder) {
  AllowedRoots roots;
  for (const auto& folder : library_folders) {
    auto canonical = fs.canonicalize(folder);
    if (!canonical) {
      log::warn(kSafePathLog, "library folder is not reachable; nothing below it is served",
                {{"root", folder.string()}, {"err", canonical.error().text()}});
      continue;
    }
    // Skipped folders leave no gap: with the second of three unreachable, the third gets index 1.
    roots.library_roots.push_back(std::move(*canonical));
  }
  // Created first so that canonicalize has a folder to resolve.
  if (auto made = fs.create_dir_all(cache_folder); !made) {
    return std::unexpected(CoreError(made.error()));
  }
  auto cache = fs.canonicalize(cache_folder);
  if (!cache) return std::unexpected(CoreError(cache.error()));
  roots.cache_root = std::move(*cache);
  return roots;
}

std::expected<AllowedPath, CoreError> check_path_allowed(const AllowedRoots& roots,
                                                         const fs::FileSystem& fs,
                                                         const std::filesystem::path& path) {
  const auto refused = [] { return std::unexpected(CoreError::path_not_allowed()); };
  auto canonical = fs.canonicalize(path);
  if (!canonical) return refused();
  auto meta = fs.file_meta(*canonical);
  if (!meta || meta->kind != fs::FileKind::File) return refused();
  for (std::size_t i = 0; i < roots.library_roots.size(); ++i) {
    // The first matching root wins, and library roots come before the cache: a cache file below a
    // library folder is reported as InLibraryRoot.
    if (path_within_root(*canonical, roots.library_roots[i])) {
      return AllowedPath{std::move(*canonical), InLibraryRoot{i}};
    }
  }
  if (path_within_root(*canonical, roots.cache_root)) {
    return AllowedPath{std::move(*canonical), InCache{}};
  }
  return refused();
}

}  // namespace ferrun_core
