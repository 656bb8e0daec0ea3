// The commands that inspect the PC without starting the server: scan, probe, tools,
// advertise and dump-library, and the ffprobe search that probe and dump-library share.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ferrun_cli/cli_error.hpp"
#include "ferrun_cli/command_line.hpp"
#include "ferrun_cli/entry.hpp"
#include "ferrun_jobs/tools.hpp"
#include "ferrun_server/advertise/responder.hpp"

namespace ferrun_cli {

inline constexpr std::string_view kFfprobeNotFound = "ffprobe not found; pass --ffprobe";

// The sorted paths of the candidate files below `folder`; fails after printing them when
// some folder could not be listed.
std::expected<void, CliError> cli_scan(const std::filesystem::path& folder, std::ostream& out);

// The explicit path without looking (a relative one names a file below the current folder),
// else the one the search of the default locations finds.
asio::awaitable<std::expected<std::filesystem::path, CliError>> cli_find_ffprobe(
    std::optional<std::filesystem::path> explicit_path, CliContext context);
// The same search through a given locator (tests hand in one with their own folders).
asio::awaitable<std::expected<std::filesystem::path, CliError>> cli_find_ffprobe_with(
    std::optional<std::filesystem::path> explicit_path, ferrun_jobs::ToolLocator locator,
    CliContext context);

asio::awaitable<std::expected<void, CliError>> cli_probe(CliCommand::Probe command,
                                                         CliContext context);

// Each tool's first working candidate with its version line, or "not found". Never fails.
asio::awaitable<void> cli_tools_report(ferrun_jobs::ToolLocator locator, CliContext context);

// The server identifier "advertise" announces, whatever the data folder holds.
inline constexpr std::string_view kAdvertiseServerId = "00000000";

// Registers both service types under `command.name` with TCP and UDP on `command.port`,
// prints the names, waits the seconds and withdraws them.
asio::awaitable<std::expected<void, CliError>> cli_advertise(
    CliCommand::Advertise command,
    std::shared_ptr<ferrun_server::advertise::ResponderFactory> factory, CliContext context);
// With the responder embedded in the process.
asio::awaitable<std::expected<void, CliError>> cli_advertise(CliCommand::Advertise command,
                                                             CliContext context);

// The progress of dump-library's file reading for a terminal: "\r" and the percentage when
// it changed (empty otherwise), and a line end once everything is read.
std::string dump_progress_text(std::size_t done, std::size_t total, int& shown_percent);

asio::awaitable<std::expected<void, CliError>> cli_dump_library(CliCommand::DumpLibrary command,
                                                                CliContext context);

}  // namespace ferrun_cli
