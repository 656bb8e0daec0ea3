// The state files: what a start makes of missing, oversized, damaged, outdated and newer
// files; an exact saved file and its way back; the running state built from the records;
// the handle's readers of what to save; and a writer killed mid-save leaving a whole file.
// race check: it starts threads.
#include "ferrun_core/library/persist.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/testing/forwarding_file_system.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::library::persist_test {
namespace {

using namespace fixture;
using Op = fs::MemoryFileSystem::Op;
using testing::LogCapture;

// A folder reader that finds nothing, so that building a state from made-up paths such as /v never
// depends on the real disk.
std::vector<std::string> no_sidecars(const std::filesystem::path&) {
  return {};
}

// Keeps the lines that start with the level name, in the order they were logged. Messages of other
// levels are ignored, so a test can demand exactly one warning without caring about the rest.
std::vector<std::string> warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    if (line.starts_with("warning ")) out.push_back(line);
  }
  return out;
}

// Shows the header values and the number of files, which is enough to tell an empty start from a
// loaded one. outcome() chooses between the two overloads by the type of the record.
std::string summary(const PersistedState& s) {
  return fmt::format("schema={} rules={} revision={} files={}", s.schema, s.rules_version,
                     s.revision, s.files.size());
}

std::string summary(const UserState& s) {
  return fmt::format("schema={} rules={} overrides={} progress={} splits={}", s.schema,
                     s.rules_version, s.overrides.size(), s.progress.items.size(),
                     s.split_sets.size());
}

// The loaded record's summary, or the error's variant and its own text.
template <class Record>
std::string outcome(const std::expected<Record, CoreError>& loaded) {
  if (loaded) return summary(*loaded);
  // `template` is needed because the type of `loaded` depends on the template parameter; without
  // it the < would be read as a comparison. A state error is tried first, then an I/O cause, and
  // anything else falls through to the debug text.
  if (const auto* state = loaded.error().template get_if<CoreError::State>())
    return "state: " + state->message;
  if (const auto* io = loaded.error().io_source()) return "io: " + io->text();
  return "other: " + loaded.error().debug();
}

// Close to the least a file record may hold. The creation time, probe, plan and outputs are left
// out and the record still loads, whereas one without `failures` is rejected by a case below.
const std::string kFileRecord =
    R"({"key":{"dir":"/v","name":"a.mkv"},"path":"/v/a.mkv","size":3,"mtime_ms":5,)"
    R"("state":"ready","stable_for_ms":0,"failures":{}})";
// An item id of valid form, already in JSON quotes so that it can be used as an object key.
const std::string kUserIds = "\"i_" + std::string(16, 'a') + "\"";

// One file as found at start, and what loading must make of it: the result, the single warning,
// and whether the file was moved out of the way.
struct LoadCase {
  const char* name;
  bool user_file;                       // user.json instead of library.json
  std::optional<std::string> contents;  // none: the file is missing
  // Returned by the read in place of the contents, which stay in the file system so that the test
  // can check they were not touched.
  std::optional<IoError> read_error;
  std::string result;   // what outcome() makes of the load
  std::string warning;  // the one WARN line expected, or empty
  // True when the damaged file must be found under its name plus .bad and no longer under its own.
  bool set_aside = false;
};

