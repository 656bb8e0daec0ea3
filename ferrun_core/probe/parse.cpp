// Reading ffprobe's report: which members are read and in which order of preference,
// numbers that ffprobe writes as texts, the choice of the video stream, frame rate,
// bit depth, HDR kind, MV-HEVC, start time, duration and the audio streams.
#include "ferrun_core/probe/parse.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <utility>

#include "ferrun_core/probe/container_metadata.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_core::probe {

namespace {

using json::Value;

// Turns the text of one ffprobe JSON report into a ProbeResult. ffprobe_parse_output parses the
// text, picks the first video stream that is not cover art, hands it to video_info and
// container_metadata, then reads the format object, the audio streams and the subtitle count. The
// small readers return nothing for a missing or mistyped member, so one odd value costs a field
// rather than the probe. The Value pointers they pass around point into the parsed tree, which
// ffprobe_parse_output keeps until it returns.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::string_view trim(std::string_view text) {
  return utf8::trim_white_space(text);
}

// Accepts digits only once the outer white space and one plus sign are gone: " +42 " gives 42,
// while "-1", "4.0", "++4" and "+ 4" give nothing.
std::optional<std::uint64_t> u64_from_text(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A text of digits can still overflow: 18446744073709551616 is one above the largest 64-bit
  // value and counts as missing instead of wrapping to 0.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// A number as a double, or a decimal text (sign, fraction, exponent, and the words for
// infinity and not-a-number, which the callers' finiteness tests then refuse).
std::optional<double> seconds_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->as_number();
  if (v->type() != Value::Type::String) return std::nullopt;
  std::string_view text = trim(v->as_string());
  // from_chars takes a leading minus but no plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would lose its plus and be read as -5.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // Out of range: "1e999" denotes an infinity (refused later by the finiteness tests),
  // "1e-999" a zero.
  if (ec == std::errc::result_out_of_range && ptr == text.data() + text.size()) {
    // from_chars leaves value untouched when the number is out of range, so the result is rebuilt
    // from the text: the first character gives the sign and the exponent's sign tells tiny from
    // huge. "-1e-999" becomes -0.0.
    const bool negative = text.front() == '-';
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lets negative values through, which a start time may have; duration_of is the stricter reader.
std::optional<double> finite_seconds(const Value* v) {
  const auto s = seconds_of(v);
  if (s && std::isfinite(*s)) return s;
  return std::nullopt;
}

// Member lookup along a path of object member names; nothing as soon as a step is not
// an object or lacks the member.
const Value* at(const Value* v, std::initializer_list<std::string_view> path) {
  for (const auto name : path) {
    // A null start is allowed, so callers can pass an absent format object untested. The type is
    // checked only before a further step, so the value at the end of the path may have any type
    // and the caller must test it.
    if (v == nullptr || v->type() != Value::Type::Object) return nullptr;
    v = v->find(name);
  }
  return v;
}

const Value* at(const Value& v, std::initializer_list<std::string_view> path) {
  return at(&v, path);
}

// An empty text is a value here, not a missing member: a codec_name of "" stays "" and does not
// become "unknown".
std::optional<std::string> text_member(const Value& object, std::string_view name) {
  const Value* v = at(object, {name});
  if (v == nullptr || v->type() != Value::Type::String) return std::nullopt;
  return v->as_string();
}

std::optional<std::uint64_t> u64_member(const Value* object, std::string_view name) {
  const Value* v = at(object, {name});
  return v == nullptr ? std::nullopt : json_value_as_u64(*v);
}

// Clamping keeps a huge number from wrapping to a small one: 4294967297 becomes 4294967295, where
// a plain cast would give 1. A missing value becomes 0.
std::uint32_t clamped_u32(std::optional<std::uint64_t> v) {
  if (!v) return 0;
  return static_cast<std::uint32_t>(std::min(*v, kU32Max));
}

// Both 1 and "1" count as set. An unreadable value is an empty optional, which never equals 1, so
// it counts as not set.
bool value_is_one(const Value* v) {
  return v != nullptr && json_value_as_u64(*v) == 1u;
}

struct Rate {
  std::uint32_t num = 0;
  std::uint32_t den = 0;
};

// The pair as read when it fits 32 bits; otherwise reduced, and only if that fits.
std::optional<Rate> fitting_rate(std::uint64_t num, std::uint64_t den) {
  if (num > kU32Max || den > kU32Max) {
    // Dividing both parts by their greatest common divisor keeps the ratio exact:
    // 6000000000/200000000 becomes 30/1. rate_of has refused zeros by now, so the divisor is at
    // least 1. A pair that is still too large is dropped, not rounded.
    const std::uint64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (num > kU32Max || den > kU32Max) return std::nullopt;
  }
  return Rate{static_cast<std::uint32_t>(num), static_cast<std::uint32_t>(den)};
}

std::optional<Rate> rate_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type() != Value::Type::String) {
    const auto n = json_value_as_u64(*v);
    if (!n || *n == 0) return std::nullopt;
    return fitting_rate(*n, 1);
  }
  const std::string_view text = v->as_string();
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    const auto n = u64_from_text(text);
    if (!n || *n == 0) return std::nullopt;
    return fitting_rate(*n, 1);
  }
  // Each side is trimmed on its own, so "30000 / 1001" reads too. A second slash ends up in the
  // denominator's text and makes it unreadable.
  const auto num = u64_from_text(text.substr(0, slash));
  const auto den = u64_from_text(text.substr(slash + 1));
  // A zero on either side means no rate, which sends frame_rate on to its next source and keeps a
  // zero denominator from standing beside a real numerator.
  if (!num || !den || *num == 0 || *den == 0) return std::nullopt;
  return fitting_rate(*num, *den);
}

