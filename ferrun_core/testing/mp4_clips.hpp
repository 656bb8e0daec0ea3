// Real ffmpeg and ffprobe for the MP4 tests: running a tool with an argument vector,
// clips made from lavfi sources and cached in the test build folder (made under a unique
// name and renamed into place, as parallel test processes may race for one clip), and
// ffprobe's view of a file as JSON.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_core/testing/child_run.hpp"

namespace ferrun_core::mp4::test {

using ToolRun = ferrun_core::test::ChildRun;

// Runs a program found on PATH; stdin is empty, stdout and stderr are captured.
inline ToolRun run_tool(const std::vector<std::string>& argv) {
  return ferrun_core::test::run_child(argv);
}

inline std::filesystem::path clip_dir() {
  auto dir = std::filesystem::path(FERRUN_TEST_BUILD_DIR) / "mp4_clips";
  std::filesystem::create_directories(dir);
  return dir;
}

// A one-second 128x72 clip with a 440 Hz tone, made once per build folder; the video
// and muxer arguments say what kind of file it is. None when ffmpeg failed.
inline std::optional<std::filesystem::path> make_clip(const std::string& name,
                                                      const std::vector<std::string>& args) {
  const auto target = clip_dir() / (name + ".mp4");
  if (std::filesystem::exists(target)) return target;
  const auto temp = clip_dir() / (name + ".tmp" + std::to_string(std::random_device{}()) + ".mp4");
  std::vector<std::string> argv = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=128x72:rate=10:duration=1",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:duration=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(temp.string());
  const ToolRun run = run_tool(argv);
  if (run.exit_code != 0) {
    std::filesystem::remove(temp);
    ADD_FAILURE() << "ffmpeg failed for " << name << ": " << run.err;
    return std::nullopt;
  }
  std::filesystem::rename(temp, target);
  return target;
}

// ffprobe's format and streams of a file, or null when it could not read it.
inline nlohmann::json probe(const std::filesystem::path& file) {
  const ToolRun run = run_tool(
      {"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()});
  if (run.exit_code != 0) return nullptr;
  return nlohmann::json::parse(run.out, nullptr, false);
}

inline double json_seconds(const nlohmann::json& v) {
  return v.is_string() ? std::stod(v.get<std::string>()) : -1.0;
}

}  // namespace ferrun_core::mp4::test
