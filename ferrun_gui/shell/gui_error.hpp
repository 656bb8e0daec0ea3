// GuiError: why the windowed program's start-up, logging or autostart failed. Each variant
// prints the wrapped error's own text; an operating-system error adds "i/o error: " and a
// logging set-up failure "logging: ".
#pragma once

#include <string>
#include <variant>

#include "ferrun_core/error.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_gui/compose/error.hpp"

namespace ferrun_gui {

struct GuiError {
  struct Io {
    ferrun_core::IoError error;
  };
  struct Core {
    ferrun_core::CoreError error;
  };
  struct BackendFailed {
    compose::ComposeError error;
  };
  struct Autostart {
    std::string message;
  };
  struct Logging {
    std::string message;
  };
  using Variant = std::variant<Io, Core, BackendFailed, Autostart, Logging>;

  Variant value;

  static GuiError autostart(std::string message) { return {Autostart{std::move(message)}}; }
  static GuiError logging(std::string message) { return {Logging{std::move(message)}}; }

  std::string message() const;
};

}  // namespace ferrun_gui