// Loading has three outcomes. A missing, damaged or far too large file starts empty; a newer
// schema or a failed read is returned as an error; anything else gives the record. Only damage
// moves the file aside.
TEST(StateFileLoad, DecidesWhatEachFileStartsWith) {
  const std::string empty_library = summary(PersistedState{});
  const std::string empty_user = summary(UserState{});
  // The expected warning is put together from this beginning, the parser's own text and one of the
  // endings below. The whole line is compared, so a change in the wording or in a reported column
  // shows up here.
  const std::string damaged = "warning ferrun_core::library::persist: state file is damaged (";
  const std::string kept_library =
      "); starting empty, the file was kept as /d/library.json.bad file=/d/library.json";
  const std::string kept_user =
      "); starting empty, the file was kept as /d/user.json.bad file=/d/user.json";
  // In the schema 2 row `files` is not even a list, yet the result is the newer-version error and
  // not damage: the schema is judged before the rest is read. The row with older rules loads with
  // its file still in it; dropping outdated records is left to library_state_from_persisted(). A
  // missing revision counts as 0, and unknown members are ignored.
  const std::vector<LoadCase> cases = {
      {"missing", false, std::nullopt, std::nullopt, empty_library, "", false},
      {"empty", false, "", std::nullopt, empty_library,
       damaged +
           "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
           "literal at line 1 column 1" +
           kept_library,
       true},
      {"not json", false, "{\"schema\":1,", std::nullopt, empty_library,
       damaged +
           "syntax error while parsing object key - unexpected end of input; expected string "
           "literal at line 1 column 12" +
           kept_library,
       true},
      {"schema null", false, R"({"schema":null,"rules_version":2,"files":[]})", std::nullopt,
       empty_library, damaged + "no usable schema member" + kept_library, true},
      {"schema 0", false, R"({"schema":0,"rules_version":2,"files":[]})", std::nullopt,
       empty_library, damaged + "no usable schema member" + kept_library, true},
      {"no schema", false, R"({"rules_version":2,"files":[]})", std::nullopt, empty_library,
       damaged + "no usable schema member" + kept_library, true},
      {"schema twice", false, R"({"schema":1,"schema":1,"rules_version":2,"files":[]})",
       std::nullopt, empty_library,
       damaged + "duplicate field `schema` at line 1 column 20" + kept_library, true},
      {"schema 2", false, R"({"schema":2,"files":"not a list"})", std::nullopt,
       "state: /d/library.json was written by a newer version of the app (schema 2, this one "
       "understands 1); it was left untouched",
       "", false},
      {"older rules", false,
       R"({"schema":1,"rules_version":1,"revision":9,"files":[)" + kFileRecord + "]}", std::nullopt,
       "schema=1 rules=1 revision=9 files=1", "", false},
      {"no revision", false,
       R"( {"schema":1,"rules_version":2,"files":[)" + kFileRecord + "],\"extra\":true} ",
       std::nullopt, "schema=1 rules=2 revision=0 files=1", "", false},
      {"record lacks failures", false,
       R"({"schema":1,"rules_version":2,"files":[{"key":{"dir":"/v","name":"a"},"path":"/v/a",)"
       R"("size":1,"mtime_ms":1,"state":"ready","stable_for_ms":0}]})",
       std::nullopt, empty_library,
       damaged + "missing field `failures` at line 1 column 140" + kept_library, true},
      {"trailing bytes", false, R"({"schema":1,"rules_version":2,"files":[]}x)", std::nullopt,
       empty_library,
       damaged +
           "syntax error while parsing value - invalid literal; last read: '\"files\":[]}x'; "
           "expected end of input at line 1 column 42" +
           kept_library,
       true},
      {"far too large", false, "{}", IoError::make(IoKind::InvalidData, "file too large"),
       empty_library,
       "warning ferrun_core::library::persist: state file is far larger than any state; "
       "starting empty file=/d/library.json",
       false},
      {"unreadable", false, "{}", IoError::from_errno(EACCES),
       "io: Permission denied (os error 13)", "", false},
      {"user without split sets", true,
       R"({"schema":1,"rules_version":2,"overrides":{},"progress":{"items":{}}})", std::nullopt,
       empty_user, "", false},
      {"user without progress", true, R"({"schema":1,"rules_version":2,"overrides":{}})",
       std::nullopt, empty_user,
       damaged + "missing field `progress` at line 1 column 45" + kept_user, true},
      {"user override of a bad id", true,
       R"({"schema":1,"rules_version":2,"overrides":{"x":{}},"progress":{"items":{}}})",
       std::nullopt, empty_user,
       damaged + "not a valid id (expected i_<16 base32>): x at line 1 column 46" + kept_user,
       true},
      {"user split set of a bad id", true,
       R"({"schema":1,"rules_version":2,"overrides":{},"progress":{"items":{}},)"
       R"("split_sets":[["p_x"]]})",
       std::nullopt, empty_user,
       damaged + "not a valid id (expected p_<16 base32>): p_x at line 1 column 89" + kept_user,
       true},
      {"user with an item", true,
       R"({"schema":1,"rules_version":2,"overrides":{)" + kUserIds +
           R"(:{"title":"T"}},"progress":{"items":{}}})",
       std::nullopt, "schema=1 rules=2 overrides=1 progress=0 splits=0", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file system for each row, so a .bad file left by one cannot satisfy the next.
    fs::MemoryFileSystem fs;
    const std::filesystem::path path = c.user_file ? "/d/user.json" : "/d/library.json";
    fs.add_dir("/d");
    if (c.contents) fs.add_file(path, *c.contents);
    // Fails this one operation on this one path, which is how a file too large or without
    // permission is imitated.
    if (c.read_error) fs.fail(path, Op::ReadLimited, *c.read_error);
    // Has to exist before the load, or the warning would go unrecorded.
    LogCapture logs;

    const std::string got =
        c.user_file ? outcome(user_state_load(fs, path)) : outcome(persisted_state_load(fs, path));
    EXPECT_EQ(got, c.result);
    const auto warned = warnings(logs);
    if (c.warning.empty()) {
      // The streamed text is evaluated only if the check fails, so front() is never called on an
      // empty list.
      EXPECT_TRUE(warned.empty()) << warned.front();
    } else {
      EXPECT_EQ(warned, std::vector<std::string>{c.warning});
    }
    auto bad = path;
    // Appends to the file name without adding a separator, giving /d/library.json.bad.
    bad += ".bad";
    if (c.set_aside) {
      // The set-aside copy must hold the damaged bytes unchanged, so that nothing is lost by
      // starting empty.
      EXPECT_EQ(fs.contents(bad), c.contents);
      EXPECT_FALSE(fs.exists(path));
    } else {
      EXPECT_FALSE(fs.exists(bad));
      // For the missing file both sides are empty, which also shows that loading does not create
      // one.
      EXPECT_EQ(fs.contents(path), c.contents) << "the file itself is left as it was";
    }
  }
}

TEST(StateFileLoad, DamagedFileThatCannotBeSetAsideStillStartsEmpty) {
  fs::MemoryFileSystem fs;
  fs.add_file("/d/library.json", "[");
  // Setting a file aside writes its bytes under the .bad name, so a refused write there is enough
  // to make it fail. The load must still succeed with an empty record, and the warning carries the
  // cause.
  fs.fail("/d/library.json.bad", Op::WriteAtomic, IoError::from_errno(EROFS));
  LogCapture logs;
  auto loaded = persisted_state_load(fs, "/d/library.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, PersistedState{});
  EXPECT_EQ(warnings(logs),
            std::vector<std::string>{
                "warning ferrun_core::library::persist: state file is damaged (syntax error while "
                "parsing value - unexpected end of input; expected '[', '{', or a literal at "
                "line 1 column 1); starting empty, the file was could not be set "
                "aside: Read-only file system (os error 30) file=/d/library.json"});
}

TEST(StateFileLoad, DamagedLibraryStillReadsTheUserFile) {
  fs::MemoryFileSystem fs;
  fs.add_file("/d/library.json", "");
  fs.add_file("/d/user.json",
              R"({"schema":1,"rules_version":2,"overrides":{},"progress":{"items":{}},)"
              R"("split_sets":[[")" +
                  std::string(pid('b').as_str()) + "\"]]}");
  // The two files are judged on their own: damage in the library gives an empty library and does
  // not cost the user their split sets.
  auto loaded = state_files_load(fs, "/d/library.json", "/d/user.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->library, PersistedState{});
  EXPECT_EQ(loaded->user.split_sets, (SplitSets{{pid('b')}}));

  // The damaged file was moved away by the first load, so a new one is put in its place. A newer
  // schema in either file is an error for the pair, even though user.json is still fine.
  fs.add_file("/d/library.json", R"({"schema":7})");
  auto newer = state_files_load(fs, "/d/library.json", "/d/user.json");
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().get_if<CoreError::State>(), nullptr);
}

// ---- saving ---------------------------------------------------------------------------

LibraryState state_to_save() {
  LibraryState state = test_state();
  // Revision 41 is the number expected in the saved file.
  state.snapshot = library_snapshot_empty(41, 0);
  // Saved stable times are measured back from this reading. For b below, quiet since 45'000, that
  // gives 50'000 - 45'000 = 5'000.
  state.now_mono_ms = 50'000;

  FileEntry b = file_entry("/v/sub", "b.mp4", 10, 2'000);
  b.birth_ms = 1'500;
  b.quiet_since_ms = 45'000;
  b.probe = probe::ProbeResult{.format_name = "mov", .duration_sec = 12.5};
  // Filled in first and then moved into a shared const plan, since it cannot be changed through
  // the entry afterwards.
  PatchPlan plan;
  plan.file_size = 10;
  b.plan = std::make_shared<const PatchPlan>(std::move(plan));
  // In memory the thumbnail and its geometry form one value; in the file they become two members,
  // `thumb` and `thumb_geometry`.
  b.thumb = ThumbOutput{CacheAsset{"/c/thumbs/t.jpg", 7},
                        StereoGeometry{Projection::Flat, StereoLayout::Mono}};
  b.remux = RemuxOutput{CacheAsset{"/c/remux/r.mp4", 9}, "remux-v1"};
  // Written by stage name in alphabetical order, so audio comes before thumb in the file.
  b.failures = {{PipelineStage::Thumb, "thumbnail failed"}, {PipelineStage::Audio, "no sound"}};
  b.in_flight[PipelineStage::Detect] = InFlightJob{};  // runtime only, never written
  // A file that is still settling is saved as well, with its state.
  FileEntry a = file_entry("/v", "a.mkv", 3, 1'000, FileState::Settling);
  a.first_seen_ms = 900;
  a.quiet_since_ms = 60'000;  // later than the reading: counts as stable for 0
  a.stable_size = 99;         // the settle check's view is not what is saved
  // Held in the opposite order to the file's.
  put_file(state, std::move(b));
  put_file(state, std::move(a));

  // Added with z before c, while the file lists c first.
  state.overrides[iid('z')] = Overrides{.title = "Zed"};
  state.overrides[iid('c')] = Overrides{.layout = StereoLayout::SbsHalf, .swap_eyes = true};
  state.progress[iid('c')] = ProgressRecord{.position_sec = 1.5,
                                            .duration_sec = 10.0,
                                            .finished = false,
                                            .updated_ms = 77,
                                            .part_ids = {pid('c')}};
  // The sets are out of order too: the one holding d must come first in the file. A fixed order
  // means that equal states give equal bytes.
  state.split_sets = {{pid('e'), pid('f')}, {pid('d')}};
  return state;
}

// Takes both records from one state, compares the written text byte for byte, then loads it again.
// The first part guards the format that existing files have, the second that nothing is lost on
// the way.
TEST(StateFileSave, WritesTheExactFilesAndReadsThemBack) {
  const LibraryState state = state_to_save();
  fs::MemoryFileSystem fs;
  const PersistedState library = persisted_state_from_library(state);
  const UserState user = library_user_state(state);
  // The folder /data/new does not exist yet; saving creates it.
  ASSERT_TRUE(persisted_state_save(fs, "/data/new/library.json", library));
  ASSERT_TRUE(user_state_save(fs, "/data/new/user.json", user));

  // Absent values are written as null and not left out. The probe result is inserted by its own
  // serializer, so this test does not depend on how a probe looks in JSON.
  EXPECT_EQ(
      fs.contents("/data/new/library.json"),
      R"({"schema":1,"rules_version":2,"revision":41,"files":[)"
      R"({"key":{"dir":"/v","name":"a.mkv"},"path":"/v/a.mkv","size":3,"mtime_ms":1000,)"
      R"("birth_ms":null,"first_seen_ms":900,"state":"settling","stable_for_ms":0,"probe":null,)"
      R"("detect":null,"plan":null,"thumb":null,"thumb_geometry":null,"remux":null,"audio":null,)"
      R"("failures":{}},)"
      R"({"key":{"dir":"/v/sub","name":"b.mp4"},"path":"/v/sub/b.mp4","size":10,)"
      R"("mtime_ms":2000,"birth_ms":1500,"first_seen_ms":null,"state":"ready",)"
      R"("stable_for_ms":5000,"probe":)" +
          json::to_json(*state.files.at(FileKey{"/v/sub", "b.mp4"}).probe) +
          R"(,"detect":null,"plan":{"file_size":10,"kind":"none","reason":"no_patch_needed",)"
          R"("patch_id":null,"patches":[],"entries":[]},"thumb":{"path":"/c/thumbs/t.jpg","bytes":7},)"
          R"("thumb_geometry":{"projection":"flat","layout":"mono"},)"
          R"("remux":{"asset":{"path":"/c/remux/r.mp4","bytes":9},"recipe":"remux-v1"},)"
          R"("audio":null,"failures":{"audio":"no sound","thumb":"thumbnail failed"}}]})");
  const std::string c(iid('c').as_str());
  const std::string z(iid('z').as_str());
  // Overrides keep all their fields, with null for the ones the user never set. Progress refers to
  // its parts by id.
  EXPECT_EQ(fs.contents("/data/new/user.json"),
            R"({"schema":1,"rules_version":2,"overrides":{")" + c +
                R"(":{"layout":"sbs_half","swap_eyes":true,"projection":null,"fov_deg":null,)"
                R"("title":null,"split":null,"force_remux":null},")" +
                z +
                R"(":{"layout":null,"swap_eyes":null,"projection":null,"fov_deg":null,)"
                R"("title":"Zed","split":null,"force_remux":null}},)"
                R"("progress":{"items":{")" +
                c +
                R"(":{"position_sec":1.5,"duration_sec":10.0,"finished":false,)"
                R"("updated_ms":77,"part_ids":[")" +
                std::string(pid('c').as_str()) + R"("]}}},"split_sets":[[")" +
                std::string(pid('d').as_str()) + R"("],[")" + std::string(pid('e').as_str()) +
                R"(",")" + std::string(pid('f').as_str()) + R"("]]})");

  auto library_back = persisted_state_load(fs, "/data/new/library.json");
  auto user_back = user_state_load(fs, "/data/new/user.json");
  ASSERT_TRUE(library_back && user_back);
  // Compares whole records, so a field that is written but not read back fails here even if the
  // text above was right.
  EXPECT_EQ(*library_back, library);
  EXPECT_EQ(*user_back, user);
}

