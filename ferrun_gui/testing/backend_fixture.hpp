// Test helpers for composed backends: a data folder of the test's own with its settings
// (loopback only, DNS-SD off, no settle delay), generated clips, and long waits for what
// ffmpeg and ffprobe make on a loaded machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/media_tools.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_gui::compose::testing {

inline ferrun_core::settings::AppDirs dirs_under(const std::filesystem::path& root) {
  return {.config_dir = root / "config",
          .data_dir = root / "data",
          .cache_dir = root / "data" / "cache",
          .logs_dir = root / "data" / "logs"};
}

// One folder of videos, served on 127.0.0.1 only, never advertised.
inline ferrun_core::settings::Settings loopback_settings(const std::filesystem::path& videos,
                                                         std::uint16_t port = 0) {
  ferrun_core::settings::Settings settings;
  settings.folders = {ferrun_core::settings::LibraryFolder{.path = videos, .enabled = true}};
  settings.network.advertise_bonjour = false;
  settings.network.port = port;
  settings.library.settle_seconds = 0;
  settings.library.hide_short_clips_under_sec = 0;
  return settings;
}

// A small H.264 + AAC clip made once per build folder.
inline std::filesystem::path small_clip(const std::string& name, const std::string& pattern) {
  auto made = ferrun_core::test::ffmpeg_clip(
      name, "mp4",
      {"-f", "lavfi", "-i", pattern + "=size=320x180:rate=10:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:duration=2", "-c:a", "aac", "-c:v", "libx264", "-preset", "ultrafast",
       "-pix_fmt", "yuv420p"});
  if (!made) {
    ADD_FAILURE() << made.error();
    return {};
  }
  return *made;
}

// Waits on a condition for as long as ffmpeg may need on a loaded machine.
template <class Done>
bool wait_long(Done done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace ferrun_gui::compose::testing
