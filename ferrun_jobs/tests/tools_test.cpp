// race check: it starts threads.
#include "ferrun_jobs/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_jobs::tools_test {
namespace {

using ferrun_core::testing::LogCapture;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::ThreadedRuntime;
using Paths = std::vector<std::filesystem::path>;

// Builds a locator from the two configured paths and an environment; nullopt means that no path is
// configured for that tool.
ToolLocator locator_of(std::optional<std::filesystem::path> ffmpeg,
                       std::optional<std::filesystem::path> ffprobe, ToolEnvironment env) {
  ferrun_core::settings::ToolSettings tools;
  tools.ffmpeg_path = std::move(ffmpeg);
  tools.ffprobe_path = std::move(ffprobe);
  return tool_locator_new(tools, std::move(env));
}

// PATH and the program's path come only through the reader, so the result doesn't depend on the
// environment of the test process.
TEST(ToolEnvironment, ReadsPathAndProgramFolderFromTheReader) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::filesystem::path> program;
    Paths path_dirs;
    std::optional<std::filesystem::path> program_dir;
  };
  // PATH is split at each colon, and nothing is filtered yet: the double colon in the first row
  // yields an empty entry, which tool_candidates drops later. An unset PATH gives no entries,
  // while an empty one gives a single empty entry. The program folder is the parent of the
  // program's path.
  const std::vector<Case> cases = {
      {"entries kept in order, empty ones too",
       "/usr/bin::bin:/opt/ff/",
       "/opt/app/bin/server",
       {"/usr/bin", "", "bin", "/opt/ff/"},
       "/opt/app/bin"},
      {"unset PATH, unreadable program", std::nullopt, std::nullopt, {}, std::nullopt},
      {"PATH set but empty", "", "/server", {""}, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvironmentReader reader{.variable = [&](std::string_view name) -> std::optional<std::string> {
                               return name == "PATH" ? c.path : std::nullopt;
                             },
                             .program_path = [&] { return c.program; }};
    const auto env = tool_environment_read(reader);
    EXPECT_EQ(env.path_dirs, c.path_dirs);
    EXPECT_EQ(env.program_dir, c.program_dir);
    // The install folders are fixed and don't come from the reader.
    EXPECT_EQ(env.install_dirs, kInstallDirs);
  }
}