Rate frame_rate(const Value& stream) {
  // The average rate describes what plays; the base rate is the fallback for streams
  // whose average ffprobe could not compute (written "0/0").
  if (auto r = rate_of(at(stream, {"avg_frame_rate"}))) return *r;
  if (auto r = rate_of(at(stream, {"r_frame_rate"}))) return *r;
  return {};
}

bool starts_with_any(std::string_view p, std::initializer_list<std::string_view> prefixes,
                     std::size_t min_size) {
  if (p.size() < min_size) return false;
  for (const auto prefix : prefixes) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

// Pixel formats name their depth before the byte-order suffix (yuv420p10le, gray16be);
// packed formats name bits per pixel (rgb48le), which means 16 per component.
std::optional<std::uint8_t> bit_depth_from_pix_fmt(std::string_view p) {
  // A name with a byte-order suffix is settled inside this branch and never falls through to the
  // 8-bit families below.
  if (p.size() >= 2 && (p.ends_with("le") || p.ends_with("be"))) {
    p.remove_suffix(2);
    std::size_t digits_begin = p.size();
    // Walks back over the digits at the end, so "yuv420p10" yields 10: the "p" stops the walk
    // before it reaches 420.
    while (digits_begin > 0 && p[digits_begin - 1] >= '0' && p[digits_begin - 1] <= '9') {
      --digits_begin;
    }
    const auto digits = p.substr(digits_begin);
    std::uint8_t value = 0;
    // The target is eight bits wide, so "rgb565le" fails here, 565 being above 255, and gets no
    // depth.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      return std::nullopt;
    }
    // Must come before the range test, which would refuse 48 and 64. Three components of 16 bits
    // make 48, four make 64.
    if (value == 48 || value == 64) value = 16;
    if (value >= 1 && value <= 32) return value;
    return std::nullopt;
  }
  // Without a byte-order suffix a known family name means 8 bits: "yuv420p" and "nv12" give 8,
  // while "pal8" gives nothing.
  if (p == "nv" || starts_with_any(p, {"yuv", "nv", "rgb", "bgr", "gbr"}, 3) ||
      starts_with_any(p, {"gray", "argb", "abgr", "rgba", "bgra"}, 4)) {
    return 8;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> bit_depth(const Value& stream) {
  // The stream's own figure wins over the pixel format's name, but only within 1..32. A 0 falls
  // through to the name, and the upper limit makes the cast lossless.
  if (const auto raw = u64_member(&stream, "bits_per_raw_sample"); raw && *raw >= 1 && *raw <= 32) {
    return static_cast<std::uint8_t>(*raw);
  }
  const auto p = text_member(stream, "pix_fmt");
  return p ? bit_depth_from_pix_fmt(*p) : std::nullopt;
}

HdrKind hdr_kind(const Value& stream) {
  // Side data is searched before the transfer is read, because a stream with a Dolby Vision record
  // can also declare smpte2084 and would then be taken for HDR10.
  if (const Value* list = at(stream, {"side_data_list"});
      list != nullptr && list->type() == Value::Type::Array) {
    for (const auto& entry : list->as_array()) {
      const Value* type = at(entry, {"side_data_type"});
      if (type != nullptr && type->type() == Value::Type::String &&
          type->as_string() == "DOVI configuration record") {
        return HdrKind::DolbyVision;
      }
    }
  }
  const auto transfer = text_member(stream, "color_transfer");
  // A missing transfer is an empty optional, equal to neither text, and so ends as Sdr.
  if (transfer == "smpte2084") return HdrKind::Hdr10;
  if (transfer == "arib-std-b67") return HdrKind::Hlg;
  return HdrKind::Sdr;
}

bool is_mv_hevc(const Value& stream) {
  if (text_member(stream, "codec_name") != "hevc") return false;
  // Counts the non-blank pieces between commas: "0,1" has two and passes, "0," has one and does
  // not.
  if (const auto views = text_member(stream, "view_ids_available")) {
    int pieces = 0;
    std::string_view rest = *views;
    while (true) {
      const auto comma = rest.find(',');
      if (!trim(rest.substr(0, comma)).empty()) ++pieces;
      // Has to leave before the remove_prefix below: npos + 1 wraps to 0, so the text would never
      // shrink and the loop never end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (pieces >= 2) return true;
  }
  // A short or absent view list does not settle the matter; the multilayer flag still can.
  return value_is_one(at(stream, {"disposition", "multilayer"}));
}

// ffprobe lists an embedded cover picture as a video stream, so without this test a still could be
// chosen as the film.
bool is_cover_art(const Value& stream) {
  return value_is_one(at(stream, {"disposition", "attached_pic"}));
}

VideoInfo video_info(const Value& stream, const Value* format) {
  VideoInfo v;
  v.codec = text_member(stream, "codec_name").value_or("unknown");
  v.codec_tag = text_member(stream, "codec_tag_string").value_or("");
  v.profile = text_member(stream, "profile");
  v.width = clamped_u32(u64_member(&stream, "width"));
  v.height = clamped_u32(u64_member(&stream, "height"));
  const Rate rate = frame_rate(stream);
  v.fps_num = rate.num;
  v.fps_den = rate.den;
  v.bit_rate_bps = u64_member(&stream, "bit_rate");
  v.bit_depth = bit_depth(stream);
  v.pix_fmt = text_member(stream, "pix_fmt");
  v.hdr = hdr_kind(stream);
  // The stream's start time goes before the container's, and the second is looked up only when the
  // first is missing or not finite. The final 0.0 makes an unknown start look the same as a start
  // at zero.
  v.start_time_sec = finite_seconds(at(stream, {"start_time"}))
                         .or_else([&] { return finite_seconds(at(format, {"start_time"})); })
                         .value_or(0.0);
  v.nb_frames = u64_member(&stream, "nb_frames");
  return v;
}

std::optional<probe::ContainerMetadata> container_metadata(const Value& stream,
                                                           const VideoInfo& video) {
  auto meta = probe::probe_side_data_read(stream, video.width, video.height);
  if (is_mv_hevc(stream)) {
    // When the side data declared nothing there is no record to write to, so an empty one is made
    // first. The multiview finding replaces any packing read from the side data but leaves the
    // projection and field of view as they were.
    if (!meta) meta.emplace();
    meta->container_stereo = probe::ContainerStereo::MvHevc;
  }
  return meta;
}

// A duration of 0 is accepted; a negative or non-finite one counts as missing and lets the next
// source be tried.
std::optional<double> duration_of(const Value* v) {
  const auto s = seconds_of(v);
  if (s && std::isfinite(*s) && *s >= 0.0) return s;
  return std::nullopt;
}

// Folds only A to Z and compares other bytes exactly, so the result does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string> language_of(const Value& stream) {
  const Value* tags = at(stream, {"tags"});
  if (tags == nullptr || tags->type() != Value::Type::Object) return std::nullopt;
  // Of the members named "language" in any case, the first in byte order of the names
  // decides ("LANGUAGE" before "language"); a repeated name keeps its last value.
  const Value::Entry* chosen = nullptr;
  for (const auto& e : tags->as_object()) {
    // The <= serves both rules: a smaller name replaces the choice, and so does an equal name met
    // later. Given "language", "LANGUAGE", "LANGUAGE", the third entry wins.
    if (ascii_iequals(e.key, "language") && (chosen == nullptr || e.key <= chosen->key)) {
      chosen = &e;
    }
  }
  // The type is tested after the choice, so a chosen member that is not a text gives no language
  // even if another spelling holds one.
  if (chosen == nullptr || chosen->value.type() != Value::Type::String) return std::nullopt;
  const std::string& lang = chosen->value.as_string();
  // "und" is the standard code for an undetermined language and says no more than an absent tag.
  if (lang.empty() || ascii_iequals(lang, "und")) return std::nullopt;
  return lang;
}

}  // namespace

std::vector<std::string> ffprobe_args(const std::filesystem::path& path) {
  // -show_format and -show_streams produce the "format" and "streams" members, at least one of
  // which ffprobe_parse_output requires.
  return {"-v",   "error",        "-hide_banner",  "-print_format",
          "json", "-show_format", "-show_streams", path.native()};
}

std::optional<std::uint64_t> json_value_as_u64(const json::Value& value) {
  switch (value.type()) {
    case Value::Type::Uint:
      return value.as_uint();
    case Value::Type::String:
      return u64_from_text(value.as_string());
    default:
      return std::nullopt;
  }
}

// An element that is not an object has no codec_type and gives false, so a list with odd elements
// can be passed whole.
bool stream_has_codec_type(const json::Value& stream, std::string_view codec_type) {
  const Value* type = at(stream, {"codec_type"});
  return type != nullptr && type->type() == Value::Type::String && type->as_string() == codec_type;
}

AudioInfo ffprobe_audio_stream(const json::Value& stream) {
  AudioInfo a;
  a.codec = text_member(stream, "codec_name").value_or("unknown");
  a.channels = clamped_u32(u64_member(&stream, "channels"));
  a.language = language_of(stream);
  // Too large a sample rate is dropped, not clamped like the channel count: this field can be
  // empty, while channels uses 0 for unknown.
  if (const auto rate = u64_member(&stream, "sample_rate"); rate && *rate <= kU32Max) {
    a.sample_rate = static_cast<std::uint32_t>(*rate);
  }
  a.bit_rate_bps = u64_member(&stream, "bit_rate");
  return a;
}

std::vector<AudioInfo> ffprobe_audio_streams(std::span<const json::Value> streams,
                                             std::string_view codec_type) {
  std::vector<AudioInfo> out;
  for (const auto& s : streams) {
    if (stream_has_codec_type(s, codec_type)) out.push_back(ffprobe_audio_stream(s));
  }
  return out;
}

std::expected<ProbeResult, CoreError> ffprobe_parse_output(std::string_view output) {
  auto doc = json::parse_tree(output);
  if (!doc)
    return std::unexpected(CoreError::probe("ffprobe output is not JSON: " + doc.error().text()));
  // Tested before "streams" and "format" so that ffprobe's own message is returned, not the
  // general one below.
  if (const Value* message = at(*doc, {"error", "string"});
      message != nullptr && message->type() == Value::Type::String) {
    return std::unexpected(CoreError::probe("ffprobe: " + message->as_string()));
  }

  const Value* streams = at(*doc, {"streams"});
  // From here on a non-null streams is an array, which the as_array call below relies on.
  if (streams != nullptr && streams->type() != Value::Type::Array) streams = nullptr;
  const Value* format = at(*doc, {"format"});
  if (format != nullptr && format->type() != Value::Type::Object) format = nullptr;
  if (streams == nullptr && format == nullptr) {
    return std::unexpected(
        CoreError::probe(R"(JSON without "streams" or "format" is not ffprobe output)"));
  }
  // The span borrows the array inside doc, so doc must stay alive and unchanged while it is used.
  // Without streams it is empty and the loops below do nothing.
  const std::span<const Value> stream_list =
      streams != nullptr ? std::span<const Value>(streams->as_array()) : std::span<const Value>();

  ProbeResult result;
  const Value* video_stream = nullptr;
  for (const auto& s : stream_list) {
    // With a cover picture first and the film second, the film is chosen; a file with nothing but
    // a cover gets no video at all.
    if (s.type() == Value::Type::Object && stream_has_codec_type(s, "video") && !is_cover_art(s)) {
      video_stream = &s;
      break;
    }
  }
  if (video_stream != nullptr) {
    result.video = video_info(*video_stream, format);
    // Needs result.video filled first, because the width and height are taken from it.
    result.container_metadata = container_metadata(*video_stream, *result.video);
  }

  if (format != nullptr) result.format_name = text_member(*format, "format_name").value_or("");
  // The container's duration is preferred; the chosen video stream's is read only when the
  // container gives none that is usable.
  result.duration_sec = duration_of(at(format, {"duration"}));
  if (!result.duration_sec && video_stream != nullptr) {
    result.duration_sec = duration_of(at(*video_stream, {"duration"}));
  }
  result.size_bytes = u64_member(format, "size");
  result.bit_rate_bps = u64_member(format, "bit_rate");
  result.audio = ffprobe_audio_streams(stream_list, "audio");
  for (const auto& s : stream_list) {
    if (stream_has_codec_type(s, "subtitle")) ++result.subtitle_streams;
  }
  return result;
}

}  // namespace ferrun_core::probe
