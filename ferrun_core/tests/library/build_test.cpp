// The snapshot build: revisions and unchanged rebuilds, the first build after loading,
// item order, split and join, ids kept across a title-view change, thumbnails for another
// geometry, detection wishes, and progress records pruned when their title goes.
#include "ferrun_core/library/build.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/library/file_table.hpp"
#include "ferrun_core/rules/title.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::build_test {
namespace {

using namespace fixture;
using Obs = LibraryObservation;

// Fixed wall-clock time for the builds, so generated_ms can be compared exactly.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Handed to each build as its subtitle callback. It finds nothing whatever the path, so the
// results do not depend on subtitle files on disk.
std::vector<std::string> no_subtitles(const std::filesystem::path&) {
  return {};
}

// Audio stays at its default, and the 600 s default is well above the 150 s short-clip limit. A
// test that wants a short clip or a file with nothing to analyse passes its own duration.
probe::ProbeResult video_probe(std::uint32_t width, std::uint32_t height, double duration = 600) {
  probe::ProbeResult p;
  p.duration_sec = duration;
  p.video = probe::VideoInfo{};
  p.video->codec = "hevc";
  p.video->width = width;
  p.video->height = height;
  return p;
}

// Drives the library functions directly on a bare state, without a handle, queue or threads. Tests
// may therefore plant overrides, progress or jobs in the state between two builds and see exactly
// what the next build makes of them.
struct Library {
  LibraryState state = test_state();
  // Given to both the observation and the refresh. A test that moves it forward sees the new time
  // in generated_ms once a changed snapshot is built.
  std::int64_t now = kNow;