// The order is configured path, program folder, PATH entries, install folders. A place that comes
// up again keeps its first position, and paths are compared after extra slashes are removed.
TEST(ToolCandidates, OrderWithoutDuplicatesOrRelativePlaces) {
  struct Case {
    std::string name;
    ToolKind kind;
    std::optional<std::filesystem::path> configured;
    ToolEnvironment env;
    Paths candidates;
  };
  // These are /usr/local/bin and /usr/bin. In the first row /usr/bin is also on PATH, so its
  // candidate keeps the PATH position and only /usr/local/bin adds one at the end.
  const Paths install = kInstallDirs;
  const std::vector<Case> cases = {
      {"every source in order",
       ToolKind::Ffmpeg,
       "/opt/custom/ffmpeg-6",
       {{"/home/u/bin", "/usr/bin"}, "/opt/app", install},
       {"/opt/custom/ffmpeg-6", "/opt/app/ffmpeg", "/home/u/bin/ffmpeg", "/usr/bin/ffmpeg",
        "/usr/local/bin/ffmpeg"}},
      {"a folder listed twice gives one candidate",
       ToolKind::Ffmpeg,
       std::nullopt,
       {{"/opt/ff", "/opt/ff/", "/opt//ff"}, std::nullopt, {}},
       {"/opt/ff/ffmpeg"}},
      {"a configured path equal to the program folder's is listed once, first",
       ToolKind::Ffprobe,
       "/opt/app/ffprobe",
       {{"/opt/app"}, "/opt/app", {}},
       {"/opt/app/ffprobe"}},
      {"empty and relative PATH entries are skipped",
       ToolKind::Ffmpeg,
       std::nullopt,
       {{"", ".", "bin", "./tools", "/srv/bin"}, std::nullopt, {}},
       {"/srv/bin/ffmpeg"}},
      {"letter case makes two folders",
       ToolKind::Ffmpeg,
       std::nullopt,
       {{"/Opt/Bin", "/opt/bin"}, std::nullopt, {}},
       {"/Opt/Bin/ffmpeg", "/opt/bin/ffmpeg"}},
      {"nothing known but the install folders",
       ToolKind::Ffprobe,
       std::nullopt,
       {{}, std::nullopt, install},
       {"/usr/local/bin/ffprobe", "/usr/bin/ffprobe"}},
      {"a relative configured path is still listed (and never run)",
       ToolKind::Ffmpeg,
       "ffmpeg",
       {{}, std::nullopt, {}},
       {"ffmpeg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto configured = c.configured;
    // The other tool gets a path of its own that no row expects, so a mix-up of the two settings
    // would show in the list.
    const auto locator = c.kind == ToolKind::Ffmpeg ? locator_of(configured, "/elsewhere/x", c.env)
                                                    : locator_of("/elsewhere/x", configured, c.env);
    EXPECT_EQ(tool_candidates(locator, c.kind), c.candidates);
  }
}

// The text is cut at the first line feed, and a carriage return just before it goes too. One in
// the middle of the line stays, and a leading line feed gives an empty version.
TEST(VersionLine, FirstLineWithoutItsEnd) {
  EXPECT_EQ(version_line("ffmpeg version 5.1.6\r\nbuilt with gcc 12\n"), "ffmpeg version 5.1.6");
  EXPECT_EQ(version_line("ffprobe version 5.1\nx"), "ffprobe version 5.1");
  EXPECT_EQ(version_line("only line"), "only line");
  EXPECT_EQ(version_line("\nsecond"), "");
  EXPECT_EQ(version_line("a\rb\n"), "a\rb");
  EXPECT_EQ(version_line(""), "");
}

// A folder of stand-in tools written as shell scripts.
class ToolSearch : public ::testing::Test {
 protected:
  // Writes a shell script and returns its path. With executable false the file exists but has no
  // execute permission, so starting it fails.
  std::filesystem::path script(const std::filesystem::path& dir, const std::string& name,
                               const std::string& body, bool executable = true) {
    std::filesystem::create_directories(dir);
    const auto path = dir / name;
    ferrun_core::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }

  // If the search coroutine gives no result, this returns an empty lookup, so the test sees
  // nothing found and nothing tried.
  ToolLookup search(const ToolLocator& locator, ToolKind kind,
                    std::chrono::milliseconds limit = kVersionLimit) {
    auto result = rt.block_on(tool_search(locator, kind, pool.get_executor(), limit));
    return result.value_or(ToolLookup{});
  }

  TempDir tmp;
  // Declared before the runtime that uses it, so it outlives it.
  ferrun_core::sync::BlockingPool pool{2};
  ThreadedRuntime rt{pool, 4};
};

TEST_F(ToolSearch, FirstCandidateThatRunsIsFound) {
  const auto prog = tmp / "prog";
  const auto bin = tmp / "bin";
  // The shell's printf turns the escapes into a real CR LF, so this also checks that the stored
  // version has lost its line end.
  script(bin, "ffmpeg", "printf 'ffmpeg version 5.1.6\\r\\nconfiguration: --enable-gpl\\n'");
  const auto locator = locator_of(std::nullopt, std::nullopt, {{bin}, prog, {}});
  const auto lookup = search(locator, ToolKind::Ffmpeg);
  ASSERT_TRUE(lookup.found);
  EXPECT_EQ(lookup.found->path, bin / "ffmpeg");
  EXPECT_EQ(lookup.found->version, "ffmpeg version 5.1.6");
  // The program folder comes first and has no ffmpeg, yet its path is listed: tried holds the
  // candidates up to and including the one that ran.
  EXPECT_EQ(lookup.tried, (Paths{prog / "ffmpeg", bin / "ffmpeg"}));
}

TEST_F(ToolSearch, AFolderAsConfiguredPathIsRejectedAndTheSearchGoesOn) {
  // A folder exists and can carry execute permission, but it isn't a program, so the search must
  // move on to the next candidate.
  const auto folder = tmp / "tools";
  std::filesystem::create_directories(folder);
  const auto prog = tmp / "prog";
  const auto found = script(prog, "ffprobe", "echo 'ffprobe version 5.1'");
  const auto locator = locator_of(std::nullopt, folder, {{tmp / "bin"}, prog, {}});
  const auto lookup = search(locator, ToolKind::Ffprobe);
  ASSERT_TRUE(lookup.found);
  EXPECT_EQ(lookup.found->path, found);
  // The PATH candidate is missing from the list because the search stopped at the program folder's
  // tool.
  EXPECT_EQ(lookup.tried, (Paths{folder, found}));
}

// A candidate is accepted only if it exits with 0 within the limit and prints UTF-8. The first and
// third scripts would print a good version line, so printing one is not enough.
TEST_F(ToolSearch, CandidatesThatDoNotRunAreSkippedAndLogged) {
  struct Bad {
    std::string name;
    std::string body;
    bool executable;
  };
  const std::vector<Bad> bad = {
      {"exits non-zero", "echo 'ffmpeg version 5'; exit 3", true},
      {"prints bytes that are not UTF-8", "printf '\\377\\376'", true},
      {"is not executable", "echo 'ffmpeg version 5'", false},
      {"hangs", "exec sleep 30", true},
  };
  Paths dirs;
  // Each bad script gets a folder of its own, placed before the good one, so the search has to
  // pass all four.
  for (std::size_t i = 0; i < bad.size(); ++i) {
    dirs.push_back(tmp / ("bad" + std::to_string(i)));
    script(dirs.back(), "ffmpeg", bad[i].body, bad[i].executable);
  }
  const auto good_dir = tmp / "good";
  script(good_dir, "ffmpeg", "true");  // prints nothing: still found, with an empty version
  dirs.push_back(good_dir);
  // Must exist before the search starts, or the lines about rejected candidates would be missed.
  LogCapture log;
  const auto lookup = search(locator_of(std::nullopt, std::nullopt, {dirs, std::nullopt, {}}),
                             // Room for a shell to start on a loaded machine; the one
                             // that hangs costs this much.
                             ToolKind::Ffmpeg, std::chrono::milliseconds(3000));
  ASSERT_TRUE(lookup.found);
  EXPECT_EQ(lookup.found->path, good_dir / "ffmpeg");
  EXPECT_EQ(lookup.found->version, "");
  EXPECT_EQ(lookup.tried.size(), bad.size() + 1);
  std::size_t logged = 0;
  // Counts only lines with both the message and the tool's name, so other log output doesn't
  // disturb the count.
  for (const auto& line : log.lines()) {
    if (line.find("ferrun_jobs::tools: candidate does not run") != std::string::npos &&
        line.find("tool=ffmpeg") != std::string::npos) {
      ++logged;
    }
  }
  // One line per rejected candidate: four here, and none for the good one.
  EXPECT_EQ(logged, bad.size());
}

// A program in the current folder is never started, whether PATH points there through an
// empty or a relative entry or the configured path is relative.
TEST_F(ToolSearch, TheCurrentFolderIsNeverSearched) {
  const auto here = tmp / "here";
  // The script works, so the search would find it if it ever ran a program from this folder.
  script(here, "ffmpeg", "echo 'ffmpeg version planted'");
  // An install folder without tools keeps the search away from an ffmpeg that is really installed
  // on the machine.
  const auto empty_install = tmp / "install";
  std::filesystem::create_directories(empty_install);
  const auto previous = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is set back right after the search,
  // before the checks.
  std::filesystem::current_path(here);
  const auto lookup =
      search(locator_of("ffmpeg", std::nullopt, {{"", ".", "here"}, std::nullopt, {empty_install}}),
             ToolKind::Ffmpeg);
  std::filesystem::current_path(previous);
  EXPECT_FALSE(lookup.found);
  // The relative configured path is listed as tried although it was not started; the PATH entries
  // are not listed at all.
  EXPECT_EQ(lookup.tried, (Paths{"ffmpeg", empty_install / "ffmpeg"}));
}

// A lookup without a find still gives a runner, but one with no program. Its run() answers with
// NotFound, so callers need no null check.
TEST_F(ToolSearch, AToolThatWasNotFoundNeverRuns) {
  const auto bin = tmp / "bin";
  const auto found = script(bin, "ffmpeg", "echo 'ffmpeg version 5.1'");
  const auto locator = locator_of(std::nullopt, std::nullopt, {{bin}, std::nullopt, {}});
  const auto ffmpeg = tool_program_for(search(locator, ToolKind::Ffmpeg));
  const auto ffprobe = tool_program_for(search(locator, ToolKind::Ffprobe));
  EXPECT_EQ(ffmpeg->program(), found);
  EXPECT_EQ(ffprobe->program(), std::nullopt);
  CaptureSink sink(0);
  const FfmpegRun request{.args = {"-version"}, .timeout = {}, .low_priority = false};
  auto result = rt.block_on(ffprobe->run(request, sink, ShutdownSignal()));
  // The outer result says that the coroutine finished; the inner one must hold the error.
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_TRUE(result->error().is<ToolError::NotFound>());
}

// One call searches for both tools, and a missing ffprobe neither fails the call nor affects the
// ffmpeg that was found.
TEST_F(ToolSearch, LocateSearchesBothTools) {
  const auto bin = tmp / "bin";
  script(bin, "ffmpeg", "echo 'ffmpeg version 5.1'");
  const auto locator = locator_of(std::nullopt, std::nullopt, {{bin}, std::nullopt, {}});
  auto found = rt.block_on(tools_locate(locator, pool.get_executor()));
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->ffmpeg.found);
  EXPECT_EQ(found->ffmpeg.found->version, "ffmpeg version 5.1");
  EXPECT_FALSE(found->ffprobe.found);
  // The failed lookup still names the places that were tried.
  EXPECT_EQ(found->ffprobe.tried, Paths{bin / "ffprobe"});
}

}  // namespace
}  // namespace ferrun_jobs::tools_test
