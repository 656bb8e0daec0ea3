// The tool locator: where ffmpeg and ffprobe are looked for (the configured path, beside
// the program, the folders of PATH, the usual install folders), and the search that runs
// each candidate with "-version" until one answers.
//
// Only absolute places are ever tried: an empty or relative PATH entry is skipped, and a
// relative configured path is listed but never run, so that a tool is never picked up
// from the current folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_jobs/runner.hpp"
#include "ferrun_jobs/tools_found.hpp"

namespace ferrun_jobs {

namespace asio = boost::asio;

enum class ToolKind : std::uint8_t { Ffmpeg, Ffprobe };

// "ffmpeg" or "ffprobe": program names carry no extension here.
std::string_view tool_executable_name(ToolKind kind);

// Where the environment is read from; tests hand in their own.
struct EnvironmentReader {
  ferrun_core::settings::EnvLookup variable;
  std::function<std::optional<std::filesystem::path>()> program_path;
};
EnvironmentReader process_environment_reader();

struct ToolEnvironment {
  // PATH split at ":", every entry kept in order (empty ones too); empty when unset.
  std::vector<std::filesystem::path> path_dirs;
  // The folder of the running program's file.
  std::optional<std::filesystem::path> program_dir;
  // Looked at last.
  std::vector<std::filesystem::path> install_dirs;
  bool operator==(const ToolEnvironment&) const = default;
};

inline const std::vector<std::filesystem::path> kInstallDirs = {"/usr/local/bin", "/usr/bin"};

ToolEnvironment tool_environment_read(const EnvironmentReader& reader);
ToolEnvironment tool_environment_read();

struct ToolLocator {
  ToolEnvironment environment;
  std::optional<std::filesystem::path> ffmpeg_path;
  std::optional<std::filesystem::path> ffprobe_path;
};

ToolLocator tool_locator_new(const ferrun_core::settings::ToolSettings& tools,
                             ToolEnvironment environment);
ToolLocator tool_locator_new(const ferrun_core::settings::ToolSettings& tools);

// The places to try, in order, each once (paths compared component by component).
std::vector<std::filesystem::path> tool_candidates(const ToolLocator& locator, ToolKind kind);

inline constexpr std::chrono::milliseconds kVersionLimit{10'000};

// The first line of a "-version" output.
std::string version_line(std::string_view output);

// The file checks run on the blocking pool; the "-version" runs are children.
asio::awaitable<ToolLookup> tool_search(ToolLocator locator, ToolKind kind,
                                        ferrun_core::sync::BlockingExecutor pool,
                                        std::chrono::milliseconds version_limit = kVersionLimit);
// Both searches at once, in the calling task.
asio::awaitable<ToolsFound> tools_locate(ToolLocator locator,
                                         ferrun_core::sync::BlockingExecutor pool,
                                         std::chrono::milliseconds version_limit = kVersionLimit);

// The runner of a searched tool: the path that ran, or none, so that a tool that was not
// found fails every run with NotFound instead of being looked up on PATH when started.
std::shared_ptr<ToolProgram> tool_program_for(const ToolLookup& lookup, RunnerTimings timings = {});

}  // namespace ferrun_jobs
