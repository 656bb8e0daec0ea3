// The memory's table operations, the start pass, the partition, the listing comparison
// and the merge of observed paths.
#include "ferrun_core/watch/folder_memory.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/library/folder_texts.hpp"
#include "ferrun_core/watch/path_filters.hpp"
#include "ferrun_core/watch/path_key.hpp"

namespace ferrun_core::watch {

namespace {

using Obs = library::LibraryObservation;

// A folder counts as inside when one configured folder holds it, so it need not be configured
// itself. With no configured folders the answer is false.
bool inside_any(const std::filesystem::path& folder,
                std::span<const std::filesystem::path> configured) {
  return std::any_of(configured.begin(), configured.end(),
                     [&](const auto& c) { return path_in_folder(folder, c); });
}

// One listing's steps: its files against the memory, its complete roots, its readable
// roots.
void diff_listing(FolderMemory::Tables& t, const FolderListing& listing,
                  const FolderStatusMap& roots, bool always_report, bool full, Observations& out) {
  // A record already remembered with the same size, time and path is left out, unless
  // `always_report` or `full` is set. A new key, or a changed size or time, leaves `report` true.
  // The plain text comparison comes first and spares the call to fs::same_path when the spelling
  // is identical.
  for (const auto& record : listing.files) {
    bool report = true;
    if (auto known = t.files.find(record.key()); known != t.files.end()) {
      const auto& was = known->second;
      if (was.size == record.size && was.mtime_ms == record.mtime_ms) {
        const bool same_path =
            was.path == record.path.native() || fs::same_path(was.path, record.path);
        report = always_report || !same_path;
      }
    }
    if (!report && !full) continue;
    t.remember(record);
    out.emplace_back(Obs::FileSeen{record});
  }
  // `listed` has only roots whose whole tree was read. A root with an unreadable subfolder is
  // missing here, so none of its files are taken for deleted on its account.
  if (!listing.listed.empty()) {
    // The views point into `listing`, which outlives this map. Two configured folders can resolve
    // to one text, hence a list of indexes into `found` for each text.
    std::unordered_map<std::string_view, std::vector<std::size_t>> roots_by_text;
    std::vector<std::unordered_set<library::FileKey>> found;
    found.reserve(listing.listed.size());
    for (const auto& listed : listing.listed) {
      roots_by_text[listed.root_text].push_back(found.size());
      found.emplace_back(listed.keys.begin(), listed.keys.end());
    }
    // A remembered file that a root holding it no longer lists is gone.
    std::vector<library::FileKey> vanished;
    // Unchanged files the walk left out of `files` are still in the root's keys, so they do not
    // count as gone. The keys are gathered first because forget() erases from the table this loop
    // runs over.
    for (const auto& [key, file] : t.files) {
      bool gone = false;
      library::folder_texts_holding(key.dir, [&](std::string_view text) {
        const auto roots = roots_by_text.find(text);
        if (roots == roots_by_text.end()) return;
        for (const std::size_t i : roots->second) gone = gone || !found[i].contains(key);
      });
      if (gone) vanished.push_back(key);
    }
    for (const auto& key : vanished) t.forget(key);
    // Sent for every completely listed root, even when nothing changed or the set is empty. It has
    // to follow the search above, since it moves the sets out.
    for (std::size_t i = 0; i < found.size(); ++i) {
      out.emplace_back(Obs::FolderListed{listing.listed[i].root_text, std::move(found[i])});
    }
  }
  // A root counts as listed once its own folder was read, even if a subfolder failed, and the next
  // partition then puts it among the known folders. One whose later status check failed has no
  // text in `roots` and is not entered here.
  for (const auto& root : listing.readable_roots) {
    if (auto text = roots.find(root); text != roots.end()) t.listed_folders[root] = text->second;
  }
}

// The pointer refers into `listing` and lasts only as long as it does; null means the folder had
// no problem.
const std::string* first_note(const FolderListing& listing, const std::filesystem::path& folder) {
  for (const auto& problem : listing.problems) {
    if (problem.root == folder) return &problem.message;
  }
  return nullptr;
}

}  // namespace

// Keeps `files` and `paths` in step. When a key turns up under another path, the old path's entry
// goes first; otherwise the later removal of that old path would forget a file that is still
// there.
void FolderMemory::Tables::remember(const library::FileRecord& record) {
  auto key = record.key();
  auto [it, inserted] = files.try_emplace(key);
  if (!inserted && !fs::same_path(it->second.path, record.path)) {
    paths.erase(path_key(it->second.path));
  }
  it->second = RememberedFile{record.path.native(), record.size, record.mtime_ms};
  paths.insert_or_assign(path_key(record.path), std::move(key));
}

void FolderMemory::Tables::forget(const library::FileKey& key) {
  auto it = files.find(key);
  if (it == files.end()) return;
  // The path may since have been taken over by another key, as remember() overwrites the entry.
  // Only an entry that still names this key is erased.
  if (auto p = paths.find(path_key(it->second.path)); p != paths.end() && p->second == key) {
    paths.erase(p);
  }
  files.erase(it);
}

std::unordered_map<std::string, std::uint32_t> FolderMemory::Tables::counts_at_or_below(
    std::span<const std::string> root_texts) const {
  // Counted in 64 bits and cut to the 32-bit maximum at the end: 5,000,000,000 files give
  // 4,294,967,295 instead of wrapping round. A file below two nested roots counts for both, and a
  // repeated text has one count.
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (const auto& text : root_texts) counts.emplace(text, 0);
  if (!counts.empty()) {
    for (const auto& [key, file] : files) {
      library::folder_texts_holding(key.dir, [&](std::string_view text) {
        if (auto c = counts.find(text); c != counts.end()) ++c->second;
      });
    }
  }
  std::unordered_map<std::string, std::uint32_t> out;
  for (const auto& [text, n] : counts) {
    out.emplace(std::string(text), static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                       n, std::numeric_limits<std::uint32_t>::max())));
  }
  return out;
}

