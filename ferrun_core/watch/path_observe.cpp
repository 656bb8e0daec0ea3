// The observation of single due paths.
#include "ferrun_core/watch/path_observe.hpp"

#include <array>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/library/part_view.hpp"
#include "ferrun_core/rules/candidates.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_core/watch/folder_walk.hpp"

namespace ferrun_core::watch {

namespace {

// `path` below `prefix` re-rooted at `base`, or none when it does not lie there.
std::optional<std::filesystem::path> under(const std::filesystem::path& path,
                                           const std::filesystem::path& prefix,
                                           const std::filesystem::path& base) {
  const auto parts = fs::path_components(path);
  const auto head = fs::path_components(prefix);
  // A path shorter than the prefix is turned away before std::equal could read past its end.
  if (head.size() > parts.size() || !std::equal(head.begin(), head.end(), parts.begin())) {
    return std::nullopt;
  }
  std::filesystem::path out = base;
  // Only the components after the prefix are appended: "/mnt/x/a/b" below "/mnt/x" with base
  // "/lib" becomes "/lib/a/b", and a path equal to the prefix becomes the base itself.
  for (auto i = head.size(); i < parts.size(); ++i) out /= parts[i];
  return out;
}

// The due path in the configured form of the first folder that holds it.
std::optional<std::filesystem::path> in_configured_form(std::span<const PipelineFolder> folders,
                                                        const std::filesystem::path& due) {
  for (const auto& folder : folders) {
    if (auto p = under(due, folder.path, folder.path)) return p;
    // A due path may be spelled by the folder's canonical path instead; it is then mapped back, so
    // that observations carry the configured spelling. Until a root is resolved, only the
    // configured form can match.
    if (folder.root) {
      if (auto p = under(due, *folder.root, folder.path)) return p;
    }
  }
  return std::nullopt;
}

// False for a filesystem root and for a bare name such as "a", which have no separate parent to
// look at.
bool has_parent(const std::filesystem::path& path) {
  return path.has_relative_path() && path.has_parent_path() && path.parent_path() != path;
}

// The folder text of a sidecar subtitle's path, come or gone; none for any other path.
std::optional<std::string> sidecar_folder_of(const fs::FileSystem& fs,
                                             const std::filesystem::path& path) {
  if (!has_parent(path) || !library::sidecar_name_candidate(path.filename().native())) {
    return std::nullopt;
  }
  // Only the parent is resolved, because the file itself may already be gone.
  auto canonical = fs.canonicalize(path.parent_path());
  if (!canonical) return std::nullopt;
  return path_text_of(*canonical);
}

std::optional<PathObservation> observe_one(const fs::FileSystem& fs,
                                           const std::filesystem::path& path) {
  using Obs = PathObservation;
  auto meta = fs.file_meta(path);
  // Tested before the gone, link and file cases, so that a deleted sidecar is reported as a change
  // of its folder and not as Gone. A directory with such a name is left to the folder case, and
  // when the parent cannot be resolved the path falls through to the checks below.
  if (!meta || meta->kind != fs::FileKind::Dir) {
    if (auto folder = sidecar_folder_of(fs, path)) return Obs{Obs::Sidecar{std::move(*folder)}};
  }
  if (!meta) {
    // Only NotFound can mean gone; after any other error the file may still exist, so nothing is
    // reported.
    if (meta.error().kind() != IoKind::NotFound || !has_parent(path)) return std::nullopt;
    // A parent that cannot be read either may be a drive or share that is away.
    if (!fs.file_meta(path.parent_path())) return std::nullopt;
    return Obs{Obs::Gone{path}};
  }
  switch (meta->kind) {
    case fs::FileKind::Link:
      return Obs{Obs::NotCandidate{path}};
    case fs::FileKind::Dir: {
      // A skipped folder is dropped before the walk, so nothing below it is listed.
      if (rules::folder_is_skipped(path.filename().native())) return std::nullopt;
      const std::array<std::filesystem::path, 1> roots{path};
      auto listing = folder_walk_list(fs, roots, library::ListingOrigin::SinglePath);
      return Obs{Obs::Folder{std::move(listing.files), std::move(listing.sidecars)}};
    }
    case fs::FileKind::File:
      break;
  }
  const std::string name = path.filename().native();
  // The name goes on as text into the candidate rules and the record, so an empty or invalid UTF-8
  // name stops here.
  if (!has_parent(path) || name.empty() || !utf8::is_valid(name)) {
    return Obs{Obs::NotCandidate{path}};
  }
  const auto parent = path.parent_path();
  // Stays empty when the parent cannot be read; the verdict is then reached without sibling names.
  rules::NameSet siblings;
  if (auto entries = fs.read_dir(parent))
    rules::name_set_extend_from_dir_entries(*entries, siblings);
  if (!rules::media_candidate_verdict(name, true, meta->size, siblings, meta->hidden)
           .is_candidate) {
    return Obs{Obs::NotCandidate{path}};
  }
  // The record's dir comes from the canonical parent, while its path keeps the configured form.
  // Without a folder text no record can be built, and the path counts as NotCandidate.
  auto canonical = fs.canonicalize(parent);
  std::optional<std::string> dir;
  if (canonical) dir = path_text_of(*canonical);
  if (!dir) return Obs{Obs::NotCandidate{path}};
  return Obs{Obs::File{library::FileRecord{
      .created_ms = meta->created_ms,
      .dir = std::move(*dir),
      .name = name,
      .path = path,
      .size = meta->size,
      .mtime_ms = meta->modified_ms,
      .hidden = meta->hidden,
      .origin = library::ListingOrigin::SinglePath,
  }}};
}

}  // namespace

// Each due path is first rewritten to its folder's configured form and then observed by itself, so
// the result can be shorter than the input.
std::vector<PathObservation> path_observe(const fs::FileSystem& fs,
                                          std::span<const PipelineFolder> folders,
                                          std::span<const std::filesystem::path> due) {
  std::vector<PathObservation> out;
  for (const auto& path : due) {
    auto configured = in_configured_form(folders, path);
    if (!configured) continue;
    if (auto observed = observe_one(fs, *configured)) out.push_back(std::move(*observed));
  }
  return out;
}

}  // namespace ferrun_core::watch
