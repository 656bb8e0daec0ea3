// "dump-library" run as a user would, over the demo clips and small folders of its own.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/testing/demo_clips.hpp"
#include "ferrun_cli/testing/program.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace programs::cli::dump_library_test {
namespace {

using ferrun_cli::testing::run_cli;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using nlohmann::ordered_json;

// A data folder whose settings list short clips, optionally with folders and an ffprobe.
std::string settings_json(const std::vector<std::pair<std::string, bool>>& folders = {},
                          const std::string& ffprobe = {}) {
  // The threshold of 0 keeps the demo clips, which last only a few seconds, from being marked as
  // short clips.
  ordered_json doc = {{"schema", 1}, {"library", {{"hide_short_clips_under_sec", 0}}}};
  // An explicit array makes a call without folders write "folders":[]; otherwise the member would
  // be absent, since only push_back would create it.
  doc["folders"] = ordered_json::array();
  for (const auto& [path, enabled] : folders) {
    doc["folders"].push_back({{"path", path}, {"enabled", enabled}});
  }
  // An empty path leaves "tools" out altogether, so the settings then name no ffprobe.
  if (!ffprobe.empty()) doc["tools"] = {{"ffprobe_path", ffprobe}};
  return doc.dump();
}

// One run of the program with its parsed output. `doc` stays null when the run failed and is a
// discarded value when the output was not JSON, so tests check the status first, then
// is_discarded(), then the members.
struct Dump {
  ferrun_cli::testing::ProgramRun run;
  ordered_json doc;
};

Dump dump(const std::vector<std::string>& args) {
  Dump d{run_cli(args), {}};
  // The last argument turns parse exceptions off: bad output becomes a discarded value that a test
  // can report together with the text, instead of an exception that hides it.
  if (d.run.status == 0) d.doc = ordered_json::parse(d.run.out, nullptr, false);
  return d;
}

// Wall-clock time, because it is compared with the times the program writes into its output; a
// steady clock has no common origin with them.
std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns the first item with that title, or null when there is none. The pointer leads into
// `doc`, so the document must outlive it, and `doc` must have an "items" member, since looking up
// a missing key in a const document is undefined.
const ordered_json* item_titled(const ordered_json& doc, std::string_view title) {
  for (const auto& item : doc["items"]) {
    if (item["title"] == title) return &item;
  }
  return nullptr;
}

// Gives each test a temporary folder of its own with saved settings that list no folders. The
// program finds them through `--data-dir`, and a test that needs other settings overwrites the
// same file before its run.
class DumpLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    auto demo = ferrun_cli::testing::demo_clips_folder();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // `demo_`.
    ASSERT_TRUE(demo.has_value()) << demo.error();
    demo_ = *demo;
    write_file(tmp_ / "data/config/settings.json", settings_json());
  }
  std::string data_dir() const { return (tmp_ / "data").string(); }
  // A folder of the test's own with the flat demo clip in it.
  std::string folder_with_clip(const std::string& name) {
    // The copy is called City.mp4, so its title is "City" and not the demo clip's. copy_file
    // throws when the target exists, so a test may use each `name` only once.
    std::filesystem::create_directories(tmp_ / name);
    std::filesystem::copy_file(demo_ / "Demo City Flat 2D.mp4", tmp_ / name / "City.mp4");
    return (tmp_ / name).string();
  }

  TempDir tmp_;
  std::filesystem::path demo_;
};

