// The kept build against a build from scratch: observations are applied step by step to one
// state whose rebuilds reuse what earlier builds made, and after every step a copy of the
// same state (which keeps nothing) is built too; both must give the same outcome, snapshot,
// body bytes and state. Scripts come from a table and from a seeded generator. Beside
// them, what a one-folder change leaves shared with the last snapshot.
// race check: it starts threads.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ferrun_core/library/build.hpp"
#include "ferrun_core/library/file_table.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::build_reuse_test {
namespace {

using namespace fixture;
using Obs = LibraryObservation;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kGib = std::uint64_t{1} << 30;

const std::vector<std::string> kFolders = {"/lib/A", "/lib/B", "/lib/b", "/lib/C/sub", "/lib/D"};
const std::vector<std::string> kNames = {
    "Movie CD1.avi", "Movie CD2.avi",   "Show.S01E01.mkv", "Show.S01E02.mkv",  "Film 3D HSBS.mp4",
    "clip.mp4",      "Cafe 180 VR.mkv", "short.mkv",       "[site] Talk.webm",
};

probe::ProbeResult probe_of(std::uint32_t w, std::uint32_t h, double duration, const char* audio,
                            const char* codec = "h264") {
  probe::ProbeResult p;
  p.format_name = "matroska,webm";
  p.duration_sec = duration;
  p.video = probe::VideoInfo{};
  p.video->codec = codec;
  p.video->codec_tag = "avc1";
  p.video->width = w;
  p.video->height = h;
  p.video->fps_num = 30;
  p.video->fps_den = 1;
  probe::AudioInfo a;
  a.codec = audio;
  a.channels = 6;
  p.audio.push_back(std::move(a));
  return p;
}

SharedPatchPlan plan_of(PlanKind kind, PlanReason reason) {
  PatchPlan plan;
  plan.kind = kind;
  plan.reason = reason;
  return std::make_shared<const PatchPlan>(std::move(plan));
}

std::vector<LibraryItem> items_of(const LibrarySnapshot& s) {
  return std::vector<LibraryItem>(s.items.begin(), s.items.end());
}

std::string written(const LibrarySnapshot& s) {
  std::string out;
  json::Writer w(out);
  library_snapshot_write(w, s);
  return out;
}

struct Harness {
  LibraryState state = test_state();
  std::map<std::string, std::vector<std::string>> listings;  // sidecar names per folder
  std::int64_t now = kNow;
  std::int64_t mono = 0;
  std::size_t steps = 0;
  std::size_t changed_steps = 0;

  Harness() {
    state.policy.settle_ms = 1'000;
    state.policy.cache_limit_bytes = 6 * kGib;
  }

  FolderNames lister() {
    return [this](const std::filesystem::path& folder) {
      const auto it = listings.find(folder.string());
      return it == listings.end() ? std::vector<std::string>{} : it->second;
    };
  }

  // The watcher's report of a subtitle change in the folder, or a walk's listing of it.
  void subtitles(const std::string& dir, std::vector<std::string> names, bool walked = false) {
    listings[dir] = names;
    if (walked) {
      step(Obs::SidecarsListed{{{dir, std::move(names)}}});
    } else {
      step(Obs::SidecarsChanged{dir});
    }
  }

  // Applies the observation, then refreshes this state and a copy of it, and compares.
  void step(const Obs& obs) {
    library_apply_observation(state, obs, now, mono);
    if (!batching) refresh_and_compare();
  }
  bool batching = false;  // observations gathered for one refresh

