// The kept build against a build from scratch, for the tests that compare them: one state
// whose rebuilds reuse what earlier builds made, observations applied step by step, and
// after every step a copy of the same state (which keeps nothing) built too; both must give
// the same outcome, snapshot, body bytes and state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ferrun_core/library/build.hpp"
#include "ferrun_core/library/file_table.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::build_reuse_harness {

using namespace fixture;
using Obs = LibraryObservation;

constexpr std::int64_t kNow = 1'700'000'000'000;
// The shift is done in 64 bits because sizes and limits are built from it, up to 64 * kGib, which
// a 32-bit value could not hold.
constexpr std::uint64_t kGib = std::uint64_t{1} << 30;

// "/lib/B" and "/lib/b" differ only in case, so random steps can fill one folder under two
// spellings.
inline const std::vector<std::string> kFolders = {"/lib/A", "/lib/B", "/lib/b", "/lib/C/sub",
                                                  "/lib/D"};
inline const std::vector<std::string> kNames = {
    "Movie CD1.avi", "Movie CD2.avi",   "Show.S01E01.mkv", "Show.S01E02.mkv",  "Film 3D HSBS.mp4",
    "clip.mp4",      "Cafe 180 VR.mkv", "short.mkv",       "[site] Talk.webm",
};

inline probe::ProbeResult probe_of(std::uint32_t w, std::uint32_t h, double duration,
                                   const char* audio, const char* codec = "h264") {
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

inline SharedPatchPlan plan_of(PlanKind kind, PlanReason reason) {
  PatchPlan plan;
  plan.kind = kind;
  plan.reason = reason;
  return std::make_shared<const PatchPlan>(std::move(plan));
}

// Copies the items out so that two snapshots compare by the items' values, whichever records hold
// them.
inline std::vector<LibraryItem> items_of(const LibrarySnapshot& s) {
  return std::vector<LibraryItem>(s.items.begin(), s.items.end());
}

inline std::string written(const LibrarySnapshot& s) {
  std::string out;
  json::Writer w(out);
  library_snapshot_write(w, s);
  return out;
}

// Both clocks stand still unless a test moves them, so each outcome depends only on the
// observations made. A script calls the helpers below, which end in step().
struct Harness {
  LibraryState state = test_state();
  std::map<std::string, std::vector<std::string>> listings;  // sidecar names per folder
  std::int64_t now = kNow;
  std::int64_t mono = 0;
  std::size_t steps = 0;
  // Tests put a floor under this count, since a script that changes nothing would agree with any
  // build.
  std::size_t changed_steps = 0;

  // The policy is set directly only here, before any build exists; later changes go through
  // policy(). The 6 GiB limit is far below the 36 GiB of files that populate() adds.
  Harness() {
    state.policy.settle_ms = 1'000;
    state.policy.cache_limit_bytes = 6 * kGib;
  }

  // The callable holds this harness by pointer and must not outlive it. A folder without a listing
  // gives an empty list, not a failure.
  FolderNames lister() {
    return [this](const std::filesystem::path& folder) {
      const auto it = listings.find(folder.string());
      return it == listings.end() ? std::vector<std::string>{} : it->second;
    };
  }

  // The watcher's report of a subtitle change in the folder, or a walk's listing of it.
  void subtitles(const std::string& dir, std::vector<std::string> names, bool walked = false) {
    // The listing is replaced before the step, because step() refreshes at once and hands the
    // refresh lister(). The names are copied here since the walked branch still passes them on.
    listings[dir] = names;
    if (walked) {
      step(Obs::SidecarsListed{{{dir, std::move(names)}}});
    } else {
      // This observation carries only the folder, so the new names can reach the library only
      // through lister().
      step(Obs::SidecarsChanged{dir});
    }
  }

  // Applies the observation, then refreshes this state and a copy of it, and compares.
  void step(const Obs& obs) {
    library_apply_observation(state, obs, now, mono);
    // While batching is on nothing is built or compared, and the caller owes one
    // refresh_and_compare() at the end.
    if (!batching) refresh_and_compare();
  }
  bool batching = false;  // observations gathered for one refresh

  void refresh_and_compare() {
    ++steps;
    // The copy has to be taken before the first refresh below, so that both builds start from the
    // same state; they also get the same time and the same listings.
    LibraryState fresh = state;  // a copy keeps no built folder: it builds everything
    fresh.sidecars.clear();      // and lists every folder again
    const RefreshOutcome kept = library_refresh(state, now, lister());
    const RefreshOutcome full = library_refresh(fresh, now, lister());
    if (kept.changed) ++changed_steps;
    SCOPED_TRACE(::testing::Message() << "step " << steps);
    // A fatal failure leaves only this function, not the script that called it, so callers that
    // must stop check HasFatalFailure() themselves.
    ASSERT_EQ(kept.changed, full.changed);
    EXPECT_EQ(kept.snapshot == nullptr, full.snapshot == nullptr);
    EXPECT_EQ(wanted_jobs_requests(kept.jobs), wanted_jobs_requests(full.jobs));
    EXPECT_EQ(kept.cancels, full.cancels);
    expect_same_snapshot(*state.snapshot, *fresh.snapshot);
    expect_same_state(state, fresh);
  }

  static void expect_same_snapshot(const LibrarySnapshot& a, const LibrarySnapshot& b) {
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.generated_ms, b.generated_ms);
    // Fatal, because the loop below uses one index for the records of both snapshots.
    ASSERT_EQ(items_of(a), items_of(b));
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      SCOPED_TRACE(a.items[i].title);
      // The serving and thumb values sit in the record beside the item, so the comparison of items
      // above does not cover them.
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
    // Only one side is checked against the single writer; the other side's text has just been
    // compared with it.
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
    // With equal sizes, finding each key of one table in the other shows that both hold the same
    // files.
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
    // Creation time, hidden flag and origin are fixed, so two sightings of one file differ only by
    // size and mtime. Seeing it again with another size is how a script changes a file.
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
    // Two seconds is longer than the settle_ms of 1,000 set in the constructor.
    mono += 2'000;
    // The keys are copied first because each step below applies an observation to the state that
    // owns this set.
    std::vector<FileKey> keys(state.settling.begin(), state.settling.end());
    for (const FileKey& key : keys) {
      const FileEntry& f = state.files.at(key);
      // The check reports the size and mtime already on record, so the file appears unchanged
      // since it was seen.
      step(Obs::FileChecked{true, f.size, f.mtime_ms, key, true});
    }
  }
  // Answers one in-flight job of the file: success of its own kind, or a failure.
  void answer(const FileKey& key, PipelineStage stage, bool fail, std::uint32_t variant) {
    const FileEntry& f = state.files.at(key);
    // answer_all() works from a list made beforehand, and an earlier answer may have ended this
    // job. The test also guards the in_flight.at() below.
    if (!f.part_id || !f.in_flight.contains(stage)) return;
    // For clip.mp4 and variant 0 the base is "/cache/clip.mp40", and its thumbnail
    // "/cache/clip.mp40.jpg". The folder is not part of it, so files of one name answered with the
    // same variant get the same path.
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
          // The variant wraps over six probes: 2 and 8 both give the 40-second clip, and 4 gives a
          // duration of zero.
          static const probe::ProbeResult probes[] = {
              probe_of(1920, 1080, 2400, "aac"), probe_of(3840, 1920, 1800, "dts"),
              probe_of(1920, 1080, 40, "aac"),   probe_of(1280, 720, 900, "ac3", "hevc"),
              probe_of(3840, 1920, 0, "aac"),    probe_of(640, 480, 300, "aac", "vp9"),
          };
          result = JobResult::Probe{probes[variant % std::size(probes)]};
          break;
        }
        case PipelineStage::Detect:
          // Projection follows the variant modulo 2 and layout modulo 3, so the pairs repeat after
          // six: 0 gives Equirect180 with SbsFull, 1 Flat with Mono, 3 Flat with SbsFull.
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
          // Half the source size: a file from populate() gives slightly over 1 GiB, so six of them
          // come to more than the harness's 6 GiB limit.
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
    // The jobs are gathered before any is answered, so those started by an answer wait for the
    // next call. That is why scripts call this several times in a row.
    std::vector<std::pair<FileKey, PipelineStage>> jobs;
    for (const auto& [key, f] : state.files) {
      for (const auto& [stage, job] : f.in_flight) jobs.emplace_back(key, stage);
    }
    // Variants are dealt out by position, so the list needs a fixed order; otherwise the table's
    // iteration order would decide which file gets which result.
    std::sort(jobs.begin(), jobs.end());
    for (const auto& [key, stage] : jobs) answer(key, stage, fail, variant++);
  }
  // Several folders can hold the same file name; the first item in snapshot order wins. The
  // pointer leads into the current snapshot, so it should not be used after a step that may
  // replace it.
  const LibraryItem* item_named(const std::string& file_name) const {
    for (const auto& item : state.snapshot->items) {
      for (const auto& part : item.parts) {
        if (part.file_name == file_name) return &item;
      }
    }
    return nullptr;
  }
  void set_overrides(const std::string& file_name, Overrides o) {
    // With no such item there is no step, and so no build or comparison either.
    if (const LibraryItem* item = item_named(file_name)) step(Obs::OverridesSet{item->id, o});
  }
  void policy(const std::function<void(LibraryPolicy&)>& change) {
    // The change is made on a copy and sent as an observation, so the library still holds the old
    // policy when the new one arrives.
    LibraryPolicy p = state.policy;
    change(p);
    step(Obs::PolicyChanged{p});
  }
};

// Two folders of probed, ready files with their first jobs answered.
inline void populate(Harness& h) {
  for (const std::string& dir : {std::string("/lib/A"), std::string("/lib/B")}) {
    // The size is 2 GiB plus the length of the name, 2 GiB + 8 for clip.mp4. Both folders get the
    // same names and sizes, and each sighting is already a compared step.
    for (const std::string& name : kNames) h.see(dir, name, 2 * kGib + name.size());
  }
  h.settle_all();
  h.answer_all();  // probes and plans
  h.answer_all();  // what the probes made wanted
}

}  // namespace ferrun_core::library::build_reuse_harness
