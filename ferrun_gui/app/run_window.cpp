// The window's entry while this build has no window library.
#include "ferrun_gui/app/run_window.hpp"

#include <fmt/format.h>

namespace ferrun_gui::app {

std::string WindowError::debug() const {
  std::string quoted;
  for (const char c : message) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("WindowError {{ message: \"{}\" }}", quoted);
}

WindowOutcome gui_run_window(std::optional<ferrun_core::settings::InstanceLock> lock,
                             bool start_minimized) {
  (void)start_minimized;
  lock.reset();
  return std::unexpected(WindowError{"this build of the program has no window yet"});
}

}  // namespace ferrun_gui::app
