// The window's entry as the program shell calls it: it takes the single-instance lock (held
// while the window runs) and whether to start hidden, and returns when the window has
// closed for good, or the window library's error.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/app/window_error.hpp"

namespace ferrun_gui::app {

using RunWindow =
    std::function<WindowOutcome(std::optional<ferrun_core::settings::InstanceLock>, bool)>;

WindowOutcome gui_run_window(std::optional<ferrun_core::settings::InstanceLock> lock,
                             bool start_minimized);

}  // namespace ferrun_gui::app