  // A ready, probed Matroska file; its folder is grouped by the next build.
  FileEntry& add(const std::string& dir, const std::string& name, std::int64_t added_ms = 1'000,
                 std::optional<probe::ProbeResult> probe = video_probe(1920, 1080)) {
    // The size is fixed at 1'000 bytes and added_ms goes in as the modification time too. Cancels
    // identify a file version by these two numbers, and total_bytes falls back to the size.
    FileEntry e = file_entry(dir, name, 1'000, added_ms);
    e.probe = std::move(probe);
    // This thumbnail names no geometry and survives a build, so a probed file asks for no
    // thumbnail job unless the test resets it.
    e.thumb = ThumbOutput{{"/cache/thumbs/" + name + ".jpg", 10}, std::nullopt};
    // The key is copied and the folder key read before the entry is moved into the table;
    // afterwards the local entry no longer holds them.
    const FileKey key = e.key;
    // Both marks are needed: dirty makes the refresh build at all, and dirty_folders names the
    // folder whose files are to be grouped again.
    state.dirty_folders.insert(e.folder_key);
    state.dirty = true;
    put_file(state, std::move(e));
    // Returns the entry in the table rather than the moved-from local, so what a test changes
    // through it is what the next build reads.
    return state.files.at(key);
  }
  RefreshOutcome refresh() { return library_refresh(state, now, no_subtitles); }
  RefreshOutcome observe(const Obs& obs) {
    library_apply_observation(state, obs, now, 0);
    return refresh();
  }
  // The pointer leads into the current snapshot and may dangle once a later refresh replaces it.
  // Copy the item or its id before observing anything. Gives nullptr when no title matches, and
  // the first match when several do.
  const LibraryItem* titled(const std::string& title) const {
    for (const auto& item : state.snapshot->items) {
      if (item.title == title) return &item;
    }
    return nullptr;
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const auto& item : state.snapshot->items) out.push_back(item.title);
    return out;
  }
};

// Keeps the order of the jobs, so comparing the result also checks the order in which they are
// asked for.
std::vector<PipelineStage> stages_of(const WantedJobs& jobs) {
  std::vector<PipelineStage> out;
  for (const auto& j : jobs) out.push_back(job_request_stage(wanted_job_request(j)));
  return out;
}

// A first build fills the snapshot from loaded state: it keeps the loaded revision, here 7,
// reports no change and starts no work, although the file has neither probe nor thumbnail. The
// work is asked for by the following refresh.
TEST(SnapshotBuild, FirstBuildKeepsTheRevisionAndAsksForNothing) {
  Library lib;
  lib.state = library_state_new(test_policy(), 7);
  FileEntry& a = lib.add("/v", "a.mkv", 1'000, std::nullopt);
  a.thumb.reset();
  // Called directly because refresh has no way to pass the first-build flag, the true here.
  const BuildResult first = library_snapshot_build(lib.state, kNow, true, no_subtitles);
  EXPECT_TRUE(first.requests.empty());
  EXPECT_FALSE(first.changed);
  EXPECT_EQ(lib.state.snapshot->revision, 7u);
  ASSERT_EQ(lib.state.snapshot->items.size(), 1u);
  EXPECT_EQ(lib.state.snapshot->items[0].revision, 7u);
  EXPECT_TRUE(in_flight_stages(lib.state, {"/v", "a.mkv"}).empty());

  lib.state.replan = true;  // as after loading
  const RefreshOutcome next = lib.refresh();
  // A probe alone, although the thumbnail is missing as well: without a probe result there is no
  // picture size to decide the geometry from.
  EXPECT_EQ(stages_of(next.jobs), (std::vector<PipelineStage>{PipelineStage::Probe}));
  EXPECT_EQ(in_flight_stages(lib.state, {"/v", "a.mkv"}),
            (std::set<PipelineStage>{PipelineStage::Probe}));
  EXPECT_FALSE(next.changed) << "nothing visible changed";

  // Asked once: the next refresh does not ask again while the probe is in flight.
  lib.state.replan = true;
  // The in-flight note written by the previous refresh is what holds the second request back, not
  // the missing replan mark, which is set again here.
  EXPECT_TRUE(lib.refresh().jobs.empty());
}

TEST(SnapshotBuild, UnchangedRebuildKeepsRevisionAndBody) {
  Library lib;
  lib.add("/v", "a.mkv");
  lib.add("/w", "b.mkv");
  const RefreshOutcome first = lib.refresh();
  ASSERT_TRUE(first.changed);
  ASSERT_EQ(first.snapshot, lib.state.snapshot);
  // Holding the pointer keeps the old snapshot alive, so the identity check further down cannot be
  // fooled by a new snapshot at the same address.
  const SharedSnapshot snap = lib.state.snapshot;
  EXPECT_EQ(snap->revision, 2u);
  const auto body = library_snapshot_json_body(*snap);
  ASSERT_TRUE(body.has_value());

  // With both folders marked again the build really runs and regroups them; it is the equal
  // outcome that leaves the revision alone, not a skipped build.
  lib.state.dirty_folders = {"/v", "/w"};
  lib.state.dirty = true;
  const RefreshOutcome again = lib.refresh();
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.snapshot, nullptr);
  EXPECT_EQ(lib.state.snapshot, snap) << "the very same snapshot stays current";
  // Compares addresses, not text: the JSON body made once for a snapshot is handed out again
  // instead of being written anew.
  EXPECT_EQ(library_snapshot_json_body(*lib.state.snapshot)->get(), body->get());
  EXPECT_EQ(lib.state.snapshot->generated_ms, kNow);
}

TEST(SnapshotBuild, TitleOverrideGivesOnlyThatItemANewRevision) {
  Library lib;
  lib.add("/v", "a.mkv");
  lib.add("/w", "b.mkv");
  lib.refresh();
  // The id is copied here because the item it comes from belongs to the snapshot that the override
  // replaces.
  const ItemId a = lib.titled("a")->id;
  lib.now += 10;
  const RefreshOutcome out = lib.observe(Obs::OverridesSet{a, Overrides{.title = "Renamed"}});
  ASSERT_TRUE(out.changed);
  EXPECT_EQ(lib.state.snapshot->revision, 3u);
  EXPECT_EQ(lib.titled("Renamed")->revision, 3u);
  EXPECT_EQ(lib.titled("Renamed")->overrides, (Overrides{.title = "Renamed"}));
  // An item's revision tells when that item last changed, so b stays at 2 while the snapshot and
  // the renamed item move to 3.
  EXPECT_EQ(lib.titled("b")->revision, 2u);
  EXPECT_EQ(lib.state.snapshot->generated_ms, kNow + 10);
}

// Newest first, and equal times are settled by title with numbers compared as numbers. Plain text
// order would put Part 10 before Part 2, since 1 sorts before 2. Each file has a folder of its
// own, so the parts are not joined into one title.
TEST(SnapshotBuild, EqualTimesListPart2BeforePart10) {
  Library lib;
  lib.add("/a", "Part 10.mkv", 5'000);
  lib.add("/b", "Part 2.mkv", 5'000);
  lib.add("/c", "Older.mkv", 4'000);
  lib.add("/d", "Newest.mkv", 6'000);
  lib.refresh();
  EXPECT_EQ(lib.titles(), (std::vector<std::string>{"Newest", "Part 2", "Part 10", "Older"}));
  const LibraryItem* item = lib.titled("Part 2");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->sort_ms, 5'000);
  EXPECT_EQ(item->added_ms, 5'000);
}

TEST(SnapshotBuild, SplitAndJoin) {
  Library lib;
  lib.add("/v", "Movie CD1.avi", 1'000, video_probe(1920, 1080, 100));
  lib.add("/v", "Movie CD2.avi", 2'000, video_probe(1920, 1080, 50));
  lib.refresh();
  ASSERT_EQ(lib.state.snapshot->items.size(), 1u);
  // A copy, because the snapshot it comes from is replaced by the split and the id is needed again
  // after the join.
  const LibraryItem whole = lib.state.snapshot->items[0];
  ASSERT_EQ(whole.parts.size(), 2u);

  lib.observe(Obs::OverridesSet{whole.id, Overrides{.split = true}});
  const auto& split = lib.state.snapshot->items;
  ASSERT_EQ(split.size(), 2u);
  for (const auto& item : split) {
    SCOPED_TRACE(item.parts.at(0).file_name);
    // After a split each file is a title of its own: its part starts at index 0 and loses its part
    // number, and the title comes from its own file name. The part-to-item map has to follow, or a
    // part would still lead to the joined title.
    ASSERT_EQ(item.parts.size(), 1u);
    EXPECT_EQ(item.title, rules::title_from_file_name(item.parts[0].file_name, true).title);
    EXPECT_EQ(item.parts[0].index, 0u);
    EXPECT_FALSE(item.parts[0].number);
    EXPECT_EQ(lib.state.part_items.at(item.parts[0].id), item.id);
  }
  // The part of the 50 s file is a short clip of its own; the other is not.
  const auto& cd2 = split[0].parts[0].file_name == "Movie CD2.avi" ? split[0] : split[1];
  // The order of the two split items is not taken for granted; each is picked by its file name.
  const auto& cd1 = split[0].parts[0].file_name == "Movie CD1.avi" ? split[0] : split[1];
  EXPECT_TRUE(cd2.short_clip);
  EXPECT_TRUE(cd1.short_clip);  // 100 s is still under the 150 s threshold
  EXPECT_EQ(cd2.added_ms, 2'000);
  EXPECT_EQ(cd2.duration_sec, 50.0);

  // Clearing the overrides on one of the split titles, not on the original id, is enough to join
  // both. The id is copied into the observation before the rebuild, after which cd1, cd2 and split
  // refer to a replaced snapshot.
  lib.observe(Obs::OverridesSet{cd1.id, Overrides{}});
  ASSERT_EQ(lib.state.snapshot->items.size(), 1u);
  // The joined title gets its former id back, so whatever was stored under that id would fit it
  // again.
  EXPECT_EQ(lib.state.snapshot->items[0].id, whole.id);
  EXPECT_EQ(lib.state.snapshot->items[0].parts.size(), 2u);
  EXPECT_TRUE(lib.state.split_sets.empty());
}

TEST(SnapshotBuild, ItemIdsFollowTheirPartsAcrossATitleViewChange) {
  Library lib;
  lib.add("/v", "www.site.com@Movie CD1.avi");
  lib.add("/v", "www.site.com@Movie CD2.avi");
  lib.add("/w", "other.mkv");
  lib.refresh();
  ASSERT_EQ(lib.state.snapshot->items.size(), 2u);
  const LibraryItem* group = nullptr;
  for (const auto& item : lib.state.snapshot->items) {
    if (item.parts.size() == 2) group = &item;
  }
  ASSERT_NE(group, nullptr);
  const ItemId old_id = group->id;
  // The part is what ties the old title to the new one: part ids survive the change of policy
  // while the item id does not.
  const PartId first_part = group->parts[0].id;
  lib.state.overrides[old_id] = Overrides{.layout = StereoLayout::SbsHalf};
  lib.state.progress[old_id] = ProgressRecord{.position_sec = 5, .part_ids = {first_part}};
  // A well-formed id that no title has, to show that the remapping leaves overrides of unknown
  // titles where they are.
  const ItemId gone{*item_id_parse("i_zzzzzzzzzzzzzzzz")};
  lib.state.overrides[gone] = Overrides{.title = "Old"};
  // Read after the records are planted by hand, so the difference at the end counts what the build
  // itself did.
  const std::uint64_t user_before = lib.state.status.user_version;

  LibraryPolicy policy = test_policy();
  // With the prefix kept, the site name becomes part of the titles, so the two CDs are grouped
  // under another key.
  policy.strip_site_prefix = false;
  lib.observe(Obs::PolicyChanged{policy});
  ASSERT_FALSE(lib.state.previous_titles) << "taken by the build";
  const LibraryItem* regrouped = nullptr;
  for (const auto& item : lib.state.snapshot->items) {
    if (item.parts.size() == 2) regrouped = &item;
  }
  ASSERT_NE(regrouped, nullptr);
  ASSERT_NE(regrouped->id, old_id) << "the grouping key, and with it the id, changed";
  EXPECT_EQ(lib.state.overrides.count(old_id), 0u);
  EXPECT_EQ(lib.state.overrides.at(regrouped->id), Overrides{.layout = StereoLayout::SbsHalf});
  EXPECT_EQ(regrouped->stereo.layout, StereoLayout::SbsHalf) << "the moved override applies";
  EXPECT_TRUE(lib.state.progress.empty()) << "progress of a remapped title is dropped";
  EXPECT_EQ(lib.state.overrides.count(gone), 1u) << "not a title of the snapshot: left alone";
  // Moving the override and dropping the progress happen in one build and count as one change of
  // the user data.
  EXPECT_EQ(lib.state.status.user_version, user_before + 1);
}

TEST(SnapshotBuild, ThumbnailForAnotherGeometryIsForgottenAndAskedAgain) {
  Library lib;
  lib.add("/v", "a.mkv");
  lib.refresh();
  // This reference is used through all the refreshes below, so the build must edit the table entry
  // in place for the checks to see its effect.
  FileEntry& file = lib.state.files.at({"/v", "a.mkv"});
  const LibraryItem item = lib.state.snapshot->items.at(0);
  const StereoGeometry decided{item.stereo.projection, item.stereo.layout};
  // Guards the second half: if over-under were already decided, asking for it would change no
  // geometry and the thumbnail would rightly stay.
  ASSERT_NE(decided.layout, StereoLayout::OuHalf);

  // A thumbnail cut for the item's geometry is kept.
  file.thumb = ThumbOutput{file.thumb->asset, decided};
  library_folder_touch(lib.state, file.folder_key);
  lib.state.dirty = true;
  lib.refresh();
  ASSERT_TRUE(file.thumb);
  ASSERT_TRUE(lib.state.snapshot->items.at(0).thumb_path);
  ASSERT_NE(snapshot_thumb(*lib.state.snapshot, item.id), nullptr);
  const PartId part = item.parts.at(0).id;

  // A thumbnail job for side-by-side runs when the user asks for over-under instead.
  file.in_flight[PipelineStage::Thumb] =
      InFlightJob{.geometry = StereoGeometry{Projection::Flat, StereoLayout::SbsHalf}};
  const std::uint64_t version = lib.state.status.library_version;
  const RefreshOutcome out =
      lib.observe(Obs::OverridesSet{item.id, Overrides{.layout = StereoLayout::OuHalf}});
  // The running job was cut for side-by-side, so it is withdrawn before one for over-under is
  // asked for. The cancel carries the size and modification time of the file, both 1'000 from add.
  EXPECT_EQ(out.cancels, (std::vector<JobCancel>{{part, PipelineStage::Thumb, 1'000, 1'000}}));
  ASSERT_EQ(stages_of(out.jobs), (std::vector<PipelineStage>{PipelineStage::Thumb}));
  const StereoGeometry ou{Projection::Flat, StereoLayout::OuHalf};
  EXPECT_EQ(out.jobs[0].geometry, ou);
  EXPECT_EQ(std::get<ThumbParams>(out.jobs[0].payload.payload()).stereo.layout,
            StereoLayout::OuHalf);
  // The in-flight note now describes the new job; with the old geometry left in it, the next build
  // would see a mismatch again.
  EXPECT_EQ(file.in_flight.at(PipelineStage::Thumb).geometry, ou);
  EXPECT_FALSE(file.thumb);
  // Forgetting the stored thumbnail changes the file table, hence one step of library_version. The
  // item shows no thumb_path until a new picture arrives.
  EXPECT_EQ(lib.state.status.library_version, version + 1);
  EXPECT_FALSE(lib.state.snapshot->items.at(0).thumb_path);
}

TEST(SnapshotBuild, DetectionWantedOnlyForVrShapedFrames) {
  // 3840x1920 is 2:1 and counts as VR-shaped, so detection comes before the thumbnail, whose cut
  // depends on its result. 1920x800 is 2.4:1 and goes straight to the thumbnail.
  const struct {
    std::uint32_t width, height;
    double duration;
    std::vector<PipelineStage> jobs;
  } cases[] = {
      {3840, 1920, 600, {PipelineStage::Detect}},
      {1920, 800, 600, {PipelineStage::Thumb}},
      {3840, 1920, 0, {PipelineStage::Thumb}},  // nothing to analyse: the picture is cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " " << c.duration);
    Library lib;
    FileEntry& f = lib.add("/v", "clip.mkv", 1'000, video_probe(c.width, c.height, c.duration));
    // Without this the thumbnail from add would satisfy the build, and the two cases that expect a
    // thumbnail job would get none.
    f.thumb.reset();
    const RefreshOutcome out = lib.refresh();
    EXPECT_EQ(stages_of(out.jobs), c.jobs);
    const LibraryItem& item = lib.state.snapshot->items.at(0);
    // The shape alone decides that the user has a choice to make; the detail text also needs a
    // duration above 0, since it announces a detection that is really wanted.
    if (c.width == 3840) {
      EXPECT_TRUE(item.stereo.needs_choice);
      EXPECT_EQ(
          item.parts[0].state_detail,
          c.duration > 0 ? std::optional<std::string>("Detecting the VR layout") : std::nullopt);
    }
  }
}

// The stereo decision is reused between builds only while its evidence stays the same.
TEST(SnapshotBuild, StereoDecisionFollowsNewEvidence) {
  Library lib;
  lib.add("/v", "clip.mkv", 1'000, video_probe(3840, 1920));
  lib.refresh();
  ASSERT_TRUE(lib.state.snapshot->items.at(0).stereo.needs_choice);
  FileEntry& file = lib.state.files.at({"/v", "clip.mkv"});
  file.detect = rules::Detection{.projection = Projection::Equirect180,
                                 .layout = StereoLayout::SbsFull,
                                 .fov_deg = 180,
                                 .reason = rules::DetectionReason::StereoPair,
                                 .frames_used = 5,
                                 .metrics = std::nullopt};
  // The detection was written straight into the entry, so the folder has to be touched by hand for
  // the build to look at it again.
  library_folder_touch(lib.state, file.folder_key);
  lib.state.dirty = true;
  lib.refresh();
  const StereoInfo detected = lib.state.snapshot->items.at(0).stereo;
  EXPECT_EQ(detected.layout, StereoLayout::SbsFull);
  EXPECT_EQ(detected.source, StereoSource::Detected);

  const ItemId id = lib.state.snapshot->items.at(0).id;
  // The user's choice wins over the detected layout without erasing it: once the override is
  // cleared, the whole earlier decision comes back, source included.
  lib.observe(Obs::OverridesSet{id, Overrides{.layout = StereoLayout::Mono}});
  EXPECT_EQ(lib.state.snapshot->items.at(0).stereo.layout, StereoLayout::Mono);
  lib.observe(Obs::OverridesSet{id, Overrides{}});
  EXPECT_EQ(lib.state.snapshot->items.at(0).stereo, detected);
}

TEST(SnapshotBuild, ProgressPrunedWhenItsTitleGoes) {
  Library lib;
  lib.add("/v", "a.mkv");
  lib.add("/w", "b.mkv");
  lib.refresh();
  const LibraryItem a = *lib.titled("a");
  const LibraryItem b = *lib.titled("b");
  const ItemId elsewhere{*item_id_parse("i_zzzzzzzzzzzzzzzz")};
  lib.state.progress[a.id] = ProgressRecord{.position_sec = 5, .part_ids = {a.parts[0].id}};
  lib.state.progress[b.id] = ProgressRecord{.position_sec = 5, .part_ids = {b.parts[0].id}};
  // Neither this title nor its part exists in the library, so no build can tell that the record is
  // out of date.
  lib.state.progress[elsewhere] = ProgressRecord{.position_sec = 5, .part_ids = {pid('q')}};
  const std::uint64_t user = lib.state.status.user_version;

  lib.observe(Obs::FileGone{{"/v", "a.mkv"}});
  EXPECT_FALSE(lib.state.progress.contains(a.id));
  EXPECT_TRUE(lib.state.progress.contains(b.id));
  EXPECT_TRUE(lib.state.progress.contains(elsewhere)) << "in neither snapshot: left alone";
  EXPECT_EQ(lib.state.status.user_version, user + 1);

  // A record that no longer fits its title's parts goes as well.
  lib.state.progress[b.id].part_ids = {pid('q')};
  lib.state.dirty = true;
  lib.refresh();
  EXPECT_FALSE(lib.state.progress.contains(b.id));
  EXPECT_EQ(lib.state.status.user_version, user + 2);
}

TEST(SnapshotBuild, RefreshWithoutMarksOnlyHandsOverCancels) {
  Library lib;
  // Neither dirty nor replan is set, so no build runs. The waiting cancel still leaves with the
  // outcome and is taken out of the state, so it is handed over once.
  lib.state.pending_cancels.push_back(JobCancel{pid('a'), PipelineStage::Remux, 1, 2});
  const RefreshOutcome out = lib.refresh();
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(out.snapshot, nullptr);
  EXPECT_TRUE(out.jobs.empty());
  EXPECT_EQ(out.cancels.size(), 1u);
  EXPECT_TRUE(lib.state.pending_cancels.empty());
}

TEST(SnapshotBuild, ItemFields) {
  Library lib;
  FileEntry& a = lib.add("/v", "Movie CD1.avi", 3'000);
  probe::ProbeResult stereo_sound = *a.probe;
  stereo_sound.audio = {probe::AudioInfo{.codec = "aac", .channels = 2}};
  a.probe = std::move(stereo_sound);
  // The remuxed file has 700 bytes where the original has 1'000; the total below must count the
  // former for this part.
  a.remux = RemuxOutput{{"/cache/remux/1.mp4", 700}, "r"};
  FileEntry& b = lib.add("/v", "Movie CD2.avi", 2'000);
  probe::ProbeResult silent = *b.probe;
  silent.audio = {};
  // No sound and no remux on the second part, so the audio track and the smaller size can come
  // only from the first.
  b.probe = std::move(silent);
  lib.refresh();
  ASSERT_EQ(lib.state.snapshot->items.size(), 1u);
  const LibraryItem& item = lib.state.snapshot->items[0];
  // The later of the two part times, 3'000 and 2'000, places the title in the list.
  EXPECT_EQ(item.sort_ms, 3'000);
  EXPECT_EQ(item.total_bytes, 700u + 1'000u) << "served bytes where known, else the file's";
  EXPECT_EQ(item.audio.size(), 1u);
  // The two parts of 600 s added up.
  EXPECT_EQ(item.duration_sec, 1'200.0);
  EXPECT_EQ(item.thumb_path, fmt::format("/v1/items/{}/thumb", item.id));
  EXPECT_EQ(item.state, ItemState::Processing) << "the second part waits for its remux";
  EXPECT_FALSE(item.overrides);
  EXPECT_FALSE(item.stereo.content_rect);
  const ItemThumbnail* thumb = snapshot_thumb(*lib.state.snapshot, item.id);
  ASSERT_NE(thumb, nullptr);
  // The title shows the picture of its first part, and the etag is made from the size and path of
  // that picture.
  EXPECT_EQ(thumb->etag, thumb_etag(10, "/cache/thumbs/Movie CD1.avi.jpg"));
}

}  // namespace
}  // namespace ferrun_core::library::build_test
