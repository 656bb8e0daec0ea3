// The window's entry as the program shell calls it: it takes the single-instance lock (held
// while the window runs) and whether to start hidden, and returns when the window has
// closed for good, or the window library's error.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_gui::app {

struct WindowError {
  std::string message;
  // The text shown to the user and logged.
  std::string text() const { return message; }
  // The form the process prints after "Error: " when it ends with this error.
  std::string debug() const;
};

using WindowOutcome = std::expected<void, WindowError>;
using RunWindow =
    std::function<WindowOutcome(std::optional<ferrun_core::settings::InstanceLock>, bool)>;

WindowOutcome gui_run_window(std::optional<ferrun_core::settings::InstanceLock> lock,
                             bool start_minimized);

}  // namespace ferrun_gui::app
