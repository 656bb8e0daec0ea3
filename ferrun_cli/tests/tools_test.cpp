// The tools report and the ffprobe search, with tool folders of the test's own in place of
// the PC's (no PATH of the machine, no install folders).
#include <gtest/gtest.h>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/testing/runtime.hpp"

namespace ferrun_cli::tools_test {
namespace {

using ferrun_core::testing::TempDir;
using testing::write_script;

// Builds a locator that looks in `dirs` in the order given, so a test decides which candidate
// comes first.
ferrun_jobs::ToolLocator locator_in(std::vector<std::filesystem::path> dirs) {
  ferrun_jobs::ToolEnvironment env;
  env.path_dirs = std::move(dirs);
  return ferrun_jobs::tool_locator_new({}, std::move(env));
}

TEST(ToolsReport, NothingFound) {
  testing::CommandRuntime rt;
  TempDir tmp;
  ASSERT_TRUE(rt.block_on(cli_tools_report(locator_in({tmp.path(), ""}), rt.context())));
  // A missing tool is part of the report: each of the two gets its own line.
  EXPECT_EQ(rt.out(), "ffmpeg: not found\nffprobe: not found\n");
}

TEST(ToolsReport, FirstWorkingCandidateWithItsFirstVersionLine) {
  testing::CommandRuntime rt;
  TempDir tmp;
  // This candidate comes first but exits with 3, so the search must go on to "good" and stop
  // there, before "later".
  write_script(tmp / "broken/ffmpeg", "echo 'ffmpeg version broken'\nexit 3\n");
  // The carriage return and the second line must both be cut, leaving "ffmpeg version 9.9 test" in
  // the report.
  write_script(tmp / "good/ffmpeg", "printf 'ffmpeg version 9.9 test\\r\\nconfiguration\\n'\n");
  write_script(tmp / "later/ffmpeg", "echo 'ffmpeg version later'\n");
  std::filesystem::create_directories(tmp / "broken/ffprobe");  // a folder is no program
  write_script(tmp / "later/ffprobe", "printf ''\n");           // runs, prints nothing

  const auto locator = locator_in({tmp / "missing", tmp / "broken", tmp / "good", tmp / "later"});
  ASSERT_TRUE(rt.block_on(cli_tools_report(locator, rt.context())));
  // An ffprobe that runs but prints nothing still counts as found, which leaves the parentheses
  // empty.
  EXPECT_EQ(rt.out(), "ffmpeg: " + (tmp / "good/ffmpeg").string() +
                          " (ffmpeg version 9.9 test)\nffprobe: " +
                          (tmp / "later/ffprobe").string() + " ()\n");
}

TEST(FindFfprobe, ExplicitPathIsTakenWithoutLooking) {
  testing::CommandRuntime rt;
  TempDir tmp;
  // The path does not need to exist, and the locator has no folders to search, so the answer can
  // only be the path passed in.
  auto found = rt.block_on(cli_find_ffprobe_with(std::filesystem::path("/nowhere/ffprobe"),
                                                 locator_in({}), rt.context()));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, "/nowhere/ffprobe");
}

TEST(FindFfprobe, SearchFindsOrNamesTheOption) {
  testing::CommandRuntime rt;
  TempDir tmp;
  auto none =
      rt.block_on(cli_find_ffprobe_with(std::nullopt, locator_in({tmp.path()}), rt.context()));
  ASSERT_TRUE(none.has_value());
  ASSERT_FALSE(none->has_value());
  // The error names the option that helps, so the user can go on without changing PATH.
  EXPECT_EQ(cli_error_display(none->error()), "ffprobe not found; pass --ffprobe");

  // The same folder is searched again with a new locator, so the added script is the only
  // difference between the failure and the success.
  write_script(tmp / "ffprobe", "echo 'ffprobe version t'\n");
  auto found =
      rt.block_on(cli_find_ffprobe_with(std::nullopt, locator_in({tmp.path()}), rt.context()));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, tmp / "ffprobe");
}

}  // namespace
}  // namespace ferrun_cli::tools_test
