// The windowed program's start on the main thread: app folders, the single-instance lock
// or the show request to the copy already running, logging, "--minimized", the window and
// the dialog when it cannot open; and the exit codes (0 normal end or another copy runs,
// 1 the window failed, 101 an uncaught exception on the main thread).
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/app/run_window.hpp"
#include "ferrun_gui/shell/gui_error.hpp"
#include "ferrun_gui/shell/logging/daily_file.hpp"

namespace ferrun_gui {

inline constexpr std::string_view kGuiLogTarget = "ferrun_gui";

inline constexpr int kExitWindowFailed = 1;
inline constexpr int kExitPanic = 101;

using LoggingInit = std::function<std::expected<std::shared_ptr<logging::DailyLogFile>, GuiError>(
    const ferrun_core::settings::AppDirs&)>;
using FailureDialog = std::function<void(std::string_view body)>;

// What the start-up sequence works with; the program passes the real ones.
struct GuiStart {
  ferrun_core::settings::EnvLookup env;
  std::vector<std::string> args;  // the program path first
  app::RunWindow run_window;
  LoggingInit logging_init;
  FailureDialog failure_dialog;
  std::ostream* err = nullptr;
};

// The start-up sequence; the window's outcome.
app::WindowOutcome gui_main(const GuiStart& start);

// The process entry: runs gui_main with the real environment, window, logging and dialog,
// and turns its outcome into the exit code.
int gui_process_main(int argc, char** argv);

}  // namespace ferrun_gui
