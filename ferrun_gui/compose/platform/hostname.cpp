// "hostname" as a child process.
#include "ferrun_gui/compose/platform/hostname.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ferrun_core/process/child_process.hpp"
#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_gui::compose::platform {

namespace {

// Finds a program on PATH, runs it as a child without arguments and gathers its standard output
// and exit code. The output is read to its end before the child is waited for: in the other order
// a child that filled the pipe would block on writing while this side waited for its exit.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const auto path = ferrun_core::settings::process_env("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    // An empty entry, as in "/usr/bin::/bin", conventionally means the current folder; it gives an
    // empty path, which is not absolute and is passed over.
    if (dir.is_absolute()) {
      const auto candidate = dir / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<HostnameOutput> run_hostname() {
  const auto program = find_on_path("hostname");
  if (!program) return std::nullopt;
  auto child = ferrun_core::process::ChildProcess::spawn({.program = *program, .args = {}});
  if (!child) return std::nullopt;
  // Standard error is not read: it goes nowhere once its end is closed here.
  { auto err = child->take_stderr(); }
  auto out_fd = child->take_stdout();
  HostnameOutput output;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(out_fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // A read interrupted by a signal is tried again; end of file and other errors end the loop
    // with what was read so far.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto status = child->wait();
  if (!status) return std::nullopt;
  // A child ended by a signal has no exit code of its own and is given -1.
  output.exit_code = status->signal == 0 ? status->code : -1;
  return output;
}

}  // namespace ferrun_gui::compose::platform
