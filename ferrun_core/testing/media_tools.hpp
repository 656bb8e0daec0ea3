// Test helpers: run a media tool from an argument vector (no shell) and make small
// clips with ffmpeg's generated sources, cached in the test build folder.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/testing/child_run.hpp"

namespace ferrun_core::test {

using ToolOutput = ChildRun;

// Runs `program` (looked up on PATH) with `args`, collecting both output streams.
inline std::expected<ToolOutput, std::string> run_tool(const std::string& program,
                                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = run_child(argv);
  if (!run.start_error.empty()) {
    return std::unexpected(fmt::format("cannot start {}: {}", program, run.start_error));
  }
  return run;
}

inline std::filesystem::path fixture_dir() {
  const std::filesystem::path dir =
      std::filesystem::path(FERRUN_TEST_BUILD_DIR) / "fixtures" / "media";
  std::filesystem::create_directories(dir);
  return dir;
}

// A clip made once per build folder by `ffmpeg <args> <output>`; the recipe's hash is
// part of the name, so a changed recipe makes a new clip. Test processes run in
// parallel, so each clip's making is serialized with its own lock (different clips are
// made side by side) and the clip appears by rename.
inline std::expected<std::filesystem::path, std::string> ffmpeg_clip(
    const std::string& name, const std::string& extension, const std::vector<std::string>& args) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const auto& a : args) {
    for (const unsigned char c : a + '\0') hash = (hash ^ c) * 1099511628211ull;
  }
  const auto dir = fixture_dir();
  const auto clip = dir / fmt::format("{}-{:016x}.{}", name, hash, extension);
  if (std::filesystem::exists(clip)) return clip;

  const auto lock_path = std::filesystem::path(clip).concat(".lock");
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::unexpected(std::string("cannot open the fixture lock"));
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::expected<std::filesystem::path, std::string> result = clip;
  if (!std::filesystem::exists(clip)) {
    const auto partial = dir / fmt::format("{}-{:016x}.partial.{}", name, hash, extension);
    std::vector<std::string> full{"-nostdin", "-v", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(partial.native());
    const auto run = run_tool("ffmpeg", full);
    if (!run) {
      result = std::unexpected(run.error());
    } else if (run->exit_code != 0) {
      result = std::unexpected(fmt::format("ffmpeg failed for {}: {}", name, run->err));
    } else {
      std::error_code ec;
      std::filesystem::rename(partial, clip, ec);
      if (ec) result = std::unexpected(ec.message());
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return result;
}

// A small text file next to the clips (subtitle input and the like), written once.
inline std::filesystem::path fixture_text(const std::string& file_name, const std::string& text) {
  const auto path = fixture_dir() / file_name;
  const auto partial = fixture_dir() / fmt::format("{}.{}.partial", file_name, getpid());
  if (FILE* f = std::fopen(partial.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::filesystem::rename(partial, path);
  }
  return path;
}

}  // namespace ferrun_core::test
