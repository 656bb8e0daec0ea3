// Making the demo clips with an ffmpeg of the test's own: which clips are made, what a
// failure says, and how the run's settings change.
#include <fstream>

#include <gtest/gtest.h>

#include "ferrun_cli/demo.hpp"
#include "ferrun_cli/testing/runtime.hpp"

namespace ferrun_cli::demo_make_test {
namespace {

using ferrun_core::settings::AppDirs;
using ferrun_core::settings::LibraryFolder;
using ferrun_core::settings::Settings;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using testing::write_script;

// Fixture that makes the demo clips with a shell script standing in for ffmpeg. prepare() runs the
// clip maker on the temp folder, the script appends one line to runs.log for each clip it is asked
// for, and log() and runs() then tell which clips were really made and in what order.
class DemoMake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Logs each run and writes its last argument, the output file, as ffmpeg would.
    write_fake_ffmpeg("basename \"$last\" >> '" + log().string() + "'\necho clip > \"$last\"\n");
    dirs_.data_dir = tmp_ / "data";
  }
  // An ffmpeg that answers the version search and then runs `body` with $last set.
  void write_fake_ffmpeg(const std::string& body) {
    // The version question is answered before `body` runs, so the search for ffmpeg adds no line
    // to the log and runs() counts clips only. `for last; do :; done` walks the arguments and
    // leaves the last one in $last.
    write_script(tmp_ / "tools/ffmpeg",
                 "if [ \"$1\" = -version ]; then echo 'ffmpeg version fake'; exit 0; fi\n"
                 "for last; do :; done\n" +
                     body);
  }
  std::filesystem::path log() const { return tmp_ / "runs.log"; }
  std::size_t runs() const {
    const auto text = read_file(log());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  ferrun_jobs::ToolEnvironment tools() const {
    ferrun_jobs::ToolEnvironment env;
    env.path_dirs = {tmp_ / "tools"};
    return env;
  }
  std::expected<Settings, CliError> prepare(Settings settings,
                                            std::optional<std::filesystem::path> dir) {
    // block_on adds an outer layer that is empty when the command did not finish in time. Folding
    // it into the command's own result leaves the tests one thing to check.
    auto result = rt_.block_on(
        demo_library_prepare(std::move(settings), dirs_, std::move(dir), tools(), rt_.context()));
    if (!result) return std::unexpected(CliError::message("timed out"));
    return std::move(*result);
  }

  // Members are destroyed in reverse order, so the runtime goes first and the folder its commands
  // worked in goes last.
  TempDir tmp_;
  AppDirs dirs_;
  testing::CommandRuntime rt_;
};

TEST_F(DemoMake, MakesTheFiveClipsInTheDataFolderAndChangesTheRunsSettings) {
  Settings saved;
  saved.folders = {{"/videos", true}};
  auto settings = prepare(saved, std::nullopt);
  ASSERT_TRUE(settings.has_value()) << cli_error_display(settings.error());
  const auto folder = tmp_ / "data/demo";
  for (const auto& clip : kDemoClips) {
    EXPECT_EQ(read_file(folder / std::string(clip.name)), "clip\n") << clip.name;
    // ffmpeg writes to the name with .partial, as the log below shows, and the clip must end up
    // under its plain name with no partial file left.
    EXPECT_FALSE(std::filesystem::exists(folder / (std::string(clip.name) + ".partial")));
  }
  EXPECT_EQ(read_file(log()),
            "Demo Harbour VR180 SBS.mp4.partial\nDemo Orbit VR180 SBS Part1.mp4.partial\n"
            "Demo Orbit VR180 SBS Part2.mp4.partial\nDemo Concert 3D HSBS.mp4.partial\n"
            "Demo City Flat 2D.mp4.partial\n");
  // The saved folder keeps its place and the demo folder is added after it, enabled. The limit of
  // 0 keeps clips of a few seconds from being hidden.
  EXPECT_EQ(settings->folders, (std::vector<LibraryFolder>{{"/videos", true}, {folder, true}}));
  EXPECT_EQ(settings->library.hide_short_clips_under_sec, 0U);
}

TEST_F(DemoMake, FinishedClipsAreKept) {
  const auto folder = tmp_ / "demo";
  ASSERT_TRUE(prepare({}, folder).has_value());
  EXPECT_EQ(runs(), 5U);
  ASSERT_TRUE(prepare({}, folder).has_value());
  EXPECT_EQ(runs(), 5U);  // a second run starts no ffmpeg

  std::filesystem::remove(folder / "Demo Concert 3D HSBS.mp4");
  // Only the removed clip is made again: 5 runs and 1 more give 6, and the last log line names it.
  ASSERT_TRUE(prepare({}, folder).has_value());
  EXPECT_EQ(runs(), 6U);
  EXPECT_TRUE(read_file(log()).ends_with("Demo Concert 3D HSBS.mp4.partial\n"));
}

TEST_F(DemoMake, ASavedDisabledDemoFolderStaysDisabled) {
  const auto folder = tmp_ / "demo";
  Settings saved;
  // The trailing slash and the false flag are both deliberate: the entry must be recognised as the
  // demo folder, gain no second entry and stay disabled, while the five clips are still made.
  saved.folders = {{folder.string() + "/", false}};
  auto settings = prepare(saved, folder);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->folders, saved.folders);
  EXPECT_EQ(runs(), 5U);
}

TEST_F(DemoMake, AFolderUnderAClipsNameIsNoClip) {
  const auto folder = tmp_ / "demo";
  // A folder stands where the first clip belongs. It does not count as a finished clip, so ffmpeg
  // runs once, then the file cannot take that name and the command stops before the second clip.
  std::filesystem::create_directories(folder / "Demo Harbour VR180 SBS.mp4" / "inside");
  auto settings = prepare({}, folder);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(runs(), 1U);
  EXPECT_NE(settings.error().get_if<CliError::Io>(), nullptr);
  EXPECT_TRUE(cli_error_display(settings.error()).starts_with("i/o error: "));
}

TEST_F(DemoMake, AFailingFfmpegStopsAtTheFirstClip) {
  // The run is logged before the script fails, so runs() still counts it. The spaces around the
  // encoder message must be gone from the error text.
  write_fake_ffmpeg("echo run >> '" + log().string() +
                    "'\necho \"  Unknown encoder 'libx265'  \" >&2\nexit 1\n");
  auto settings = prepare({}, tmp_ / "demo");
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(cli_error_display(settings.error()),
            "ffmpeg could not make the demo clip Demo Harbour VR180 SBS.mp4: `" +
                (tmp_ / "tools/ffmpeg").string() +
                "` exited with exit code: 1: Unknown encoder 'libx265'");
  EXPECT_EQ(runs(), 1U);
}

TEST_F(DemoMake, WithoutFfmpegNothingIsCreated) {
  std::filesystem::remove(tmp_ / "tools/ffmpeg");
  auto settings = prepare({}, std::nullopt);
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(cli_error_display(settings.error()), std::string(kDemoFfmpegNotFound));
  // Not even the data folder may exist after the failure, so a missing ffmpeg leaves no empty
  // folders behind.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data"));
}

}  // namespace
}  // namespace ferrun_cli::demo_make_test
