// The audio codecs that the headset plays, the conversion target by channel count, and
// the refusal text.
#include "ferrun_core/rules/audio_verdict.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "ferrun_core/ascii.hpp"

namespace ferrun_core::rules {

namespace {

// ffprobe's codec names, exactly: "AAC" or "mp3float" do not play.
constexpr std::array<std::string_view, 5> kPlayable = {"aac", "ac3", "eac3", "alac", "mp3"};

}  // namespace

std::expected<AudioVerdict, std::string> audio_stream_verdict(const probe::AudioInfo& stream,
                                                              bool transcode_audio) {
  if (std::ranges::find(kPlayable, stream.codec) != kPlayable.end()) return AudioVerdict::Direct;
  if (transcode_audio) {
    return stream.channels < 3 ? AudioVerdict::ConvertAac : AudioVerdict::ConvertEac3;
  }
  return std::unexpected(fmt::format(
      "the {} audio cannot be played on Apple Vision Pro, and converting audio is turned off in "
      "the settings",
      ascii_upper(stream.codec)));
}

std::expected<std::vector<AudioVerdict>, std::string> audio_stream_verdicts_collect(
    std::span<const probe::AudioInfo> streams, bool transcode_audio) {
  std::vector<AudioVerdict> verdicts;
  verdicts.reserve(streams.size());
  for (const auto& s : streams) {
    auto v = audio_stream_verdict(s, transcode_audio);
    if (!v) return std::unexpected(std::move(v.error()));
    verdicts.push_back(*v);
  }
  return verdicts;
}

}  // namespace ferrun_core::rules
