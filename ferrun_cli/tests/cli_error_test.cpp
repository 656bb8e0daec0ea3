/*
 * Pins the exact text that cli_error_display gives for errors wrapped in a CliError, from settings
 * and I/O failures to tool, server, backend and lock errors. One table pairs each constructed
 * error with its full expected line, and one loop compares them. Lines that end in a system
 * message are built from the same IoError as the error itself, so the table does not depend on the
 * platform's wording for ENOENT.
 */
#include "ferrun_cli/cli_error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace ferrun_cli::cli_error_test {
namespace {

using ferrun_core::CoreError;
using ferrun_core::IoError;
using ferrun_core::settings::InstanceLockError;

TEST(CliError, TextsOfEachVariant) {
  const auto io = IoError::from_errno(ENOENT);
  struct Case {
    const char* name;
    CliError error;
    std::string text;
  };
  // The same IoError arrives by four routes: bare, inside a CoreError, inside a failed backend and
  // inside a lock error. The first three must read alike, with "i/o error: " exactly once; the
  // lock puts its own prefix in front instead.
  const std::vector<Case> cases = {
      {"core", CliError(CoreError::invalid_settings("network.port: out of range")),
       "invalid settings: network.port: out of range"},
      {"core io keeps its own prefix once", CliError(CoreError(io)), "i/o error: " + io.text()},
      {"tool", CliError(ferrun_jobs::ToolError(ferrun_jobs::ToolError::NotUtf8{"/usr/bin/ffmpeg"})),
       "`/usr/bin/ffmpeg` printed non-UTF-8 output"},
      {"server",
       CliError(CliError::Server{ferrun_server::engine::ServerError{
           ferrun_server::engine::ServerError::Mdns{{"Bad state"}}}}),
       "mDNS error: Bad state"},
      {"backend core",
       CliError(CliError::BackendFailed{ferrun_gui::compose::ComposeError::core(
           CoreError::invalid_settings("network.port: out of range"))}),
       "invalid settings: network.port: out of range"},
      {"backend io is an i/o error like any other",
       CliError(CliError::BackendFailed{{ferrun_gui::compose::ComposeError::Io{io}}}),
       "i/o error: " + io.text()},
      {"lock held",
       CliError(CliError::Lock{InstanceLockError{InstanceLockError::AlreadyRunning{}}}),
       "another copy of the app is already running with this data directory"},
      {"lock io", CliError(CliError::Lock{InstanceLockError{InstanceLockError::Io{io}}}),
       "could not take the single-instance lock: " + io.text()},
      {"io", CliError(io), "i/o error: " + io.text()},
      {"json", CliError(CliError::Json{{"path is not valid UTF-8"}}),
       "JSON error: path is not valid UTF-8"},
      {"message", CliError::message("no folders: name some, or add folders to the settings"),
       "no folders: name some, or add folders to the settings"},
  };
  for (const auto& c : cases) {
    // Failures in the loop all report the same source line, so the trace tells which row is meant.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli_error_display(c.error), c.text);
  }
}

}  // namespace
}  // namespace ferrun_cli::cli_error_test
