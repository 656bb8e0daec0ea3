// The ffprobe command line and the reading of its JSON report into a ProbeResult.
// Pure functions: the caller runs the program and hands over its standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/json/value.hpp"
#include "ferrun_core/probe/records.hpp"

namespace ferrun_core::probe {

// The arguments after the program name; the path goes last, unchanged, as one argument.
std::vector<std::string> ffprobe_args(const std::filesystem::path& path);

// Fails (CoreError::Probe) only when the output is not JSON, is ffprobe's own error
// report, or has neither "streams" nor "format"; anything odd inside counts as missing.
std::expected<ProbeResult, CoreError> ffprobe_parse_output(std::string_view output);

AudioInfo ffprobe_audio_stream(const json::Value& stream);
std::vector<AudioInfo> ffprobe_audio_streams(std::span<const json::Value> streams,
                                             std::string_view codec_type);
bool stream_has_codec_type(const json::Value& stream, std::string_view codec_type);

// A non-negative JSON integer, or a text holding one (white space around it and a
// leading "+" allowed); nothing for fractions, negatives, overflow and other values.
std::optional<std::uint64_t> json_value_as_u64(const json::Value& value);

}  // namespace ferrun_core::probe