  void refresh_and_compare() {
    ++steps;
    LibraryState fresh = state;  // a copy keeps no built folder: it builds everything
    fresh.sidecars.clear();      // and lists every folder again
    const RefreshOutcome kept = library_refresh(state, now, lister());
    const RefreshOutcome full = library_refresh(fresh, now, lister());
    if (kept.changed) ++changed_steps;
    SCOPED_TRACE(::testing::Message() << "step " << steps);
    ASSERT_EQ(kept.changed, full.changed);
    EXPECT_EQ(kept.snapshot == nullptr, full.snapshot == nullptr);
    EXPECT_EQ(kept.jobs, full.jobs);
    EXPECT_EQ(kept.cancels, full.cancels);
    expect_same_snapshot(*state.snapshot, *fresh.snapshot);
    expect_same_state(state, fresh);
  }

  static void expect_same_snapshot(const LibrarySnapshot& a, const LibrarySnapshot& b) {
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.generated_ms, b.generated_ms);
    ASSERT_EQ(items_of(a), items_of(b));
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      SCOPED_TRACE(a.items[i].title);
      EXPECT_EQ(a.items.records()[i]->serving, b.items.records()[i]->serving);
      EXPECT_EQ(a.items.records()[i]->thumb, b.items.records()[i]->thumb);
    }
    EXPECT_EQ(a.item_index, b.item_index);
    EXPECT_EQ(a.part_index, b.part_index);
    EXPECT_EQ(a.part_count, b.part_count);
    EXPECT_EQ(a.processing_count, b.processing_count);
    EXPECT_EQ(a.settling_count, b.settling_count);
    EXPECT_EQ(a.short_clip_count, b.short_clip_count);
    const auto body_a = library_snapshot_json(a);
    const auto body_b = library_snapshot_json(b);
    ASSERT_TRUE(body_a && body_b);
    EXPECT_EQ((*body_a)->joined(), (*body_b)->joined());
    EXPECT_EQ((*body_a)->joined(), written(a))
        << "the joined texts are the record as one writer makes it";
  }

  static void expect_same_state(const LibraryState& a, const LibraryState& b) {
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.progress, b.progress);
    EXPECT_EQ(a.overrides, b.overrides);
    EXPECT_EQ(a.split_sets, b.split_sets);
    EXPECT_EQ(a.part_items, b.part_items);
    EXPECT_EQ(a.part_files, b.part_files);
    ASSERT_EQ(a.files.size(), b.files.size());
    for (const auto& [key, file] : a.files) {
      const FileEntry& other = b.files.at(key);
      SCOPED_TRACE(key.dir + "/" + key.name);
      EXPECT_EQ(file.in_flight, other.in_flight);
      EXPECT_EQ(file.thumb, other.thumb);
      EXPECT_EQ(file.part_id, other.part_id);
    }
  }

  // --- observations as a watcher, the jobs and the user make them ---

  void see(const std::string& dir, const std::string& name, std::uint64_t size,
           std::int64_t mtime = 5'000) {
    step(Obs::FileSeen{FileRecord{.created_ms = 1'000,
                                  .dir = dir,
                                  .name = name,
                                  .path = std::filesystem::path(dir) / name,
                                  .size = size,
                                  .mtime_ms = mtime,
                                  .hidden = false,
                                  .origin = ListingOrigin::KnownFolder}});
  }
  void settle_all() {
    mono += 2'000;
    std::vector<FileKey> keys(state.settling.begin(), state.settling.end());
    for (const FileKey& key : keys) {
      const FileEntry& f = state.files.at(key);
      step(Obs::FileChecked{true, f.size, f.mtime_ms, key, true});
    }
  }
  // Answers one in-flight job of the file: success of its own kind, or a failure.
  void answer(const FileKey& key, PipelineStage stage, bool fail, std::uint32_t variant) {
    const FileEntry& f = state.files.at(key);
    if (!f.part_id || !f.in_flight.contains(stage)) return;
    const std::string base = "/cache/" + key.name + std::to_string(variant);
    JobResult result = JobResult::Failed{"it went wrong"};
    if (!fail) {
      switch (stage) {
        case PipelineStage::Plan:
          result = JobResult::Plan{variant % 2 == 0
                                       ? plan_of(PlanKind::None, PlanReason::NoPatchNeeded)
                                       : plan_of(PlanKind::Patched, PlanReason::TagRewrite)};
          break;
        case PipelineStage::Probe: {
          static const probe::ProbeResult probes[] = {
              probe_of(1920, 1080, 2400, "aac"), probe_of(3840, 1920, 1800, "dts"),
              probe_of(1920, 1080, 40, "aac"),   probe_of(1280, 720, 900, "ac3", "hevc"),
              probe_of(3840, 1920, 0, "aac"),    probe_of(640, 480, 300, "aac", "vp9"),
          };
          result = JobResult::Probe{probes[variant % std::size(probes)]};
          break;
        }
        case PipelineStage::Detect:
          result = JobResult::Detect{rules::Detection{
              .projection = variant % 2 == 0 ? Projection::Equirect180 : Projection::Flat,
              .layout = variant % 3 == 0 ? StereoLayout::SbsFull : StereoLayout::Mono,
              .fov_deg = std::nullopt,
              .reason = rules::DetectionReason::StereoPair,
              .frames_used = 5,
              .metrics = std::nullopt}};
          break;
        case PipelineStage::Thumb:
          result = JobResult::Thumb{CacheAsset{base + ".jpg", 40'000 + variant}};
          break;
        case PipelineStage::Remux:
          result = JobResult::Remux{RemuxOutput{{base + ".mp4", f.size / 2}, "r1"}};
          break;
        case PipelineStage::Audio:
          result = JobResult::Audio{AudioOutput{{base + ".m4a", 1'000'000}, "a1"}};
          break;
      }
    }
    step(Obs::JobFinished{*f.part_id, stage, std::move(result), f.size, f.mtime_ms,
                          f.in_flight.at(stage).geometry});
  }
  void answer_all(bool fail = false, std::uint32_t variant = 0) {
    std::vector<std::pair<FileKey, PipelineStage>> jobs;
    for (const auto& [key, f] : state.files) {
      for (const auto& [stage, job] : f.in_flight) jobs.emplace_back(key, stage);
    }
    std::sort(jobs.begin(), jobs.end());
    for (const auto& [key, stage] : jobs) answer(key, stage, fail, variant++);
  }
  const LibraryItem* item_named(const std::string& file_name) const {
    for (const auto& item : state.snapshot->items) {
      for (const auto& part : item.parts) {
        if (part.file_name == file_name) return &item;
      }
    }
    return nullptr;
  }
  void set_overrides(const std::string& file_name, Overrides o) {
    if (const LibraryItem* item = item_named(file_name)) step(Obs::OverridesSet{item->id, o});
  }
  void policy(const std::function<void(LibraryPolicy&)>& change) {
    LibraryPolicy p = state.policy;
    change(p);
    step(Obs::PolicyChanged{p});
  }
};

// Two folders of probed, ready files with their first jobs answered.
void populate(Harness& h) {
  for (const std::string& dir : {std::string("/lib/A"), std::string("/lib/B")}) {
    for (const std::string& name : kNames) h.see(dir, name, 2 * kGib + name.size());
  }
  h.settle_all();
  h.answer_all();  // probes and plans
  h.answer_all();  // what the probes made wanted
}

TEST(BuildReuse, ScriptsAgreeWithABuildFromScratch) {
  const struct {
    const char* name;
    std::function<void(Harness&)> script;
  } scripts[] = {
      {"thumbnails, remuxes and audio come back",
       [](Harness& h) {
         h.answer_all();
         h.answer_all();
       }},
      {"every job fails, then a retry",
       [](Harness& h) {
         h.answer_all(true);
         h.step(Obs::RetryFailed{});
         h.answer_all();
       }},
      {"a file changes, goes and comes back",
       [](Harness& h) {
         h.see("/lib/A", "clip.mp4", 123);
         h.step(Obs::FileGone{{"/lib/B", "Movie CD2.avi"}});
         h.see("/lib/B", "Movie CD2.avi", 77);
         h.settle_all();
         h.step(Obs::FolderListed{"/lib/A", {}});
       }},
      {"a folder spelt in another case joins the same folder",
       [](Harness& h) {
         h.see("/lib/b", "Show.S01E03.mkv", 3 * kGib);
         h.settle_all();
         h.answer_all();
       }},
      {"overrides, split and join",
       [](Harness& h) {
         h.set_overrides("Film 3D HSBS.mp4", Overrides{.title = std::string("Renamed")});
         h.set_overrides("Movie CD1.avi", Overrides{.split = true});
         h.set_overrides("Movie CD2.avi", Overrides{.layout = StereoLayout::OuHalf});
         h.set_overrides("Movie CD1.avi", Overrides{});
         h.set_overrides("clip.mp4", Overrides{.force_remux = true});
         h.answer_all();
       }},
      {"progress of a running remux",
       [](Harness& h) {
         for (const auto& [key, f] : h.state.files) {
           if (!f.part_id || !f.in_flight.contains(PipelineStage::Remux)) continue;
           const PartId part = *f.part_id;
           for (float p : {0.0F, 0.02F, 0.3F, 0.31F, 0.9F}) {
             h.mono += 2'500;
             h.step(Obs::JobProgressed{part, PipelineStage::Remux, p});
           }
           break;
         }
       }},
      {"the budget shrinks and grows",
       [](Harness& h) {
         h.policy([](LibraryPolicy& p) { p.cache_limit_bytes = 3 * kGib; });
         h.answer_all();
         h.policy([](LibraryPolicy& p) { p.cache_limit_bytes = 64 * kGib; });
         h.policy([](LibraryPolicy& p) { p.remux.max_cache_fill_percent = 10; });
       }},
      {"one folder empties as another that sorts first fills, under a tight budget",
       [](Harness& h) {
         h.policy([](LibraryPolicy& p) { p.cache_limit_bytes = 3 * kGib; });
         for (const std::string& name : kNames) h.step(Obs::FileGone{{"/lib/A", name}});
         for (const std::string& name : kNames) h.see("/lib/0", name, 2 * kGib + name.size());
         h.settle_all();
         h.answer_all();
         h.answer_all();
       }},
      {"the title view changes and ids are remapped",
       [](Harness& h) {
         h.set_overrides("[site] Talk.webm", Overrides{.title = std::string("Mine")});
         h.policy([](LibraryPolicy& p) { p.strip_site_prefix = !p.strip_site_prefix; });
         h.policy([](LibraryPolicy& p) { p.hide_short_clips_under_sec = 0; });
       }},
      {"a sidecar subtitle appears beside a video",
       [](Harness& h) {
         h.subtitles("/lib/B", {"Show.S01E01.en.srt", "Show.S01E01.mkv"});
         h.subtitles("/lib/B", {}, true);
         h.see("/lib/A", "clip.mp4", 9);
       }},
      {"cache files deleted and the cache moved",
       [](Harness& h) {
         h.answer_all();
         h.step(Obs::CacheAssetsGone{"/cache/clip.mp40.jpg"});
         h.policy([](LibraryPolicy& p) { p.cache_dir = "/elsewhere"; });
       }},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    Harness h;
    populate(h);
    s.script(h);
    EXPECT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GT(h.changed_steps, 0u);
  }
}

// One random observation of every kind the library knows.
void random_step(Harness& h, std::mt19937& rng) {
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::string& dir = kFolders[pick(kFolders.size())];
  const std::string& name = kNames[pick(kNames.size())];
  h.now += 1'000;
  h.mono += static_cast<std::int64_t>(pick(3'000));
  switch (pick(14)) {
    case 0:
    case 1:
      h.see(dir, name, (1 + pick(4)) * kGib + pick(2), 5'000 + static_cast<std::int64_t>(pick(2)));
      break;
    case 2:
      h.step(Obs::FileGone{{dir, name}});
      break;
    case 3:
      h.settle_all();
      break;
    case 4:
    case 5:
    case 6: {
      std::vector<std::pair<FileKey, PipelineStage>> jobs;
      for (const auto& [key, f] : h.state.files) {
        for (const auto& [stage, job] : f.in_flight) jobs.emplace_back(key, stage);
      }
      if (jobs.empty()) return h.refresh_and_compare();
      std::sort(jobs.begin(), jobs.end());
      const auto& [key, stage] = jobs[pick(jobs.size())];
      h.answer(key, stage, pick(5) == 0, static_cast<std::uint32_t>(pick(12)));
      break;
    }
    case 7: {
      for (const auto& [key, f] : h.state.files) {
        if (f.part_id && f.in_flight.contains(PipelineStage::Remux) && pick(2) == 0) {
          h.step(Obs::JobProgressed{*f.part_id, PipelineStage::Remux,
                                    static_cast<float>(pick(100)) / 100.0F});
          return;
        }
      }
      h.refresh_and_compare();
      break;
    }
    case 8: {
      const Overrides choices[] = {
          {},
          {.title = std::string("Title ") + std::to_string(pick(3))},
          {.layout = StereoLayout::SbsHalf},
          {.projection = Projection::Equirect180, .fov_deg = 180},
          {.split = true},
          {.force_remux = true},
      };
      h.set_overrides(name, choices[pick(std::size(choices))]);
      break;
    }
    case 9:
      if (const LibraryItem* item = h.item_named(name)) {
        std::vector<PartId> parts;
        for (const auto& p : item->parts) parts.push_back(p.id);
        h.step(Obs::ProgressSet{
            ProgressRecord{.position_sec = static_cast<double>(pick(3'000)), .part_ids = parts},
            item->id});
      }
      break;
    case 10:
      h.step(Obs::RetryFailed{});
      break;
    case 11: {
      std::vector<std::filesystem::path> assets;
      for (const auto& [key, f] : h.state.files) {
        if (f.thumb) assets.push_back(f.thumb->asset.path);
        if (f.remux) assets.push_back(f.remux->asset.path);
        if (f.audio) assets.push_back(f.audio->asset.path);
      }
      std::sort(assets.begin(), assets.end());
      if (assets.empty()) return h.refresh_and_compare();
      h.step(Obs::CacheAssetsGone{assets[pick(assets.size())]});
      break;
    }
    case 12:
      switch (pick(6)) {
        case 0:
          h.policy([](LibraryPolicy& p) { p.strip_site_prefix = !p.strip_site_prefix; });
          break;
        case 1:
          h.policy(
              [&](LibraryPolicy& p) { p.hide_short_clips_under_sec = pick(2) == 0 ? 0 : 150; });
          break;
        case 2:
          h.policy([&](LibraryPolicy& p) { p.cache_limit_bytes = (2 + pick(12)) * kGib; });
          break;
        case 3:
          h.policy([](LibraryPolicy& p) { p.thumbnails = !p.thumbnails; });
          break;
        case 4:
          h.policy([](LibraryPolicy& p) { p.detect_vr_content = !p.detect_vr_content; });
          break;
        default:
          h.policy([](LibraryPolicy& p) {
            p.remux.mode = p.remux.mode == settings::RemuxMode::Automatic
                               ? settings::RemuxMode::Off
                               : settings::RemuxMode::Automatic;
          });
          break;
      }
      break;
    default: {
      std::vector<std::string> names = h.listings[dir];
      if (names.empty()) {
        names.push_back(name.substr(0, name.rfind('.')) + (pick(2) == 0 ? ".srt" : ".de.vtt"));
      } else {
        names.clear();
      }
      h.subtitles(dir, std::move(names), pick(2) == 0);
      break;
    }
  }
}

TEST(BuildReuse, RandomScriptsAgreeWithABuildFromScratch) {
  for (const std::uint32_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    Harness h;
    populate(h);
    for (int i = 0; i < 1'000 && !::testing::Test::HasFatalFailure(); ++i) random_step(h, rng);
    EXPECT_GT(h.changed_steps, 100u) << "the script must keep changing the library";
  }
}

// Enough folders changed at once that they are grouped, planned and written on several
// threads: that build, and single-folder rebuilds on top of it, agree with builds from
// scratch, which take the threads too.
TEST(BuildReuse, ManyFoldersAtOnceAgreeWithABuildFromScratch) {
  Harness h;
  const auto folder = [](int f) { return "/lib/many/" + std::to_string(1000 + f); };
  const auto gather = [&](const std::function<void()>& observe) {
    h.batching = true;
    observe();
    h.batching = false;
    h.state.dirty = true;
    h.refresh_and_compare();
  };
  gather([&] {
    for (int f = 0; f < 100; ++f) {
      for (std::size_t n = 0; n < 3; ++n)
        h.see(folder(f), kNames[(f + n) % kNames.size()], kGib + f);
    }
  });
  gather([&] { h.settle_all(); });
  gather([&] { h.answer_all(); });
  gather([&] { h.answer_all(); });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_GE(h.state.snapshot->items.size(), 200u);
  h.subtitles(folder(7), {"Show.S01E01.en.srt"});
  h.policy([](LibraryPolicy& p) { p.strip_site_prefix = !p.strip_site_prefix; });  // all regroup
  gather([&] { h.answer_all(true); });
}

// The records of folders a change did not reach are the very records of the last snapshot;
// those of the changed folder are new.
TEST(BuildReuse, OneFolderChangeKeepsTheOtherFoldersItems) {
  Harness h;
  populate(h);
  h.answer_all();
  const SharedSnapshot before = h.state.snapshot;
  // A thumbnail comes back for one file of /lib/A only.
  FileKey key;
  for (const auto& [k, f] : h.state.files) {
    if (k.dir == "/lib/A" && f.thumb && f.part_id && (key.name.empty() || k < key)) key = k;
  }
  ASSERT_FALSE(key.name.empty());
  FileEntry& file = h.state.files.at(key);
  file.thumb.reset();
  library_folder_touch(h.state, file.folder_key);
  h.state.dirty = true;
  h.refresh_and_compare();
  const SharedSnapshot mid = h.state.snapshot;
  ASSERT_NE(mid, before);
  std::map<ItemId, const SnapshotItem*> old_records;
  for (const SharedItem& r : mid->items.records()) old_records[r->item.id] = r.get();
  ASSERT_TRUE(h.state.files.at(key).in_flight.contains(PipelineStage::Thumb));
  h.answer(key, PipelineStage::Thumb, false, 3);
  ASSERT_NE(h.state.snapshot, mid);
  std::size_t shared = 0;
  std::size_t renewed = 0;
  for (const SharedItem& r : h.state.snapshot->items.records()) {
    const bool in_a = h.state.part_files.at(r->item.parts.at(0).id).dir == "/lib/A";
    const bool same = old_records.at(r->item.id) == r.get();
    if (in_a && r->item.parts.at(0).file_name == key.name) {
      EXPECT_FALSE(same) << "the item with the new thumbnail is a new record";
      EXPECT_TRUE(r->item.thumb_path);
      ++renewed;
    } else if (!in_a) {
      EXPECT_TRUE(same) << r->item.title;
      ++shared;
    }
  }
  EXPECT_EQ(renewed, 1u);
  EXPECT_GT(shared, 3u);
  // The new thumbnail moves no item: the indexes are the last snapshot's own.
  EXPECT_TRUE(h.state.snapshot->item_index.shares(mid->item_index));
  EXPECT_TRUE(h.state.snapshot->part_index.shares(mid->part_index));
}

}  // namespace
}  // namespace ferrun_core::library::build_reuse_test
