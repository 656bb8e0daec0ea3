// The kept build against a build from scratch (build_reuse_harness.hpp), over scripts from a
// table and from a seeded generator, on libraries small enough to build on one thread.
// Beside them, what a one-folder change leaves shared with the last snapshot.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ferrun_core/tests/library/build_reuse_harness.hpp"

namespace ferrun_core::library::build_reuse_test {
namespace {

using namespace build_reuse_harness;

// Each script runs on a freshly populated harness, so none depends on another. The comparing
// happens inside each step; the loop at the end only names the script in the trace and checks that
// something changed.
TEST(BuildReuse, ScriptsAgreeWithABuildFromScratch) {
  const struct {
    const char* name;
    std::function<void(Harness&)> script;
  } scripts[] = {
      {"thumbnails, remuxes and audio come back",
       [](Harness& h) {
         // The first round answers the jobs in flight, the second those that the first round's
         // answers started.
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
         // The mtime stays at its default, so only the size tells this file from the one
         // populate() added.
         h.see("/lib/A", "clip.mp4", 123);
         h.step(Obs::FileGone{{"/lib/B", "Movie CD2.avi"}});
         // The file returns with a size other than the one it left with, so it is not simply the
         // old file again.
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
         // Each call looks its file up in the snapshot of that moment, so this one finds whichever
         // item holds CD2 after the split above. The empty overrides that follow take the split
         // back.
         h.set_overrides("Movie CD2.avi", Overrides{.layout = StereoLayout::OuHalf});
         h.set_overrides("Movie CD1.avi", Overrides{});
         h.set_overrides("clip.mp4", Overrides{.force_remux = true});
         h.answer_all();
       }},
      {"progress of a running remux",
       [](Harness& h) {
         for (const auto& [key, f] : h.state.files) {
           if (!f.part_id || !f.in_flight.contains(PipelineStage::Remux)) continue;
           // The part id is copied out because the steps below change the state that the loop's
           // references point into. For the same reason the loop ends after the first running
           // remux.
           const PartId part = *f.part_id;
           // The values mix small moves, such as 0.30 to 0.31, with large ones, each 2.5 seconds
           // after the last on the monotonic clock.
           for (float p : {0.0F, 0.02F, 0.3F, 0.31F, 0.9F}) {
             h.mono += 2'500;
             h.step(Obs::JobProgressed{part, PipelineStage::Remux, p});
           }
           break;
         }
       }},
      {"the budget shrinks and grows",
       [](Harness& h) {
         // The limit goes from the harness's 6 GiB down to 3, then up to 64, which is more than
         // all the source files together.
         h.policy([](LibraryPolicy& p) { p.cache_limit_bytes = 3 * kGib; });
         h.answer_all();
         h.policy([](LibraryPolicy& p) { p.cache_limit_bytes = 64 * kGib; });
         h.policy([](LibraryPolicy& p) { p.remux.max_cache_fill_percent = 10; });
       }},
      {"one folder empties as another that sorts first fills, under a tight budget",
       [](Harness& h) {
         h.policy([](LibraryPolicy& p) { p.cache_limit_bytes = 3 * kGib; });
         // Folder A is emptied completely before "/lib/0" gets its first file. The character 0
         // sorts before A, so the same names and sizes return at the other end of the order.
         for (const std::string& name : kNames) h.step(Obs::FileGone{{"/lib/A", name}});
         for (const std::string& name : kNames) h.see("/lib/0", name, 2 * kGib + name.size());
         h.settle_all();
         h.answer_all();
         h.answer_all();
       }},
      {"the title view changes and ids are remapped",
       [](Harness& h) {
         // Only the first item with this file name gets a title of its own; the same name in the
         // other folder still has none when the prefix setting flips.
         h.set_overrides("[site] Talk.webm", Overrides{.title = std::string("Mine")});
         h.policy([](LibraryPolicy& p) { p.strip_site_prefix = !p.strip_site_prefix; });
         h.policy([](LibraryPolicy& p) { p.hide_short_clips_under_sec = 0; });
       }},
      {"a sidecar subtitle appears beside a video",
       [](Harness& h) {
         h.subtitles("/lib/B", {"Show.S01E01.en.srt", "Show.S01E01.mkv"});
         // The walk then lists the folder as empty, which takes the subtitle away by the other of
         // the two routes.
         h.subtitles("/lib/B", {}, true);
         h.see("/lib/A", "clip.mp4", 9);
       }},
      {"cache files deleted and the cache moved",
       [](Harness& h) {
         h.answer_all();
         // The path is spelt as answer() builds it: file name, variant 0, then the extension.
         h.step(Obs::CacheAssetsGone{"/cache/clip.mp40.jpg"});
         h.policy([](LibraryPolicy& p) { p.cache_dir = "/elsewhere"; });
       }},
  };
  for (const auto& s : scripts) {
    SCOPED_TRACE(s.name);
    Harness h;
    populate(h);
    s.script(h);
    // An ASSERT inside a step leaves only the helper it stands in, so the script has run on to its
    // end by now.
    EXPECT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_GT(h.changed_steps, 0u);
  }
}

// One random observation of every kind the library knows.
void random_step(Harness& h, std::mt19937& rng) {
  // Gives 0 to n - 1, so n must not be zero: n - 1 would wrap round to the largest value. Lists
  // that may be empty are tested before they are picked from. Each draw advances the one
  // generator, so adding or removing a draw changes all that follows for a seed.
  const auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const std::string& dir = kFolders[pick(kFolders.size())];
  const std::string& name = kNames[pick(kNames.size())];
  h.now += 1'000;
  // Up to 2,999 ms pass, sometimes less and sometimes more than the settling time of 1,000 ms.
  h.mono += static_cast<std::int64_t>(pick(3'000));
  // Some kinds own several of the 14 numbers: sightings have two and job answers three, so the
  // library keeps filling and moving on. The default branch is number 13.
  switch (pick(14)) {
    case 0:
    case 1:
      // One to four GiB plus zero or one byte, and one of two mtimes: a repeated sighting may be
      // identical, or differ by a single byte or millisecond.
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
      // Nothing to answer still counts as a step: the clocks have moved, and both builds are
      // compared.
      if (jobs.empty()) return h.refresh_and_compare();
      // The table of files keeps no order, so the jobs are sorted before one is drawn by its
      // position.
      std::sort(jobs.begin(), jobs.end());
      const auto& [key, stage] = jobs[pick(jobs.size())];
      // One answer in five is a failure, and twelve variants go through the six probes twice.
      h.answer(key, stage, pick(5) == 0, static_cast<std::uint32_t>(pick(12)));
      break;
    }
    case 7: {
      for (const auto& [key, f] : h.state.files) {
        if (f.part_id && f.in_flight.contains(PipelineStage::Remux) && pick(2) == 0) {
          h.step(Obs::JobProgressed{*f.part_id, PipelineStage::Remux,
                                    static_cast<float>(pick(100)) / 100.0F});
          // Leaves the whole function at once, since the step may have changed the table this loop
          // walks; a break would go on to the second refresh below.
          return;
        }
      }
      h.refresh_and_compare();
      break;
    }
    case 8: {
      // The empty choice clears what earlier steps set. The whole array is built each time, so the
      // title's number is drawn even when another choice is taken.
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
        // The record names every part of the item. The position reaches 2,999 seconds, which may
        // lie beyond the end of a short one.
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
      // Sorted for the same reason as the jobs above: the draw below goes by position.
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
          // The 150 seconds fall between the probes of 40 and 300 seconds, so the switch changes
          // which clips count as short.
          h.policy(
              [&](LibraryPolicy& p) { p.hide_short_clips_under_sec = pick(2) == 0 ? 0 : 150; });
          break;
        case 2:
          // Two to 13 GiB, on both sides of the 6 GiB the harness starts with.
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
      // A folder not met before gets an empty entry here, which lister() reports just as it does a
      // missing one.
      std::vector<std::string> names = h.listings[dir];
      if (names.empty()) {
        // The extension is replaced, so Show.S01E01.mkv gives Show.S01E01.srt or
        // Show.S01E01.de.vtt. A folder that already has a listing loses it instead, so subtitles
        // come and go.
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
    // Stops at the first fatal failure, as later steps would only repeat the same difference. The
    // seed and step number in the trace tell where it happened.
    for (int i = 0; i < 1'000 && !::testing::Test::HasFatalFailure(); ++i) random_step(h, rng);
    EXPECT_GT(h.changed_steps, 100u) << "the script must keep changing the library";
  }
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
    // The table has no order, so the least key is taken to get the same file on each run. An empty
    // name means that none has been found yet.
    if (k.dir == "/lib/A" && f.thumb && f.part_id && (key.name.empty() || k < key)) key = k;
  }
  ASSERT_FALSE(key.name.empty());
  FileEntry& file = h.state.files.at(key);
  file.thumb.reset();
  // The entry was changed by hand, without an observation, so the folder must be touched and the
  // state marked dirty here. Otherwise the kept build would have no sign that its folder is out of
  // date.
  library_folder_touch(h.state, file.folder_key);
  h.state.dirty = true;
  h.refresh_and_compare();
  const SharedSnapshot mid = h.state.snapshot;
  ASSERT_NE(mid, before);
  // The map holds plain pointers; mid keeps those records alive. It also means that a new record
  // cannot be given an old one's address, so comparing pointers is enough.
  std::map<ItemId, const SnapshotItem*> old_records;
  for (const SharedItem& r : mid->items.records()) old_records[r->item.id] = r.get();
  // Without a thumbnail job in flight, answer() would return without a step and the test would
  // examine nothing.
  ASSERT_TRUE(h.state.files.at(key).in_flight.contains(PipelineStage::Thumb));
  h.answer(key, PipelineStage::Thumb, false, 3);
  ASSERT_NE(h.state.snapshot, mid);
  std::size_t shared = 0;
  std::size_t renewed = 0;
  for (const SharedItem& r : h.state.snapshot->items.records()) {
    const bool in_a = h.state.part_files.at(r->item.parts.at(0).id).dir == "/lib/A";
    const bool same = old_records.at(r->item.id) == r.get();
    // Other items of /lib/A fall into neither branch: the test asks nothing of them.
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

// Many folders in one refresh: some left alone, some rebuilt with nothing changed, some with
// one item changed. Every record but the changed items' is the very record of the last
// snapshot, the changed ones alone take the new revision, and the order is a build from
// scratch's.
TEST(BuildReuse, RebuiltFoldersAmongKeptOnesShareWhatDidNotChange) {
  Harness h;
  // Adding 1000 gives all names four digits, so their text order is also their number order.
  const auto folder = [](int f) { return "/lib/many/" + std::to_string(1000 + f); };
  constexpr int kFolderCount = 12;
  h.batching = true;
  for (int f = 0; f < kFolderCount; ++f) {
    // The names rotate with the folder: folder 0 holds names 0, 1 and 2, folder 8 holds 8, 0 and
    // 1. The 36 sightings share one refresh.
    for (std::size_t n = 0; n < 3; ++n) h.see(folder(f), kNames[(f + n) % kNames.size()], kGib + f);
  }
  h.batching = false;
  h.state.dirty = true;
  h.refresh_and_compare();
  h.settle_all();
  h.answer_all();  // probes
  h.answer_all();  // thumbnails and the rest
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const SharedSnapshot before = h.state.snapshot;
  std::map<ItemId, const SnapshotItem*> old_records;
  for (const SharedItem& r : before->items.records()) old_records[r->item.id] = r.get();

  std::set<std::string> touched;
  std::set<ItemId> changed;
  for (int f = 0; f < kFolderCount; ++f) {
    // Folders 0, 3, 6 and 9 are rebuilt as they are and 1, 5 and 9 lose a thumbnail. Folder 9 is
    // in both groups and counts as changed, so six folders are touched and six left alone.
    const bool unchanged = f % 3 == 0;
    const bool one_changed = f % 4 == 1;
    if (!unchanged && !one_changed) continue;
    touched.insert(folder(f));
    // The least file of the folder with a thumbnail: the table of files keeps no order.
    FileEntry* file = nullptr;
    for (auto& [k, e] : h.state.files) {
      if (k.dir != folder(f) || !e.thumb || !e.part_id) continue;
      if (file == nullptr || k < file->key) file = &e;
    }
    ASSERT_NE(file, nullptr) << folder(f);
    if (one_changed) {
      file->thumb.reset();
      // The item is noted while the part table still matches the last snapshot, before the
      // refresh.
      changed.insert(h.state.part_items.at(*file->part_id));
    }
    // Touched even when nothing in it was altered: that makes the folder build again and arrive at
    // equal items.
    library_folder_touch(h.state, file->folder_key);
  }
  ASSERT_EQ(changed.size(), 3u);
  h.state.dirty = true;
  h.refresh_and_compare();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const SharedSnapshot& after = h.state.snapshot;
  ASSERT_NE(after, before);
  ASSERT_EQ(after->items.size(), before->items.size());
  std::size_t renewed = 0;
  std::size_t shared_rebuilt = 0;
  std::size_t shared_kept = 0;
  for (const SharedItem& r : after->items.records()) {
    const std::string& dir = h.state.part_files.at(r->item.parts.at(0).id).dir;
    const auto old = old_records.find(r->item.id);
    ASSERT_NE(old, old_records.end()) << r->item.title;
    if (changed.contains(r->item.id)) {
      EXPECT_NE(old->second, r.get()) << dir << " " << r->item.title;
      EXPECT_EQ(r->item.revision, after->revision);
      ++renewed;
    } else {
      EXPECT_EQ(old->second, r.get()) << dir << " " << r->item.title;
      EXPECT_LT(r->item.revision, after->revision);
      // Unchanged items are counted by whether their folder was built again. Both counts have a
      // floor below, so neither kind of sharing can go untested.
      ++(touched.contains(dir) ? shared_rebuilt : shared_kept);
    }
  }
  EXPECT_EQ(renewed, changed.size());
  EXPECT_GT(shared_rebuilt, 3u);
  EXPECT_GT(shared_kept, 3u);
}

}  // namespace
}  // namespace ferrun_core::library::build_reuse_test
