// The console's runtime, asynchronous main and command dispatch.
#include "ferrun_cli/entry.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <exception>
#include <iostream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/json_output.hpp"
#include "ferrun_cli/logging.hpp"
#include "ferrun_cli/serve.hpp"
#include "ferrun_core/process/child_process.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/compose/host_runtime.hpp"

namespace ferrun_cli {

namespace {

// A standard stream the caller closed is held by /dev/null opened for reading only: no file
// the command opens can take its number (JSON written into a settings file or a child's
// pipe), and every write to it still fails, so the failure is reported.
void hold_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) ::close(held);
  }
}

// Each ffprobe run holds a handful of descriptors; the soft limit many sessions start with
// (1,024) is far below what the system allows the program, so it is raised to the hard one.
void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

// Ctrl+C, a polite kill (SIGTERM, how service managers stop a program) and the end of the
// session (SIGHUP) all mean "stop". A command that claimed the stop (serve) gets the first
// one and shuts down in order. Any other stops the command at once: every tool it started
// is killed, the failure line says why, and the status is the usual 128 + the signal.
// Waiting for the command's own frames could take as long as a stuck read on a share,
// which is what the user is getting away from.
void stop_on_signals(asio::signal_set& signals, CtrlC ctrl_c) {
  signals.async_wait([&signals, ctrl_c](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    if (ctrl_c.deliver()) {
      stop_on_signals(signals, ctrl_c);
      return;
    }
    ferrun_core::process::kill_all_children();
    std::cout.flush();
    std::cerr << "error: stopped by " << signal_name(sig) << std::endl;
    std::_Exit(128 + sig);
  });
}

// The program's one signal listener; a Ctrl+C that cannot be listened for is what every
// claim on it then reports.
CtrlC listen_for_signals(asio::signal_set& signals) {
  std::optional<ferrun_core::IoError> ctrl_c_error;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    signals.add(sig, ec);
    if (ec && sig == SIGINT) ctrl_c_error = ferrun_core::IoError::from_errno(ec.value());
  }
  CtrlC ctrl_c(std::move(ctrl_c_error));
  stop_on_signals(signals, ctrl_c);
  return ctrl_c;
}

}  // namespace

int cli_main(int argc, char** argv) {
  hold_closed_standard_streams();
  raise_descriptor_limit();
  std::vector<std::string> args(argv, argv + argc);
  std::optional<ferrun_gui::compose::HostRuntime> runtime;
  try {
    runtime.emplace(ferrun_gui::compose::console_runtime_options());
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 101;
  }
  asio::signal_set signals(runtime->io());
  auto ctrl_c = listen_for_signals(signals);
  CliContext context{runtime->executor(), runtime->pool(), &std::cout, &std::cerr,
                     ::isatty(STDERR_FILENO) == 1};
  context.ctrl_c = std::move(ctrl_c);
  auto done =
      asio::co_spawn(runtime->io(), cli_async_main(std::move(args), context), asio::use_future);
  return done.get();
}

asio::awaitable<int> cli_async_main(std::vector<std::string> args, CliContext context) {
  install_terminal_logging(ferrun_core::settings::process_env, *context.err);
  auto cli = cli_parse(args, *context.out, *context.err);
  if (!cli) {
    // Help or the version that never reached the reader is no success either.
    if (cli.error().status != kExitSuccess) co_return cli.error().status;
    auto written = output_flush(*context.out);
    if (written) co_return kExitSuccess;
    *context.err << "error: " << cli_error_display(written.error()) << std::endl;
    co_return kExitFailure;
  }

  std::expected<void, CliError> outcome;
  try {
    outcome = co_await cli_run(std::move(cli->command), context);
  } catch (const std::exception& e) {
    // A command that throws has failed like any other: the failure line says so.
    outcome = std::unexpected(CliError::message(e.what()));
  }
  if (outcome) outcome = output_flush(*context.out);
  if (outcome) co_return kExitSuccess;
  *context.out << std::flush;
  *context.err << "error: " << cli_error_display(outcome.error()) << std::endl;
  co_return kExitFailure;
}

asio::awaitable<std::expected<void, CliError>> cli_run(CliCommand command, CliContext context) {
  if (auto* serve = std::get_if<CliCommand::Serve>(&command.value)) {
    co_return co_await cli_serve(std::move(serve->args), context);
  }
  if (const auto* scan = command.get_if<CliCommand::Scan>()) {
    co_return cli_scan(scan->folder, *context.out);
  }
  if (auto* probe = std::get_if<CliCommand::Probe>(&command.value)) {
    co_return co_await cli_probe(std::move(*probe), context);
  }
  if (auto* dump = std::get_if<CliCommand::DumpLibrary>(&command.value)) {
    co_return co_await cli_dump_library(std::move(*dump), context);
  }
  if (command.get_if<CliCommand::Tools>() != nullptr) {
    co_await cli_tools_report(ferrun_jobs::tool_locator_new({}), context);
    co_return std::expected<void, CliError>();
  }
  auto& advertise = std::get<CliCommand::Advertise>(command.value);
  co_return co_await cli_advertise(std::move(advertise), context);
}

}  // namespace ferrun_cli
