// ComposeError: why the backend could not be built, or why its shutdown failed. Each
// variant prints the wrapped error's own text; only an operating-system or task failure
// adds "i/o error: ".
#pragma once

#include <string>
#include <variant>

#include "ferrun_core/error.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_jobs/tool_error.hpp"
#include "ferrun_server/engine/server_error.hpp"

namespace ferrun_gui::compose {

struct ComposeError {
  struct Core {
    ferrun_core::CoreError error;
  };
  struct Server {
    ferrun_server::engine::ServerError error;
  };
  struct Tool {
    ferrun_jobs::ToolError error;
  };
  struct Io {
    ferrun_core::IoError error;
  };
  using Variant = std::variant<Core, Server, Tool, Io>;

  Variant value;

  static ComposeError core(ferrun_core::CoreError error) { return {Core{std::move(error)}}; }
  static ComposeError server(ferrun_server::engine::ServerError error) {
    return {Server{std::move(error)}};
  }
  // A blocking task that threw: kind "other" with the task's failure text.
  static ComposeError task_failed(std::string text);

  std::string message() const;
};

}  // namespace ferrun_gui::compose