// Files with every kind of result, and with none, in folders of their own.
LibraryState many_files_state(std::size_t count) {
  LibraryState state = test_state();
  state.snapshot = library_snapshot_empty(7, 0);
  state.now_mono_ms = 10'000;
  // The divisors share no factor, so the results combine in many ways. File 0 has all of them,
  // which makes a count of one a useful case, and file 1 has none.
  for (std::size_t i = 0; i < count; ++i) {
    // The index is also the size, so the first file is 0 bytes long. The names are padded with
    // zeros to keep their order equal to the numeric one.
    FileEntry e = file_entry(fmt::format("/v/{}", i % 4), fmt::format("c{:03}.mp4", i), i, 100);
    // Stays below the reading of 10'000 for up to 100 files. With 60 of them the last has been
    // quiet since 5'900 and is saved as stable for 4'100.
    e.quiet_since_ms = static_cast<std::int64_t>(i) * 100;
    if (i % 2 == 0) e.probe = probe::ProbeResult{.format_name = "mov", .duration_sec = 1.0 * i};
    if (i % 3 == 0) e.detect = rules::Detection{};
    // A thumbnail without the geometry it was made for, as older files hold them.
    if (i % 5 == 0) e.thumb = ThumbOutput{CacheAsset{fmt::format("/c/t{}.jpg", i), i}, {}};
    if (i % 7 == 0) e.audio = AudioOutput{CacheAsset{"/c/a.m4a", 4}, "aac-v1"};
    // The quotes inside the text have to be escaped in JSON, also where a chunk happens to end
    // between the two characters.
    if (i % 11 == 0) e.failures = {{PipelineStage::Probe, "unreadable \"quoted\""}};
    put_file(state, std::move(e));
  }
  return state;
}

