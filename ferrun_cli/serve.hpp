// "serve": the whole backend without a window until Ctrl+C, and the pieces of it that
// are worth checking on their own: the run's settings and the status lines.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_cli/cli_error.hpp"
#include "ferrun_cli/command_line.hpp"
#include "ferrun_cli/entry.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_server/server_state.hpp"

namespace ferrun_cli {

inline constexpr std::string_view kServeFfprobeNotFound =
    "ffprobe not found, so no file can be read: install ffmpeg, put it on the PATH, or set "
    "tools.ffprobe_path in settings.json";
inline constexpr std::string_view kServeFfmpegNotFound =
    "ffmpeg not found: converting and thumbnails are off";

// The saved settings with this run's port, folders and demo clips, validated; nothing is
// written back.
asio::awaitable<std::expected<ferrun_core::settings::Settings, CliError>> serve_settings(
    const ServeArgs& args, const ferrun_core::settings::AppDirs& dirs, CliContext context);

// "Quorvel Server is running; ...", the bound TCP and QUIC addresses that exist, and the
// number of enabled folders the server runs with.
std::vector<std::string> serve_status_lines(const ferrun_server::ServerStatusSnapshot& status,
                                            const ferrun_core::settings::Settings& running);

// Returns after Ctrl+C and the shutdown, or on failure.
asio::awaitable<std::expected<void, CliError>> cli_serve(ServeArgs args, CliContext context);

}  // namespace ferrun_cli
