// Condensing probe records into the summaries of the library view.
#include "ferrun_core/probe/records.hpp"

namespace ferrun_core::probe {

// Condenses parsed stream records into the smaller summaries, copying most fields as they are. The
// frame rate is also worked out as a decimal, so 30000 over 1001 gives about 29.97 beside the
// exact pair. A zero denominator means an unknown rate and gives 0.0 instead of a division by
// zero.
media::VideoSummary video_summary_from_info(const VideoInfo& info) {
  return media::VideoSummary{
      .codec = info.codec,
      .profile = info.profile,
      .width = info.width,
      .height = info.height,
      .fps = info.fps_den == 0
                 ? 0.0
                 : static_cast<double>(info.fps_num) / static_cast<double>(info.fps_den),
      .fps_num = info.fps_num,
      .fps_den = info.fps_den,
      .bit_rate_bps = info.bit_rate_bps,
      .bit_depth = info.bit_depth,
      .hdr = info.hdr,
      .pix_fmt = info.pix_fmt,
  };
}

// The sample rate and bit rate stay behind in AudioInfo.
media::AudioSummary audio_summary_from_info(const AudioInfo& info) {
  return media::AudioSummary{
      .codec = info.codec, .channels = info.channels, .language = info.language};
}

}  // namespace ferrun_core::probe

namespace ferrun_core::json {

FERRUN_JSON_RECORD(probe::VideoInfo);
FERRUN_JSON_RECORD(probe::AudioInfo);
FERRUN_JSON_RECORD(probe::ProbeResult);

}  // namespace ferrun_core::json
