// What the search for ffmpeg and ffprobe found: each tool's path and version, and the
// places looked at.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ferrun_jobs {

struct FoundTool {
  std::filesystem::path path;
  std::string version;  // first line of the "-version" output, without its line end
  bool operator==(const FoundTool&) const = default;
};

struct ToolLookup {
  std::optional<FoundTool> found;
  std::vector<std::filesystem::path> tried;  // in the order looked at; the found one last
  bool operator==(const ToolLookup&) const = default;
};

struct ToolsFound {
  ToolLookup ffmpeg;
  ToolLookup ffprobe;
};

}  // namespace ferrun_jobs
