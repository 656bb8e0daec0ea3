// The library's working records: the policy taken from the settings, a file as a listing
// reports it, the runtime entry of each watched file with its settling record, results and
// jobs in flight, a folder's grouping, and the mutable state that holds them all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/ids.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/library/job_records.hpp"
#include "ferrun_core/library/persisted.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/probe/records.hpp"
#include "ferrun_core/rules/group.hpp"
#include "ferrun_core/rules/stereo.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/shared_value.hpp"
#include "ferrun_core/user_data.hpp"

namespace ferrun_core::library {

inline constexpr std::uint32_t kThumbWidth = 640;

// The working rules of the library, replaced whole when the settings change.
struct LibraryPolicy {
  std::filesystem::path cache_dir{};
  std::filesystem::path default_cache_dir{};
  std::uint32_t hide_short_clips_under_sec = 0;
  bool strip_site_prefix = false;
  std::uint64_t settle_ms = 0;
  std::uint64_t cache_limit_bytes = 0;
  settings::RemuxPolicy remux{};
  std::uint32_t thumb_width = kThumbWidth;
  bool thumbnails = false;
  bool detect_vr_content = false;
};

// Every member equal, the two folders compared as paths.
bool operator==(const LibraryPolicy& a, const LibraryPolicy& b);

LibraryPolicy library_policy_from_settings(const settings::Settings& settings,
                                           const std::filesystem::path& default_cache_dir);

// Who made a listing: the first listing of folders new to the watcher, a listing of folders
// it knew, or a listing for one changed path.
enum class ListingOrigin : std::uint8_t { NewFolder = 0, KnownFolder = 1, SinglePath = 2 };

// One candidate file as a folder listing reports it.
struct FileRecord {
  std::optional<std::int64_t> created_ms{};
  std::string dir{};  // the folder's normalised text
  std::string name{};
  std::filesystem::path path{};
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool hidden = false;
  ListingOrigin origin = ListingOrigin::KnownFolder;
  FileKey key() const { return FileKey{dir, name}; }
  bool operator==(const FileRecord&) const = default;
};

// A job asked for and not yet answered.
struct InFlightJob {
  std::optional<std::int64_t> progress_at_ms{};  // monotonic, the last accepted report
  float progress = 0.0F;
  std::uint32_t progress_step = 0;           // progress * 20, rounded down
  std::optional<StereoGeometry> geometry{};  // thumbnail jobs: the geometry asked for
  bool reported = false;
  bool operator==(const InFlightJob&) const = default;
};

// A thumbnail with the stereo geometry it was cut for (absent when that is not known).
struct ThumbOutput {
  CacheAsset asset{};
  std::optional<StereoGeometry> geometry{};
  bool operator==(const ThumbOutput&) const = default;
};

// The runtime record of one watched file. Its large or rarely set results are held out of
// line and shared by the copies of the entry.
struct FileEntry {
  std::optional<std::int64_t> birth_ms{};
  std::optional<std::int64_t> first_seen_ms{};
  SharedValue<probe::ProbeResult> probe{};
  SharedValue<rules::Detection> detect{};
  FileKey key{};
  SharedText folder_key{};  // fold_text of key.dir, shared by the folder's files
  std::string extension{};  // after the name's last ".", ASCII lower case
  SharedText path{};        // the file's path as its listing gave it, shared by its serving records
  SharedValue<ThumbOutput> thumb{};
  SharedValue<RemuxOutput> remux{};
  SharedValue<AudioOutput> audio{};
  std::optional<PartId> part_id{};  // given by the last build; also the job key
  // The settling record: what the last settle check saw, since when it has not changed,
  // and the verdict.
  std::uint64_t stable_size = 0;
  std::int64_t stable_mtime_ms = 0;
  std::int64_t quiet_since_ms = 0;  // monotonic
  FileState file_state = FileState::Settling;
  std::uint64_t size = 0;  // as the latest listing reported
  std::int64_t mtime_ms = 0;
  std::uint64_t added_size = 0;  // what the added time was last computed from
  std::int64_t added_ms = 0;
  SharedPatchPlan plan{};
  std::map<PipelineStage, std::string> failures{};
  std::map<PipelineStage, InFlightJob> in_flight{};
  bool hidden = false;
  bool settle_blocked = false;  // quiet long enough, but could not be opened yet
};

// The failure a stage last reported for the file, if any.
inline const std::string* failure_of(const FileEntry& file, PipelineStage stage) {
  const auto it = file.failures.find(stage);
  return it == file.failures.end() ? nullptr : &it->second;
}

// The text after the last "." of the name without its trailing dots and blanks, ASCII
// letters lowered; empty without a ".".
std::string file_extension_of(std::string_view name);

struct LibraryStatus {
  std::uint64_t library_version = 0;  // grows when what "library.json" holds changes
  std::uint64_t user_version = 0;     // grows when what "user.json" holds changes
  bool operator==(const LibraryStatus&) const = default;
};

// One folder's grouping: its files, its titles as the last grouping and split made them,
// and for every title a split made the sorted part list of the title it came from.
struct FolderGroup {
  std::set<FileKey> files{};
  // Grows with every change to what the folder's items are built from (its files, their
  // overrides and splits); the build reuses the folder's items while it stays the same.
  std::uint64_t generation = 0;
  std::vector<rules::GroupedItem> items{};
  std::map<ItemId, std::vector<PartId>> split_origins{};
};

// A title of the current snapshot, remembered across a regrouping: its id and its sorted
// part ids.
using PreviousTitle = std::pair<ItemId, std::vector<PartId>>;

// An item's stereo decision with the evidence it was made from; the next build reuses it
// while the evidence is the same (the decision is a pure function of it).
struct StereoMemo {
  SharedText file_name{};  // the file's own texts, shared with its key
  SharedText folder{};     // the decision reads its last component
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<probe::ContainerMetadata> container{};
  Overrides overrides{};
  SharedValue<rules::Detection> detection{};
  bool strip_site_prefix = false;
  StereoInfo decision{};
};

// What the last builds made, kept so that the next one builds only what changed; a copy
// of a state starts empty and builds in full once.
struct BuildCache;
class BuildCacheSlot {
 public:
  BuildCacheSlot();
  ~BuildCacheSlot();
  BuildCacheSlot(const BuildCacheSlot&);
  BuildCacheSlot& operator=(const BuildCacheSlot&);
  BuildCacheSlot(BuildCacheSlot&&) noexcept;
  BuildCacheSlot& operator=(BuildCacheSlot&&) noexcept;
  BuildCache& get();
  void clear();

