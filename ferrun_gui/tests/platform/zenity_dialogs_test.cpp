// The pickers' zenity command and how its answer is read.
#include "ferrun_gui/platform/zenity_dialogs.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::platform::zenity_dialogs_test {
namespace {

using ferrun_core::process::ExitStatus;

TEST(ZenityPicker, ArgumentsPerKind) {
  // Folder is the kind that adds --directory; a File picker gets no flag of its own.
  EXPECT_EQ(zenity_picker_args(PickerKind::Folder, "Add a library folder"),
            (std::vector<std::string>{"--file-selection", "--title=Add a library folder",
                                      "--directory"}));
  // The title stays one element of the argument vector, with its semicolon and spaces unescaped.
  EXPECT_EQ(zenity_picker_args(PickerKind::File, "Choose ffmpeg; rm -rf /"),
            (std::vector<std::string>{"--file-selection", "--title=Choose ffmpeg; rm -rf /"}));
}

TEST(ZenityPicker, ChosenCancelledAndFailed) {
  // The line end is cut off, while the space inside the path stays.
  EXPECT_EQ(zenity_picker_result(ExitStatus{}, "/srv/My Videos\n"),
            std::filesystem::path("/srv/My Videos"));
  EXPECT_FALSE(zenity_picker_result(ExitStatus{.code = 1}, ""));  // cancelled
  // Death by a signal outweighs both the zero code and the printed path.
  EXPECT_FALSE(zenity_picker_result(ExitStatus{.code = 0, .signal = 9}, "/srv\n"));
  // Success with an empty line gives no path, not an empty one.
  EXPECT_FALSE(zenity_picker_result(ExitStatus{}, "\n"));
}

}  // namespace
}  // namespace ferrun_gui::platform::zenity_dialogs_test
