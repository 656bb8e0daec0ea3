// Why the window could not run: the window library's error, as the user reads it and as
// the process prints it.
#pragma once

#include <expected>
#include <string>

namespace ferrun_gui::app {

struct WindowError {
  std::string message;
  // The text shown to the user and logged.
  std::string text() const { return message; }
  // The form the process prints after "Error: " when it ends with this error.
  std::string debug() const;
};

using WindowOutcome = std::expected<void, WindowError>;

}  // namespace ferrun_gui::app