 private:
  std::unique_ptr<BuildCache> cache_;
};

// A name in a folder that can be a sidecar subtitle of a video there.
struct SidecarCandidate {
  std::string name;
  std::size_t stem_size = 0;  // the name without "." and its extension
  std::string format;         // "srt" or "vtt"
  bool operator==(const SidecarCandidate&) const = default;
};

// What a folder was last seen to hold in sidecar subtitles; a folder whose digest is the
// one it had holds the same ones.
struct SidecarFolder {
  std::vector<SidecarCandidate> candidates{};  // sorted by name
  std::uint64_t digest = 0;
  bool operator==(const SidecarFolder&) const = default;
};

// Every folder's sidecars by folder text, as the walks, the watcher and the builds' own
// listings saw them. A build lists only the folders missing here: the watcher drops a
// folder in which a subtitle changed, and a walk puts in what it listed.
using SidecarFolders = std::unordered_map<std::string, SidecarFolder>;

// Everything mutable of the library; only touched under the handle's state lock.
struct LibraryState {
  LibraryPolicy policy{};
  std::vector<JobCancel> pending_cancels{};
  std::optional<std::vector<PreviousTitle>> previous_titles{};
  std::unordered_map<FileKey, FileEntry> files{};
  std::unordered_map<std::string, FolderGroup> folder_groups{};  // by folded folder text
  SharedSnapshot snapshot{};
  std::unordered_map<PartId, FileKey> part_files{};
  std::unordered_map<PartId, ItemId> part_items{};
  std::set<FileKey> settling{};
  std::set<std::string> dirty_folders{};
  std::map<ItemId, Overrides> overrides{};
  std::map<ItemId, ProgressRecord> progress{};
  SplitSets split_sets{};
  LibraryStatus status{};
  BuildCacheSlot build_cache{};  // runtime only
  SidecarFolders sidecars{};     // runtime only
  // Runtime only, what the next build looks at besides the folders it could not reuse:
  // the folders whose generation grew, and the folder texts whose sidecars it was told of
  // again, so that a build costs the folders that changed rather than every folder.
  std::set<std::string> touched_folders{};
  std::set<std::string> sidecars_changed{};
  std::int64_t now_ms = 0;  // the readings of the change in progress
  std::int64_t now_mono_ms = 0;
  bool dirty = false;   // the snapshot must be rebuilt
  bool replan = false;  // the wanted jobs must be decided afresh
};

LibraryState library_state_new(LibraryPolicy policy, std::uint64_t revision);

const FileEntry* file_entry_by_key(const std::unordered_map<FileKey, FileEntry>& files,
                                   const FileKey& key);
FileEntry* file_entry_by_key(std::unordered_map<FileKey, FileEntry>& files, const FileKey& key);

std::vector<std::filesystem::path> enabled_folders_collect(
    const std::vector<settings::LibraryFolder>& folders);

// An I/O error stays what it is; every other error becomes an I/O error of kind Other
// with the error's text.
IoError core_error_into_io_error(const CoreError& error);

}  // namespace ferrun_core::library
