// The pickers' zenity command and how its answer is read.
#include "ferrun_gui/app/platform/zenity_dialogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/env_lookup.hpp"

namespace ferrun_gui::platform::zenity_dialogs_test {
namespace {

using ferrun_core::process::ExitStatus;

// The command is built as a list with one element per argument, so the spaces in a title and the
// "; rm -rf /" of the second case stay inside the one --title= element. A folder picker differs
// from a file picker only by the extra --directory.
TEST(ZenityPicker, ArgumentsPerKind) {
  EXPECT_EQ(zenity_picker_args(PickerKind::Folder, "Add a library folder"),
            (std::vector<std::string>{"--file-selection", "--title=Add a library folder",
                                      "--directory"}));
  EXPECT_EQ(zenity_picker_args(PickerKind::File, "Choose ffmpeg; rm -rf /"),
            (std::vector<std::string>{"--file-selection", "--title=Choose ffmpeg; rm -rf /"}));
}

// A path comes back only when the exit code is 0, no signal ended the process and something is
// left once the line end is cut off.
TEST(ZenityPicker, ChosenCancelledAndFailed) {
  EXPECT_EQ(zenity_picker_result(ExitStatus{}, "/srv/My Videos\n"),
            std::filesystem::path("/srv/My Videos"));
  EXPECT_FALSE(zenity_picker_result(ExitStatus{.code = 1}, ""));  // cancelled
  // The signal decides here: code 0 and a printed path do not count when the process was killed.
  EXPECT_FALSE(zenity_picker_result(ExitStatus{.code = 0, .signal = 9}, "/srv\n"));
  EXPECT_FALSE(zenity_picker_result(ExitStatus{}, "\n"));
}

// A zenity of our own on PATH: the script's body after its first line.
ZenityDialogs fake_zenity(const std::filesystem::path& dir, const std::string& body) {
  const auto program = dir / "zenity";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before it is made executable and run.
  std::ofstream(program) << "#!/bin/sh\n" << body << "\n";
  ::chmod(program.c_str(), 0755);
  // PATH holds nothing but the test's folder, so a zenity installed on the machine is not picked
  // up by this lookup.
  return ZenityDialogs(ferrun_gui::testing::env_of({{"PATH", dir.string()}}));
}

TEST(ZenityPicker, TheChosenPathIsWhatZenityPrints) {
  ferrun_core::testing::TempDir tmp;
  auto dialogs = fake_zenity(tmp.path(), "echo /srv/chosen");
  EXPECT_EQ(dialogs.pick_folder("Add a library folder"), std::filesystem::path("/srv/chosen"));
}

TEST(ZenityPicker, CancelClosesTheOpenPickerAndAnyLaterOne) {
  ferrun_core::testing::TempDir tmp;
  // The script creates this file first, which tells the test that the picker is really running
  // before it cancels.
  const auto started = tmp / "started";
  // Left alone, it would answer after half a minute; closed, its answer does not count.
  auto dialogs =
      fake_zenity(tmp.path(), "touch '" + started.string() + "'\necho /srv/late\nexec sleep 30");
  // Starts with a value, so an empty answer at the end proves that pick_folder returned one. The
  // picker thread writes it, and the test reads it only after the join.
  std::optional<std::filesystem::path> answer = std::filesystem::path("not yet");
  std::thread picker([&] { answer = dialogs.pick_folder("Add a library folder"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Only noted here and asserted after the join: a failed ASSERT leaves the test at once, and
  // destroying a thread that is still joinable ends the whole program.
  const bool opened = std::filesystem::exists(started);
  dialogs.cancel();
  picker.join();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(answer);
  EXPECT_FALSE(dialogs.pick_file("Choose ffmpeg")) << "the window is ending: no new picker";
}

}  // namespace
}  // namespace ferrun_gui::platform::zenity_dialogs_test
