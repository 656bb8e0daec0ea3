// The demo clips: five tiny test clips (a moving test pattern with a 440 Hz tone) whose
// names carry layout words and part numbers and whose pictures have those layouts, made
// with ffmpeg so that the server can be tried without any real videos. Each clip is
// written as "<name>.partial" and renamed once ffmpeg succeeded, so a file under the
// final name is always complete.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_cli/cli_error.hpp"
#include "ferrun_cli/entry.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_jobs/tools.hpp"

namespace ferrun_cli {

enum class DemoClipKind : std::uint8_t { Vr180SideBySide, HalfSideBySide3d, Flat2d };

struct DemoEyeSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One eye's picture size: 512x512, 640x720, 960x540.
DemoEyeSize demo_eye_size(DemoClipKind kind);
bool demo_is_side_by_side(DemoClipKind kind);

struct DemoClip {
  DemoClipKind kind = DemoClipKind::Flat2d;
  std::uint32_t seconds = 0;
  std::string_view name;
};

inline constexpr std::array<DemoClip, 5> kDemoClips = {{
    {DemoClipKind::Vr180SideBySide, 3, "Demo Harbour VR180 SBS.mp4"},
    {DemoClipKind::Vr180SideBySide, 2, "Demo Orbit VR180 SBS Part1.mp4"},
    {DemoClipKind::Vr180SideBySide, 2, "Demo Orbit VR180 SBS Part2.mp4"},
    {DemoClipKind::HalfSideBySide3d, 3, "Demo Concert 3D HSBS.mp4"},
    {DemoClipKind::Flat2d, 3, "Demo City Flat 2D.mp4"},
}};

inline constexpr std::string_view kPartialSuffix = ".partial";

struct DemoEyeSource {
  std::string source;  // the lavfi test-pattern description
  std::string filter;  // the eye's filter chain, ending in the label "e<index>"
};

// Eye `index` (0 or 1) of `width`x`height`; a `shift` of 16 moves the picture that many
// pixels to the left (crop on the left, black on the right) so the pair shows depth.
DemoEyeSource demo_clip_sources(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                std::uint32_t seconds, std::uint32_t shift);

// ffmpeg's arguments for one clip written to `output`, the program itself not included.
std::vector<std::string> demo_clip_args(const DemoClip& clip, const std::filesystem::path& output);

inline constexpr std::string_view kDemoFfmpegNotFound =
    "ffmpeg not found: the demo clips are made with it (install it or set tools.ffmpeg_path in "
    "settings.json)";

// Makes one clip unless a file (not a folder) has its name already; on failure a partial
// file may be left, which the next run overwrites.
asio::awaitable<std::expected<void, CliError>> demo_clip_make(DemoClip clip,
                                                              std::filesystem::path folder,
                                                              std::filesystem::path ffmpeg);

// Makes the five clips in `demo_dir` (default: "demo" in the data folder), adds that
// folder to the run's library folders and lists short clips, and hands the changed
// settings back; nothing is saved. The tools are looked for in `environment`.
asio::awaitable<std::expected<ferrun_core::settings::Settings, CliError>> demo_library_prepare(
    ferrun_core::settings::Settings settings, ferrun_core::settings::AppDirs dirs,
    std::optional<std::filesystem::path> demo_dir, ferrun_jobs::ToolEnvironment environment,
    CliContext context);
asio::awaitable<std::expected<ferrun_core::settings::Settings, CliError>> demo_library_prepare(
    ferrun_core::settings::Settings settings, ferrun_core::settings::AppDirs dirs,
    std::optional<std::filesystem::path> demo_dir, CliContext context);

}  // namespace ferrun_cli
