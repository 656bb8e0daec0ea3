// The snapshot build and the refresh around it. Each folder's built items are kept with
// everything they were read from and reused while none of it changed, so that a rebuild
// costs what changed; a state copied without them builds everything and gives the same.
#include "ferrun_core/library/build.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ferrun_core/library/file_table.hpp"

#include "ferrun_core/int128.hpp"

#include "ferrun_core/rules/ids.hpp"
#include "ferrun_core/rules/stereo.hpp"
#include "ferrun_core/rules/title.hpp"
#include "ferrun_core/rules/unicode.hpp"
#include "ferrun_core/saturating.hpp"
#include "ferrun_core/sync/parallel_for.hpp"

namespace ferrun_core::library {

namespace {

FileKey key_of(const rules::GroupedPart& part) {
  return FileKey{part.dir, part.file_name};
}

// Below this many folders to build a second thread costs more than it saves.
constexpr std::size_t kFoldersPerThread = 32;

double short_clip_threshold(const LibraryPolicy& policy) {
  return static_cast<double>(policy.hide_short_clips_under_sec);
}

// A title the user split stands in its place as one single-file title per part.
std::vector<rules::GroupedItem> split_step(std::vector<rules::GroupedItem> items,
                                           const SplitSets& split_sets, const LibraryPolicy& policy,
                                           std::map<ItemId, std::vector<PartId>>& origins) {
  origins.clear();
  if (split_sets.empty()) return items;
  const double threshold = short_clip_threshold(policy);
  std::vector<rules::GroupedItem> out;
  out.reserve(items.size());
  for (rules::GroupedItem& item : items) {
    if (item.parts.size() < 2) {
      out.push_back(std::move(item));
      continue;
    }
    std::vector<PartId> sorted = part_ids_sorted(item.parts);
    if (!split_sets.contains(sorted)) {
      out.push_back(std::move(item));
      continue;
    }
    for (const rules::GroupedPart& part : item.parts) {
      const std::string key_text = rules::fold_text(part.dir);
      rules::GroupedItem single{
          .sort_key = {},
          .durations_known = part.duration_known,
          .duration_sec = part.duration_sec,
          .id = rules::item_id_for_file(key_text, part.file_name, 0),
          .title = rules::title_from_file_name(part.file_name, policy.strip_site_prefix).title,
          .dir = part.dir,
          .parts = {},
          .missing_parts = {},
          .newest_modified_ms = part.modified_ms,
          .lone_part = false,
          .short_clip = threshold > 0 && part.duration_known && std::isfinite(part.duration_sec) &&
                        part.duration_sec >= 0 && part.duration_sec < threshold,
          .kind = rules::GroupKind::SingleFile,
          .key_text = key_text,
          .group_key = std::nullopt,
          .extension = {},
      };
      rules::GroupedPart lone = part;
      lone.index = 0;
      lone.number.reset();
      single.parts.push_back(std::move(lone));
      origins.insert_or_assign(single.id, sorted);
      out.push_back(std::move(single));
    }
  }
  return out;
}

void regroup_dirty_folders(LibraryState& state) {
  const std::set<std::string> dirty = std::exchange(state.dirty_folders, {});
  struct Regroup {
    FolderGroup* group = nullptr;
    std::vector<rules::GroupFile> inputs{};
  };
  std::vector<Regroup> regroups;
  regroups.reserve(dirty.size());
  for (const std::string& folder : dirty) {
    const auto it = state.folder_groups.find(folder);
    if (it == state.folder_groups.end()) continue;
    FolderGroup& group = it->second;
    ++group.generation;
    state.touched_folders.insert(folder);
    for (const auto& item : group.items) {
      for (const auto& part : item.parts) {
        state.part_items.erase(part.id);
        state.part_files.erase(part.id);
      }
    }
    Regroup& r = regroups.emplace_back(Regroup{&group});
    r.inputs.reserve(group.files.size());
    for (const FileKey& key : group.files) {
      FileEntry* file = file_entry_by_key(state.files, key);
      if (file == nullptr) continue;
      file->part_id.reset();
      r.inputs.push_back(rules::GroupFile{
          .duration_sec = file->probe ? file->probe->duration_sec : std::nullopt,
          .dir = key.dir,
          .name = key.name,
          .size = file->added_size,
          .modified_ms = file->added_ms,
          .hidden = file->hidden,
      });
    }
  }
  // Each folder is grouped from its own files alone, so folders are grouped side by side.
  const LibraryState& read_only = state;
  sync::parallel_for(regroups.size(), kFoldersPerThread, [&](std::size_t i) {
    Regroup& r = regroups[i];
    r.group->items = split_step(rules::group_titles(r.inputs, read_only.policy.strip_site_prefix,
                                                    short_clip_threshold(read_only.policy)),
                                read_only.split_sets, read_only.policy, r.group->split_origins);
  });
  for (const Regroup& r : regroups) {
    for (const auto& item : r.group->items) {
      for (const auto& part : item.parts) {
        const FileKey key = key_of(part);
        state.part_items.insert_or_assign(part.id, item.id);
        // The file's own key where it is known, so that both tables share its texts.
        if (FileEntry* file = file_entry_by_key(state.files, key)) {
          file->part_id = part.id;
          state.part_files.insert_or_assign(part.id, file->key);
        } else {
          state.part_files.insert_or_assign(part.id, key);
        }
      }
    }
  }
}

void remap_ids(LibraryState& state) {
  if (!state.previous_titles) return;
  const std::vector<PreviousTitle> previous = std::move(*state.previous_titles);
  state.previous_titles.reset();
  const IdRemap remap = item_id_remap(previous, state.folder_groups);
  if (remap.remapped.empty() && remap.lost.empty()) return;
  bool changed = false;
  for (const auto& [old_id, new_id] : remap.remapped) {
    if (auto node = state.overrides.extract(old_id); !node.empty()) {
      state.overrides.insert_or_assign(new_id, std::move(node.mapped()));
      changed = true;
    }
    changed = progress_remove(state.progress, old_id) || changed;
  }
  for (const ItemId& id : remap.lost) {
    changed = progress_remove(state.overrides, id) || changed;
    changed = progress_remove(state.progress, id) || changed;
  }
  if (changed) ++state.status.user_version;
}

StereoInfo undecided_stereo() {
  return StereoInfo{.projection = Projection::Unknown,
                    .fov_deg = std::nullopt,
                    .layout = StereoLayout::Unknown,
                    .swap_eyes = false,
                    .source = StereoSource::None,
                    .projection_source = StereoSource::None,
                    .eye_width = 0,
                    .eye_height = 0,
                    .needs_choice = false,
                    .unsupported = std::nullopt,
                    .content_rect = std::nullopt};
}

std::string_view last_component(std::string_view folder) {
  const auto slash = folder.rfind('/');
  return slash == std::string_view::npos ? folder : folder.substr(slash + 1);
}

struct PlannedItem {
  const rules::GroupedItem* grouped = nullptr;
  std::vector<FileEntry*> files;  // per grouped part; null when the file is not known
  ItemPlan plan;
};

using StereoMemos = std::unordered_map<ItemId, StereoMemo>;

Overrides stereo_part_of(const Overrides& o) {
  return Overrides{.layout = o.layout,
                   .swap_eyes = o.swap_eyes,
                   .projection = o.projection,
                   .fov_deg = o.fov_deg};
}

// The stereo decision, reused from the last build while its evidence is unchanged.
StereoInfo stereo_decision(const LibraryPolicy& policy, StereoMemos& last, StereoMemos& next,
                           const ItemId& id, const FileEntry& first, const Overrides& overrides) {
  const probe::VideoInfo& video = *first.probe->video;
  const std::string_view folder = last_component(first.key.dir);
  const Overrides stereo_overrides = stereo_part_of(overrides);
  const bool strip = policy.strip_site_prefix;
  auto node = last.extract(id);
  if (!node.empty()) {
    const StereoMemo& m = node.mapped();
    if (m.width == video.width && m.height == video.height && m.file_name == first.key.name &&
        last_component(m.folder) == folder && m.strip_site_prefix == strip &&
        m.overrides == stereo_overrides && m.container == first.probe->container_metadata &&
        m.detection == first.detect) {
      StereoInfo decision = m.decision;
      next.insert(std::move(node));
      return decision;
    }
  }
  rules::StereoInputs inputs{
      .width = video.width,
      .height = video.height,
      .file_name = first.key.name,
      .folder_name = folder,
      .container = first.probe->container_metadata,
      .overrides = rules::stereo_overrides_of(stereo_overrides),
      .detection =
          first.detect ? std::optional(rules::stereo_detection_of(*first.detect)) : std::nullopt,
  };
  StereoInfo decision = rules::stereo_classify(inputs, strip);
  decision.content_rect.reset();
  next.insert_or_assign(id, StereoMemo{first.key.name, first.key.dir, video.width, video.height,
                                       first.probe->container_metadata, stereo_overrides,
                                       first.detect, strip, decision});
  return decision;
}

ItemPlan plan_item(const LibraryState& state, StereoMemos& last, StereoMemos& next,
                   const rules::GroupedItem& item, const FileEntry& first) {
  ItemPlan plan{.item_id = item.id};
  if (const auto it = state.overrides.find(item.id); it != state.overrides.end()) {
    plan.overrides = it->second;
  }
  plan.overrides.split.reset();
  if (!state.split_sets.empty() && state.split_sets.contains(part_ids_sorted(item.parts))) {
    plan.overrides.split = true;
  }

  if (!first.probe || !first.probe->video) {
    plan.stereo = undecided_stereo();
  } else {
    const probe::VideoInfo& video = *first.probe->video;
    plan.stereo = stereo_decision(state.policy, last, next, item.id, first, plan.overrides);
    const auto& duration = first.probe->duration_sec;
    const bool vr_shape =
        video.width == 0 || video.height == 0 ||
        rules::aspect_class(video.width, video.height) != rules::AspectClass::None;
    plan.wants_detection = state.policy.detect_vr_content && !first.detect &&
                           !first.failures.contains(PipelineStage::Detect) && duration &&
                           std::isfinite(*duration) && *duration > 0 && plan.stereo.needs_choice &&
                           vr_shape;
  }
  plan.geometry = StereoGeometry{plan.stereo.projection, plan.stereo.layout};
  return plan;
}

// Folders in name order, so that the budget and the job order do not depend on hashing.
struct FolderInOrder {
  const std::string* name = nullptr;
  const FolderGroup* group = nullptr;
};

// Every folder in name order. `last` holds the names of the last walk: while the same
// folders are there (as many, each still present) that order stands and nothing is sorted.
std::vector<FolderInOrder> folders_in_order(const LibraryState& state,
                                            std::vector<std::string>& last) {
  std::vector<FolderInOrder> folders;
  folders.reserve(state.folder_groups.size());
  if (last.size() == state.folder_groups.size()) {
    for (const std::string& name : last) {
      const auto it = state.folder_groups.find(name);
      if (it == state.folder_groups.end()) break;
      folders.push_back(FolderInOrder{&it->first, &it->second});
    }
    if (folders.size() == last.size()) return folders;
    folders.clear();
  }
  for (const auto& [folder, group] : state.folder_groups) {
    folders.push_back(FolderInOrder{&folder, &group});
  }
  std::sort(folders.begin(), folders.end(),
            [](const FolderInOrder& a, const FolderInOrder& b) { return *a.name < *b.name; });
  last.clear();
  last.reserve(folders.size());
  for (const FolderInOrder& f : folders) last.push_back(*f.name);
  return folders;
}

// One folder's items planned; `memo` holds the decisions of the last build and then those
// of this one (decisions of titles that are gone are dropped).
std::vector<PlannedItem> stereo_pass(LibraryState& state, const FolderGroup& group,
                                     StereoMemos& memo) {
  std::vector<PlannedItem> planned;
  planned.reserve(group.items.size());
  StereoMemos next;
  next.reserve(memo.size());
  for (const auto& item : group.items) {
    if (item.parts.empty()) continue;
    std::vector<FileEntry*> files;
    files.reserve(item.parts.size());
    for (const auto& part : item.parts) {
      files.push_back(file_entry_by_key(state.files, key_of(part)));
    }
    if (files.front() == nullptr) continue;
    ItemPlan plan = plan_item(state, memo, next, item, *files.front());
    planned.push_back(PlannedItem{&item, std::move(files), std::move(plan)});
  }
  memo = std::move(next);
  return planned;
}

// True when a thumbnail output was forgotten.
bool forget_other_geometry_thumbs(LibraryState& state, const std::vector<PlannedItem>& planned) {
  bool forgotten = false;
  for (const PlannedItem& p : planned) {
    for (FileEntry* file : p.files) {
      if (file == nullptr) continue;
      if (file->thumb && file->thumb->geometry && *file->thumb->geometry != p.plan.geometry) {
        file->thumb.reset();
        forgotten = true;
      }
      const auto job = file->in_flight.find(PipelineStage::Thumb);
      if (job != file->in_flight.end() &&
          (!job->second.geometry || *job->second.geometry != p.plan.geometry)) {
        file->in_flight.erase(job);
        if (file->part_id) {
          state.pending_cancels.push_back(
              JobCancel{*file->part_id, PipelineStage::Thumb, file->size, file->mtime_ms});
        }
      }
    }
  }
  return forgotten;
}

// What the folder's files hold in the cache, with the room each re-wrap in flight may take.
std::uint64_t folder_cache_used(const LibraryState& state, const FolderGroup& group) {
  std::uint64_t used = 0;
  for (const FileKey& key : group.files) {
    const FileEntry* file = file_entry_by_key(state.files, key);
    if (file == nullptr) continue;
    if (file->thumb) used = saturating_add(used, file->thumb->asset.bytes);
    if (file->remux) used = saturating_add(used, file->remux->asset.bytes);
    if (file->audio) used = saturating_add(used, file->audio->asset.bytes);
    if (file->in_flight.contains(PipelineStage::Remux)) used = saturating_add(used, file->size);
  }
  return used;
}

// One item as built, before it takes its revision.
struct BuiltItem {
  LibraryItem item;
  std::vector<std::optional<PartServing>> serving{};  // beside item.parts
  std::optional<ItemThumbnail> thumb{};
};

// One folder's items as built, in group order.
struct BuiltItems {
  std::vector<BuiltItem> items;
};

bool any_override_set(const Overrides& o) {
  return !overrides_is_empty(o);
}

BuiltItems build_items(const LibraryState& state, const std::vector<PlannedItem>& planned,
                       CacheBudget& budget, SidecarLister& lister, WantedJobs& wanted_out) {
  BuiltItems out;
  out.items.reserve(planned.size());
  for (const PlannedItem& p : planned) {
    const rules::GroupedItem& grouped = *p.grouped;
    BuiltItem built{.item = LibraryItem{.id = grouped.id}};
    LibraryItem& item = built.item;
    const FileEntry* first_file = nullptr;
    for (std::size_t i = 0; i < grouped.parts.size(); ++i) {
      const rules::GroupedPart& part = grouped.parts[i];
      const FileEntry* file = p.files[i];
      if (file == nullptr) continue;
      PartContext ctx{state.policy, p.plan, part, *file, i == 0};
      file_wanted_jobs(ctx, budget);
      PartView view = part_view_build(ctx, lister);
      built.serving.push_back(std::move(view.serving));
      if (i == 0) {
        first_file = file;
        if (file->thumb) {
          const CacheAsset& asset = file->thumb->asset;
          built.thumb = ItemThumbnail{asset.path, asset.bytes, thumb_etag(asset.bytes, asset.path),
                                      std::string(kThumbnailMime)};
        }
      }
      for (WantedRequest& wanted : ctx.requests) {
        const bool thumb = wanted.stage == PipelineStage::Thumb;
        std::optional<StereoGeometry> geometry;
        if (thumb) geometry = p.plan.geometry;
        wanted_out.push_back(WantedJob{.key = file->key,
                                       .payload = PayloadBox(std::move(wanted.payload)),
                                       .item_id = grouped.id,
                                       .part_id = part.id,
                                       .size = file->size,
                                       .mtime_ms = file->mtime_ms,
                                       .geometry = geometry,
                                       .priority = wanted.priority});
      }
      item.parts.push_back(std::move(view.part));
    }

    item.title = p.plan.overrides.title.value_or(grouped.title);
    item.sort_ms = grouped.newest_modified_ms;
    item.added_ms = grouped.newest_modified_ms;
    const StateWithDetail state_of = item_state_from_parts(item.parts);
    item.state = state_of.state;
    item.state_detail = state_of.detail;
    item.duration_sec =
        grouped.durations_known ? std::optional(grouped.duration_sec) : std::nullopt;
    for (const LibraryPart& part : item.parts) {
      item.total_bytes += part.playable.bytes.value_or(part.original_bytes);  // wraps
    }
    item.missing_parts = grouped.missing_parts;
    if (!item.parts.empty()) item.video = item.parts.front().video;
    if (first_file != nullptr && first_file->probe) {
      for (const auto& a : first_file->probe->audio) {
        item.audio.push_back(probe::audio_summary_from_info(a));
      }
    }
    item.stereo = p.plan.stereo;
    item.short_clip = grouped.short_clip;
    if (first_file != nullptr && first_file->thumb) item.thumb_path = thumb_url(grouped.id);
    if (any_override_set(p.plan.overrides)) item.overrides = p.plan.overrides;
    out.items.push_back(std::move(built));
  }
  return out;
}

bool item_before(const SharedItem& a, const SharedItem& b) {
  const LibraryItem& x = a->item;
  const LibraryItem& y = b->item;
  return rules::library_item_order({x.title, x.id.as_str(), x.sort_ms},
                                   {y.title, y.id.as_str(), y.sort_ms}) < 0;
}

// Every member but the revision; `built` takes the old revision for the comparison.
bool same_item(LibraryItem& built, const LibraryItem& old) {
  built.revision = old.revision;
  return built == old;
}

const SharedItem* record_by_id(const LibrarySnapshot& snapshot, const ItemId& id) {
  const auto at = snapshot_item_position(snapshot, id);
  return at ? &snapshot.items.records()[*at] : nullptr;
}

void progress_check(LibraryState& state, const LibrarySnapshot& previous,
                    const LibrarySnapshot& next) {
  bool removed = false;
  for (auto it = state.progress.begin(); it != state.progress.end();) {
    const LibraryItem* now = snapshot_item_by_id(next, it->first);
    const bool known = now != nullptr || snapshot_item_by_id(previous, it->first) != nullptr;
    if (known &&
        (now == nullptr || !progress_record_matches_item(it->second, part_durations(*now)))) {
      it = state.progress.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (removed) ++state.status.user_version;
}

using SidecarListing = std::pair<std::string, std::uint64_t>;  // folder, listing digest

}  // namespace

// One folder's part of the last build with the key of everything it read: the folder's
// generation, the listings of the folders its parts lie in, and when one of its verdicts
// read the room left, the range of cache used before it in which every such verdict comes
// out the same (the policy is the cache's).
struct FolderView {
  std::uint64_t generation = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> budget_in{};
  std::uint64_t budget_added = 0;  // what its wanted jobs take
  // What its files held in the cache when it was built: nothing changes that without
  // changing the generation (or the policy, which drops every view).
  std::uint64_t cache_used = 0;
  std::vector<SidecarListing> listings{};
  StereoMemos memo{};
  std::vector<SharedItem> items{};  // in group order
  bool reusable = false;
};

// Beside the views, what a build keeps up to date for every folder it builds, so that the
// next one looks only at the folders that changed: the folders whose view cannot be reused
// and those that read the room left, by name, and every view's cache use and items summed.
struct BuildCache {
  LibraryPolicy policy{};
  SharedSnapshot snapshot{};  // the snapshot the views were last made into
  std::unordered_map<std::string, FolderView> views{};
  std::vector<std::string> folder_order{};  // the folders of the last walk, in name order
  std::set<std::string> unreusable{};
  std::set<std::string> budgeted{};
  Uint128 cache_used = 0;
  std::size_t item_count = 0;

  void reset() {
    views.clear();
    unreusable.clear();
    budgeted.clear();
    cache_used = 0;
    item_count = 0;
  }
  std::uint64_t cache_used_saturated() const {
    return cache_used > std::numeric_limits<std::uint64_t>::max()
               ? std::numeric_limits<std::uint64_t>::max()
               : static_cast<std::uint64_t>(cache_used);
  }
  void set_cache_used(FolderView& view, std::uint64_t used) {
    cache_used -= view.cache_used;
    cache_used += used;
    view.cache_used = used;
  }
  void note_built(const std::string& name, const FolderView& view) {
    if (view.reusable) {
      unreusable.erase(name);
    } else {
      unreusable.insert(name);
    }
    if (view.budget_in) {
      budgeted.insert(name);
    } else {
      budgeted.erase(name);
    }
  }
  // The view's items leave the sums with it.
  std::vector<SharedItem> forget(const std::string& name) {
    const auto it = views.find(name);
    if (it == views.end()) return {};
    std::vector<SharedItem> items = std::move(it->second.items);
    cache_used -= it->second.cache_used;
    item_count -= items.size();
    unreusable.erase(name);
    budgeted.erase(name);
    views.erase(it);
    return items;
  }
};

BuildCacheSlot::BuildCacheSlot() = default;
BuildCacheSlot::~BuildCacheSlot() = default;
BuildCacheSlot::BuildCacheSlot(const BuildCacheSlot& /*other*/) {}
BuildCacheSlot& BuildCacheSlot::operator=(const BuildCacheSlot& other) {
  if (this != &other) cache_.reset();
  return *this;
}
BuildCacheSlot::BuildCacheSlot(BuildCacheSlot&&) noexcept = default;
BuildCacheSlot& BuildCacheSlot::operator=(BuildCacheSlot&&) noexcept = default;
BuildCache& BuildCacheSlot::get() {
  if (!cache_) cache_ = std::make_unique<BuildCache>();
  return *cache_;
}
void BuildCacheSlot::clear() {
  cache_.reset();
}

namespace {

// Whether a file of the folder lies in the folder text (a folder's texts may differ in
// letter case only).
bool folder_holds_dir(const FolderGroup& group, const std::string& dir) {
  const auto it = group.files.lower_bound(FileKey{dir, std::string()});
  return it != group.files.end() && it->dir == dir;
}

bool listings_unchanged(const FolderView& view, SidecarLister& lister) {
  for (const auto& [folder, digest] : view.listings) {
    if (lister.listing_fingerprint(folder) != digest) return false;
  }
  return true;
}

// A folder whose items are made again in this build.
struct Rebuild {
  const std::string* name = nullptr;
  const FolderGroup* group = nullptr;
  FolderView* view = nullptr;
  std::vector<PlannedItem> planned{};
  bool planned_done = false;
  std::vector<SharedItem> old{};  // the items it had
  bool records_changed = false;   // a record of it is not the last snapshot's
};

// The second half changes the files: it runs for one folder at a time.
void plan_folder_thumbs(LibraryState& state, Rebuild& r, bool& forgotten) {
  forgotten = forget_other_geometry_thumbs(state, r.planned) || forgotten;
  r.planned_done = true;
}

void plan_folder(LibraryState& state, Rebuild& r, bool& forgotten) {
  r.planned = stereo_pass(state, *r.group, r.view->memo);
  plan_folder_thumbs(state, r, forgotten);
}

BuiltItems build_folder(LibraryState& state, Rebuild& r, CacheBudget& budget, SidecarLister& lister,
                        WantedJobs& wanted) {
  FolderView& view = *r.view;
  const std::uint64_t start = budget.used;
  const std::size_t wanted_before = wanted.size();
  budget.begin_folder();
  BuiltItems built = build_items(state, r.planned, budget, lister, wanted);
  if (!budget.consulted && budget.used != start) budget.start_min = budget.start_max = start;
  view.budget_in = budget.consulted || budget.used != start
                       ? std::optional(std::pair(budget.start_min, budget.start_max))
                       : std::nullopt;
  view.budget_added = budget.used - start;
  view.generation = r.group->generation;
  // Jobs not committed (the first build) must be asked for by the next one.
  view.reusable = wanted.size() == wanted_before;
  view.listings.clear();
  for (const PlannedItem& p : r.planned) {
    for (const FileEntry* file : p.files) {
      if (file == nullptr) continue;
      const bool seen =
          std::any_of(view.listings.begin(), view.listings.end(),
                      [&](const SidecarListing& l) { return l.first == file->key.dir; });
      if (!seen)
        view.listings.emplace_back(file->key.dir, lister.listing_fingerprint(file->key.dir));
    }
  }
  // Gone now, not with the build: the plans of every folder would otherwise stay until
  // all the records are made, raising the build's high-water mark.
  r.planned = {};
  return built;
}

// What records are made against: the last snapshot and the revision a changed item takes.
struct RecordBasis {
  const LibrarySnapshot& previous;
  std::uint64_t new_rev = 0;
  bool first_build = false;
};

// The folder's built items as its records, made as soon as the folder is built so that
// only one folder's transient items exist at a time: a rebuilt item equal to the last
// snapshot's is that very record.
void make_records(Rebuild& r, BuiltItems built, const RecordBasis& basis) {
  std::vector<SharedItem> items;
  items.reserve(built.items.size());
  for (BuiltItem& b : built.items) {
    LibraryItem& item = b.item;
    if (basis.first_build) {
      item.revision = basis.previous.revision;
      items.push_back(
          snapshot_item_make(std::move(item), std::move(b.serving), std::move(b.thumb)));
      continue;
    }
    const SharedItem* old = record_by_id(basis.previous, item.id);
    if (old != nullptr && same_item(item, (*old)->item)) {
      if ((*old)->serving == b.serving && (*old)->thumb == b.thumb) {
        items.push_back(*old);
      } else {
        items.push_back(
            snapshot_item_with_serving(**old, std::move(b.serving), std::move(b.thumb)));
        r.records_changed = true;
      }
    } else {
      item.revision = basis.new_rev;
      items.push_back(
          snapshot_item_make(std::move(item), std::move(b.serving), std::move(b.thumb)));
      r.records_changed = true;
    }
  }
  r.view->items = std::move(items);
}

// The last order without the rebuilt and gone folders' old items, with their new ones put
// where a merge of the two sorted lists puts them; none when an old item cannot be found
// in the last order.
std::optional<OrderPatch> order_patch(const LibrarySnapshot& previous,
                                      const std::vector<Rebuild>& rebuilds,
                                      const std::vector<SharedItem>& gone, std::size_t count) {
  const auto& old = previous.items.records();
  std::vector<char> dropped(old.size(), 0);
  const auto drop = [&](const SharedItem& item) {
    const auto at = snapshot_item_position(previous, item->item.id);
    if (!at || old[*at] != item) return false;
    dropped[*at] = 1;
    return true;
  };
  std::vector<SharedItem> added;
  for (const Rebuild& r : rebuilds) {
    for (const SharedItem& item : r.old) {
      if (!drop(item)) return std::nullopt;
    }
    added.insert(added.end(), r.view->items.begin(), r.view->items.end());
  }
  for (const SharedItem& item : gone) {
    if (!drop(item)) return std::nullopt;
  }
  std::stable_sort(added.begin(), added.end(), item_before);
  OrderPatch patch;
  patch.order.reserve(count);
  patch.old_to_new.assign(old.size(), OrderPatch::kDropped);
  patch.added.reserve(added.size());
  std::size_t k = 0;
  std::size_t next_at = added.empty() ? old.size() + 1 : 0;
  const auto take_added = [&] {
    patch.added.push_back(patch.order.size());
    patch.order.push_back(std::move(added[k++]));
    next_at =
        k < added.size()
            ? static_cast<std::size_t>(
                  std::upper_bound(old.begin(), old.end(), added[k], item_before) - old.begin())
            : old.size() + 1;
  };
  if (!added.empty()) {
    next_at = static_cast<std::size_t>(
        std::upper_bound(old.begin(), old.end(), added[0], item_before) - old.begin());
  }
  for (std::size_t i = 0; i < old.size(); ++i) {
    while (next_at <= i) take_added();
    if (dropped[i] != 0) continue;
    patch.old_to_new[i] = patch.order.size();
    patch.order.push_back(old[i]);
  }
  while (k < added.size()) take_added();
  return patch;
}

// Where each changed record of the rebuilt folders goes when every one of them sorts where
// the record of its id did: none when a folder gained, lost or reordered items, when an
// item's place in the order changes, or when a folder went.
std::optional<std::vector<std::pair<std::size_t, SharedItem>>> records_in_place(
    const LibrarySnapshot& previous, const std::vector<Rebuild>& rebuilds,
    const std::vector<SharedItem>& gone) {
  if (!gone.empty()) return std::nullopt;
  const auto& old = previous.items.records();
  std::vector<std::pair<std::size_t, SharedItem>> out;
  for (const Rebuild& r : rebuilds) {
    const std::vector<SharedItem>& now = r.view->items;
    if (r.old.size() != now.size()) return std::nullopt;
    for (std::size_t k = 0; k < now.size(); ++k) {
      if (r.old[k] == now[k]) continue;
      const LibraryItem& was = r.old[k]->item;
      const LibraryItem& is = now[k]->item;
      if (!(was.id == is.id) || was.title != is.title || was.sort_ms != is.sort_ms) {
        return std::nullopt;
      }
      const auto at = snapshot_item_position(previous, was.id);
      if (!at || old[*at] != r.old[k]) return std::nullopt;
      out.emplace_back(*at, now[k]);
    }
  }
  return out;
}

}  // namespace

const FileEntry* file_entry_for_part(const LibraryState& state, const rules::GroupedPart& part) {
  return file_entry_by_key(state.files, key_of(part));
}

std::vector<PartId> part_ids_sorted(std::span<const rules::GroupedPart> parts) {
  std::vector<PartId> ids;
  ids.reserve(parts.size());
  for (const auto& part : parts) ids.push_back(part.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

IdRemap item_id_remap(std::span<const PreviousTitle> previous,
                      const std::unordered_map<std::string, FolderGroup>& folder_groups) {
  std::set<ItemId> current;
  std::map<std::vector<PartId>, ItemId> by_parts;
  for (const auto& [folder, group] : folder_groups) {
    for (const auto& item : group.items) {
      current.insert(item.id);
      by_parts.try_emplace(part_ids_sorted(item.parts), item.id);
    }
  }
  IdRemap remap;
  for (const auto& [old_id, parts] : previous) {
    if (current.contains(old_id)) continue;
    if (const auto it = by_parts.find(parts); it != by_parts.end()) {
      remap.remapped.insert_or_assign(old_id, it->second);
    } else {
      remap.lost.insert(old_id);
    }
  }
  return remap;
}

BuildResult library_snapshot_build(LibraryState& state, std::int64_t now_ms, bool first_build,
                                   const FolderNames& folder_names) {
  regroup_dirty_folders(state);
  remap_ids(state);
  const SharedSnapshot previous = state.snapshot;
  BuildCache& cache = state.build_cache.get();
  if (cache.snapshot != previous || !(cache.policy == state.policy)) {
    cache.reset();
    cache.policy = state.policy;
  }
  // Without views every folder is built and the order is made afresh.
  const bool full = cache.views.empty();
  // Folders the library has seen already are not listed again.
  SidecarLister lister(folder_names, &state.sidecars);

  // The folders to look at: every one without views; otherwise those whose generation grew,
  // whose sidecars the library was told of, and whose view could not be reused. A folder
  // text with no video left in it needs no sidecars remembered.
  std::set<std::string> touched = std::exchange(state.touched_folders, {});
  for (const std::string& dir : std::exchange(state.sidecars_changed, {})) {
    std::string key = rules::fold_text(dir);
    const auto group = state.folder_groups.find(key);
    if (group == state.folder_groups.end() || !folder_holds_dir(group->second, dir)) {
      state.sidecars.erase(dir);
      continue;
    }
    touched.insert(std::move(key));
  }
  std::vector<SharedItem> gone;  // the items of the views of folders that are gone
  std::vector<FolderInOrder> folders;
  if (full) {
    folders = folders_in_order(state, cache.folder_order);
  } else {
    touched.insert(cache.unreusable.begin(), cache.unreusable.end());
    folders.reserve(touched.size());
    for (const std::string& name : touched) {
      const auto it = state.folder_groups.find(name);
      if (it == state.folder_groups.end()) {
        std::vector<SharedItem> items = cache.forget(name);
        gone.insert(gone.end(), items.begin(), items.end());
        continue;
      }
      folders.push_back(FolderInOrder{&it->first, &it->second});
    }
    if (cache.views.size() > state.folder_groups.size()) {
      // Folders that went without being touched (a state loaded apart from its views).
      std::vector<std::string> names;
      for (const auto& [name, view] : cache.views) {
        if (!state.folder_groups.contains(name)) names.push_back(name);
      }
      for (const std::string& name : names) {
        std::vector<SharedItem> items = cache.forget(name);
        gone.insert(gone.end(), items.begin(), items.end());
      }
    }
  }
  std::size_t looked_at = folders.size();

  // The folders whose files, overrides or sidecars changed are planned first: forgetting a
  // thumbnail of another geometry frees room before the budget is counted.
  std::vector<Rebuild> rebuilds;
  std::vector<FolderView*> walk;  // the views of `folders`
  walk.reserve(folders.size());
  std::vector<std::size_t> rebuild_at(folders.size(), SIZE_MAX);
  bool forgotten = false;
  for (std::size_t i = 0; i < folders.size(); ++i) walk.push_back(&cache.views[*folders[i].name]);
  {
    // The listings every kept folder is checked against, read side by side.
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const FolderView& view = *walk[i];
      if (!view.reusable || view.generation != folders[i].group->generation) continue;
      for (const auto& listing : view.listings) listed.push_back(listing.first);
    }
    lister.prefetch(listed);
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const FolderGroup& group = *folders[i].group;
    FolderView& view = *walk[i];
    if (view.reusable && view.generation == group.generation && listings_unchanged(view, lister)) {
      continue;
    }
    rebuild_at[i] = rebuilds.size();
    rebuilds.push_back(Rebuild{.name = folders[i].name, .group = &group, .view = &view});
  }
  // A folder's stereo decisions read its own files and memos alone.
  sync::parallel_for(rebuilds.size(), kFoldersPerThread, [&](std::size_t i) {
    Rebuild& r = rebuilds[i];
    r.planned = stereo_pass(state, *r.group, r.view->memo);
  });
  for (Rebuild& r : rebuilds) plan_folder_thumbs(state, r, forgotten);
  if (forgotten) ++state.status.library_version;
  const std::uint64_t cache_used_before = cache.cache_used_saturated();
  {
    std::vector<std::uint64_t> used(rebuilds.size());
    sync::parallel_for(rebuilds.size(), kFoldersPerThread, [&](std::size_t i) {
      used[i] = folder_cache_used(state, *rebuilds[i].group);
    });
    for (std::size_t i = 0; i < rebuilds.size(); ++i)
      cache.set_cache_used(*rebuilds[i].view, used[i]);
  }

  // Items in folder order with the budget carried along; a kept folder that read the room
  // left is built again when the room before it is not what it was. The cache in use is
  // the sum of every folder's, kept folders' as they were counted. Beside it runs the room
  // the last build saw at the same place: past the last folder looked at, while the two
  // agree, no kept folder can read the room otherwise and none is looked at.
  CacheBudget budget{cache.cache_used_saturated(),
                     cache_budget_limit(state.policy.cache_limit_bytes,
                                        state.policy.remux.max_cache_fill_percent)};
  std::uint64_t last_used = cache_used_before;
  const auto in_step = [&] {
    return budget.used == last_used && last_used != std::numeric_limits<std::uint64_t>::max();
  };
  WantedJobs wanted;
  // Revisions: a rebuilt item equal to the current one is that very record.
  const std::uint64_t new_rev = previous->revision == std::numeric_limits<std::uint64_t>::max()
                                    ? previous->revision
                                    : previous->revision + 1;
  const RecordBasis basis{*previous, new_rev, first_build};
  auto budgeted = cache.budgeted.begin();  // kept folders outside `folders` that read the room
  const auto build_in_turn = [&](Rebuild& r) {
    const std::uint64_t added_before = r.view->budget_added;
    r.old = std::move(r.view->items);
    cache.item_count -= r.old.size();
    make_records(r, build_folder(state, r, budget, lister, wanted), basis);
    cache.item_count += r.view->items.size();
    last_used = saturating_add(last_used, added_before);
  };
  // A kept folder that read the room: built again when the room before it changed.
  const auto kept_in_turn = [&](const std::string* name, const FolderGroup& group,
                                FolderView& view) -> Rebuild* {
    if (view.budget_in->first <= budget.used && budget.used <= view.budget_in->second) {
      budget.used += view.budget_added;
      last_used += view.budget_added;
      return nullptr;
    }
    rebuilds.push_back(Rebuild{.name = name, .group = &group, .view = &view});
    plan_folder(state, rebuilds.back(), forgotten);
    cache.set_cache_used(view, folder_cache_used(state, group));
    return &rebuilds.back();
  };
  std::size_t i = 0;
  while (true) {
    const bool folders_left = i < folders.size();
    while (folders_left && budgeted != cache.budgeted.end() && *budgeted == *folders[i].name) {
      ++budgeted;
    }
    const bool budgeted_first = budgeted != cache.budgeted.end() &&
                                (folders_left ? *budgeted < *folders[i].name : !in_step());
    if (budgeted_first) {
      const std::string& name = *budgeted++;
      const auto group = state.folder_groups.find(name);
      const auto view = cache.views.find(name);
      if (group == state.folder_groups.end() || view == cache.views.end()) continue;
      ++looked_at;
      if (Rebuild* r = kept_in_turn(&group->first, group->second, view->second)) build_in_turn(*r);
      continue;
    }
    if (!folders_left) break;
    FolderView& view = *walk[i];
    if (rebuild_at[i] == SIZE_MAX) {
      if (view.budget_in) {
        if (Rebuild* r = kept_in_turn(folders[i].name, *folders[i].group, view)) {
          rebuild_at[i] = rebuilds.size() - 1;
          build_in_turn(*r);
        }
      }
      ++i;
      continue;
    }
    build_in_turn(rebuilds[rebuild_at[i]]);
    ++i;
  }
  for (const Rebuild& r : rebuilds) cache.note_built(*r.name, *r.view);

  bool changed = !gone.empty();
  for (const Rebuild& r : rebuilds) changed = changed || r.records_changed;
  const std::size_t count = cache.item_count;
  changed = changed || count != previous->items.size();

  // Every folder's items sorted afresh, or the last order patched, or, when every rebuilt
  // item keeps its place, the last order with the new records put in.
  const auto make_snapshot = [&](std::uint64_t revision) -> SharedSnapshot {
    if (!full) {
      if (const auto replacements = records_in_place(*previous, rebuilds, gone)) {
        if (auto snap = library_snapshot_replaced(revision, now_ms, *previous, *replacements)) {
          return snap;
        }
      }
      if (auto patch = order_patch(*previous, rebuilds, gone, count)) {
        return library_snapshot_patched(revision, now_ms, *previous, std::move(*patch));
      }
    }
    std::vector<SharedItem> order;
    order.reserve(count);
    for (const FolderInOrder& folder : folders_in_order(state, cache.folder_order)) {
      const FolderView& view = cache.views[*folder.name];
      order.insert(order.end(), view.items.begin(), view.items.end());
    }
    std::stable_sort(order.begin(), order.end(), item_before);
    return library_snapshot_from_records(revision, now_ms, std::move(order));
  };

  if (first_build) {
    state.snapshot = make_snapshot(previous->revision);
    cache.snapshot = state.snapshot;
    return BuildResult{};
  }
  if (changed) state.snapshot = make_snapshot(new_rev);
  if (!changed && full) {
    // Every record is the last one's; only the order can tell them apart.
    SharedSnapshot next = make_snapshot(new_rev);
    for (std::size_t i = 0; i < next->items.size() && !changed; ++i) {
      changed = next->items.records()[i] != previous->items.records()[i];
    }
    if (changed) state.snapshot = std::move(next);
  }
  cache.snapshot = state.snapshot;
  progress_check(state, *previous, *state.snapshot);
  return BuildResult{wanted_jobs_commit(state, std::move(wanted)), changed, looked_at};
}

RefreshOutcome library_refresh(LibraryState& state, std::int64_t now_ms,
                               const FolderNames& folder_names) {
  RefreshOutcome outcome;
  if (state.dirty || state.replan) {
    state.dirty = false;
    state.replan = false;
    BuildResult built = library_snapshot_build(state, now_ms, false, folder_names);
    outcome.jobs = std::move(built.requests);
    outcome.changed = built.changed;
    outcome.folders_looked_at = built.folders_looked_at;
    if (built.changed) outcome.snapshot = state.snapshot;
  }
  outcome.cancels = std::exchange(state.pending_cancels, {});
  return outcome;
}

RefreshOutcome library_apply_batch_and_refresh(LibraryState& state,
                                               std::span<const LibraryObservation> observations,
                                               std::int64_t now_ms, std::int64_t now_mono_ms,
                                               const FolderNames& folder_names) {
  state.now_ms = now_ms;
  state.now_mono_ms = now_mono_ms;
  // A run of folder listings is applied together, in one pass over the files.
  std::vector<const LibraryObservation::FolderListed*> listed;
  for (const LibraryObservation& observation : observations) {
    if (const auto* folder = std::get_if<LibraryObservation::FolderListed>(&observation.value)) {
      listed.push_back(folder);
      continue;
    }
    if (!listed.empty()) library_apply_folders_listed(state, std::exchange(listed, {}));
    library_apply_observation(state, observation, now_ms, now_mono_ms);
  }
  if (!listed.empty()) library_apply_folders_listed(state, listed);
  return library_refresh(state, now_ms, folder_names);
}

}  // namespace ferrun_core::library
