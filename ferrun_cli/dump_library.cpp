// "dump-library": the library of some folders built once without a server, printed as
// the body of GET /v1/library.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/dirs.hpp"
#include "ferrun_cli/json_output.hpp"
#include "ferrun_core/clock.hpp"
#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/runtime/offline.hpp"
#include "ferrun_jobs/jobs/common.hpp"
#include "ferrun_jobs/jobs/probe_job.hpp"
#include "ferrun_jobs/runner.hpp"

namespace ferrun_cli {

namespace library = ferrun_core::library;

namespace {

// Shown when the command line names no folder and the settings hold no enabled one.
inline constexpr std::string_view kNoFolders =
    "no folders: name some, or add folders to the settings";

// Holds the program, so that it outlives the probe it runs.
asio::awaitable<std::expected<ferrun_core::probe::ProbeResult, ferrun_core::CoreError>> probe_file(
    std::shared_ptr<ferrun_jobs::ToolProgram> program, std::filesystem::path file,
    std::chrono::milliseconds limit) {
  co_return co_await ferrun_jobs::jobs::probe_file_within(*program, std::move(file), limit);
}

// Whatever keeps ffprobe from reading a file, a program that cannot be started included, is
// that file's failure: the build goes on and every file is still listed.
ferrun_core::runtime::OfflineProbe probe_with(std::filesystem::path ffprobe,
                                              std::chrono::milliseconds limit) {
  // One ToolProgram serves the probes of the whole build. The returned function is not a coroutine
  // itself: it passes a copy of the shared pointer into probe_file's frame, so a probe still
  // running does not depend on the lambda's own captures.
  auto program = std::make_shared<ferrun_jobs::ToolProgram>(std::move(ffprobe));
  return [program, limit](std::filesystem::path file) {
    return probe_file(program, std::move(file), limit);
  };
}

}  // namespace

// Gives text only when the whole percentage differs from the caller's shown_percent, so a large
// library does not repaint the line for every file. The leading "\r" overwrites the previous text.
// With three files, done 1, 2 and 3 give 33%, 66% and 100%, and the last one ends the line.
std::string dump_progress_text(std::size_t done, std::size_t total, int& shown_percent) {
  if (total == 0) return {};
  // Division rounds down, so 199 of 200 is still 99% and the line end comes only once all files
  // are done; the min keeps a count above the total at 100.
  const int percent = static_cast<int>(std::min(done, total) * 100 / total);
  if (percent == shown_percent) return {};
  shown_percent = percent;
  std::string text = "\rreading the files: " + std::to_string(percent) + "%";
  if (percent == 100) text += "\n";
  return text;
}

asio::awaitable<std::expected<void, CliError>> cli_dump_library(CliCommand::DumpLibrary command,
                                                                CliContext context) {
  auto dirs = cli_app_dirs(command.data_dir);
  if (!dirs) co_return std::unexpected(std::move(dirs.error()));
  auto settings = cli_load_settings(*dirs);
  if (!settings) co_return std::unexpected(std::move(settings.error()));

  // Folders named on the command line replace the saved ones.
  auto folders = library::enabled_folders_collect(settings->folders);
  if (!command.folders.empty()) {
    folders.clear();
    // Made absolute because library walks take absolute paths only: "videos" typed in /home/a
    // becomes /home/a/videos.
    for (const auto& folder : command.folders) folders.push_back(path_as_typed(folder));
  }
  if (folders.empty()) co_return std::unexpected(CliError::message(std::string(kNoFolders)));

  // The command line's ffprobe wins over tools.ffprobe_path; with neither set, an empty optional
  // is passed on.
  auto explicit_ffprobe = command.ffprobe ? command.ffprobe : settings->tools.ffprobe_path;
  auto ffprobe = co_await cli_find_ffprobe(std::move(explicit_ffprobe), context);
  if (!ffprobe) co_return std::unexpected(std::move(ffprobe.error()));

  ferrun_core::runtime::OfflineProgress progress;
  if (context.err != nullptr && context.err_is_terminal) {
    // The last shown percentage lives in the lambda between calls, hence mutable. It starts at -1,
    // which no percentage equals, so 0% is shown too. The flush is needed because the text has no
    // line end before 100%.
    progress = [err = context.err, shown = -1](std::size_t done, std::size_t total) mutable {
      *err << dump_progress_text(done, total, shown) << std::flush;
    };
  }
  // Only the folders and ffprobe can come from the command line here; the policy is still built
  // from the saved settings and the cache folder, even when the saved folders were replaced.
  ferrun_core::runtime::OfflineContext offline{
      .fs = std::make_shared<ferrun_core::fs::RealFileSystem>(),
      .folders = std::move(folders),
      .probe = probe_with(std::move(*ffprobe), context.probe_limit),
      .clock = std::make_shared<ferrun_core::SystemClock>(),
      .jobs = command.jobs,
      .policy = library::library_policy_from_settings(*settings, dirs->cache_dir),
      .progress = std::move(progress),
  };
  // The snapshot is captured by reference below, which is enough because print_json_pretty calls
  // the writer before it returns.
  const auto snapshot = co_await ferrun_core::runtime::offline_library_build(std::move(offline));
  co_return print_json_pretty(*context.out, [&](ferrun_core::json::Writer& w) {
    library::library_snapshot_write(w, *snapshot);
  });
}

}  // namespace ferrun_cli
