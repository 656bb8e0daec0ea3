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

namespace ferrun_cli {

namespace settings = ferrun_core::settings;

namespace {

// "127.0.0.1:47800", or the IPv6 address in brackets: "[::1]:47800".
template <class Endpoint>
std::string socket_address_text(const Endpoint& endpoint) {
  std::ostringstream text;
  text << endpoint;
  return text.str();
}

}  // namespace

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

asio::awaitable<std::expected<settings::Settings, CliError>> serve_settings(
    const ServeArgs& args, const settings::AppDirs& dirs, CliContext context) {
  auto loaded = cli_load_settings(dirs);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  settings::Settings run = std::move(*loaded);
  if (args.port) run.network.port = *args.port;
  for (const auto& folder : args.folders) folders_add_unique(run.folders, path_as_typed(folder));
  if (args.demo_folder) {
    std::optional<std::filesystem::path> dir;
    if (args.demo_folder->dir) dir = path_as_typed(*args.demo_folder->dir);
    auto prepared = co_await demo_library_prepare(std::move(run), dirs, std::move(dir), context);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    run = std::move(*prepared);
  }
  if (auto valid = settings::validate_settings(run); !valid) {
    co_return std::unexpected(CliError(std::move(valid.error())));
  }
  co_return run;
}

}  // namespace ferrun_cli