// What the running library saves is taken without copying its files' results, and written
// as it is made, a chunk at a time; the file is byte for byte the one the copied record
// gives, wherever the chunks end.
TEST(StateFileSave, EntriesTakenAsTheyStandWriteTheSameFile) {
  const LibraryState state = state_to_save();
  const PersistedStateSource source = persisted_state_source_from_library(state);
  ASSERT_EQ(source.files.size(), 2u);
  const FileEntry& b = state.files.at(FileKey{"/v/sub", "b.mp4"});
  // Compares addresses and not values: an equal copy would fail. The entries are in key order, so
  // /v/sub/b.mp4 is the second one although it was added first.
  EXPECT_EQ(&*source.files[1].probe, &*b.probe) << "the probe result is shared";
  EXPECT_EQ(source.files[1].plan, b.plan) << "and so is the plan";

  struct Case {
    const char* name;
    LibraryState state;
  };
  Case cases[] = {{"empty", test_state()},
                  {"two files with results", state_to_save()},
                  {"one file", many_files_state(1)},
                  {"many files", many_files_state(60)}};
  testing::TempDir tmp;
  const fs::RealFileSystem disk;
  for (const Case& c : cases) {
    // The expected bytes come from the other way of saving, the one that copies the record and
    // serializes it whole.
    const std::string whole = json::to_json(persisted_state_from_library(c.state));
    const PersistedStateSource taken = persisted_state_source_from_library(c.state);
    // A chunk of 1 byte ends after each possible piece of output, 150 cuts records at odd places,
    // and the last is the size used in normal running.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{150}, kStateWriteChunk}) {
      SCOPED_TRACE(fmt::format("{}, chunks of {} bytes", c.name, chunk));
      // The same path is used for each round, so every save after the first also replaces an
      // existing file.
      const auto path = tmp / "library.json";
      ASSERT_TRUE(persisted_state_save(disk, path, taken, chunk));
      auto bytes = disk.read_limited(path, kStateFileReadLimit);
      ASSERT_TRUE(bytes);
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), whole);
    }
    // A file system that takes the bytes whole gets the same ones.
    fs::MemoryFileSystem memory;
    ASSERT_TRUE(persisted_state_save(memory, "/d/library.json", taken, 64));
    EXPECT_EQ(memory.contents("/d/library.json"), whole) << c.name;
  }
}

