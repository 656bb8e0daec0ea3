// Real ffmpeg and ffprobe for the MP4 tests: running a tool with an argument vector,
// clips made from lavfi sources and cached in the test build folder, and
// ffprobe's view of a file as JSON.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_core/testing/media_tools.hpp"

namespace ferrun_core::mp4::test {

using ToolRun = ferrun_core::test::ChildRun;

// Runs a program found on PATH; stdin is empty, stdout and stderr are captured.
inline ToolRun run_tool(const std::vector<std::string>& argv) {
  return ferrun_core::test::run_child(argv);
}

// A one-second 128x72 clip with a 440 Hz tone, made once per build folder and keyed by
// its recipe; the video and muxer arguments say what kind of file it is. None when
// ffmpeg failed.
inline std::optional<std::filesystem::path> make_clip(const std::string& name,
                                                      const std::vector<std::string>& args) {
  std::vector<std::string> recipe = {"-f", "lavfi", "-i", "testsrc=size=128x72:rate=10:duration=1",
                                     "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
  recipe.insert(recipe.end(), args.begin(), args.end());
  auto clip = ferrun_core::test::ffmpeg_clip(name, "mp4", recipe);
  if (!clip) {
    ADD_FAILURE() << clip.error();
    return std::nullopt;
  }
  return *clip;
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
