// The MP4 patch planner: walks the box headers of a file, bounded by fixed limits, and
// decides whether the file is served unchanged, with its video sample entry types
// rewritten on the fly, only after a re-wrap, or not at all. Also tells the jobs which
// codec tag the first video entry has and whether the parameter sets are in place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/patch_plan.hpp"

namespace ferrun_core::mp4 {

struct Mp4Limits {
  std::uint64_t max_moov_bytes = 0;
  std::uint64_t max_sample_entry_bytes = 0;
  std::uint64_t max_codec_config_bytes = 0;
  std::uint32_t max_top_level_boxes = 0;
  std::uint32_t max_boxes = 0;
};

// The bounds every caller passes.
inline constexpr Mp4Limits kMp4Limits{268435456, 1048576, 1048576, 4096, 4096};

// The state of one run; a new one per run, nothing survives it.
struct Mp4Reader {
  const fs::RandomAccessFile& file;
  const Mp4Limits& limits;
  std::uint64_t boxes_read = 0;
  std::uint64_t config_bytes_read = 0;
};

struct BoxHeader {
  std::uint64_t start = 0;
  std::uint64_t header_len = 0;  // 8, or 16 with a 64-bit size, plus 16 for "uuid"
  std::uint64_t size = 0;        // the whole box, header included
  Fourcc box_type{};

  std::uint64_t payload_start() const { return start + header_len; }
  std::uint64_t end() const { return start + size; }
};

// A step ends done, refused with a reason (the file becomes unsupported) or failed with
// an I/O error (no plan at all).
using StepStop = std::variant<PlanReason, IoError>;
template <class T>
using Step = std::expected<T, StepStop>;

struct EntryVerdict {
  enum class Kind : std::uint8_t { Keep, Patch, NeedsRemux };
  Kind kind = Kind::Keep;
  Fourcc new_type{};                              // for Patch
  PlanReason reason = PlanReason::NoPatchNeeded;  // for NeedsRemux
};

struct VideoEntryInfo {
  std::string codec_tag;  // type of the first video sample entry; empty when none was read
  bool has_parameter_sets = false;
  bool operator==(const VideoEntryInfo&) const = default;
};

// Patches, entries and the first re-wrap reason gathered while walking the movie box.
struct PlanDraft {
  std::vector<Patch> patches;
  std::vector<EntryInfo> entries;
  std::optional<PlanReason> remux_reason;
};

fs::IoResult<PatchPlan> mp4_plan_file(const fs::RandomAccessFile& file, const Mp4Limits& limits);
fs::IoResult<VideoEntryInfo> mp4_video_entry_info(const fs::RandomAccessFile& file,
                                                  const Mp4Limits& limits);

// The steps both operations share.
Step<BoxHeader> read_box_header(Mp4Reader& reader, std::uint64_t start, std::uint64_t end,
                                bool top_level,
                                const std::optional<std::array<std::uint8_t, 8>>& bytes = {});
Step<BoxHeader> mp4_top_level_scan(Mp4Reader& reader);
Step<void> mp4_moov_video_entries(Mp4Reader& reader, const BoxHeader& moov, PlanDraft& draft);
Step<void> mp4_moov_video_entry_info(Mp4Reader& reader, const BoxHeader& moov,
                                     VideoEntryInfo& info);
Step<EntryVerdict> mp4_sample_entry_fourcc_check(Mp4Reader& reader, const BoxHeader& entry);
// Whether the wanted configuration record ("avcC" or "hvcC") carries the parameter sets.
Step<bool> mp4_codec_config_check(Mp4Reader& reader, const BoxHeader& entry, const Fourcc& wanted);
// Checks the children from `pos` to `end` by the child rule, reading only their headers.
Step<void> walk_remaining_children(Mp4Reader& reader, std::uint64_t pos, std::uint64_t end);

// Record parses: true when the parameter sets are present, false when absent, none
// when the record is invalid.
std::optional<bool> avc_config_has_parameter_sets(std::span<const std::uint8_t> record);
std::optional<bool> hevc_config_has_parameter_sets(std::span<const std::uint8_t> record);

}  // namespace ferrun_core::mp4
