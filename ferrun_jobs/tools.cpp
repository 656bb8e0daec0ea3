// Candidate lists and the "-version" search of ffmpeg and ffprobe.
#include "ferrun_jobs/tools.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/process/program_files.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_jobs/process.hpp"

namespace ferrun_jobs {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Turns the settings and the process environment into an ordered candidate list, then walks it
// until one candidate runs. A ToolLocator is a snapshot: PATH and the program's folder are read
// before it is built, so a later change needs a new locator. A candidate has to pass a file check
// on the blocking pool before a child is started for it. Both tools are searched side by side, and
// each ToolLookup carries the hit together with the trail of paths tried; tool_program_for then
// makes a runner from the hit.
constexpr std::string_view kToolsLog = "ferrun_jobs::tools";

// Keeps the first occurrence, so a folder named twice holds its earlier, higher rank. With the
// program in /usr/bin and PATH "/bin:/usr/bin", /usr/bin/ffmpeg stays ahead of /bin/ffmpeg.
void push_unique(std::vector<std::filesystem::path>& list, std::filesystem::path candidate) {
  const bool known = std::any_of(list.begin(), list.end(), [&](const auto& p) {
    return ferrun_core::fs::same_path(p, candidate);
  });
  if (!known) list.push_back(std::move(candidate));
}

}  // namespace

std::string_view tool_executable_name(ToolKind kind) {
  return kind == ToolKind::Ffmpeg ? "ffmpeg" : "ffprobe";
}

EnvironmentReader process_environment_reader() {
  return EnvironmentReader{.variable = ferrun_core::settings::process_env,
                           .program_path = ferrun_core::process::own_program_path};
}

ToolEnvironment tool_environment_read(const EnvironmentReader& reader) {
  ToolEnvironment env;
  if (auto path = reader.variable("PATH")) {
    std::string_view rest = *path;
    // "/a::/b" gives "/a", "" and "/b". The last entry has no colon after it, so substr takes all
    // that is left, and the loop ends only once that entry is stored.
    for (;;) {
      const auto colon = rest.find(':');
      env.path_dirs.emplace_back(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto program = reader.program_path()) {
    // A bare file name has no parent, and the parent of "/" is "/" itself; in both cases
    // program_dir stays unset.
    if (program->has_parent_path() && program->parent_path() != *program) {
      env.program_dir = program->parent_path();
    }
  }
  env.install_dirs = kInstallDirs;
  return env;
}

ToolEnvironment tool_environment_read() {
  return tool_environment_read(process_environment_reader());
}

ToolLocator tool_locator_new(const ferrun_core::settings::ToolSettings& tools,
                             ToolEnvironment environment) {
  return ToolLocator{.environment = std::move(environment),
                     .ffmpeg_path = tools.ffmpeg_path,
                     .ffprobe_path = tools.ffprobe_path};
}

ToolLocator tool_locator_new(const ferrun_core::settings::ToolSettings& tools) {
  return tool_locator_new(tools, tool_environment_read());
}

std::vector<std::filesystem::path> tool_candidates(const ToolLocator& locator, ToolKind kind) {
  const std::string exe(tool_executable_name(kind));
  const auto& configured = kind == ToolKind::Ffmpeg ? locator.ffmpeg_path : locator.ffprobe_path;
  const auto& env = locator.environment;
  std::vector<std::filesystem::path> list;
  // Goes in unchecked: the list is still empty, so there is nothing to duplicate, and a relative
  // path is kept so that it shows up among the places tried.
  if (configured) list.push_back(*configured);
  if (env.program_dir) push_unique(list, *env.program_dir / exe);
  for (const auto& dir : env.path_dirs) {
    // An empty entry would mean the current folder, and so would any relative one.
    if (dir.empty() || !dir.is_absolute()) continue;
    push_unique(list, dir / exe);
  }
  // These folders are often on PATH as well; push_unique then leaves them at their PATH position.
  for (const auto& dir : env.install_dirs) push_unique(list, dir / exe);
  return list;
}

std::string version_line(std::string_view output) {
  const auto end = output.find('\n');
  // Without a newline the whole output is the line; "a\r\nb" gives "a".
  if (end == std::string_view::npos) return std::string(output);
  std::string_view line = output.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// The parameters are taken by value because the coroutine's frame must own them across its
// suspensions.
asio::awaitable<ToolLookup> tool_search(ToolLocator locator, ToolKind kind,
                                        ferrun_core::sync::BlockingExecutor pool,
                                        std::chrono::milliseconds version_limit) {
  ToolLookup lookup;
  for (auto& candidate : tool_candidates(locator, kind)) {
    // Recorded before any check, so rejected candidates are listed too, and as a copy, because a
    // hit moves the path out of candidate below.
    lookup.tried.push_back(candidate);
    if (!candidate.is_absolute()) continue;
    // Captures its own copy of the path, so the check on the pool does not depend on a reference
    // into this coroutine.
    auto check = [candidate] { return ferrun_core::process::is_file_following_links(candidate); };
    bool exists = false;
    try {
      exists = co_await ferrun_core::sync::run_blocking(pool, check);
    } catch (const std::exception&) {
      exists = false;  // the pool went away: no answer counts as no
    }
    if (!exists) continue;
    std::vector<std::string> args{"-version"};
    // The limit is passed afresh for each candidate, so it does not bound the search as a whole:
    // at 10 seconds, three candidates that hang can take about 30.
    auto output = co_await run_output_within(candidate, std::move(args), version_limit);
    if (output) {
      lookup.found = FoundTool{.path = std::move(candidate), .version = version_line(*output)};
      co_return lookup;
    }
    // A file that exists but fails to run is no reason to stop: the next candidate gets its turn,
    // and if none is left, found stays empty.
    ferrun_core::log::debug(
        kToolsLog, "candidate does not run",
        {{"error", output.error().message()}, {"tool", std::string(tool_executable_name(kind))}});
  }
  co_return lookup;
}

std::shared_ptr<ToolProgram> tool_program_for(const ToolLookup& lookup, RunnerTimings timings) {
  std::optional<std::filesystem::path> program;
  if (lookup.found) program = lookup.found->path;
  return std::make_shared<ToolProgram>(std::move(program), timings);
}

namespace {

asio::awaitable<ToolsFound> tools_locate_body(ToolLocator locator,
                                              ferrun_core::sync::BlockingExecutor pool,
                                              std::chrono::milliseconds version_limit) {
  // Neither search starts until the combined awaitable is awaited. The && waits for both and
  // cancels the other only if one throws; a tool that is not found is an ordinary result and does
  // not cut the other search short. Each call gets its own copy of the locator.
  auto both = tool_search(locator, ToolKind::Ffmpeg, pool, version_limit) &&
              tool_search(locator, ToolKind::Ffprobe, pool, version_limit);
  auto [ffmpeg, ffprobe] = co_await std::move(both);
  co_return ToolsFound{.ffmpeg = std::move(ffmpeg), .ffprobe = std::move(ffprobe)};
}

}  // namespace

asio::awaitable<ToolsFound> tools_locate(ToolLocator locator,
                                         ferrun_core::sync::BlockingExecutor pool,
                                         std::chrono::milliseconds version_limit) {
  // Not a coroutine itself: the arguments move into the body's frame right here, before anything
  // is awaited.
  return ferrun_core::sync::run_on_own_strand(
      tools_locate_body(std::move(locator), std::move(pool), version_limit));
}

}  // namespace ferrun_jobs
