// How an MP4 file is served: unchanged, with four-byte patches applied while sending,
// after a re-wrap, or not at all; with one line per video sample entry looked at.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/json/codec.hpp"

namespace ferrun_core {

using Fourcc = std::array<std::uint8_t, 4>;

// The parameter takes exactly four characters and the terminating null, so a literal of another
// length does not compile. The null is dropped: "hvc1" gives the bytes 68 76 63 31 in hex.
constexpr Fourcc fourcc(const char (&s)[5]) {
  return {static_cast<std::uint8_t>(s[0]), static_cast<std::uint8_t>(s[1]),
          static_cast<std::uint8_t>(s[2]), static_cast<std::uint8_t>(s[3])};
}

// The kind is the verdict on the whole file, where EntryAction is the verdict on one sample entry.
// The name arrays further down follow the order of the enumerators, so a value inserted here needs
// its name at the same place there.
enum class PlanKind : std::uint8_t { None, Patched, NeedsRemux, Unsupported };
enum class EntryAction : std::uint8_t { Patch, Keep, NeedsRemux };
enum class PlanReason : std::uint8_t {
  NoPatchNeeded,
  NoVideoTrack,
  TagRewrite,
  MissingParameterSets,
  DvheUnsupported,
  EmptyFile,
  TruncatedHeader,
  InvalidBoxSize,
  BoxPastEof,
  MoovNotFound,
  TooManyTopLevelBoxes,
  MoovTooLarge,
  MoovPastEof,
  MoovMalformed,
  TooManyBoxes,
  InvalidCodecConfig,
  NotAnMp4,
  MoofBeforeMoov,
  ConfigTooLarge,
  EncryptedVideo,
};

// Old and new are both four bytes long, so patching never moves another byte or changes the file's
// length. With offset 100 and a guard, bytes 96 to 99 must equal the guard and 100 to 103 the old
// bytes before the new ones are sent. A guarded patch needs an offset of at least 4, or applying
// it fails.
struct Patch {
  std::uint64_t offset = 0;  // first of the four rewritten bytes
  Fourcc old_bytes{};
  Fourcc new_bytes{};
  std::optional<Fourcc> guard;  // the four bytes before offset, sent unchanged
  bool operator==(const Patch&) const = default;
};

// The code is kept as a plain string here, so reading it from JSON does not go through FourccCodec
// and its rule of four ASCII bytes.
struct EntryInfo {
  std::uint32_t track = 0;  // ordinal among all tracks, from 1
  std::uint32_t entry = 0;  // index inside its sample description, from 0
  std::uint64_t offset = 0;
  std::string fourcc;
  EntryAction action = EntryAction::Keep;
  bool operator==(const EntryInfo&) const = default;
};

inline constexpr std::string_view kPatchId = "tag-v1";

// The defaults describe a file sent as it is. PatchedFile compares file_size with the opened
// file's length before each read and refuses the file when they differ, so it must be the size the
// offsets were computed for. Patches are applied in the order of the vector, and equality depends
// on that order too.
struct PatchPlan {
  std::uint64_t file_size = 0;
  PlanKind kind = PlanKind::None;
  PlanReason reason = PlanReason::NoPatchNeeded;
  std::optional<std::string> patch_id;
  std::vector<Patch> patches;
  std::vector<EntryInfo> entries;
  bool operator==(const PatchPlan&) const = default;
};

std::string fourcc_to_string(const Fourcc& code);

}  // namespace ferrun_core

namespace ferrun_core::json {

template <>
struct EnumInfo<PlanKind> {
  static constexpr std::array<std::string_view, 4> names{"none", "patched", "needs_remux",
                                                         "unsupported"};
};
template <>
struct EnumInfo<EntryAction> {
  static constexpr std::array<std::string_view, 3> names{"patch", "keep", "needs_remux"};
};
template <>
struct EnumInfo<PlanReason> {
  // The array has a fixed size: a name too many does not compile, but a missing one leaves an
  // empty name at the end without any error. Keep the count and the order equal to those of
  // PlanReason.
  static constexpr std::array<std::string_view, 20> names{"no_patch_needed",
                                                          "no_video_track",
                                                          "tag_rewrite",
                                                          "missing_parameter_sets",
                                                          "dvhe_unsupported",
                                                          "empty_file",
                                                          "truncated_header",
                                                          "invalid_box_size",
                                                          "box_past_eof",
                                                          "moov_not_found",
                                                          "too_many_top_level_boxes",
                                                          "moov_too_large",
                                                          "moov_past_eof",
                                                          "moov_malformed",
                                                          "too_many_boxes",
                                                          "invalid_codec_config",
                                                          "not_an_mp4",
                                                          "moof_before_moov",
                                                          "config_too_large",
                                                          "encrypted_video"};
};

// Four ASCII bytes written as their display text.
struct FourccCodec {
  static void write(Writer& w, const Fourcc& f);
  static Result<Fourcc> read(const Value& v, const ReadContext& ctx);
};

// Eight hexadecimal digits, the first byte first.
struct GuardCodec {
  // Hex is used because the bytes before a code can be anything, such as 00 00 01 42, written as
  // "00000142". Reading takes digits of either case.
  static void write(Writer& w, const Fourcc& f);
  static Result<Fourcc> read(const Value& v, const ReadContext& ctx);
};

// The JSON keys are "old" and "new", while the members carry longer names because new is a C++
// keyword. A patch without a guard is written without that key, not with a null. Renaming a key
// changes the format for whoever reads the JSON.
template <>
struct RecordInfo<Patch> {
  static constexpr std::string_view name = "Patch";
  static constexpr auto fields() {
    return std::tuple{
        field("offset", &Patch::offset),
        field_with<FourccCodec>("old", &Patch::old_bytes),
        field_with<FourccCodec>("new", &Patch::new_bytes),
        field_with<OptionalOf<GuardCodec>>("guard", &Patch::guard, Presence::OmitIfAbsent),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(Patch);

template <>
struct RecordInfo<EntryInfo> {
  static constexpr std::string_view name = "EntryInfo";
  static constexpr auto fields() {
    return std::tuple{
        field("track", &EntryInfo::track),   field("entry", &EntryInfo::entry),
        field("offset", &EntryInfo::offset), field("fourcc", &EntryInfo::fourcc),
        field("action", &EntryInfo::action),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(EntryInfo);

// The patches and entries are written through the two record descriptions above, and the kind and
// reason by their names, so a change to any of those also changes a plan's JSON.
template <>
struct RecordInfo<PatchPlan> {
  static constexpr std::string_view name = "PatchPlan";
  static constexpr auto fields() {
    return std::tuple{
        field("file_size", &PatchPlan::file_size), field("kind", &PatchPlan::kind),
        field("reason", &PatchPlan::reason),       field("patch_id", &PatchPlan::patch_id),
        field("patches", &PatchPlan::patches),     field("entries", &PatchPlan::entries),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(PatchPlan);

}  // namespace ferrun_core::json
