// A large library generated from one clip, for the benches that run a whole program over
// it and watch what the program holds once every title is probed.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "bench/support/spawn.hpp"
#include "ferrun_core/json/value.hpp"

namespace ferrun_bench {

// A 180 s clip: longer than the default "hide short clips" threshold, so that every title
// is listed. ffmpeg's output goes to `log`.
inline bool long_clip_make(const std::filesystem::path& clip, const std::filesystem::path& log) {
  const pid_t pid =
      spawn_logged({"ffmpeg",   "-v",      "error",     "-y",
                    "-f",       "lavfi",   "-i",        "testsrc=size=160x120:rate=1",
                    "-f",       "lavfi",   "-i",        "sine=frequency=440:sample_rate=8000",
                    "-t",       "180",     "-c:v",      "libx264",
                    "-pix_fmt", "yuv420p", "-c:a",      "aac",
                    "-b:a",     "8k",      "-shortest", clip.string()},
                   log);
  if (pid < 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `titles` hard links of `clip` (copies where links cannot be made), ten to a folder.
inline void library_generate(const std::filesystem::path& root, const std::filesystem::path& clip,
                             int titles) {
  for (int n = 0; n < titles; ++n) {
    const auto dir =
        root / fmt::format("Collection {}", (n / 10) % 37) / fmt::format("Shelf {}", n / 10);
    if (n % 10 == 0) std::filesystem::create_directories(dir);
    const auto path = dir / fmt::format("A Film Called Number {} ({}).mp4", n, 1950 + n % 70);
    std::error_code ec;
    std::filesystem::create_hard_link(clip, path, ec);
    if (ec) std::filesystem::copy_file(clip, path);
  }
}

// User and system CPU seconds of `pid` so far.
inline double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// How many listed items have a probed video, from an identity body.
inline std::optional<std::size_t> probed_items(const std::string& body) {
  auto tree = ferrun_core::json::parse(body);
  if (!tree) {
    fmt::print("  the listing ({} bytes) did not parse: {}\n", body.size(), tree.error().message);
    return std::nullopt;
  }
  if (tree->type() != ferrun_core::json::Value::Type::Object) return std::nullopt;
  const auto* items = tree->find("items");
  if (items == nullptr || items->type() != ferrun_core::json::Value::Type::Array)
    return std::nullopt;
  std::size_t probed = 0;
  for (const auto& item : items->as_array()) {
    const auto* video = item.find("video");
    if (video != nullptr && video->type() == ferrun_core::json::Value::Type::Object) ++probed;
  }
  return probed;
}

}  // namespace ferrun_bench