ObservationsAndStatuses folder_memory_start_pass(FolderMemory& memory,
                                                 std::span<const std::filesystem::path> folders) {
  auto t = memory.lock();
  ObservationsAndStatuses out;
  std::vector<std::pair<std::filesystem::path, std::string>> stale;
  std::vector<std::string> inside_texts;
  // The split is finished before anything is dropped, because each removal needs the complete
  // `inside_texts`. If /v/films was listed and only /v is configured now, /v/films stays
  // remembered and its files are kept.
  for (const auto& [folder, text] : t->listed_folders) {
    if (inside_any(folder, folders)) {
      inside_texts.push_back(text);
    } else {
      stale.emplace_back(folder, text);
    }
  }
  for (const auto& [folder, text] : stale) {
    t->listed_folders.erase(folder);
    t->statuses.erase(folder);
    // Files below the removed folder that another library folder still holds stay.
    std::unordered_set<library::FileKey> keep;
    std::vector<library::FileKey> drop;
    for (const auto& [key, file] : t->files) {
      if (!text_in_folder(key.dir, text)) continue;
      if (text_in_any_folder(key.dir, inside_texts)) {
        keep.insert(key);
      } else {
        drop.push_back(key);
      }
    }
    for (const auto& key : drop) t->forget(key);
    // The set holds what remains below the removed folder. It is empty when no other remembered
    // folder covers any of its files.
    out.observations.emplace_back(Obs::FolderListed{text, std::move(keep)});
  }
  // One status for each configured folder, in the order given. A folder without a stored status
  // gets the default one, Scanning with no time and 0 files.
  for (const auto& folder : folders) {
    auto found = t->statuses.find(folder);
    out.statuses.push_back(found != t->statuses.end() ? found->second
                                                      : FolderWatchStatus{.path = folder});
  }
  return out;
}

FolderPartition folder_memory_partition(FolderMemory& memory,
                                        std::span<const std::filesystem::path> folders, bool full) {
  auto t = memory.lock();
  FolderPartition out;
  out.full = full;
  // The lookup is by the path as configured. A folder whose own listing has never succeeded
  // therefore stays new at each attempt.
  for (const auto& folder : folders) {
    (t->listed_folders.contains(folder) ? out.known_folders : out.new_folders).push_back(folder);
  }
  return out;
}

// Locks a mutex that is not recursive, so a thread holding a Locked must not call this. The path
// must match byte for byte, which is stricter than diff_listing; a mere difference in spelling
// only means that the walk builds a record which diff_listing then leaves out.
bool folder_memory_holds(FolderMemory& memory, const library::FileKey& key, std::uint64_t size,
                         std::int64_t mtime_ms, std::string_view path) {
  auto t = memory.lock();
  const auto known = t->files.find(key);
  if (known == t->files.end()) return false;
  const RememberedFile& was = known->second;
  return was.size == size && was.mtime_ms == mtime_ms && was.path == path;
}

