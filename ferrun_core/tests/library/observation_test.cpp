// Observations: for each kind, a table of the state before, the observation and what it
// changed (versions, folders to regroup, cancels, jobs in flight); the settle boundary;
// progress thinning; overrides with split and merge; progress records.
#include "ferrun_core/library/observation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::observation_test {
namespace {

using namespace fixture;
using Obs = LibraryObservation;

// observe takes two clocks. kNow is wall time, which ends up in stored stamps such as
// first_seen_ms and updated_ms; kMono is the monotonic time from which quiet_since_ms and the
// progress interval are measured. The values are far apart, so mixing them up fails the checks.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMono = 50'000;
// The key keeps the directory's own case, while folder groups and dirty folders use the folded
// text. Checks therefore need both spellings: kA for files and the settling set, kFolder for
// folder_groups and dirty_folders.
const FileKey kA{"/v/Sub", "a.mkv"};
const std::string kFolder = "/v/sub";  // kA's folded folder text

// The creation time 1'000 lies below the modification time 2'000 that the tests pass, so 2'000 is
// the later of the two unless a row changes one. With the default origin a file new to the state
// also gets a first-seen time.
FileRecord record_of(std::uint64_t size, std::int64_t mtime,
                     ListingOrigin origin = ListingOrigin::KnownFolder) {
  return FileRecord{.created_ms = 1'000,
                    .dir = kA.dir,
                    .name = kA.name,
                    .path = "/v/Sub/a.mkv",
                    .size = size,
                    .mtime_ms = mtime,
                    .hidden = false,
                    .origin = origin};
}

// kA as a ready, built file of item a, listed with record_of(100, 2000).
FileEntry built_a() {
  // These values must agree with what record_of(100, 2'000) leads to. If birth or added time
  // differed, listing the file again would count as a change and the row that expects an empty
  // delta would fail.
  FileEntry e = file_entry(kA.dir, kA.name, 100, 2'000);
  e.birth_ms = 1'000;
  e.added_ms = 2'000;
  // Cancels are addressed by part id, so an entry without one cannot have any queued.
  e.part_id = pid('a');
  return e;
}

using Setup = std::function<void(LibraryState&)>;
using Check = std::function<void(const LibraryState&)>;

// Rows are filled by position, so the member order is part of each table. check comes last and has
// a no-op default, which lets a row leave it out when the delta says enough.
struct Case {
  const char* name;
  Setup setup;
  Obs observation;
  // A row names only the members that should differ from their defaults, so {} claims that the
  // observation changed nothing worth reporting.
  Delta want;
  Check check = [](const LibraryState&) {};
};

// Each row starts from a fresh state, so rows can be reordered or removed freely. The clocks are
// fixed at kNow and kMono; tests in which time has to pass run their own loop.
void run_cases(std::span<const Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryState state = test_state();
    c.setup(state);
    const Delta got = observe(state, c.observation, kNow, kMono);
    expect_delta(got, c.want);
    c.check(state);
  }
}

const FileEntry& entry_a(const LibraryState& s) {
  return s.files.at(kA);
}

// What a listing costs depends on what differs from the stored entry: nothing for an equal record,
// a library version for the path, a regroup for the hidden flag, both for a later birth time. A
// new size also drops results and cancels the jobs in flight.
TEST(ObserveFileSeen, Cases) {
  const Case cases[] = {
      {"new file of a known folder enters settling, first seen now",
       [](LibraryState&) {},
       Obs::FileSeen{record_of(100, 2'000)},
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true},
       [](const LibraryState& s) {
         const FileEntry& e = entry_a(s);
         EXPECT_EQ(e.file_state, FileState::Settling);
         EXPECT_EQ(e.first_seen_ms, kNow);
         // The added time is the latest of birth (1'000), modification (2'000) and first seen
         // (kNow), so kNow wins here. In the next row there is no first-seen time and 2'000 wins.
         EXPECT_EQ(e.added_ms, kNow) << "first seen now is its latest time";
         // Settling is measured on the monotonic clock, so a change of the wall clock cannot
         // shorten or stretch the wait.
         EXPECT_EQ(e.quiet_since_ms, kMono);
         EXPECT_EQ(e.extension, "mkv");
         EXPECT_EQ(s.settling.count(kA), 1u);
         // The record says /v/Sub, but the file must join the group under the folded name /v/sub.
         EXPECT_EQ(s.folder_groups.at(kFolder).files.count(kA), 1u);
       }},
      {"new file of a new folder's first listing keeps no first-seen time",
       [](LibraryState&) {},
       Obs::FileSeen{record_of(100, 2'000, ListingOrigin::NewFolder)},
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true},
       [](const LibraryState& s) {
         // Without this exception, a whole folder listed for the first time would get the added
         // time kNow and look newly arrived.
         EXPECT_FALSE(entry_a(s).first_seen_ms);
         EXPECT_EQ(entry_a(s).added_ms, 2'000);
       }},
      {"unchanged file listed again costs nothing",
       [](LibraryState& s) { put_file(s, built_a()); },
       Obs::FileSeen{record_of(100, 2'000)},
       {}},
      {"another path for the same file only counts as an identity change",
       [](LibraryState& s) { put_file(s, built_a()); },
       [] {
         // The lambda is called on the spot, so the row holds a finished observation: the standard
         // record with a single field changed.
         FileRecord r = record_of(100, 2'000);
         r.path = "/mnt/v/Sub/a.mkv";
         return Obs::FileSeen{r};
       }(),
       {.library = 1},
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).path, "/mnt/v/Sub/a.mkv"); }},
      {"hidden flag flips: regrouped, no version",
       [](LibraryState& s) { put_file(s, built_a()); },
       [] {
         FileRecord r = record_of(100, 2'000);
         r.hidden = true;
         return Obs::FileSeen{r};
       }(),
       {.dirty_folders = {kFolder}, .dirty = true}},
      {"later birth time of a ready file moves its added time",
       [](LibraryState& s) { put_file(s, built_a()); },
       [] {
         FileRecord r = record_of(100, 2'000);
         // 3'000 passes the modification time 2'000 and becomes the latest time. A birth time of
         // 2'000 or less would leave the added time where it was.
         r.created_ms = 3'000;
         return Obs::FileSeen{r};
       }(),
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true},
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).added_ms, 3'000); }},
      {"new size of a built file: results gone, jobs cancelled for the old version",
       [](LibraryState& s) {
         // Two running jobs show that each gets its own cancel. The cancels are expected in stage
         // order, Thumb before Remux, although Remux is recorded first here. They name size 100,
         // not the new 200, because the jobs were started for the old version.
         FileEntry e = built_a();
         e.probe = probe::ProbeResult{};
         e.in_flight[PipelineStage::Remux] = InFlightJob{};
         e.in_flight[PipelineStage::Thumb] = InFlightJob{};
         put_file(s, std::move(e));
       },
       Obs::FileSeen{record_of(200, 2'000)},
       {.library = 1,
        .dirty_folders = {kFolder},
        .cancels = {{pid('a'), PipelineStage::Thumb, 100, 2'000},
                    {pid('a'), PipelineStage::Remux, 100, 2'000}},
        .dirty = true},
       [](const LibraryState& s) {
         // The records go together with the queued cancels. A late answer from one of these jobs
         // then finds no record and is dropped, as the JobFinished cases show.
         EXPECT_TRUE(in_flight_stages(s, kA).empty());
         EXPECT_EQ(entry_a(s).file_state, FileState::Settling);
         EXPECT_FALSE(entry_a(s).probe);
         EXPECT_EQ(s.settling.count(kA), 1u);
       }},
  };
  run_cases(cases);
}

// A cancel needs both a job in flight and a part id to address it. The second row has a job but no
// part, the third has both, and only the third queues a cancel.
TEST(ObserveFileGone, Cases) {
  const Case cases[] = {
      {"unknown file", [](LibraryState&) {}, Obs::FileGone{kA}, {}},
      {"file never built into a part queues no cancel",
       [](LibraryState& s) {
         FileEntry e = built_a();
         e.part_id.reset();
         e.in_flight[PipelineStage::Probe] = InFlightJob{};
         put_file(s, std::move(e));
       },
       Obs::FileGone{kA},
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true},
       [](const LibraryState& s) { EXPECT_TRUE(s.files.empty()); }},
      {"file deleted while its remux runs",
       [](LibraryState& s) {
         FileEntry e = built_a();
         e.in_flight[PipelineStage::Remux] = InFlightJob{};
         put_file(s, std::move(e));
       },
       Obs::FileGone{kA},
       {.library = 1,
        .dirty_folders = {kFolder},
        .cancels = {{pid('a'), PipelineStage::Remux, 100, 2'000}},
        .dirty = true}},
      {"its item's force_remux request goes with it",
       [](LibraryState& s) {
         // The item id ties the entry to item a. The override is stored under the item, not the
         // file, so this link is what leads from the deleted file to the request. Overrides count
         // as user data, hence the user version in the delta.
         put_file(s, built_a(), iid('a'));
         s.overrides[iid('a')] = Overrides{.force_remux = true};
       },
       Obs::FileGone{kA},
       {.library = 1, .user = 1, .dirty_folders = {kFolder}, .dirty = true},
       [](const LibraryState& s) { EXPECT_TRUE(s.overrides.empty()); }},
  };
  run_cases(cases);
}

// A listing stands for the full content of a folder and everything below it, so a tracked file
// missing from the keys is taken as gone; an incomplete list would delete entries. Matching goes
// by whole path components: /v must not reach /v2 and /v/S must not match /v/Sub, which a plain
// text prefix would do, while / covers all three files.
TEST(ObserveFolderListed, RemovesAbsentFilesAtOrBelowTheFolder) {
  const struct {
    const char* folder;
    std::vector<FileKey> keys;
    std::set<std::string> removed;  // dir/name of what goes
  } cases[] = {
      {"/v", {}, {"/v/a.mkv", "/v/Sub/b.mkv"}},
      {"/v", {{"/v", "a.mkv"}}, {"/v/Sub/b.mkv"}},
      {"/v/Sub", {}, {"/v/Sub/b.mkv"}},
      {"/", {{"/v", "a.mkv"}, {"/v2", "c.mkv"}}, {"/v/Sub/b.mkv"}},
      {"/v/S", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    LibraryState state = test_state();
    put_file(state, file_entry("/v", "a.mkv", 1, 1));
    put_file(state, file_entry("/v/Sub", "b.mkv", 1, 1));
    put_file(state, file_entry("/v2", "c.mkv", 1, 1));
    Obs::FolderListed listed{c.folder, {}};
    for (const auto& k : c.keys) listed.keys.insert(k);
    const Delta d = observe(state, listed, kNow, kMono);
    // The removed files are worked out from the state itself: the three keys put in above are
    // looked up again and the missing ones collected. A file removed by mistake therefore shows up
    // too.
    std::set<std::string> removed;
    for (const FileKey& k :
         std::vector<FileKey>{{"/v", "a.mkv"}, {"/v/Sub", "b.mkv"}, {"/v2", "c.mkv"}}) {
      if (!state.files.contains(k)) removed.insert(k.dir + "/" + k.name);
    }
    EXPECT_EQ(removed, c.removed);
    // The library version rises once per removed file, so the first row expects 2 and the last 0.
    EXPECT_EQ(d.library, c.removed.size());
  }
}

// A settling file first seen at monotonic 1000 with settle_ms 10000.
struct SettleCase {
  const char* name;
  // Length of the quiet period the file must reach; 0 makes the first check enough.
  std::uint64_t settle_ms;
  // Monotonic time of the check. The wait is over once now_mono - 1'000 is at least settle_ms.
  std::int64_t now_mono;
  // Size found on disk. The entry starts at 100, so another value means the file is still
  // changing.
  std::uint64_t size;
  // Quiet alone is not enough: an unreadable file stays in settling and is marked as blocked.
  bool readable;
  bool blocked_before;
  FileState state_after;
  bool blocked_after;
  Delta want;
};

// The bound is inclusive: 10'999 - 1'000 = 9'999 falls short of 10'000, while 11'000 - 1'000 =
// 10'000 makes the file ready. Becoming blocked is reported on the change only, so the check at
// 12'000 stays silent. A moved size outweighs elapsed time: at 30'000 the file has waited 29'000
// ms, yet going from 100 to 150 restarts the wait.
TEST(ObserveFileChecked, SettleBoundary) {
  const SettleCase cases[] = {
      {"1 ms short of the settle time",
       10'000,
       10'999,
       100,
       true,
       false,
       FileState::Settling,
       false,
       {}},
      {"exactly the settle time",
       10'000,
       11'000,
       100,
       true,
       false,
       FileState::Ready,
       false,
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true}},
      {"settle time 0: ready at the first check",
       0,
       1'000,
       100,
       true,
       false,
       FileState::Ready,
       false,
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true}},
      {"quiet but not readable: blocked once",
       10'000,
       11'000,
       100,
       false,
       false,
       FileState::Settling,
       true,
       {.dirty = true}},
      {"still unreadable: nothing more",
       10'000,
       12'000,
       100,
       false,
       true,
       FileState::Settling,
       true,
       {}},
      {"readable at last: ready and unblocked",
       10'000,
       13'000,
       100,
       true,
       true,
       FileState::Ready,
       false,
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true}},
      {"size moved: quiet restarts",
       10'000,
       30'000,
       150,
       true,
       false,
       FileState::Settling,
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryState state = test_state();
    state.policy.settle_ms = c.settle_ms;
    FileEntry e = file_entry(kA.dir, kA.name, 100, 2'000, FileState::Settling);
    e.quiet_since_ms = 1'000;
    e.settle_blocked = c.blocked_before;
    put_file(state, std::move(e));
    // The modification time stays at the entry's 2'000, so in these rows only the size can make
    // the file count as changed.
    const Delta d =
        observe(state, Obs::FileChecked{true, c.size, 2'000, kA, c.readable}, kNow, c.now_mono);
    expect_delta(d, c.want);
    const FileEntry& after = entry_a(state);
    EXPECT_EQ(after.file_state, c.state_after);
    EXPECT_EQ(after.settle_blocked, c.blocked_after);
    // The entry starts in the settling set, and it has to leave the set in the same step that
    // makes it ready; otherwise a ready file would still be listed as waiting.
    EXPECT_EQ(state.settling.contains(kA), c.state_after == FileState::Settling);
    EXPECT_EQ(after.stable_size, c.size);
    // The start of the quiet period moves only with the size: rows with 100 keep 1'000, and the
    // row with 150 takes its check time 30'000.
    EXPECT_EQ(after.quiet_since_ms, c.size == 100 ? 1'000 : c.now_mono);
  }
}

// A check that finds the file missing has the same effect as FileGone on an idle file. A check
// never adds a file: an unknown key is ignored even when the file exists on disk.
TEST(ObserveFileChecked, Cases) {
  const Case cases[] = {
      {"gone from disk",
       [](LibraryState& s) { put_file(s, built_a()); },
       Obs::FileChecked{false, 0, 0, kA, false},
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true},
       [](const LibraryState& s) { EXPECT_TRUE(s.files.empty()); }},
      {"unknown file", [](LibraryState&) {}, Obs::FileChecked{true, 1, 1, kA, true}, {}},
      {"ready and unchanged",
       [](LibraryState& s) { put_file(s, built_a()); },
       Obs::FileChecked{true, 100, 2'000, kA, true},
       {}},
      {"ready but changed: settling again, results and set left for the listing",
       [](LibraryState& s) {
         // The stored probe is what shows whether a check, unlike a listing with a new size,
         // leaves earlier results in place.
         FileEntry e = built_a();
         e.probe = probe::ProbeResult{};
         put_file(s, std::move(e));
       },
       Obs::FileChecked{true, 300, 2'000, kA, true},
       {},
       [](const LibraryState& s) {
         EXPECT_EQ(entry_a(s).file_state, FileState::Settling);
         // The wait starts over at the time of this check, since the old quiet period belonged to
         // the old size.
         EXPECT_EQ(entry_a(s).quiet_since_ms, kMono);
         EXPECT_TRUE(entry_a(s).probe);
         // After a check the set and file_state may disagree, so a file in the Settling state is
         // not always found in the set. The FileSeen that brings the new size clears the results
         // and adds the key.
         EXPECT_FALSE(s.settling.contains(kA));
       }},
  };
  run_cases(cases);
}

// The plan is filled in while still mutable and then moved behind a pointer to const, the form in
// which PlanMade and the plan result carry it. Only the kind differs from a default plan.
std::shared_ptr<const PatchPlan> plan_of(PlanKind kind) {
  PatchPlan plan;
  plan.kind = kind;
  return std::make_shared<const PatchPlan>(std::move(plan));
}

// A plan is taken only for the exact version of the entry, size and modification time together:
// 1'999 against 2'000 is enough to drop it with an empty delta.
TEST(ObservePlanMade, Cases) {
  // The job in flight and the old failure are there to be cleared: an accepted plan must remove
  // both, or the stage would still look busy or failed.
  const auto with_plan_job = [](LibraryState& s) {
    FileEntry e = built_a();
    e.in_flight[PipelineStage::Plan] = InFlightJob{};
    e.failures[PipelineStage::Plan] = "old failure";
    put_file(s, std::move(e));
  };
  const Case cases[] = {
      {"plan for the current version",
       with_plan_job,
       Obs::PlanMade{kA, plan_of(PlanKind::Patched), 100, 2'000},
       {.library = 1, .dirty = true},
       [](const LibraryState& s) {
         // ASSERT leaves the lambda when no plan was stored, which keeps the next line from
         // dereferencing null.
         ASSERT_NE(entry_a(s).plan, nullptr);
         EXPECT_EQ(entry_a(s).plan->kind, PlanKind::Patched);
         EXPECT_TRUE(entry_a(s).in_flight.empty());
         EXPECT_TRUE(entry_a(s).failures.empty());
       }},
      {"plan for an older version",
       with_plan_job,
       Obs::PlanMade{kA, plan_of(PlanKind::Patched), 100, 1'999},
       {},
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).plan, nullptr); }},
      {"unknown file",
       [](LibraryState&) {},
       Obs::PlanMade{kA, plan_of(PlanKind::None), 100, 2'000},
       {}},
  };
  run_cases(cases);
}

// A report passes when its step differs from that of the last accepted report and at least 2'000
// ms have gone by since then. A step is a twentieth: 0.12 * 20 = 2.4 is still step 2, 0.16 * 20 =
// 3.2 is step 3. All rows share one state, so their order matters.
TEST(ObserveJobProgressed, ThinnedToOneReportPerStepAndTwoSeconds) {
  LibraryState state = test_state();
  FileEntry e = built_a();
  e.in_flight[PipelineStage::Remux] = InFlightJob{};
  put_file(state, std::move(e));
  // At 4'000 ms the last accepted report is 2'000 ms old, so time does not stop this one; the
  // value itself must. NaN compares false with everything, so a clamp built on comparisons would
  // let it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::int64_t mono;
    float progress;
    bool accepted;
    float kept;
  } steps[] = {
      {0, 0.10F, true, 0.10F},      // first report, step 2
      {500, 0.12F, false, 0.10F},   // same step
      {900, 0.16F, false, 0.10F},   // next step, but within 2 s
      {2'000, 0.16F, true, 0.16F},  // 2 s after the first
      {2'100, 0.50F, false, 0.16F}, {4'000, nan, false, 0.16F},
      {4'000, 1.5F, true, 1.0F},  // clamped, step 20
      {9'000, 1.0F, false, 1.0F},
  };
  // Dropped reports must not move the reference time. The report at 2'100 is refused, and the one
  // at 4'000 passes because it is measured from 2'000; measured from 2'100 it would be 100 ms
  // short.
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.mono << " ms, " << s.progress);
    const Delta d = observe(state, Obs::JobProgressed{pid('a'), PipelineStage::Remux, s.progress},
                            kNow, s.mono);
    // Accepted progress asks for a rebuild but raises no version.
    expect_delta(d, Delta{.dirty = s.accepted});
    const InFlightJob& job = entry_a(state).in_flight.at(PipelineStage::Remux);
    EXPECT_FLOAT_EQ(job.progress, s.kept);
    // The flag is set by the first row and stays, so it also holds on rows whose own report is
    // dropped.
    EXPECT_TRUE(job.reported);
  }
}

TEST(ObserveJobProgressed, DroppedReports) {
  // The part has a thumbnail job and no remux job. The first row is therefore refused for its
  // stage although that job exists, the second for the missing job although the part is known.
  const auto with_jobs = [](LibraryState& s) {
    FileEntry e = built_a();
    e.in_flight[PipelineStage::Thumb] = InFlightJob{};
    put_file(s, std::move(e));
  };
  const Case cases[] = {
      {"stage other than remux",
       with_jobs,
       Obs::JobProgressed{pid('a'), PipelineStage::Thumb, 0.5F},
       {},
       [](const LibraryState& s) {
         // at() would throw if the report had removed the record, so this also shows that the job
         // is still there.
         EXPECT_FALSE(entry_a(s).in_flight.at(PipelineStage::Thumb).reported);
       }},
      {"no remux in flight",
       with_jobs,
       Obs::JobProgressed{pid('a'), PipelineStage::Remux, 0.5F},
       {}},
      {"unknown part", with_jobs, Obs::JobProgressed{pid('z'), PipelineStage::Remux, 0.5F}, {}},
  };
  run_cases(cases);
}

// Two different geometries let a check tell where a label came from: in the table below the
// in-flight record holds kFlatMono and a result may bring kSbs.
const StereoGeometry kFlatMono{Projection::Flat, StereoLayout::Mono};
const StereoGeometry kSbs{Projection::Equirect180, StereoLayout::SbsHalf};

// Unlike Case there is no setup function: the loop builds the entry from in_flight, and it checks
// the in-flight record afterwards for each row.
struct FinishCase {
  const char* name;
  std::optional<PipelineStage> in_flight;  // the job the library asked for
  Obs::JobFinished finished;
  Delta want;
  Check check = [](const LibraryState&) {};
};

// The part and the modification time 2'000 match built_a, so only a size other than 100 makes a
// result stale. With no geometry given, the in-flight record decides.
Obs::JobFinished finish(PipelineStage stage, JobResult result, std::uint64_t size = 100,
                        std::optional<StereoGeometry> geometry = std::nullopt) {
  return Obs::JobFinished{pid('a'), stage, std::move(result), size, 2'000, geometry};
}

// The reset makes the gap explicit, whatever a default Probe holds. The kind is still right for
// the stage, so only the missing content can be the reason to refuse it.
JobResult::Probe probe_without_record() {
  JobResult::Probe probe;
  probe.probe.reset();
  return probe;
}

// A result whose version is stale or whose stage has no job in flight is dropped with an empty
// delta. Any other result ends the job, and that alone counts as a change, even when it brings a
// failure, a wrong kind or a cancel.
TEST(ObserveJobFinished, Cases) {
  // Expected for a result taken in. The probe row also marks the folder, because grouping uses the
  // duration that arrives with it.
  const Delta stored{.library = 1, .dirty = true};
  const FinishCase cases[] = {
      {"result for an older version of the file",
       PipelineStage::Probe,
       finish(PipelineStage::Probe, JobResult::Probe{}, 99),
       {},
       [](const LibraryState& s) { EXPECT_FALSE(entry_a(s).probe); }},
      {"no job in flight for the stage",
       std::nullopt,
       finish(PipelineStage::Probe, JobResult::Probe{}),
       {},
       [](const LibraryState& s) { EXPECT_FALSE(entry_a(s).probe); }},
      {"result of the wrong kind", PipelineStage::Thumb,
       finish(PipelineStage::Thumb, JobResult::Probe{}), stored,
       [](const LibraryState& s) {
         // The failure is filed under Thumb, the stage that was asked for, not under the kind that
         // arrived. The stray probe content must not be stored either.
         EXPECT_EQ(entry_a(s).failures.at(PipelineStage::Thumb), kWrongResultKind);
         EXPECT_FALSE(entry_a(s).probe);
       }},
      {"probe result without its record", PipelineStage::Probe,
       finish(PipelineStage::Probe, probe_without_record()), stored,
       [](const LibraryState& s) {
         // An empty probe gets the same failure text as a wrong kind: it counts as no probe result
         // at all.
         EXPECT_EQ(entry_a(s).failures.at(PipelineStage::Probe), kWrongResultKind);
         EXPECT_FALSE(entry_a(s).probe);
       }},
      {"plan", PipelineStage::Plan,
       finish(PipelineStage::Plan, JobResult::Plan{plan_of(PlanKind::NeedsRemux)}), stored,
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).plan->kind, PlanKind::NeedsRemux); }},
      {"probe: the folder is regrouped with the duration",
       PipelineStage::Probe,
       finish(PipelineStage::Probe, JobResult::Probe{probe::ProbeResult{.duration_sec = 12.5}}),
       {.library = 1, .dirty_folders = {kFolder}, .dirty = true},
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).probe->duration_sec, 12.5); }},
      {"detect", PipelineStage::Detect,
       finish(PipelineStage::Detect,
              JobResult::Detect{rules::Detection{.layout = StereoLayout::SbsHalf}}),
       stored,
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).detect->layout, StereoLayout::SbsHalf); }},
      {"thumbnail labelled with the geometry it was cut for", PipelineStage::Thumb,
       finish(PipelineStage::Thumb, JobResult::Thumb{{"/cache/thumbs/a.jpg", 10}}, 100, kSbs),
       stored,
       [](const LibraryState& s) {
         // The in-flight record says kFlatMono, so this holds only if the geometry in the result
         // takes precedence.
         EXPECT_EQ(entry_a(s).thumb, std::optional(ThumbOutput{{"/cache/thumbs/a.jpg", 10}, kSbs}));
       }},
      {"thumbnail without a geometry takes the in-flight record's", PipelineStage::Thumb,
       finish(PipelineStage::Thumb, JobResult::Thumb{{"/cache/thumbs/a.jpg", 10}}), stored,
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).thumb->geometry, kFlatMono); }},
      {"remux", PipelineStage::Remux,
       finish(PipelineStage::Remux, JobResult::Remux{{{"/cache/remux/a.mp4", 90}, "r"}}), stored,
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).remux->asset.bytes, 90u); }},
      {"audio", PipelineStage::Audio,
       finish(PipelineStage::Audio, JobResult::Audio{{{"/cache/audio/a.m4a", 9}, "a"}}), stored,
       [](const LibraryState& s) { EXPECT_EQ(entry_a(s).audio->recipe, "a"); }},
      {"failed", PipelineStage::Remux,
       finish(PipelineStage::Remux, JobResult::Failed{"ffmpeg exited with code 1"}), stored,
       [](const LibraryState& s) {
         EXPECT_EQ(entry_a(s).failures.at(PipelineStage::Remux), "ffmpeg exited with code 1");
       }},
      {"cancelled: nothing stored, the stage may be asked again", PipelineStage::Remux,
       finish(PipelineStage::Remux, JobResult::Cancelled{}), stored,
       [](const LibraryState& s) {
         // Only the in-flight record has gone, and that is why the delta is not empty although
         // nothing was kept.
         EXPECT_FALSE(entry_a(s).remux);
         EXPECT_TRUE(entry_a(s).failures.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryState state = test_state();
    FileEntry e = built_a();
    if (c.in_flight) {
      // Only a thumbnail job records a geometry. It is the fallback for the row whose result
      // brings none.
      e.in_flight[*c.in_flight] =
          InFlightJob{.geometry = *c.in_flight == PipelineStage::Thumb ? std::optional(kFlatMono)
                                                                       : std::nullopt};
    }
    put_file(state, std::move(e));
    // Size alone decides here, since finish() fixes the modification time. Size 99 is stale and
    // leaves the record in place; rows with size 100 must end without one, including the row that
    // had none to begin with.
    const bool version_matches = c.finished.size == 100;
    const Delta d = observe(state, c.finished, kNow, kMono);
    expect_delta(d, c.want);
    // The record goes with every result taken in; a dropped result leaves it alone.
    EXPECT_EQ(entry_a(state).in_flight.contains(c.finished.stage),
              c.in_flight.has_value() && !version_matches);
    c.check(state);
  }
}

// The first result removes the in-flight record, and the missing record is what turns the second
// away. Otherwise "second" would overwrite the stored text and raise the version again.
TEST(ObserveJobFinished, SecondResultForTheStageIsDropped) {
  LibraryState state = test_state();
  FileEntry e = built_a();
  e.in_flight[PipelineStage::Remux] = InFlightJob{};
  put_file(state, std::move(e));
  const auto result = finish(PipelineStage::Remux, JobResult::Failed{"first"});
  expect_delta(observe(state, result, kNow, kMono), Delta{.library = 1, .dirty = true});
  expect_delta(
      observe(state, finish(PipelineStage::Remux, JobResult::Failed{"second"}), kNow, kMono),
      Delta{});
  EXPECT_EQ(entry_a(state).failures.at(PipelineStage::Remux), "first");
}

// A thumbnail job cut for one geometry ends after the item moved on to another and a new
// request was recorded: the picture keeps its own geometry (so the next build forgets it)
// and the newer record goes, so that no stage waits for an answer that will never come.
TEST(ObserveJobFinished, LateThumbnailKeepsItsOwnGeometry) {
  // A picture and a cancel both have to release the record, although it belongs to the newer
  // request.
  for (const auto& result : {JobResult(JobResult::Thumb{{"/cache/thumbs/a.jpg", 10}}),
                             JobResult(JobResult::Cancelled{})}) {
    SCOPED_TRACE(result.value.index());
    LibraryState state = test_state();
    FileEntry e = built_a();
    e.in_flight[PipelineStage::Thumb] = InFlightJob{.geometry = kSbs};  // the newer request
    put_file(state, std::move(e));
    // The result carries kFlatMono while the record holds kSbs. Taking the label from the record
    // would pass the old picture off as one cut for the new geometry.
    observe(state, finish(PipelineStage::Thumb, result, 100, kFlatMono), kNow, kMono);
    EXPECT_FALSE(entry_a(state).in_flight.contains(PipelineStage::Thumb));
    // The two rows part here: a picture must be stored, a cancel must leave no thumbnail behind.
    if (result.get_if<JobResult::Thumb>() != nullptr) {
      ASSERT_TRUE(entry_a(state).thumb);
      EXPECT_EQ(entry_a(state).thumb->geometry, kFlatMono);
    } else {
      EXPECT_FALSE(entry_a(state).thumb);
    }
  }
}

// Indexes follow the order of the list, so the caller's order is the one in which progress
// positions run through the parts. An empty duration stands for one that is not known.
LibraryItem item_of(const ItemId& id, std::vector<std::pair<PartId, std::optional<double>>> parts) {
  LibraryItem item{.id = id};
  std::uint32_t index = 0;
  for (auto& [part, duration] : parts) {
    item.parts.push_back(LibraryPart{.id = part, .index = index++, .duration_sec = duration});
  }
  return item;
}

// Overrides and progress are accepted only for items found in the snapshot, so a test has to set
// one; files in the state are not enough.
void set_snapshot(LibraryState& s, std::vector<LibraryItem> items) {
  s.snapshot = library_snapshot_from_items(1, 0, std::move(items), {}, {});
}

// Folder /v holds a.mkv (part a) and b.mkv (part b), listed as item m, or, after a split,
// as items x (part a) and y (part b).
void two_part_folder(LibraryState& s, bool split) {
  FileEntry a = file_entry("/v", "a.mkv", 1, 1);
  a.part_id = pid('a');
  FileEntry b = file_entry("/v", "b.mkv", 1, 1);
  b.part_id = pid('b');
  put_file(s, std::move(a), split ? iid('x') : iid('m'));
  put_file(s, std::move(b), split ? iid('y') : iid('m'));
  if (split) {
    // A split is held in two places: split_sets has the set of parts, and split_origins leads from
    // each resulting item back to that set. A merge requested on x alone needs this to reach y as
    // well.
    s.split_sets.insert({pid('a'), pid('b')});
    s.folder_groups.at("/v").split_origins = {{iid('x'), {pid('a'), pid('b')}},
                                              {iid('y'), {pid('a'), pid('b')}}};
    set_snapshot(s, {item_of(iid('x'), {{pid('a'), 10.0}}), item_of(iid('y'), {{pid('b'), 10.0}})});
    // Both titles get overrides and progress, so a merge that cleans up only the title it was
    // asked on leaves something for the checks to find.
    s.overrides[iid('x')] = Overrides{.title = "X"};
    s.overrides[iid('y')] = Overrides{.title = "Y"};
    s.progress[iid('x')] = ProgressRecord{.position_sec = 1, .part_ids = {pid('a')}};
    s.progress[iid('y')] = ProgressRecord{.position_sec = 1, .part_ids = {pid('b')}};
  } else {
    // Part b comes first, so the item's order differs from the order of the file names. A record
    // at 1 s therefore names b.
    set_snapshot(s, {item_of(iid('m'), {{pid('b'), 10.0}, {pid('a'), 10.0}})});
    s.overrides[iid('m')] = Overrides{.title = "M"};
    s.progress[iid('m')] = ProgressRecord{.position_sec = 1, .part_ids = {pid('b')}};
  }
}

// The split flag in a request is an instruction compared with the current state. Set on m it
// splits, set on x it keeps the split, and left at its default on x it merges; on m, which is
// whole, the default changes nothing about grouping.
TEST(ObserveOverridesSet, SplitAndMerge) {
  // A split is remembered by its parts and not by item ids, because the items change: m gives way
  // to x and y, while the part ids stay the same.
  const SplitSets split{{pid('a'), pid('b')}};
  const Case cases[] = {
      {"split a two-part title: its progress goes, its folder is regrouped",
       [](LibraryState& s) { two_part_folder(s, false); },
       Obs::OverridesSet{iid('m'), Overrides{.title = "M", .split = true}},
       {.user = 1, .dirty_folders = {"/v"}, .dirty = true},
       [split](const LibraryState& s) {
         EXPECT_EQ(s.split_sets, split);
         EXPECT_FALSE(s.progress.contains(iid('m')));
         EXPECT_EQ(s.overrides.at(iid('m')), Overrides{.title = "M"}) << "split never stored";
       }},
      {"merge from one of the split titles: every title of the split loses its data",
       [](LibraryState& s) { two_part_folder(s, true); },
       Obs::OverridesSet{iid('x'), Overrides{}},
       {.user = 1, .dirty_folders = {"/v"}, .dirty = true},
       [](const LibraryState& s) {
         // The request names only x, but y came from the same split and ends with it, so its
         // overrides and progress must go too.
         EXPECT_TRUE(s.split_sets.empty());
         EXPECT_TRUE(s.overrides.empty());
         EXPECT_TRUE(s.progress.empty());
       }},
      {"a split title kept split: only its overrides change",
       [](LibraryState& s) { two_part_folder(s, true); },
       Obs::OverridesSet{iid('x'), Overrides{.title = "New", .split = true}},
       {.user = 1, .dirty = true},
       [split](const LibraryState& s) {
         EXPECT_EQ(s.split_sets, split);
         EXPECT_EQ(s.overrides.at(iid('x')), Overrides{.title = "New"});
         EXPECT_EQ(s.progress.size(), 2u);
       }},
      {"the same overrides again change nothing but still rebuild",
       [](LibraryState& s) { two_part_folder(s, false); },
       Obs::OverridesSet{iid('m'), Overrides{.title = "M"}},
       {.dirty = true}},
      {"all members absent removes the overrides",
       [](LibraryState& s) { two_part_folder(s, false); },
       Obs::OverridesSet{iid('m'), Overrides{}},
       {.user = 1, .dirty = true},
       [](const LibraryState& s) {
         // Empty overrides are erased instead of stored as a blank entry. Item m was never split,
         // so this is no merge and its progress stays.
         EXPECT_TRUE(s.overrides.empty());
         EXPECT_EQ(s.progress.size(), 1u);
       }},
      {"item not in the snapshot",
       [](LibraryState& s) { two_part_folder(s, false); },
       Obs::OverridesSet{iid('q'), Overrides{.title = "Q"}},
       {}},
  };
  run_cases(cases);
}

// The walk runs through the item's parts until the position falls inside one, and the ids must
// match up to there. At 30 s with 20 s parts that is the second part, so {b, a} fails. Parts
// beyond the position do not matter: 1'000 s lies inside the 1'800 s part and the replaced second
// part is not looked at, while 2'000 s reaches it and fails.
TEST(ProgressRecordMatch, Cases) {
  // Part c has no duration, so a position past 20 + 20 = 40 s cannot be placed. The ids then only
  // have to be a leading run of the item's parts: {a, b} passes at 100 s, four ids against three
  // parts fail.
  const std::vector<PartDuration> parts{{pid('a'), 20.0}, {pid('b'), 20.0}, {pid('c'), {}}};
  // An infinite duration is handled like a missing one: the walk stops there and the leading-run
  // rule decides, which {a} meets.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double position;
    std::vector<PartId> ids;
    // Rows may bring their own list, as those with an infinite duration or a replaced part do.
    std::vector<PartDuration> parts;
    bool accepted;
  } cases[] = {
      {"no part ids", 0, {}, parts, false},
      {"within the first part", 10, {pid('a')}, parts, true},
      {"30 s over the first two parts", 30, {pid('a'), pid('b')}, parts, true},
      {"the two parts in the other order", 30, {pid('b'), pid('a')}, parts, false},
      {"first id unknown", 10, {pid('z')}, parts, false},
      {"walk stops at a part without duration, ids lead the item",
       50,
       {pid('a'), pid('b'), pid('c')},
       parts,
       true},
      {"walk stops, more ids than parts",
       50,
       {pid('a'), pid('b'), pid('c'), pid('d')},
       parts,
       false},
      {"position beyond every part", 100, {pid('a'), pid('b')}, parts, true},
      {"infinite duration stops the walk", 10, {pid('a')}, {{pid('a'), inf}}, true},
      {"1000 s into a 1800 s first part after the second was replaced",
       1'000,
       {pid('a'), pid('b')},
       {{pid('a'), 1'800.0}, {pid('c'), 900.0}},
       true},
      {"2000 s: the replaced part is reached",
       2'000,
       {pid('a'), pid('b')},
       {{pid('a'), 1'800.0}, {pid('c'), 900.0}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgressRecord record{.position_sec = c.position, .part_ids = c.ids};
    EXPECT_EQ(progress_record_matches_item(record, c.parts), c.accepted);
  }
}

TEST(ObserveProgressSet, Cases) {
  // No files are put into the state: the parts and durations a record is matched against come from
  // the snapshot alone. With 20 s per part, 30 s falls in b, yet {b} by itself fails because the
  // item starts with a.
  const auto with_item = [](LibraryState& s) {
    set_snapshot(s, {item_of(iid('m'), {{pid('a'), 20.0}, {pid('b'), 20.0}})});
  };
  const Case cases[] = {
      {"fitting record stored with the current time; the snapshot stays",
       with_item,
       Obs::ProgressSet{
           ProgressRecord{.position_sec = 30, .updated_ms = 5, .part_ids = {pid('a'), pid('b')}},
           iid('m')},
       {.user = 1},
       [](const LibraryState& s) {
         // The record arrives with updated_ms 5, which is overwritten, so a caller's own stamp has
         // no effect.
         EXPECT_EQ(s.progress.at(iid('m')).updated_ms, kNow);
         EXPECT_EQ(s.progress.at(iid('m')).position_sec, 30);
       }},
      {"record that does not fit",
       with_item,
       Obs::ProgressSet{ProgressRecord{.position_sec = 30, .part_ids = {pid('b')}}, iid('m')},
       {},
       [](const LibraryState& s) { EXPECT_TRUE(s.progress.empty()); }},
      {"unknown item",
       with_item,
       Obs::ProgressSet{ProgressRecord{.position_sec = 1, .part_ids = {pid('a')}}, iid('q')},
       {}},
  };
  run_cases(cases);
}

// Retry raises the library version only when there was a failure to clear; the rebuild and the
// replan are requested either way.
TEST(ObserveRetryAndCache, Cases) {
  // One failure and two outputs in different cache folders serve both kinds of observation, and
  // show that removing one output spares the other.
  const auto with_outputs = [](LibraryState& s) {
    FileEntry e = built_a();
    e.failures[PipelineStage::Remux] = "failed";
    e.thumb = ThumbOutput{{"/cache/thumbs/a.jpg", 10}, kFlatMono};
    e.remux = RemuxOutput{{"/cache/remux/a.mp4", 90}, "r"};
    put_file(s, std::move(e));
  };
  const Case cases[] = {
      {"retry clears failures and asks for a replan",
       with_outputs,
       Obs::RetryFailed{},
       {.library = 1, .dirty = true, .replan = true},
       [](const LibraryState& s) { EXPECT_TRUE(entry_a(s).failures.empty()); }},
      {"retry without failures still replans",
       [](LibraryState& s) { put_file(s, built_a()); },
       Obs::RetryFailed{},
       {.dirty = true, .replan = true}},
      {"a deleted cache file is forgotten",
       with_outputs,
       Obs::CacheAssetsGone{"/cache//remux/a.mp4"},
       {.library = 1, .dirty = true},
       [](const LibraryState& s) {
         // The observation spells the path with a doubled slash, so it matches only when paths are
         // normalised before they are compared.
         EXPECT_FALSE(entry_a(s).remux);
         EXPECT_TRUE(entry_a(s).thumb);
       }},
      {"a cache file nobody holds", with_outputs, Obs::CacheAssetsGone{"/cache/remux/b.mp4"}, {}},
  };
  run_cases(cases);
}

// The effect depends on which fields differ from the policy held: none, a rebuild, a regroup of
// every folder with the old titles kept, or the loss of outputs that lie outside a new cache
// folder.
TEST(ObservePolicyChanged, Cases) {
  // The thumbnail lies under /cache and the remux under /elsewhere, so moving the cache to
  // /elsewhere drops the first and keeps the second. The file in /w adds a folder with no item in
  // the snapshot, which a regroup of every folder must still reach.
  const auto with_library = [](LibraryState& s) {
    FileEntry a = built_a();
    a.thumb = ThumbOutput{{"/cache/thumbs/a.jpg", 10}, kFlatMono};
    a.remux = RemuxOutput{{"/elsewhere/a.mp4", 90}, "r"};
    put_file(s, std::move(a), iid('m'));
    put_file(s, file_entry("/w", "b.mkv", 1, 1));
    set_snapshot(s, {item_of(iid('m'), {{pid('a'), 1.0}})});
  };
  // Each edit starts from the policy the test state already holds, so a row differs from it only
  // in the field it sets.
  const auto changed = [](auto edit) {
    LibraryPolicy p = test_policy();
    edit(p);
    return Obs::PolicyChanged{p};
  };
  const Case cases[] = {
      {"equal policy", with_library, Obs::PolicyChanged{test_policy()}, {}},
      {"thumbnails switch only: rebuild without regrouping",
       with_library,
       changed([](LibraryPolicy& p) { p.thumbnails = false; }),
       {.dirty = true},
       [](const LibraryState& s) {
         EXPECT_FALSE(s.policy.thumbnails);
         EXPECT_FALSE(s.previous_titles);
       }},
      {"title view changed: every folder regrouped, titles remembered",
       with_library,
       changed([](LibraryPolicy& p) { p.strip_site_prefix = false; }),
       {.dirty_folders = {kFolder, "/w"}, .dirty = true},
       [](const LibraryState& s) {
         ASSERT_TRUE(s.previous_titles);
         // Remembered titles are taken from the snapshot as item id and part ids, so b.mkv, which
         // belongs to no item there, does not appear.
         EXPECT_EQ(*s.previous_titles, (std::vector<PreviousTitle>{{iid('m'), {pid('a')}}}));
       }},
      {"titles are remembered once",
       [&](LibraryState& s) {
         with_library(s);
         // A list that is present but empty stands for titles remembered earlier. If this change
         // took them again the list would hold m, so finding it still empty proves that the first
         // one is kept.
         s.previous_titles = std::vector<PreviousTitle>{};
       },
       changed([](LibraryPolicy& p) { p.hide_short_clips_under_sec = 0; }),
       {.dirty_folders = {kFolder, "/w"}, .dirty = true},
       [](const LibraryState& s) { EXPECT_TRUE(s.previous_titles->empty()); }},
      {"cache moved: outputs outside the new folder are forgotten",
       with_library,
       changed([](LibraryPolicy& p) { p.cache_dir = "/elsewhere"; }),
       {.library = 1, .dirty = true},
       [](const LibraryState& s) {
         EXPECT_FALSE(entry_a(s).thumb);
         EXPECT_TRUE(entry_a(s).remux);
       }},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace ferrun_core::library::observation_test
