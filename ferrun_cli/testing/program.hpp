// Test helper: run the built ferrun_cli as a user would (arguments and an environment of
// the test's own, both output streams collected).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ferrun_core/testing/child_run.hpp"

namespace ferrun_cli::testing {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

using Environment = std::map<std::string, std::string>;

// What a user's shell would hand over: PATH and HOME, sanitizer options, no log filter.
inline Environment base_environment() {
  Environment env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// `cwd` empty: the test's own current folder.
inline ProgramRun run_binary(const std::string& program, const std::vector<std::string>& args,
                             const Environment& env, const std::filesystem::path& cwd = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  auto run = ferrun_core::test::run_child(argv, env_text, cwd);
  return ProgramRun{run.exit_code, std::move(run.out), std::move(run.err) + run.start_error};
}

// The built program.
inline ProgramRun run_cli(const std::vector<std::string>& args,
                          const Environment& env = base_environment(),
                          const std::filesystem::path& cwd = {}) {
  return run_binary(FERRUN_CLI_PROGRAM, args, env, cwd);
}

}  // namespace ferrun_cli::testing