ObservationsAndStatuses listing_diff(FolderMemory& memory,
                                     std::span<const std::filesystem::path> folders,
                                     const FolderListingResult& result,
                                     const FolderPartition& partition, std::int64_t now_ms) {
  auto t = memory.lock();
  ObservationsAndStatuses out;
  // Before the files, so that the build they cause finds every listed folder's sidecars.
  for (const FolderListing* listing : {&result.new_listing, &result.known_listing}) {
    if (listing->sidecars.empty()) continue;
    out.observations.emplace_back(Obs::SidecarsListed{listing->sidecars});
  }
  // New folders report every file even if it is already remembered, for example through an
  // overlapping folder. Known folders report only differences, unless the partition is full.
  diff_listing(*t, result.new_listing, result.roots, true, partition.full, out.observations);
  diff_listing(*t, result.known_listing, result.roots, false, partition.full, out.observations);

  std::vector<std::string> listed_texts;
  for (const auto& folder : folders) {
    if (auto text = result.roots.find(folder); text != result.roots.end()) {
      listed_texts.push_back(text->second);
    }
  }
  // Counted after both diffs, so that the statuses include files just added and leave out those
  // just forgotten.
  const auto counts = t->counts_at_or_below(listed_texts);
  for (const auto& folder : folders) {
    const std::string* note = first_note(result.new_listing, folder);
    if (note == nullptr) note = first_note(result.known_listing, folder);
    FolderWatchStatus status{.path = folder};
    if (note == nullptr) {
      status.scanned_ms = now_ms;
      status.state = FolderWatchStatus::Listed{};
      if (auto text = result.roots.find(folder); text != result.roots.end()) {
        // at() finds an entry because the loop above put the text of every folder present in
        // `roots` into `listed_texts`.
        status.files = counts.at(text->second);
      }
    } else {
      // A folder that could not be read keeps what it showed before.
      if (auto previous = t->statuses.find(folder); previous != t->statuses.end()) {
        status.scanned_ms = previous->second.scanned_ms;
        status.files = previous->second.files;
      }
      status.state = FolderWatchStatus::Unreadable{*note};
    }
    t->statuses.insert_or_assign(folder, status);
    out.statuses.push_back(std::move(status));
  }
  return out;
}

Observations path_observations_merge(FolderMemory& memory,
                                     std::span<const PathObservation> observed) {
  auto t = memory.lock();
  Observations out;
  // One scan serves a removed file and a removed folder alike, as both are matched by key prefix.
  // Nothing is sent when no remembered path matches.
  auto forget_at_or_below = [&](const std::filesystem::path& path) {
    const std::string prefix = path_key(path);
    std::vector<library::FileKey> keys;
    for (const auto& [key_text, key] : t->paths) {
      if (key_text.starts_with(prefix)) keys.push_back(key);
    }
    // `paths` is unordered; sorting makes the order of the FileGone observations depend on the
    // keys alone.
    std::sort(keys.begin(), keys.end());
    for (auto& key : keys) {
      t->forget(key);
      out.emplace_back(Obs::FileGone{std::move(key)});
    }
  };
  // Observations are applied in the order given, so a file removed and then seen again within one
  // batch ends up remembered.
  for (const auto& observation : observed) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, PathObservation::File>) {
            t->remember(o.record);
            out.emplace_back(Obs::FileSeen{o.record});
          } else if constexpr (std::is_same_v<T, PathObservation::Folder>) {
            if (!o.sidecars.empty()) out.emplace_back(Obs::SidecarsListed{o.sidecars});
            // Adds or updates only: a remembered file absent from these records is not forgotten
            // here. Unlike in diff_listing, unchanged records are sent too.
            for (const auto& record : o.records) {
              t->remember(record);
              out.emplace_back(Obs::FileSeen{record});
            }
          } else if constexpr (std::is_same_v<T, PathObservation::Sidecar>) {
            // Sidecars are not kept in the memory, so the change is passed on without touching a
            // table.
            out.emplace_back(Obs::SidecarsChanged{o.folder});
          } else {
            forget_at_or_below(o.path);
          }
        },
        observation.value);
  }
  return out;
}

}  // namespace ferrun_core::watch
