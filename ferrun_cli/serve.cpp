// "serve": the whole backend without a window, under the data folder's single-instance
// lock, with the command line's one-run changes to the saved settings, until Ctrl+C stops
// it in order.
#include <algorithm>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/demo.hpp"
#include "ferrun_cli/dirs.hpp"
#include "ferrun_cli/serve.hpp"
#include "ferrun_core/settings/validate.hpp"
#include "ferrun_gui/compose/backend.hpp"
#include "ferrun_gui/compose/device_name.hpp"
#include "ferrun_gui/compose/host.hpp"

namespace ferrun_cli {

namespace compose = ferrun_gui::compose;
namespace settings = ferrun_core::settings;

namespace {

// "127.0.0.1:47800", or the IPv6 address in brackets: "[::1]:47800".
template <class Endpoint>
std::string socket_address_text(const Endpoint& endpoint) {
  // The endpoint's own stream operator adds the port and the IPv6 brackets, so one template serves
  // both the TCP and the QUIC address.
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

CliError backend_failed(compose::ComposeError error) {
  return CliError(CliError::BackendFailed{std::move(error)});
}

}  // namespace

// An address the server does not have gets no line. The folder count covers enabled entries only:
// three folders with one disabled give "folders 2".
std::vector<std::string> serve_status_lines(const ferrun_server::ServerStatusSnapshot& status,
                                            const settings::Settings& running) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} is running; press Ctrl+C to stop.", kProductName));
  if (status.tcp_address) lines.push_back("tcp  " + socket_address_text(*status.tcp_address));
  if (status.quic_address) lines.push_back("quic " + socket_address_text(*status.quic_address));
  const auto enabled = std::count_if(running.folders.begin(), running.folders.end(),
                                     [](const auto& folder) { return folder.enabled; });
  lines.push_back(fmt::format("folders {}", enabled));
  return lines;
}

// Builds this run's settings in memory: the saved ones first, then the port, the named folders and
// the demo library laid over them. Nothing is written back to the settings file.
asio::awaitable<std::expected<settings::Settings, CliError>> serve_settings(
    const ServeArgs& args, const settings::AppDirs& dirs, CliContext context) {
  auto loaded = cli_load_settings(dirs);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  settings::Settings run = std::move(*loaded);
  if (args.port) run.network.port = *args.port;
  // "videos" and "./videos/" become the same path here, so naming both adds one entry.
  for (const auto& folder : args.folders) folders_add_unique(run.folders, path_as_typed(folder));
  if (args.demo_folder) {
    std::optional<std::filesystem::path> dir;
    if (args.demo_folder->dir) dir = path_as_typed(*args.demo_folder->dir);
    // The settings are moved in and come back inside the result; after a failure run holds nothing
    // usable, so the function has to return.
    auto prepared = co_await demo_library_prepare(std::move(run), dirs, std::move(dir), context);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    run = std::move(*prepared);
  }
  // Checked last, so that the command line's port and folders pass the same rules as the saved
  // values.
  if (auto valid = settings::validate_settings(run); !valid) {
    co_return std::unexpected(CliError(std::move(valid.error())));
  }
  co_return run;
}

asio::awaitable<std::expected<void, CliError>> cli_serve(ServeArgs args, CliContext context) {
  auto dirs = cli_app_dirs(args.data_dir);
  if (!dirs) co_return std::unexpected(std::move(dirs.error()));
  // Taken before the settings are loaded and the demo clips made, so a second instance on the same
  // data folder stops before it touches either. The lock is declared ahead of the host and
  // therefore released after the host is destroyed.
  auto lock = settings::acquire_instance_lock(dirs->data_dir);
  if (!lock) co_return std::unexpected(CliError(CliError::Lock{std::move(lock.error())}));
  auto run = co_await serve_settings(args, *dirs, context);
  if (!run) co_return std::unexpected(std::move(run.error()));

  compose::BackendConfig config;
  config.dirs = *dirs;
  config.settings = std::move(*run);
  auto naming = [] { return compose::default_device_name(); };
  // Run on the blocking pool, so that a slow name lookup holds up no runtime thread.
  config.default_device_name = co_await ferrun_core::sync::run_blocking(context.pool, naming);
  config.listen_address = args.bind;
  config.log_target = std::string(compose::kCliLogTarget);
  compose::HostConfig host_config;
  host_config.backend = std::move(config);
  host_config.refresh_checks_at_start = false;
  // A start failure is returned below and becomes the command's "error: " line.
  host_config.log_start_failure = false;
  host_config.log_target = std::string(compose::kCliHostLogTarget);
  compose::BackendHost host(
      std::move(host_config),
      compose::HostExecutors{.runtime = context.executor, .pool = context.pool});
  // Suspends until the start has been decided; a failed start carries its error in the state.
  auto started = co_await compose::host_started(host.shared());
  if (auto* failed = std::get_if<compose::BackendState::Failed>(&started.value)) {
    co_return std::unexpected(backend_failed(std::move(failed->error)));
  }
  // The one shutdown; what it reports is the command's failure only after a Ctrl+C.
  auto stop = [&host]() -> asio::awaitable<std::optional<compose::ComposeError>> {
    // The lambda is a coroutine that uses the host by reference, so it must be awaited within this
    // function, where both the lambda and the host live.
    co_await compose::host_shutdown_once(host.shared());
    co_return compose::host_shutdown_error(*host.shared());
  };

  const auto stack = compose::host_running(*host.shared());
  // A missing ffprobe ends the command, while a missing ffmpeg only brings a warning further down.
  // The host is already running at this point, so it is shut down before the error is returned.
  if (!stack->backend.ffprobe.found) {
    (void)co_await stop();
    co_return std::unexpected(CliError::message(std::string(kServeFfprobeNotFound)));
  }

  // Claimed before the lines invite a Ctrl+C, so that none between the two ends the program.
  auto claim = context.ctrl_c.claim();
  const auto snapshot = host.snapshot();
  for (const auto& line : serve_status_lines(snapshot.server, *snapshot.settings)) {
    *context.out << line << '\n';
  }
  *context.out << std::flush;
  // Warnings go to the error stream, which keeps the status lines on standard output free of them.
  for (const auto& warning : snapshot.server.messages) {
    *context.err << "warning: " << warning << '\n';
  }
  if (!stack->backend.ffmpeg.found) *context.err << "warning: " << kServeFfmpegNotFound << '\n';
  *context.err << std::flush;

  if (!claim) {
    // The state learned so far is still written before the command fails.
    (void)co_await stop();
    co_return std::unexpected(CliError(std::move(claim.error())));
  }
  // SIGTERM and SIGHUP end this wait as well, because the signal listener delivers all three
  // signals to the claim.
  co_await (*claim)->wait();
  // Given up before the shutdown starts, so that a further signal is no longer claimed and ends
  // the program at once, with status 130 for SIGINT, even if the shutdown hangs.
  claim->reset();
  *context.out << "stopping..." << std::endl;

  // A stop by signal whose shutdown reports no error counts as success, so the program exits with
  // 0 and not with 128 plus the signal.
  if (auto failed = co_await stop()) co_return std::unexpected(backend_failed(std::move(*failed)));
  co_return std::expected<void, CliError>();
}

}  // namespace ferrun_cli
