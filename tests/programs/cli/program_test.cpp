// The built program run as a user would: help, version, usage errors, the failure line,
// scan, probe, tools, and where log lines go.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_cli/testing/demo_clips.hpp"
#include "ferrun_cli/testing/program.hpp"
#include "ferrun_cli/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace programs::cli::program_test {
namespace {

using ferrun_cli::testing::base_environment;
using ferrun_cli::testing::run_cli;
using ferrun_cli::testing::write_script;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// Runs the built program once per row and checks its exit status, which stream carries the text,
// and that the other stream stays empty.
TEST(Program, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;  // else on stderr
    const char* text;
  };
  // Usage errors exit with 2 and write to stderr, while requested output exits with 0 and goes to
  // stdout. A call with no arguments counts as a usage error, and "FOLDER" is expected on stdout
  // for "help scan" but on stderr when "scan" lacks its argument.
  const std::vector<Case> cases = {
      {{}, 2, false, "Headless front end of Quorvel Server"},
      {{"--version"}, 0, true, "ferrun_cli 0.1.0\n"},
      {{"--help"}, 0, true, "dump-library"},
      {{"help", "scan"}, 0, true, "FOLDER"},
      {{"scan"}, 2, false, "FOLDER"},
      {{"serv"}, 2, false, "subcommand"},
      {{"dump-library", "--jobs", "x"}, 2, false, "--jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = run_cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    const auto& shown = c.on_stdout ? run.out : run.err;
    const auto& silent = c.on_stdout ? run.err : run.out;
    EXPECT_NE(shown.find(c.text), std::string::npos) << shown;
    EXPECT_EQ(silent, "");
  }
  // The loop only looks for the text somewhere in the output; this pins the version output
  // exactly, with nothing before or after it.
  EXPECT_EQ(run_cli({"--version"}).out, "ferrun_cli 0.1.0\n");
}

// Byte order puts "B.mkv" before "a.mp4" because 'B' is 0x42 and 'a' is 0x61; a case-insensitive
// sort would swap them.
TEST(Program, ScanListsCandidatesSortedByBytes) {
  TempDir tmp;
  // The files hold nothing but repeated letters, so the listing cannot depend on their content
  // being playable video.
  const std::string video(4096, 'v');
  write_file(tmp / "lib/a.mp4", video);
  write_file(tmp / "lib/B.mkv", video);
  write_file(tmp / "lib/notes.txt", "not a video");
  write_file(tmp / "lib/sub/c.mp4", video);
  std::filesystem::create_directories(tmp / "lib/empty");
  // The expected paths are built on the canonical root, so a symbolic link in the temporary
  // folder's own path does not upset the comparison.
  const auto root = std::filesystem::canonical(tmp / "lib").string();

  const auto run = run_cli({"scan", (tmp / "lib").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto expected =
      nlohmann::json{root + "/B.mkv", root + "/a.mp4", root + "/sub/c.mp4"}.dump(2) + "\n";
  EXPECT_EQ(run.out, expected);

  // A relative folder is taken from the current folder.
  const auto relative = run_cli({"scan", "lib"}, base_environment(), tmp.path());
  EXPECT_EQ(relative.status, 0) << relative.err;
  EXPECT_EQ(relative.out, expected);
}

// Both folders give an empty array on stdout, so a reader gets valid JSON either way; the exit
// status and the line on stderr tell a missing folder from an empty one.
TEST(Program, ScanOfAnEmptyOrMissingFolder) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "empty");
  const auto empty = run_cli({"scan", (tmp / "empty").string()});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "[]\n");

  const auto missing_path = (tmp / "missing").string();
  const auto missing = run_cli({"scan", missing_path});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "[]\n");
  EXPECT_EQ(missing.err, "error: " + missing_path +
                             " could not be listed completely: the folder was not found (is the "
                             "drive or the network share available?)\n");
}

