// CliError: the one error of every console command, and the text that follows "error: "
// on the failure line.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "ferrun_core/error.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/json/error.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/compose/error.hpp"
#include "ferrun_jobs/tool_error.hpp"
#include "ferrun_server/engine/server_error.hpp"

namespace ferrun_cli {

struct CliError {
  struct Core {
    ferrun_core::CoreError error;
  };
  struct Server {
    ferrun_server::engine::ServerError error;
  };
  struct Tool {
    ferrun_jobs::ToolError error;
  };
  // The backend could not be built, or its shutdown failed.
  struct BackendFailed {
    ferrun_gui::compose::ComposeError error;
  };
  struct Lock {
    ferrun_core::settings::InstanceLockError error;
  };
  struct Io {
    ferrun_core::IoError error;
  };
  struct Json {
    ferrun_core::json::JsonError error;
  };
  struct Message {
    std::string text;
  };
  using Variant = std::variant<Core, Server, Tool, BackendFailed, Lock, Io, Json, Message>;

  Variant value;

  template <class T>
  requires std::constructible_from<Variant, T&&> CliError(T&& v)
      : value(std::forward<T>(v)) {}                                 // NOLINT: implicit by design
  CliError(ferrun_core::CoreError e) : value(Core{std::move(e)}) {}  // NOLINT
  CliError(ferrun_core::IoError e) : value(Io{std::move(e)}) {}      // NOLINT
  CliError(ferrun_jobs::ToolError e) : value(Tool{std::move(e)}) {}  // NOLINT

  static CliError message(std::string text) { return CliError(Message{std::move(text)}); }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// The wrapped errors' own texts, unchanged; only Io, Json and the i/o cases of Lock and
// BackendFailed add a prefix.
std::string cli_error_display(const CliError& error);

}  // namespace ferrun_cli