TEST_F(DumpLibrary, DemoClipsBecomeTitlesWithPartsAndStereo) {
  // The saved settings list no folders, so all items come from the demo folder named here.
  const auto d = dump({"dump-library", "--data-dir", data_dir(), demo_.string()});
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  EXPECT_EQ(d.run.err, "");
  ASSERT_FALSE(d.doc.is_discarded()) << d.run.out;
  // Printing the parsed document again must give the same bytes. This pins the two-space indent,
  // the final newline and the member order, which ordered_json keeps as it was read.
  EXPECT_EQ(d.doc.dump(2) + "\n", d.run.out);
  std::vector<std::string> members;
  for (const auto& [key, value] : d.doc.items()) members.push_back(key);
  // The order counts as well as the names: an alphabetical writer would put "generated_ms" first
  // and "revision" last.
  EXPECT_EQ(members, (std::vector<std::string>{"revision", "generated_ms", "items"}));
  // Five files make four titles, because the two Orbit parts are joined into one.
  ASSERT_EQ(d.doc["items"].size(), 4U);

  struct Expected {
    const char* title;
    std::vector<std::string> files;
    const char* projection;
    const char* layout;
    int eye_width;
  };
  const std::vector<Expected> cases = {
      {"Demo Harbour VR180 SBS", {"Demo Harbour VR180 SBS.mp4"}, "equirect_180", "sbs_full", 512},
      {"Demo Orbit VR180 SBS",
       {"Demo Orbit VR180 SBS Part1.mp4", "Demo Orbit VR180 SBS Part2.mp4"},
       "equirect_180",
       "sbs_full",
       512},
      {"Demo Concert 3D HSBS", {"Demo Concert 3D HSBS.mp4"}, "flat", "sbs_half", 1280},
      {"Demo City Flat 2D", {"Demo City Flat 2D.mp4"}, "flat", "mono", 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The search is by title, so the order of the table need not match the order of the items in
    // the output.
    const auto* item = item_titled(d.doc, c.title);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ((*item)["state"], "ready");
    std::vector<std::string> files;
    for (const auto& part : (*item)["parts"]) files.push_back(part["file_name"]);
    EXPECT_EQ(files, c.files);
    EXPECT_EQ((*item)["stereo"]["projection"], c.projection);
    EXPECT_EQ((*item)["stereo"]["layout"], c.layout);
    EXPECT_EQ((*item)["stereo"]["eye_width"], c.eye_width);
    // The codec is derived from the eye width instead of having a column: the two VR180 titles,
    // 512 wide, expect hevc and the others h264. A new row with another VR180 width would need
    // this line changed.
    EXPECT_EQ((*item)["video"]["codec"], c.eye_width == 512 ? "hevc" : "h264");
  }
  const auto* orbit = item_titled(d.doc, "Demo Orbit VR180 SBS");
  ASSERT_NE(orbit, nullptr);
  EXPECT_EQ((*orbit)["parts"][0]["number"], 1);
  EXPECT_EQ((*orbit)["parts"][1]["number"], 2);
  // The duration belongs to the title with both parts, not to one file; anything within 0.3 s of
  // 4.0 passes.
  EXPECT_NEAR((*orbit)["duration_sec"].get<double>(), 4.0, 0.3);
}

TEST_F(DumpLibrary, RunsAgreeOnIdentifiersWhateverTheJobs) {
  // Lists each item's id followed by those of its parts, in document order, so comparing two lists
  // also compares the order of items and parts.
  const auto ids = [](const ordered_json& doc) {
    std::vector<std::string> out;
    for (const auto& item : doc["items"]) {
      out.push_back(item["id"]);
      for (const auto& part : item["parts"]) out.push_back(part["id"]);
    }
    return out;
  };
  const auto one = dump({"dump-library", "--jobs", "0", "--data-dir", data_dir(), demo_.string()});
  const auto many = dump({"dump-library", "--jobs", "8", "--data-dir", data_dir(), demo_.string()});
  ASSERT_EQ(one.run.status, 0) << one.run.err;
  ASSERT_EQ(many.run.status, 0) << many.run.err;
  // Four titles and five parts make nine. The count also keeps the next comparison from passing on
  // two empty lists.
  EXPECT_EQ(ids(one.doc).size(), 9U);
  EXPECT_EQ(ids(one.doc), ids(many.doc));
  // Only the revisions follow the time of the run.
  const auto without_revisions = [](ordered_json items) {
    // `items` is a copy, so the revisions are still in the documents when they are compared below.
    for (auto& item : items) item.erase("revision");
    return items;
  };
  EXPECT_EQ(without_revisions(one.doc["items"]), without_revisions(many.doc["items"]));
  // The run with `--jobs 0` came first, so its revision may not be the higher one; equal values
  // are allowed because both runs can fall within the same clock step.
  EXPECT_GE(many.doc["revision"].get<std::uint64_t>(), one.doc["revision"].get<std::uint64_t>());
}

TEST_F(DumpLibrary, WithoutFoldersItFails) {
  const auto d = dump({"dump-library", "--data-dir", data_dir()});
  EXPECT_EQ(d.run.status, 1);
  // Nothing goes to standard output on failure, so a program reading the pipe gets no half
  // document.
  EXPECT_EQ(d.run.out, "");
  EXPECT_EQ(d.run.err, "error: no folders: name some, or add folders to the settings\n");

  // A disabled saved folder does not count.
  write_file(tmp_ / "data/config/settings.json", settings_json({{folder_with_clip("off"), false}}));
  EXPECT_EQ(dump({"dump-library", "--data-dir", data_dir()}).run.status, 1);
}

TEST_F(DumpLibrary, NamedFoldersReplaceTheSavedOnes) {
  // The saved folder holds one clip and the named one none, so the item count tells which was
  // used: 1 from the settings, 0 from the command line, and 1 again if the two were merged.
  const auto saved = folder_with_clip("saved");
  std::filesystem::create_directories(tmp_ / "empty");
  write_file(tmp_ / "data/config/settings.json", settings_json({{saved, true}}));

  const auto from_settings = dump({"dump-library", "--data-dir", data_dir()});
  ASSERT_EQ(from_settings.run.status, 0) << from_settings.run.err;
  EXPECT_EQ(from_settings.doc["items"].size(), 1U);

  // The clock is read on both sides of the run, so a time taken during it must lie between the two
  // values, both ends included.
  const auto before = unix_ms_now();
  const auto named = dump({"dump-library", "--data-dir", data_dir(), (tmp_ / "empty").string()});
  const auto after = unix_ms_now();
  ASSERT_EQ(named.run.status, 0) << named.run.err;
  EXPECT_EQ(named.doc["items"], ordered_json::array());
  // The raw text is searched because the parsed comparison above would also accept an empty array
  // spread over several lines.
  EXPECT_NE(named.run.out.find("\"items\": []"), std::string::npos);
  // An empty library is still a record of this run.
  for (const char* member : {"revision", "generated_ms"}) {
    SCOPED_TRACE(member);
    // The revision is held to the same window as the time of generation: with no items to take it
    // from, it is still a millisecond time of this run.
    EXPECT_GE(named.doc[member].get<std::int64_t>(), before);
    EXPECT_LE(named.doc[member].get<std::int64_t>(), after);
  }
}

// The library rules come from the settings of the data folder: the three-second clip is a
// short clip under the default threshold, and not once the saved settings lower it to 0.
TEST_F(DumpLibrary, ShortClipsFollowTheSettingsOfTheDataFolder) {
  const auto folder = folder_with_clip("v");
  struct Case {
    const char* name;
    // Without a value no settings file is written, which is different from a file with default
    // values in it.
    std::optional<std::string> settings;
    bool short_clip;
  };
  // The clip lasts about 3 s: a threshold of 2 leaves it a normal title, 4 makes it short, and 0
  // turns nothing into a short clip.
  const std::vector<Case> cases = {
      {"no settings file: the defaults", std::nullopt, true},
      {"threshold 0", settings_json(), false},
      {"threshold 2 s", R"({"schema":1,"library":{"hide_short_clips_under_sec":2}})", false},
      {"threshold 4 s", R"({"schema":1,"library":{"hide_short_clips_under_sec":4}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A data folder for each case, so the settings of one case cannot reach the next and the first
    // case really starts without any.
    const auto data = tmp_ / "rules" / c.name;
    if (c.settings) write_file(data / "config/settings.json", *c.settings);
    const auto d = dump({"dump-library", "--data-dir", data.string(), folder});
    ASSERT_EQ(d.run.status, 0) << d.run.err;
    ASSERT_EQ(d.doc["items"].size(), 1U);
    EXPECT_EQ(d.doc["items"][0]["short_clip"], c.short_clip);
    // Nothing is written: no state files, no cache.
    EXPECT_FALSE(std::filesystem::exists(data / "data"));
    EXPECT_FALSE(std::filesystem::exists(data / "cache"));
  }
}

TEST_F(DumpLibrary, MissingFoldersAndUnreadableFilesDoNotStopTheBuild) {
  const auto good = folder_with_clip("good");
  // The name says video but the 8192 bytes are not one, so the file is found by the scan and fails
  // only when ffprobe reads it.
  write_file(tmp_ / "good/Broken.mp4", std::string(8192, 'x'));
  const auto d =
      dump({"dump-library", "--data-dir", data_dir(), (tmp_ / "missing").string(), good});
  ASSERT_EQ(d.run.status, 0) << d.run.err;
  EXPECT_EQ(d.run.err, "");
  ASSERT_EQ(d.doc["items"].size(), 2U);
  const auto* city = item_titled(d.doc, "City");
  const auto* broken = item_titled(d.doc, "Broken");
  ASSERT_NE(city, nullptr);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ((*city)["state"], "ready");
  // The unreadable file stays in the list, with the reason on its part, rather than being dropped.
  EXPECT_EQ((*broken)["state"], "error");
  EXPECT_EQ((*broken)["parts"][0]["playable"]["reason"], "ffprobe could not read the file");
}

// An ffprobe that cannot be started fails each file's probe, not the command: the library
// is printed with every part marked, whether the program came from the settings or the
// command line.
TEST_F(DumpLibrary, AnFfprobeThatCannotStartFailsEachFileAndTheBuildGoesOn) {
  const auto folder = folder_with_clip("v");
  std::filesystem::copy_file(demo_ / "Demo Concert 3D HSBS.mp4", tmp_ / "v" / "Concert.mp4");
  write_file(tmp_ / "not-a-program", "#!/bin/sh\nexit 0\n");
  // The default mode replaces all permissions, leaving no execute bit for anyone; starting such a
  // file is refused even for root.
  std::filesystem::permissions(tmp_ / "not-a-program", std::filesystem::perms::owner_read);
  std::filesystem::create_directories(tmp_ / "a-folder");
  // An empty `saved` writes no ffprobe into the settings, and an absent `option` leaves
  // `--ffprobe` off the command line, so each row tests one source of the path.
  struct Case {
    const char* name;
    std::string saved;
    std::optional<std::string> option;
  };
  const std::vector<Case> cases = {
      {"saved path to no file", (tmp_ / "no-such-ffprobe").string(), std::nullopt},
      {"option naming no file", {}, (tmp_ / "no-such-ffprobe").string()},
      {"option naming a folder", {}, (tmp_ / "a-folder").string()},
      {"option naming a file that may not run", {}, (tmp_ / "not-a-program").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = tmp_ / "data-of" / c.name;
    write_file(data / "config/settings.json", settings_json({}, c.saved));
    std::vector<std::string> args = {"dump-library", "--data-dir", data.string(), folder};
    if (c.option) args.insert(args.end(), {"--ffprobe", *c.option});
    const auto d = dump(args);
    ASSERT_EQ(d.run.status, 0) << d.run.err;
    EXPECT_EQ(d.run.err, "");
    ASSERT_FALSE(d.doc.is_discarded()) << d.run.out;
    ASSERT_EQ(d.doc["items"].size(), 2U) << d.run.out;
    for (const auto& item : d.doc["items"]) {
      SCOPED_TRACE(item["title"].dump());
      EXPECT_EQ(item["state"], "error");
      ASSERT_EQ(item["parts"].size(), 1U);
      EXPECT_EQ(item["parts"][0]["playable"]["reason"], "ffprobe could not read the file");
    }
  }
}

TEST_F(DumpLibrary, TheCommandsFfprobeWinsOverTheSavedOne) {
  const auto folder = folder_with_clip("v");
  write_file(tmp_ / "data/config/settings.json",
             settings_json({}, (tmp_ / "no-such-ffprobe").string()));
  const auto saved = dump({"dump-library", "--data-dir", data_dir(), folder});
  ASSERT_EQ(saved.run.status, 0) << saved.run.err;
  // This first run shows that the saved path is really used; without it the success below could
  // come from settings that were ignored.
  EXPECT_EQ(saved.doc["items"][0]["state"], "error");

  const auto tools = run_cli({"tools"}).out;
  const auto at = tools.find("ffprobe: ");
  ASSERT_NE(at, std::string::npos);
  // Takes the path between "ffprobe: ", 9 characters, and the next " (". With the label at 0 and
  // /usr/bin/ffprobe after it, " (" is at 25, and 25 - 0 - 9 gives the 16 characters of the path.
  const auto ffprobe = tools.substr(at + 9, tools.find(" (", at) - at - 9);
  const auto named = dump({"dump-library", "--ffprobe", ffprobe, "--data-dir", data_dir(), folder});
  ASSERT_EQ(named.run.status, 0) << named.run.err;
  EXPECT_EQ(named.doc["items"][0]["state"], "ready");
}

// A terminal sees each new percentage once, overwriting the last, and the line ends at
// 100%; a piped run (the tests above) sees no progress at all.
TEST(DumpProgress, NewPercentagesOnlyAndALineEndAtTheEnd) {
  // Carries the last percentage shown from one call to the next, so the steps below depend on
  // their order; -1 stands for nothing shown yet.
  int shown = -1;
  struct Step {
    std::size_t done;
    std::size_t total;
    std::string text;
  };
  // Percentages are rounded down: 1 of 3 is 33 and 2 of 3 is 66. A repeated step gives no text, a
  // total of 0 gives none either, and neither does a count past the total once 100% has been
  // shown.
  const std::vector<Step> steps = {
      {0, 0, ""},
      {1, 3, "\rreading the files: 33%"},
      {1, 3, ""},
      {2, 3, "\rreading the files: 66%"},
      {3, 3, "\rreading the files: 100%\n"},
      {4, 3, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.done << " of " << step.total);
    EXPECT_EQ(ferrun_cli::dump_progress_text(step.done, step.total, shown), step.text);
  }
}

}  // namespace
}  // namespace programs::cli::dump_library_test