TEST(Program, ProbePrintsTheParsedResult) {
  const auto demo = ferrun_cli::testing::demo_clips_folder();
  ASSERT_TRUE(demo.has_value()) << demo.error();
  const auto run = run_cli({"probe", (*demo / "Demo City Flat 2D.mp4").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // An ordered document keeps the members as printed; plain nlohmann::json sorts its keys, so
  // dumping it again would not reproduce the record order.
  const auto doc = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(doc.dump(2) + "\n", run.out);  // the pretty form, members in record order
  EXPECT_EQ(doc.begin().key(), "format_name");
  EXPECT_EQ(doc["video"]["codec"], "h264");
  EXPECT_EQ(doc["video"]["width"], 960);
  EXPECT_EQ(doc["video"]["height"], 540);
  // Fatal on purpose, since the next check indexes the first element and must not run on an empty
  // array.
  ASSERT_EQ(doc["audio"].size(), 1U);
  EXPECT_EQ(doc["audio"][0]["codec"], "aac");
  EXPECT_NEAR(doc["duration_sec"].get<double>(), 3.0, 0.2);
}

// Covers three failures: a tool that cannot be started, a file whose probe output cannot be
// parsed, and a missing file, for which only the "error: " prefix is fixed.
TEST(Program, ProbeFailuresEndWithTheErrorLine) {
  TempDir tmp;
  write_file(tmp / "junk.mp4", std::string(4096, 'j'));
  struct Case {
    std::vector<std::string> args;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"probe", "--ffprobe", (tmp / "no-ffprobe").string(), (tmp / "junk.mp4").string()},
       "error: i/o error: could not start "},
      {{"probe", (tmp / "junk.mp4").string()}, "error: probe output not understood: "},
      {{"probe", (tmp / "missing.mp4").string()}, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = run_cli(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.text)) << run.err;
    // Together with the prefix check, a single newline means that the failure is one line with no
    // other output around it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(Program, ToolsShowsWhereEachToolIsFound) {
  const auto run = run_cli({"tools"});
  EXPECT_EQ(run.status, 0);
  const auto ffmpeg = run.out.find("ffmpeg: /");
  const auto ffprobe = run.out.find("ffprobe: /");
  // Both finds must succeed before their positions are compared: npos is the largest value, so a
  // missing ffprobe line would otherwise pass as coming after ffmpeg.
  ASSERT_NE(ffmpeg, std::string::npos) << run.out;
  ASSERT_NE(ffprobe, std::string::npos) << run.out;
  EXPECT_LT(ffmpeg, ffprobe);
  EXPECT_NE(run.out.find(" (ffmpeg version "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(" (ffprobe version "), std::string::npos) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2);
}

// The search goes through PATH in order before the install folders: a program that fails
// its version run is passed over, and only the first line of a working one is shown.
TEST(Program, ToolsTakesTheFirstWorkingProgramOnThePath) {
  TempDir tmp;
  // Prints a plausible version line but exits with 3, so the output alone must not be enough to
  // accept it.
  write_script(tmp / "broken/ffmpeg", "echo 'ffmpeg version broken'\nexit 3\n");
  // This one exits with 0, so it has to be passed over for what it prints, not for its status.
  write_script(tmp / "broken/ffprobe", "printf '\\377\\376\\n'\n");  // not UTF-8
  // The carriage return must be dropped with the line end, as the expected text closes its bracket
  // right after "test".
  write_script(tmp / "good/ffmpeg", "printf 'ffmpeg version 9.9 test\\r\\nconfiguration\\n'\n");
  write_script(tmp / "good/ffprobe", "echo 'ffprobe version 9.9 test'\necho more\n");
  std::filesystem::create_directories(tmp / "folder/ffmpeg");  // a folder is no program
  auto env = base_environment();
  // The working folder comes last, behind a missing folder, a directory named ffmpeg, the broken
  // scripts, an empty entry (the double colon) and a relative one; none of these may end the
  // search.
  env["PATH"] =
      fmt::format("{0}/missing:{0}/folder:{0}/broken::relative:{0}/good", tmp.path().string());

  const auto run = run_cli({"tools"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, fmt::format("ffmpeg: {0}/good/ffmpeg (ffmpeg version 9.9 test)\n"
                                 "ffprobe: {0}/good/ffprobe (ffprobe version 9.9 test)\n",
                                 tmp.path().string()));
  EXPECT_EQ(run.err, "");
}

// Logged lines go to standard error, so the JSON on standard output stays whole.
TEST(Program, LogLinesStayOffStandardOutput) {
  TempDir tmp;
  write_file(tmp / "data/config/settings.json", "{ damaged");
  std::filesystem::create_directories(tmp / "videos");
  struct Case {
    const char* filter;  // nullptr: unset
    const char* no_color;
    bool logged;
    bool coloured;
  };
  // Without a filter the warning is not shown. An empty NO_COLOR counts as unset, so colour stays
  // on. The last two rows show that the filter works by logger name: the line appears for
  // ferrun_core and not for ferrun_jobs.
  const std::vector<Case> cases = {
      {nullptr, nullptr, false, false},
      {"warn", nullptr, true, true},
      {"info", "", true, true},
      {"info", "1", true, false},
      {"ferrun_core=warn", "1", true, false},
      {"ferrun_jobs=warn", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.filter ? c.filter : "(unset)") +
                 " NO_COLOR=" + (c.no_color ? c.no_color : "(unset)"));
    // Each run sets the file aside again.
    write_file(tmp / "data/config/settings.json", "{ damaged");
    // A fresh environment for each case keeps one row's variables from leaking into the next.
    auto env = base_environment();
    if (c.filter) env["SPDLOG_LEVEL"] = c.filter;
    if (c.no_color) env["NO_COLOR"] = c.no_color;
    const auto run = run_cli(
        {"dump-library", "--data-dir", (tmp / "data").string(), (tmp / "videos").string()}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    // With exceptions off, bad input gives a discarded value instead of a throw, so the next line
    // can show the output. A log line mixed into stdout would make this parse fail.
    const auto doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out;
    EXPECT_EQ(doc["items"], nlohmann::json::array());
    // Comparing with the flag checks both ways: the line must be there when expected and absent
    // when not.
    EXPECT_EQ(run.err.find("settings.json: ") != std::string::npos, c.logged) << run.err;
    EXPECT_EQ(run.err.find("\x1b[") != std::string::npos, c.coloured) << run.err;
    // Holds for the silent rows too: the damaged file is set aside whether or not the warning is
    // shown.
    EXPECT_TRUE(std::filesystem::exists(tmp / "data/config/settings.json.bad"));
  }
}

}  // namespace
}  // namespace programs::cli::program_test
