// The demo clips' table and ffmpeg command lines.
#include "ferrun_cli/demo.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ferrun_cli/dirs.hpp"
#include "ferrun_jobs/process.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_cli {

// The size is for one eye. A side-by-side clip is twice as wide: 1024x512 for Vr180SideBySide and
// 1280x720 for HalfSideBySide3d, while Flat2d uses 960x540 as the whole frame.
DemoEyeSize demo_eye_size(DemoClipKind kind) {
  switch (kind) {
    case DemoClipKind::Vr180SideBySide:
      return {512, 512};
    case DemoClipKind::HalfSideBySide3d:
      return {640, 720};
    case DemoClipKind::Flat2d:
      break;
  }
  return {960, 540};
}

bool demo_is_side_by_side(DemoClipKind kind) {
  return kind != DemoClipKind::Flat2d;
}

// Builds the test picture of input number index and the filter that labels it e0 or e1 for the
// final graph. The shift must be smaller than the width, because the unsigned subtraction below
// would wrap.
DemoEyeSource demo_clip_sources(std::uint32_t index, std::uint32_t width, std::uint32_t height,
                                std::uint32_t seconds, std::uint32_t shift) {
  DemoEyeSource eye;
  eye.source = fmt::format("testsrc2=size={}x{}:rate=30:duration={}", width, height, seconds);
  if (shift == 0) {
    // The null filter passes the picture through and only gives it the label that the rest of the
    // graph expects.
    eye.filter = fmt::format("[{0}:v]null[e{0}]", index);
  } else {
    // With width 640, height 720 and shift 16 this cuts the left 16 columns, leaving 624, and pads
    // on the right back to 640. The picture moves left by 16 pixels, and the eye keeps its size.
    eye.filter = fmt::format("[{0}:v]crop={1}:{2}:{3}:0,pad={4}:{2}:0:0[e{0}]", index,
                             width - shift, height, shift, width);
  }
  return eye;
}

// The order matters to ffmpeg: inputs are numbered as they appear, and options apply to the file
// that follows them. Video inputs come first, then the tone, then the output settings and the
// path.
std::vector<std::string> demo_clip_args(const DemoClip& clip, const std::filesystem::path& output) {
  const auto size = demo_eye_size(clip.kind);
  const bool pair = demo_is_side_by_side(clip.kind);
  const auto eye0 = demo_clip_sources(0, size.width, size.height, clip.seconds, 0);
  // The second eye is shifted by 16 pixels so that the two halves differ; for a flat clip it is
  // built but not used.
  const auto eye1 = demo_clip_sources(1, size.width, size.height, clip.seconds, 16);
  // Also the index of the audio input, since the tone follows the pictures: "2:a" for a pair,
  // "1:a" for a flat clip.
  const int video_inputs = pair ? 2 : 1;

  std::string graph = eye0.filter;
  if (pair) {
    // Joins e0 on the left and e1 on the right into one frame labelled v, the label that -map
    // picks up below.
    graph += ";" + eye1.filter + ";[e0][e1]hstack=inputs=2,format=yuv420p[v]";
  } else {
    graph += ";[e0]format=yuv420p[v]";
  }

  // -y lets ffmpeg overwrite a partial file left by an earlier run instead of asking.
  std::vector<std::string> args = {"-y", "-v",    "error", "-hide_banner",
                                   "-f", "lavfi", "-i",    eye0.source};
  if (pair) args.insert(args.end(), {"-f", "lavfi", "-i", eye1.source});
  args.insert(args.end(),
              {"-f", "lavfi", "-i",
               fmt::format("sine=frequency=440:sample_rate=48000:duration={}", clip.seconds)});
  args.insert(args.end(),
              {"-filter_complex", graph, "-map", "[v]", "-map", fmt::format("{}:a", video_inputs)});
  if (clip.kind == DemoClipKind::Vr180SideBySide) {
    // x265 has a logger of its own that -v does not quiet, hence the separate log level.
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-crf", "30", "-tag:v",
                             "hev1", "-x265-params", "log-level=error"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "28"});
  }
  // The container is named explicitly because the output path carries the partial suffix, from
  // which ffmpeg need not recognise mp4.
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k", "-shortest", "-movflags", "+faststart",
                           "-f", "mp4", ferrun_jobs::path_text(output)});
  return args;
}

asio::awaitable<std::expected<void, CliError>> demo_clip_make(DemoClip clip,
                                                              std::filesystem::path folder,
                                                              std::filesystem::path ffmpeg) {
  const auto final_path = folder / std::string(clip.name);
  std::error_code ec;
  const auto status = std::filesystem::status(final_path, ec);
  // A file of that name counts as the clip, whatever it holds; a folder does not.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    co_return std::expected<void, CliError>();

  // ffmpeg writes under a partial name in the same folder, and the final name appears only by the
  // rename. A run that breaks off therefore leaves nothing that the check above would take for a
  // finished clip.
  auto partial = folder / (std::string(clip.name) + std::string(kPartialSuffix));
  auto args = demo_clip_args(clip, partial);
  auto made = co_await ferrun_jobs::run_output(std::move(ffmpeg), std::move(args));
  if (!made) {
    co_return std::unexpected(CliError::message(fmt::format(
        "ffmpeg could not make the demo clip {}: {}", clip.name, made.error().message())));
  }
  std::filesystem::rename(partial, final_path, ec);
  if (ec) co_return std::unexpected(CliError(ferrun_core::IoError::from_errno(ec.value())));
  co_return std::expected<void, CliError>();
}

// Works on its own copy of the settings and returns it with the demo folder added; nothing is
// saved here.
asio::awaitable<std::expected<ferrun_core::settings::Settings, CliError>> demo_library_prepare(
    ferrun_core::settings::Settings settings, ferrun_core::settings::AppDirs dirs,
    std::optional<std::filesystem::path> demo_dir, ferrun_jobs::ToolEnvironment environment,
    CliContext context) {
  // Served as a library folder, which must be absolute wherever the data folder came from.
  const auto folder = path_as_typed(demo_dir ? *demo_dir : dirs.data_dir / "demo");
  auto locator = ferrun_jobs::tool_locator_new(settings.tools, std::move(environment));
  auto found = co_await ferrun_jobs::tool_search(std::move(locator), ferrun_jobs::ToolKind::Ffmpeg,
                                                 context.pool);
  // Checked before the folder is created, so a missing ffmpeg leaves no empty folder behind.
  if (!found.found) co_return std::unexpected(CliError::message(std::string(kDemoFfmpegNotFound)));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return std::unexpected(CliError(ferrun_core::IoError::from_errno(ec.value())));
  // Clips are made one after another and the first failure ends the run. Finished ones stay and
  // are skipped next time.
  for (const auto& clip : kDemoClips) {
    auto made = co_await demo_clip_make(clip, folder, found.found->path);
    if (!made) co_return std::unexpected(std::move(made.error()));
  }
  folders_add_unique(settings.folders, folder);
  settings.library.hide_short_clips_under_sec = 0;  // the clips last two or three seconds
  co_return settings;
}

asio::awaitable<std::expected<ferrun_core::settings::Settings, CliError>> demo_library_prepare(
    ferrun_core::settings::Settings settings, ferrun_core::settings::AppDirs dirs,
    std::optional<std::filesystem::path> demo_dir, CliContext context) {
  // Reads the real tool environment and hands over to the overload above, which accepts any
  // environment.
  auto environment = ferrun_jobs::tool_environment_read();
  co_return co_await demo_library_prepare(std::move(settings), std::move(dirs), std::move(demo_dir),
                                          std::move(environment), context);
}

}  // namespace ferrun_cli
