// Running the diagnostics commands, and the two providers.
#include "ferrun_server/diagnostics/platform/commands.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ferrun_core/process/child_process.hpp"
#include "ferrun_core/process/program_files.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_jobs/tool_error.hpp"

namespace ferrun_server::diagnostics {

namespace asio = boost::asio;
namespace platform = ferrun_core::process;

namespace {

// Windows finds a bare program name on its search path; so does this build, on PATH.
std::filesystem::path resolve_program(const std::string& program) {
  // A name with a slash is already a path, so "./tool" or "/usr/bin/tool" is returned as it stands
  // and PATH is never consulted.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  // Takes one entry per turn off the front of the view. With "/a::/b" the turns see "/a", then an
  // empty entry, which is skipped, then "/b", where no colon is left and the loop ends. An unset
  // PATH gives an empty view and no turn at all.
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      const auto candidate = std::filesystem::path(dir) / program;
      // Both tests are needed: access() with X_OK also succeeds on a directory that may be
      // searched, so it alone could pick a folder of the same name.
      if (platform::is_file_following_links(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // With no match the bare name goes back unchanged, and the outcome is left to the spawn.
  return program;
}

// Reads both pipes to their end together, so that neither can fill and stall the child.
std::string read_output(int out_fd, int err_fd) {
  std::string out;
  char buffer[16384];
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  // poll() ignores an entry whose descriptor is negative and reports no events for it, so -1 marks
  // a pipe that is absent or finished.
  if (out_fd < 0) fds[0].fd = -1;
  if (err_fd < 0) fds[1].fd = -1;
  // Ends when both pipes are finished. The wait has no timeout, so a child that keeps a pipe open
  // keeps this thread here.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: a hang-up or an error is also settled by the read
      // below, which then returns the remaining bytes, zero or a failure.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of file and a read error both retire the pipe. What was collected before an error is
      // still returned.
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Standard error is drained, not used.
      if (i == 0) out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  return out;
}

// Chooses the command lines and reads the category from the output; where and how a command runs
// is up to the runner it was given.
class CommandProvider final : public DiagnosticsProvider {
 public:
  explicit CommandProvider(CommandRunner runner) : runner_(std::move(runner)) {}

  asio::awaitable<DiagnosticsResult<std::string>> firewall_listing() override {
    co_return co_await runner_(firewall_listing_command());
  }

  asio::awaitable<DiagnosticsResult<NetworkCategory>> network_category() override {
    auto output = co_await runner_(network_category_command());
    // A failed command passes its own error on, so the parser only sees the output of a run that
    // counted as a success.
    if (!output) co_return std::unexpected(std::move(output.error()));
    co_return network_category_parse(*output);
  }

  std::optional<std::string> current_exe() override {
    auto path = platform::own_program_path();
    if (!path) return std::nullopt;
    return path->string();
  }

 private:
  CommandRunner runner_;
};

// Neither a firewall listing nor a category exists to be read here.
class UnavailableProvider final : public DiagnosticsProvider {
 public:
  asio::awaitable<DiagnosticsResult<std::string>> firewall_listing() override {
    co_return std::unexpected(DiagnosticsError{std::string(kFirewallUnavailable)});
  }
  asio::awaitable<DiagnosticsResult<NetworkCategory>> network_category() override {
    co_return std::unexpected(DiagnosticsError{std::string(kCategoryUnavailable)});
  }
  std::optional<std::string> current_exe() override {
    auto path = platform::own_program_path();
    if (!path) return std::nullopt;
    return path->string();
  }
};

}  // namespace

CommandLine firewall_listing_command() {
  return {"netsh", {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in", "verbose"}};
}

CommandLine network_category_command() {
  return {"powershell.exe",
          {"-NoProfile", "-NonInteractive", "-Command",
           "Get-NetConnectionProfile | ForEach-Object { $_.NetworkCategory }"}};
}

// Spawns, drains both pipes, then waits, in that order: a child blocked on a full pipe would never
// exit, and waiting first would hang. The two pipe owners stay in scope while read_output works on
// their raw descriptors.
DiagnosticsResult<std::string> diagnostics_run_command(const std::string& program,
                                                       const std::vector<std::string>& args) {
  platform::SpawnRequest request{.program = resolve_program(program), .args = args};
  auto child = platform::ChildProcess::spawn(request);
  if (!child) return std::unexpected(DiagnosticsError{child.error().text()});
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  const std::string bytes = read_output(out.get(), err.get());
  auto status = child->wait();
  if (!status) return std::unexpected(DiagnosticsError{status.error().text()});
  std::string text = ferrun_core::utf8::text_from_bytes_lossy(bytes);
  // The exit status matters only when the text is blank. A tool that exits with 1 after printing a
  // message yields that message as a success; one that printed just a line break yields the error.
  if (!status->success() && ferrun_core::utf8::trim_white_space(text).empty()) {
    const std::string name = std::filesystem::path(program).filename().string();
    return std::unexpected(
        DiagnosticsError{name + " exited with " + ferrun_jobs::exit_status_display(*status)});
  }
  return text;
}

namespace {

// Takes its arguments by value because a coroutine keeps its parameters in its own frame, where
// they last until the awaited work is done.
asio::awaitable<DiagnosticsResult<std::string>> run_on_pool(
    ferrun_core::sync::BlockingExecutor pool, CommandLine line) {
  auto work = [line] { return diagnostics_run_command(line.program, line.args); };
  co_return co_await ferrun_core::sync::run_blocking(pool, work);
}

}  // namespace

CommandRunner blocking_command_runner(ferrun_core::sync::BlockingExecutor pool) {
  // A plain lambda, not a coroutine: it copies the pool into run_on_pool's frame, so the awaitable
  // does not depend on this function object staying alive.
  return [pool](CommandLine line) { return run_on_pool(pool, std::move(line)); };
}

std::shared_ptr<DiagnosticsProvider> command_diagnostics_provider(CommandRunner runner) {
  return std::make_shared<CommandProvider>(std::move(runner));
}

std::shared_ptr<DiagnosticsProvider> system_diagnostics_provider() {
  return std::make_shared<UnavailableProvider>();
}

}  // namespace ferrun_server::diagnostics
