// "tools", "probe" and the ffprobe search that "probe" and "dump-library" share.
#include <ostream>

#include <fmt/format.h>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/dirs.hpp"
#include "ferrun_cli/json_output.hpp"
#include "ferrun_jobs/jobs/common.hpp"
#include "ferrun_jobs/jobs/probe_job.hpp"
#include "ferrun_jobs/runner.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_cli {

asio::awaitable<std::expected<std::filesystem::path, CliError>> cli_find_ffprobe_with(
    std::optional<std::filesystem::path> explicit_path, ferrun_jobs::ToolLocator locator,
    CliContext context) {
  // Tools are only ever started by an absolute path; a relative one the user typed means
  // the current folder, as it would for any program.
  if (explicit_path) co_return path_as_typed(*explicit_path);
  auto found = co_await ferrun_jobs::tools_locate(std::move(locator), context.pool);
  if (!found.ffprobe.found)
    co_return std::unexpected(CliError::message(std::string(kFfprobeNotFound)));
  co_return std::move(found.ffprobe.found->path);
}

asio::awaitable<std::expected<std::filesystem::path, CliError>> cli_find_ffprobe(
    std::optional<std::filesystem::path> explicit_path, CliContext context) {
  // The settings file is not read: only the places any user of this PC would look.
  auto locator = ferrun_jobs::tool_locator_new({});
  co_return co_await cli_find_ffprobe_with(std::move(explicit_path), std::move(locator), context);
}

asio::awaitable<std::expected<void, CliError>> cli_probe(CliCommand::Probe command,
                                                         CliContext context) {
  auto ffprobe = co_await cli_find_ffprobe(std::move(command.ffprobe), context);
  if (!ffprobe) co_return std::unexpected(std::move(ffprobe.error()));
  ferrun_jobs::ToolProgram program(std::move(*ffprobe));
  auto parsed = co_await ferrun_jobs::jobs::probe_file_within(program, path_as_typed(command.file),
                                                              context.probe_limit);
  if (!parsed) co_return std::unexpected(CliError(std::move(parsed.error())));
  co_return print_json_pretty(*context.out, *parsed);
}

asio::awaitable<void> cli_tools_report(ferrun_jobs::ToolLocator locator, CliContext context) {
  for (const auto kind : {ferrun_jobs::ToolKind::Ffmpeg, ferrun_jobs::ToolKind::Ffprobe}) {
    const auto lookup = co_await ferrun_jobs::tool_search(locator, kind, context.pool);
    const auto name = ferrun_jobs::tool_executable_name(kind);
    if (lookup.found) {
      *context.out << fmt::format("{}: {} ({})\n", name, ferrun_jobs::path_text(lookup.found->path),
                                  lookup.found->version);
    } else {
      *context.out << fmt::format("{}: not found\n", name);
    }
  }
  *context.out << std::flush;
}

}  // namespace ferrun_cli
