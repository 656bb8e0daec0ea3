// The policy from the settings, a fresh state, and the small helpers beside the records.
#include "ferrun_core/library/records.hpp"

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/rules/candidates.hpp"

namespace ferrun_core::library {

// Compares policies, turns the settings into a policy, starts a fresh library state from one, and
// holds small lookups and conversions used beside the records. Seconds become milliseconds and GiB
// become bytes once, when the policy is made, so code that holds a policy works in the policy's
// own units. Equality goes through fs::same_path for the two folders and by value for the rest. A
// member added to LibraryPolicy must be added to that comparison too, or a change in it goes
// unnoticed.
bool operator==(const LibraryPolicy& a, const LibraryPolicy& b) {
  return fs::same_path(a.cache_dir, b.cache_dir) &&
         fs::same_path(a.default_cache_dir, b.default_cache_dir) &&
         a.hide_short_clips_under_sec == b.hide_short_clips_under_sec &&
         a.strip_site_prefix == b.strip_site_prefix && a.settle_ms == b.settle_ms &&
         a.cache_limit_bytes == b.cache_limit_bytes && a.remux == b.remux &&
         a.thumb_width == b.thumb_width && a.thumbnails == b.thumbnails &&
         a.detect_vr_content == b.detect_vr_content;
}

LibraryPolicy library_policy_from_settings(const settings::Settings& settings,
                                           const std::filesystem::path& default_cache_dir) {
  // The factor is 64 bits wide: a limit of 4 GiB gives 4294967296, where a 32-bit product would
  // wrap to 0.
  constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
  // The default folder is kept even when the settings name another one, so the policy can still
  // tell the two apart.
  return LibraryPolicy{
      .cache_dir = settings.cache.dir.value_or(default_cache_dir),
      .default_cache_dir = default_cache_dir,
      .hide_short_clips_under_sec = settings.library.hide_short_clips_under_sec,
      .strip_site_prefix = settings.library.strip_site_prefix,
      .settle_ms = std::uint64_t{settings.library.settle_seconds} * 1000,
      .cache_limit_bytes = std::uint64_t{settings.cache.limit_gib} * kGib,
      .remux = settings.remux,
      .thumb_width = kThumbWidth,
      .thumbnails = settings.jobs.thumbnails,
      .detect_vr_content = settings.jobs.detect_vr_content,
  };
}

std::string file_extension_of(std::string_view raw_name) {
  // The name as the candidate rule reads it: trailing dots and blanks are no part of the
  // extension ("Movie.MP4.  " is an MP4 file).
  const std::string name = rules::normalize_file_name(raw_name);
  // The last dot decides: "clip.part1.MKV" gives "mkv", and a name that starts with its only dot
  // is all extension.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    // Done by hand so that the C locale has no say; bytes outside A to Z stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

LibraryState library_state_new(LibraryPolicy policy, std::uint64_t revision) {
  LibraryState state;
  state.policy = std::move(policy);
  // An empty snapshot is put in at once, so the pointer is not null before the first build.
  state.snapshot = library_snapshot_empty(revision, 0);
  return state;
}

// Null when the key is not held. The pointer goes into the map: it survives insertions, even a
// rehash, but not the erasing of its entry.
const FileEntry* file_entry_by_key(const std::unordered_map<FileKey, FileEntry>& files,
                                   const FileKey& key) {
  const auto it = files.find(key);
  return it == files.end() ? nullptr : &it->second;
}

FileEntry* file_entry_by_key(std::unordered_map<FileKey, FileEntry>& files, const FileKey& key) {
  const auto it = files.find(key);
  return it == files.end() ? nullptr : &it->second;
}

std::vector<std::filesystem::path> enabled_folders_collect(
    const std::vector<settings::LibraryFolder>& folders) {
  std::vector<std::filesystem::path> out;
  for (const auto& folder : folders) {
    if (folder.enabled) out.push_back(folder.path);
  }
  return out;
}

IoError core_error_into_io_error(const CoreError& error) {
  if (const auto* io = error.get_if<CoreError::Io>()) return io->error;
  return IoError::make(IoKind::Other, error.message());
}

}  // namespace ferrun_core::library