// A disk that refuses the bytes after the first chunks of a file.
class FillingDisk final : public test::ForwardingFileSystem {
 public:
  // Lets the wrapped file system do its normal atomic write but stands between the source and the
  // real sink. The first two pieces do reach the new file, so the failure comes when there is
  // something to clean up.
  fs::IoResult<void> write_atomic_from(const std::filesystem::path& path,
                                       const fs::ByteSource& source) const override {
    return inner().write_atomic_from(path, [&](const fs::ByteSink& sink) {
      // Counted inside the outer function, so each write starts again from zero.
      std::size_t pieces = 0;
      return source([&](std::span<const std::uint8_t> piece) -> fs::IoResult<void> {
        // The third piece is refused with an error; the source has to pass it on and stop, and the
        // write must then give up the new file.
        if (++pieces > 2) return std::unexpected(IoError::from_errno(ENOSPC));
        return sink(piece);
      });
    });
  }
};

// A save that fails after part of the new file was written, for a path that cannot be
// written or for a full disk, leaves the old file and no temporary beside it.
TEST(StateFileSave, StreamedSaveThatFailsMidwayLeavesTheOldFile) {
  LibraryState bad_path = many_files_state(30);
  // The folder /w sorts after the /v folders, so this entry is written last. With chunks of 100
  // bytes a good part of the file is already out when it fails.
  FileEntry last = file_entry("/w", "z.mp4", 1, 1);
  // The byte 0xff is not valid UTF-8 and cannot be written as a JSON string. The key stays valid;
  // only the path is bad.
  last.path = "/w/\xff.mp4";
  put_file(bad_path, std::move(last));
  const LibraryState good = many_files_state(30);

  testing::TempDir tmp;
  const auto path = tmp / "library.json";
  const fs::RealFileSystem disk;
  const FillingDisk full;
  // The contents that must survive both failed saves.
  ASSERT_TRUE(disk.write_atomic(path, fs::as_byte_span("old")));
  auto json_failure =
      persisted_state_save(disk, path, persisted_state_source_from_library(bad_path), 100);
  ASSERT_FALSE(json_failure);
  // The error must be the one from making the JSON and not a general write error, even though it
  // arose inside the write.
  EXPECT_NE(json_failure.error().get_if<CoreError::Json>(), nullptr)
      << json_failure.error().debug();
  auto io_failure =
      persisted_state_save(full, path, persisted_state_source_from_library(good), 100);
  ASSERT_FALSE(io_failure);
  ASSERT_NE(io_failure.error().io_source(), nullptr) << io_failure.error().debug();
  // ENOSPC has to come through the streaming layers with its kind intact.
  EXPECT_EQ(io_failure.error().io_source()->kind(), IoKind::StorageFull);

  auto bytes = disk.read_limited(path, kStateFileReadLimit);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "old");
  auto listed = disk.read_dir(tmp.path());
  ASSERT_TRUE(listed);
  // Exactly one entry in the folder: a temporary file left behind by either failure would be
  // counted here.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "library.json");
}

