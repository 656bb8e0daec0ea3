// Whether each audio stream of a file plays unchanged on the headset, must be
// converted (and to what), or makes the file unplayable because converting is off.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ferrun_core/probe/records.hpp"

namespace ferrun_core::rules {

enum class AudioVerdict : std::uint8_t {
  Direct,       // copied unchanged
  ConvertEac3,  // 3 or more channels
  ConvertAac,   // 2 channels or fewer, or an unknown count
};

// The refusal is a sentence for the user, not a program error.
std::expected<AudioVerdict, std::string> audio_stream_verdict(const probe::AudioInfo& stream,
                                                              bool transcode_audio);

// One verdict per stream in stream order, or the refusal of the first refused stream
// (later streams are not judged).
std::expected<std::vector<AudioVerdict>, std::string> audio_stream_verdicts_collect(
    std::span<const probe::AudioInfo> streams, bool transcode_audio);

}  // namespace ferrun_core::rules
