// ToolError: what can go wrong when an outside tool (ffmpeg, ffprobe) is run, with the
// texts the user and the logs see, and ExitStatus, how a child ended.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <variant>

#include "ferrun_core/error.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/process/exit_status.hpp"

namespace ferrun_jobs {

using ferrun_core::CoreError;
using ferrun_core::IoError;

using ferrun_core::process::ExitStatus;

// "exit code: 1"; a code that is negative as a signed number as "exit code: 0x" and its
// eight hexadecimal digits; a child ended by a signal as "signal: 9".
std::string exit_status_display(const ExitStatus& status);

struct ToolError {
  struct Unimplemented {
    std::string owner;
  };
  struct Start {
    std::string program;
    IoError error;
  };
  struct Exited {
    std::string program;
    ExitStatus exit_status;
    std::string stderr_text;
  };
  struct NotUtf8 {
    std::string program;
  };
  struct Cancelled {};
  struct TimedOut {
    std::uint64_t seconds = 0;
  };
  struct NotFound {};
  struct Io {
    IoError error;
  };
  struct Core {
    CoreError error;
  };
  using Variant =
      std::variant<Unimplemented, Start, Exited, NotUtf8, Cancelled, TimedOut, NotFound, Io, Core>;

  Variant value;

  template <class T>
  requires std::constructible_from<Variant, T&&> ToolError(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  static ToolError io(IoError e) { return ToolError(Io{std::move(e)}); }
  static ToolError cancelled() { return ToolError(Cancelled{}); }
  static ToolError not_found() { return ToolError(NotFound{}); }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  std::size_t index() const { return value.index(); }

  std::string message() const;
};

inline std::string tool_error_display(const ToolError& error) {
  return error.message();
}

}  // namespace ferrun_jobs