// The same promise for a record that is serialized whole, with three places to fail: making the
// JSON, writing the file, and creating its folder.
TEST(StateFileSave, FailureLeavesTheOldFile) {
  fs::MemoryFileSystem fs;
  fs.add_file("/d/library.json", "old");
  PersistedState bad_path;
  PersistedFile file;
  file.key = {"/v", "a"};
  // Not valid UTF-8, so the record cannot be turned into JSON and the old file is not replaced.
  file.path = std::string("/v/\xff");
  bad_path.files.push_back(file);
  auto json_failure = persisted_state_save(fs, "/d/library.json", bad_path);
  ASSERT_FALSE(json_failure);
  EXPECT_NE(json_failure.error().get_if<CoreError::Json>(), nullptr)
      << json_failure.error().debug();

  fs.fail("/d/library.json", Op::WriteAtomic, IoError::from_errno(ENOSPC));
  auto io_failure = persisted_state_save(fs, "/d/library.json", PersistedState{});
  ASSERT_FALSE(io_failure);
  EXPECT_NE(io_failure.error().get_if<CoreError::Io>(), nullptr);
  // The folder is created before the file is written, and an error there must end the save as
  // well.
  fs.fail("/e", Op::CreateDirAll, IoError::from_errno(EACCES));
  EXPECT_FALSE(user_state_save(fs, "/e/user.json", UserState{}));
  EXPECT_EQ(fs.contents("/d/library.json"), "old");
}

// ---- the running state ------------------------------------------------------------------

PersistedFile stored(std::string name, std::int64_t mtime_ms) {
  PersistedFile f;
  // The key and the path must name the same file, as the running state is looked up by key.
  f.key = {"/v", name};
  f.path = "/v/" + name;
  f.size = 3;
  f.mtime_ms = mtime_ms;
  // No stable time, probe or outputs are set; tests add what they need.
  f.state = FileState::Ready;
  return f;
}

// The first revision is the larger of the current time and the saved revision plus one. Saved 5 at
// time 1'000 gives 1'000; saved 5'000 gives 5'001, so a clock set back cannot repeat a number. The
// largest value stays as it is and does not wrap to 0, and a negative time with nothing saved
// gives 1.
TEST(LibraryStateFromPersisted, RevisionKeepsGrowingAcrossStarts) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t saved;
    std::int64_t now;
    std::uint64_t first;
  };
  for (const Case& c : {Case{5, 1'000, 1'000}, Case{5'000, 1'000, 5'001}, Case{kMax, 1'000, kMax},
                        Case{0, -7, 1}}) {
    SCOPED_TRACE(c.saved);
    PersistedState library;
    library.revision = c.saved;
    auto state = library_state_from_persisted(test_policy(), library, {}, c.now, 0, no_sidecars);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->snapshot->revision, c.first);
  }
}

// Two version numbers are treated differently: a schema that is too new stops the start with an
// error, while another rules version only empties the record it belongs to.
TEST(LibraryStateFromPersisted, NewerOrOutdatedRecords) {
  PersistedState newer;
  newer.schema = 2;
  UserState newer_user;
  newer_user.schema = 3;
  // One newer record at a time, paired with a default one, shows that either is enough to refuse.
  for (const auto& [library, user] :
       {std::pair{newer, UserState{}}, std::pair{PersistedState{}, newer_user}}) {
    auto state = library_state_from_persisted(test_policy(), library, user, 10, 0, no_sidecars);
    ASSERT_FALSE(state);
    ASSERT_NE(state.error().get_if<CoreError::State>(), nullptr);
    EXPECT_EQ(state.error().get_if<CoreError::State>()->message,
              "the persisted state was written by a newer version of the app");
  }

  PersistedState old_rules;
  old_rules.rules_version = 1;
  old_rules.files.push_back(stored("a.mkv", 5));
  UserState old_user;
  // Higher than the current version, while the library's is lower: both directions count as a
  // mismatch. The user's overrides and split sets are dropped along with the files.
  old_user.rules_version = 3;
  old_user.overrides[iid('a')] = Overrides{.title = "T"};
  old_user.split_sets = {{pid('a')}};
  auto state = library_state_from_persisted(test_policy(), old_rules, old_user, 10, 0, no_sidecars);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->files.empty());
  EXPECT_TRUE(state->overrides.empty());
  EXPECT_TRUE(state->split_sets.empty());
}

TEST(LibraryStateFromPersisted, EntriesComeBackAsTheyWereSaved) {
  // Wall-clock time and the monotonic reading are far apart, so a value taken from the wrong clock
  // is easy to see. Dates such as added_ms follow the first, quiet_since_ms the second.
  constexpr std::int64_t kNow = 1'000'000;
  constexpr std::int64_t kMono = 40'000;
  PersistedState library;
  library.revision = 3;
  PersistedFile neg = stored("Neg.MKV", 10);
  neg.stable_for_ms = -5;
  neg.thumb_geometry = StereoGeometry{Projection::Flat, StereoLayout::Mono};  // without a thumb
  // Stage names must match exactly. "probe" and "remux" are kept; "Probe" differs in case and
  // "thumbs" is not a stage, so both are dropped without an error.
  neg.failures = {{"probe", "x"}, {"Probe", "case"}, {"thumbs", "other"}, {"remux", "y"}};
  PersistedFile future_birth = stored(".hidden", 900'000);
  // One millisecond ahead of the clock, which is enough for the creation time to be ignored. The
  // mtime of 900'000 is in the past and takes its place.
  future_birth.birth_ms = kNow + 1;
  future_birth.stable_for_ms = 1'000;
  // Here neither date can be used, so the time of this start becomes the day the file was first
  // seen and added.
  PersistedFile all_future = stored("dot.", kNow + 5);
  all_future.birth_ms = kNow + 1;
  library.files = {neg, future_birth, all_future};
  UserState user;
  user.overrides[iid('a')] = Overrides{.title = "T"};
  user.progress.items[iid('a')] = ProgressRecord{.position_sec = 2.0, .part_ids = {pid('a')}};

  auto state = library_state_from_persisted(test_policy(), library, user, kNow, kMono, no_sidecars);
  ASSERT_TRUE(state);
  const FileEntry& n = state->files.at(FileKey{"/v", "Neg.MKV"});
  // Extensions are held in lower case, whatever the file name has.
  EXPECT_EQ(n.extension, "mkv");
  EXPECT_EQ(n.quiet_since_ms, kMono) << "a negative stable time counts as 0";
  // A geometry without a thumbnail does not create one.
  EXPECT_FALSE(n.thumb);
  EXPECT_EQ(n.failures, (std::map<PipelineStage, std::string>{{PipelineStage::Probe, "x"},
                                                              {PipelineStage::Remux, "y"}}));
  EXPECT_EQ(n.added_ms, 10);
  const FileEntry& h = state->files.at(FileKey{"/v", ".hidden"});
  // The text after the last dot counts even when that dot is the first character, unlike
  // std::filesystem, which gives .hidden no extension. A name that ends in a dot has an empty one.
  EXPECT_EQ(h.extension, "hidden");
  // The saved 1'000 ms of quiet are counted back from the new reading: 40'000 - 1'000 = 39'000.
  // Without this a restart would begin the wait again.
  EXPECT_EQ(h.quiet_since_ms, kMono - 1'000);
  EXPECT_EQ(h.added_ms, 900'000) << "a creation time in the future does not count";
  // The first-seen time is filled in only when no usable date exists.
  EXPECT_FALSE(h.first_seen_ms);
  const FileEntry& f = state->files.at(FileKey{"/v", "dot."});
  EXPECT_EQ(f.extension, "");
  EXPECT_EQ(f.first_seen_ms, kNow);
  EXPECT_EQ(f.added_ms, kNow);
  // The settle check starts from the saved size, so an unchanged file does not look as if it had
  // just grown.
  EXPECT_EQ(f.stable_size, 3u);

  EXPECT_EQ(state->overrides.size(), 1u);
  EXPECT_EQ(state->progress.size(), 1u);
  EXPECT_EQ(state->status, LibraryStatus{});
  // A restored state asks for planning, since jobs that were running are not saved.
  EXPECT_TRUE(state->replan);
  // The time is larger than the saved revision of 3 plus one, so it wins.
  EXPECT_EQ(state->snapshot->revision, std::uint64_t{kNow});
  EXPECT_FALSE(state->snapshot->items.empty()) << "the first snapshot holds the files";
  EXPECT_EQ(state->now_mono_ms, kMono);

  // Saved again, the dropped geometry and stage names stay dropped.
  const PersistedState again = persisted_state_from_library(*state);
  ASSERT_EQ(again.files.size(), 3u);
  // Names sort by byte value: the dot of .hidden comes first, then the capital N, then the small d
  // of "dot.".
  const PersistedFile& saved_neg = again.files.at(1);
  ASSERT_EQ(saved_neg.key.name, "Neg.MKV");
  EXPECT_FALSE(saved_neg.thumb_geometry);
  EXPECT_EQ(saved_neg.stable_for_ms, 0);
  EXPECT_EQ(saved_neg.failures.size(), 2u);
  EXPECT_EQ(again.files.at(0).stable_for_ms, 1'000) << ".hidden sorts first";
}

// The version numbers let a saver ask often and cheaply: a reader builds a record only when the
// caller's version is not the current one, and returns the version it was built at.
TEST(LibraryHandleReaders, RecordsOnlyWhenTheirVersionMoved) {
  LibraryState state = test_state();
  put_file(state, file_entry("/v", "a.mkv", 3, 5));
  // 4 is the version of the library's record and 7 that of the user's; they move separately.
  state.status = LibraryStatus{4, 7};
  state.split_sets = {{pid('a')}};
  auto handle = library_handle_new(std::move(state), std::make_shared<testing::ManualClock>(),
                                   nullptr, no_sidecars);
  // Asking with the current version gives nothing, for each of the two records.
  EXPECT_FALSE(library_state_if_changed(*handle, 4));
  EXPECT_FALSE(library_user_state_if_changed(*handle, 7));
  auto library = library_state_if_changed(*handle, 3);
  ASSERT_TRUE(library);
  // The caller passes this number next time, so it must be the one that belongs to the returned
  // record.
  EXPECT_EQ(library->version, 4u);
  EXPECT_EQ(library->record.files.size(), 1u);
  auto user = library_user_state_if_changed(*handle, 0);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->version, 7u);
  EXPECT_EQ(user->record.split_sets, (SplitSets{{pid('a')}}));
}

// ---- a writer killed mid-save -----------------------------------------------------------

constexpr std::size_t kKillFiles = 300;

// The 64-character failure texts make the file large: 300 of them alone are 19'200 bytes, or more
// than 37 chunks of 512. That leaves many points at which the kill can land in the middle of a
// save.
PersistedState big_state(std::uint64_t revision) {
  PersistedState state;
  state.revision = revision;
  for (std::size_t i = 0; i < kKillFiles; ++i) {
    // Padded with zeros so that the list is already in key order and can be compared directly with
    // what is loaded.
    PersistedFile f = stored(fmt::format("clip {:05}.mp4", i), static_cast<std::int64_t>(i));
    f.failures = {{"probe", std::string(64, 'x')}};
    state.files.push_back(std::move(f));
  }
  return state;
}

// A child saves ever newer states while the parent reads the file; the child is killed
// while it is busy saving. Neither the reads nor the file left behind may be torn, whether
// the file is written whole or as it is made from the running state.
TEST(StateFileSave, KilledWriterNeverLeavesATornFile) {
  const PersistedState state = big_state(0);
  auto running = library_state_from_persisted(test_policy(), state, {}, 1'000, 0, no_sidecars);
  ASSERT_TRUE(running);
  // Kept apart from `state` because building the running state may fill in fields. The streamed
  // file is compared with this record and the whole one with the original.
  const PersistedState running_files = persisted_state_from_library(*running);
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    testing::TempDir tmp;
    const auto path = tmp / "library.json";
    // The child is a copy of this process and shares nothing with it but the disk, so the parent
    // sees only what the saves leave there.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      fs::RealFileSystem fs;
      PersistedState next = state;
      PersistedStateSource source = persisted_state_source_from_library(*running);
      // Never ends by itself: the child leaves this loop by being killed or by a failed save. Each
      // round has a higher revision, by which the parent sees progress.
      for (std::uint64_t revision = 1;; ++revision) {
        next.revision = revision;
        source.revision = revision;
        const bool saved = streamed ? persisted_state_save(fs, path, source, 512).has_value()
                                    : persisted_state_save(fs, path, next).has_value();
        // Leaves at once without running destructors or the rest of the tests. A normal return
        // would remove the temporary folder the parent is still reading.
        if (!saved) ::_exit(2);
      }
    }

    fs::RealFileSystem fs;
    // A limit for the case where the child never saves anything; the check on `seen` after the
    // loop then reports it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint64_t seen = 0;
    int reads = 0;
    int torn = 0;
    // No assertion may be added inside this loop: a failed one returns from the test and would
    // leave the child running.
    while (seen < 3 && std::chrono::steady_clock::now() < give_up) {
      // Until the first save is done there is no file, so a failed read is simply tried again and
      // is not counted as torn.
      if (auto bytes = fs.read_limited(path, kStateFileReadLimit)) {
        ++reads;
        // Looks at the bytes in place, without copying. The strict reader is used and not
        // persisted_state_load(), which would move a damaged file aside and hide the problem.
        auto read = json::read_json<PersistedState>(
            {reinterpret_cast<const char*>(bytes->data()), bytes->size()});
        if (read) {
          seen = read->revision;
        } else {
          ++torn;
        }
      }
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // Waits for the child to be gone, so that nothing can change the file during the checks below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that left through _exit has no signal in its status, even if it ended before the
    // kill was sent.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: a save failed";
    ASSERT_GE(seen, 3u) << "the child never got going";
    EXPECT_EQ(torn, 0) << "of " << reads << " reads, some saw a half-written file";

    LogCapture logs;
    auto loaded = persisted_state_load(fs, path);
    ASSERT_TRUE(loaded);
    // No warning means the file was not found damaged, and an empty start was not put in its
    // place.
    EXPECT_TRUE(warnings(logs).empty());
    // The child may have finished more saves between the last read and the kill, so the revision
    // can be higher but never lower.
    EXPECT_GE(loaded->revision, seen);
    EXPECT_EQ(loaded->files, streamed ? running_files.files : state.files);
  }
}

}  // namespace
}  // namespace ferrun_core::library::persist_test
