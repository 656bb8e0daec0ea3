// The MP4 patch planner. Every size and count read from the file is compared with the
// room its parent leaves before it is used, so a hostile file costs a bounded number of
// small reads and is answered with a refusal reason, never a read outside the file.
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/mp4/box_types.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace ferrun_core::mp4 {
namespace {

using namespace box;

constexpr Fourcc kStsd = fourcc("stsd");
constexpr Fourcc kVide = fourcc("vide");
constexpr Fourcc kAvcC = fourcc("avcC");
constexpr Fourcc kHvcC = fourcc("hvcC");

// Fixed fields of a visual sample entry before its child boxes.
constexpr std::uint64_t kVisualEntryFields = 78;

// The variant alternative decides how the run ends: a PlanReason becomes an Unsupported plan in
// mp4_plan_file, while an IoError from fail() is handed to the caller as an error.
std::unexpected<StepStop> refuse(PlanReason reason) {
  return std::unexpected<StepStop>(std::in_place, reason);
}
std::unexpected<StepStop> fail(IoError error) {
  return std::unexpected<StepStop>(std::in_place, std::move(error));
}

// The span must hold at least four bytes, as nothing is checked here. Each byte is widened before
// the shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t be32(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}
std::uint64_t be64(std::span<const std::uint8_t> b) {
  return (std::uint64_t{be32(b)} << 32) | be32(b.subspan(4));
}
std::uint16_t be16(std::span<const std::uint8_t> b) {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

Fourcc fourcc_at(std::span<const std::uint8_t> b) {
  return {b[0], b[1], b[2], b[3]};
}

// Refuses a range that leaves the file before asking the file for it.
Step<void> read_at(const Mp4Reader& reader, std::uint64_t offset, std::span<std::uint8_t> buf) {
  // The sum is checked for overflow as well as against the length: offset 2^64 - 4 with an 8-byte
  // buffer wraps to 4, which would otherwise look like a range inside the file.
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, buf.size(), &end) || end > reader.file.len()) {
    return fail(IoError::make(IoKind::UnexpectedEof, "read outside the file"));
  }
  if (auto r = reader.file.read_exact_at(offset, buf); !r) return fail(r.error());
  return {};
}

// The child rule: the next child box in [pos, end), or none at the end of the level.
Step<std::optional<BoxHeader>> next_child(Mp4Reader& reader, std::uint64_t pos, std::uint64_t end) {
  if (pos == end) return std::optional<BoxHeader>{};
  // The order of the two tests matters, because end - pos is unsigned and would wrap if pos were
  // past end. One to seven leftover bytes cannot hold a header, so the level is malformed rather
  // than finished.
  if (pos > end || end - pos < 8) return refuse(PlanReason::MoovMalformed);
  // The counter lives in the reader and is never reset, so the limit covers every level and track
  // of one run together. With kMp4Limits the 4097th box is refused.
  reader.boxes_read += 1;
  if (reader.boxes_read > reader.limits.max_boxes) return refuse(PlanReason::TooManyBoxes);
  auto header = read_box_header(reader, pos, end, false);
  if (!header) return std::unexpected(header.error());
  // read_box_header does not compare the size with the parent, so it is done here, by subtraction
  // because start + size could wrap for a 64-bit size. From here on end() is exact and lies within
  // the parent.
  if (header->size > end - pos) return refuse(PlanReason::MoovMalformed);
  return std::optional<BoxHeader>(*header);
}

// Walks [pos, end) to the first child of `type`; refuses with moov_malformed when the
// level ends first.
Step<BoxHeader> first_child(Mp4Reader& reader, std::uint64_t pos, std::uint64_t end,
                            const Fourcc& type) {
  // Siblings before the match are checked on the way, those after it are not read. A caller that
  // wants the whole level checked must go on from the end of the returned box.
  for (;;) {
    auto child = next_child(reader, pos, end);
    if (!child) return std::unexpected(child.error());
    if (!*child) return refuse(PlanReason::MoovMalformed);
    if ((*child)->box_type == type) return **child;
    pos = (*child)->end();
  }
}

bool known_top_level_type(const Fourcc& type) {
  static constexpr std::array<Fourcc, 12> kKnown{fourcc("ftyp"), fourcc("styp"), fourcc("moov"),
                                                 fourcc("mdat"), fourcc("moof"), fourcc("free"),
                                                 fourcc("skip"), fourcc("wide"), fourcc("pnot"),
                                                 fourcc("junk"), fourcc("uuid"), fourcc("sidx")};
  return std::find(kKnown.begin(), kKnown.end(), type) != kKnown.end();
}

// One video track: its sample entries are handed to `on_entry` (track, index, header),
// then the rest of the track is checked by the child rule.
template <class OnEntry>
Step<void> walk_track(Mp4Reader& reader, const BoxHeader& trak, std::uint32_t track,
                      OnEntry& on_entry) {
  auto mdia = first_child(reader, trak.payload_start(), trak.end(), kMdia);
  if (!mdia) return std::unexpected(mdia.error());
  const std::uint64_t after_mdia = mdia->end();

  std::optional<BoxHeader> minf;
  std::optional<BoxHeader> hdlr;
  std::uint64_t pos = mdia->payload_start();
  // The two boxes may come in either order, and the first of each type wins; a repeated one is
  // merely stepped over. The walk stops as soon as both are known.
  while (!(minf && hdlr)) {
    auto child = next_child(reader, pos, mdia->end());
    if (!child) return std::unexpected(child.error());
    if (!*child) break;
    pos = (*child)->end();
    if ((*child)->box_type == kMinf && !minf) {
      minf = *child;
    } else if ((*child)->box_type == kHdlr && !hdlr) {
      hdlr = *child;
    }
  }
  // The final check of this level resumes here, so children already visited are not charged to the
  // box limit a second time.
  const std::uint64_t mdia_stop = pos;

  // The handler type sits after four bytes of version and flags and four more bytes, hence 8 + 4 =
  // 12. The subtraction cannot wrap, because read_box_header refuses a box smaller than its own
  // header.
  if (!hdlr || hdlr->size - hdlr->header_len < 12) return refuse(PlanReason::MoovMalformed);
  std::array<std::uint8_t, 4> handler{};
  if (auto r = read_at(reader, hdlr->payload_start() + 8, handler); !r) return r;
  // A track of another kind ends here successfully, and its remaining boxes are not checked. A
  // missing "minf" is therefore a reason to refuse only for a video track.
  if (handler != kVide) return {};

  if (!minf) return refuse(PlanReason::MoovMalformed);
  auto stbl = first_child(reader, minf->payload_start(), minf->end(), kStbl);
  if (!stbl) return std::unexpected(stbl.error());
  auto stsd = first_child(reader, stbl->payload_start(), stbl->end(), kStsd);
  if (!stsd) return std::unexpected(stsd.error());
  // Four bytes of version and flags, then the 32-bit entry count; the entries start right after
  // these eight bytes.
  if (stsd->size - stsd->header_len < 8) return refuse(PlanReason::MoovMalformed);

  std::array<std::uint8_t, 4> count_bytes{};
  if (auto r = read_at(reader, stsd->payload_start() + 4, count_bytes); !r) return r;
  const std::uint32_t count = be32(count_bytes);

  // The count is the file's word; the box limit of the child rule bounds this loop.
  std::uint64_t entry_pos = stsd->payload_start() + 8;
  for (std::uint32_t index = 0; index < count; ++index) {
    auto entry = next_child(reader, entry_pos, stsd->end());
    if (!entry) return std::unexpected(entry.error());
    // A count larger than the entries present runs into the end of the box and is refused. A
    // 16-byte or "uuid" header is refused too, because patching relies on the 32-bit size at
    // entry.start and the type at entry.start + 4.
    if (!*entry || (*entry)->header_len != 8) return refuse(PlanReason::MoovMalformed);
    if (auto r = on_entry(track, index, **entry); !r) return r;
    entry_pos = (*entry)->end();
  }
  // The entries must fill the box exactly: a count of 1 in front of two entries leaves entry_pos
  // short of the end and is refused.
  if (entry_pos != stsd->end()) return refuse(PlanReason::MoovMalformed);

  // The levels are finished from the inside out, each from the point where its search stopped, so
  // damage after the entries still refuses the file even though the entries were already handed
  // over.
  if (auto r = walk_remaining_children(reader, stsd->end(), stbl->end()); !r) return r;
  if (auto r = walk_remaining_children(reader, stbl->end(), minf->end()); !r) return r;
  if (auto r = walk_remaining_children(reader, mdia_stop, mdia->end()); !r) return r;
  return walk_remaining_children(reader, after_mdia, trak.end());
}

// The callback is held by value here and passed on by reference, so state kept inside it carries
// over from one track to the next.
template <class OnEntry>
Step<void> walk_video_entries(Mp4Reader& reader, const BoxHeader& moov, OnEntry on_entry) {
  std::uint32_t track = 0;
  std::uint64_t pos = moov.payload_start();
  for (;;) {
    auto child = next_child(reader, pos, moov.end());
    if (!child) return std::unexpected(child.error());
    if (!*child) return {};
    pos = (*child)->end();
    if ((*child)->box_type != kTrak) continue;
    // Tracks are numbered from 1 over all "trak" boxes, not just the video ones: a video track
    // that follows a sound track is reported as track 2.
    track += 1;
    if (auto r = walk_track(reader, **child, track, on_entry); !r) return r;
  }
}

// Gives the size as the big-endian bytes stored just before the entry type, so 150 becomes 00 00
// 00 96. The narrowing loses nothing for the entries passed in, as walk_track admits only those
// with a 32-bit size field.
Fourcc guard_of(std::uint64_t size) {
  const auto s = static_cast<std::uint32_t>(size);
  return {static_cast<std::uint8_t>(s >> 24), static_cast<std::uint8_t>(s >> 16),
          static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)};
}

}  // namespace

// Decodes one header and guarantees size >= header_len, so payload lengths can be subtracted
// freely and each step moves forward. It does not guarantee that the box fits before `end`;
// callers must check that before they use end(). Passing `bytes` saves a second read of the first
// eight bytes.
Step<BoxHeader> read_box_header(Mp4Reader& reader, std::uint64_t start, std::uint64_t end,
                                bool top_level,
                                const std::optional<std::array<std::uint8_t, 8>>& bytes) {
  std::array<std::uint8_t, 8> head{};
  if (bytes) {
    head = *bytes;
  } else if (auto r = read_at(reader, start, head); !r) {
    return std::unexpected(r.error());
  }
  BoxHeader h;
  h.start = start;
  h.box_type = fourcc_at(std::span(head).subspan(4));
  const std::uint32_t size32 = be32(head);
  const PlanReason malformed = PlanReason::MoovMalformed;
  // A size of 1 means that the real size follows the type as 64 bits, so 16 bytes must be
  // available before it is read.
  if (size32 == 1) {
    if (end < start || end - start < 16) {
      return refuse(top_level ? PlanReason::TruncatedHeader : malformed);
    }
    std::array<std::uint8_t, 8> large{};
    if (auto r = read_at(reader, start + 8, large); !r) return std::unexpected(r.error());
    h.size = be64(large);
    h.header_len = 16;
  } else if (size32 == 0) {
    // A size of 0 means "up to the end of the file", which makes sense only for a top-level box;
    // inside a parent it is malformed.
    if (!top_level || end < start) return refuse(malformed);
    h.size = end - start;
    h.header_len = 8;
  } else {
    h.size = size32;
    h.header_len = 8;
  }
  // The 16-byte extended type counts as header and must be added before the size test: a "uuid"
  // box with a 32-bit size needs at least 24 bytes, so one declaring 20 is refused.
  if (h.box_type == fourcc("uuid")) h.header_len += 16;
  if (h.size < h.header_len) return refuse(top_level ? PlanReason::InvalidBoxSize : malformed);
  return h;
}

// Hops from box to box by declared size and stops at the first "moov", so whatever follows it is
// never looked at.
Step<BoxHeader> mp4_top_level_scan(Mp4Reader& reader) {
  const std::uint64_t len = reader.file.len();
  if (len == 0) return refuse(PlanReason::EmptyFile);
  std::optional<Fourcc> first_type;
  auto scan = [&]() -> Step<BoxHeader> {
    std::uint64_t pos = 0;
    std::uint32_t count = 0;
    for (;;) {
      // Tested before the next header is read, so "moov" itself has to be among the first
      // max_top_level_boxes boxes.
      if (count == reader.limits.max_top_level_boxes) {
        return refuse(PlanReason::TooManyTopLevelBoxes);
      }
      count += 1;
      // pos is below len at the top of each round, so the difference cannot wrap.
      if (len - pos < 8) return refuse(PlanReason::TruncatedHeader);
      std::array<std::uint8_t, 8> head{};
      if (auto r = read_at(reader, pos, head); !r) return std::unexpected(r.error());
      // Remembered before the header is judged, so that a file whose very first size is nonsense
      // can still be told apart from a damaged MP4 below.
      if (pos == 0) first_type = fourcc_at(std::span(head).subspan(4));
      auto h = read_box_header(reader, pos, len, true, head);
      if (!h) return h;
      if (h->box_type == kMoof) return refuse(PlanReason::MoofBeforeMoov);
      if (h->box_type == kMoov) {
        // The limit comes before the end-of-file test, so a movie box that breaks both rules is
        // reported as too large.
        if (h->size > reader.limits.max_moov_bytes) return refuse(PlanReason::MoovTooLarge);
        if (h->size > len - pos) return refuse(PlanReason::MoovPastEof);
        return h;
      }
      // Checked before the addition, which keeps pos at or below len and free of overflow.
      // Reaching len exactly means that the boxes were sound but none was a "moov".
      if (h->size > len - pos) return refuse(PlanReason::BoxPastEof);
      pos += h->size;
      if (pos >= len) return refuse(PlanReason::MoovNotFound);
    }
  };
  auto result = scan();
  if (!result) {
    if (const auto* reason = std::get_if<PlanReason>(&result.error())) {
      // Only failures that arbitrary data would also cause are renamed. A 5-byte file keeps
      // TruncatedHeader, because no type was ever read; a longer file with an unknown first type
      // and a broken size becomes NotAnMp4.
      const bool rewritable =
          *reason == PlanReason::TruncatedHeader || *reason == PlanReason::InvalidBoxSize ||
          *reason == PlanReason::BoxPastEof || *reason == PlanReason::MoovNotFound;
      if (rewritable && first_type && !known_top_level_type(*first_type)) {
        return refuse(PlanReason::NotAnMp4);
      }
    }
  }
  return result;
}

Step<void> walk_remaining_children(Mp4Reader& reader, std::uint64_t pos, std::uint64_t end) {
  for (;;) {
    auto child = next_child(reader, pos, end);
    if (!child) return std::unexpected(child.error());
    if (!*child) return {};
    pos = (*child)->end();
  }
}

// Returns false both when the record is missing and when it is there without its sets; a damaged
// record is refused instead. Each call adds the record's length to a total kept for the whole run.
Step<bool> mp4_codec_config_check(Mp4Reader& reader, const BoxHeader& entry, const Fourcc& wanted) {
  // With the 8-byte header that walk_track insists on, the smallest entry is 8 + 78 = 86 bytes.
  // This also keeps pos at or below end, which the subtraction in the loop depends on.
  if (entry.size < entry.header_len + kVisualEntryFields ||
      entry.size > reader.limits.max_sample_entry_bytes) {
    return refuse(PlanReason::MoovMalformed);
  }
  const std::uint64_t end = entry.end();
  std::uint64_t pos = entry.payload_start() + kVisualEntryFields;
  std::optional<BoxHeader> record;
  while (!record) {
    // The child rule is repeated here rather than called, because next_child would refuse a tail
    // of one to seven bytes, while here such a tail only means that the record was not found.
    if (end - pos < 8) return false;
    reader.boxes_read += 1;
    if (reader.boxes_read > reader.limits.max_boxes) return refuse(PlanReason::TooManyBoxes);
    auto child = read_box_header(reader, pos, end, false);
    if (!child) return std::unexpected(child.error());
    if (child->size > end - pos) return refuse(PlanReason::MoovMalformed);
    pos = child->end();
    if (child->box_type == wanted) record = *child;
  }

  const std::uint64_t payload = record->size - record->header_len;
  // On overflow the builtin stores the wrapped sum, which could fall below the limit, so the total
  // is pinned to the maximum and the next test refuses.
  if (__builtin_add_overflow(reader.config_bytes_read, payload, &reader.config_bytes_read)) {
    reader.config_bytes_read = std::numeric_limits<std::uint64_t>::max();
  }
  // Tested before the buffer is allocated. The total covers all entries of the run, so many
  // middling records can exceed it together.
  if (reader.config_bytes_read > reader.limits.max_codec_config_bytes) {
    return refuse(PlanReason::ConfigTooLarge);
  }
  // The payload lies inside an entry of at most max_sample_entry_bytes.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(payload));
  if (auto r = read_at(reader, record->payload_start(), bytes); !r) {
    return std::unexpected(r.error());
  }
  // Anything other than "avcC" is parsed as an HEVC record, so `wanted` must be one of the two.
  const auto present = wanted == kAvcC ? avc_config_has_parameter_sets(bytes)
                                       : hevc_config_has_parameter_sets(bytes);
  if (!present) return refuse(PlanReason::InvalidCodecConfig);

  // A short tail after the last child is tolerated here, as muxers pad entries.
  while (pos != end && end - pos >= 8) {
    auto child = next_child(reader, pos, end);
    if (!child) return std::unexpected(child.error());
    pos = (*child)->end();
  }
  return *present;
}

// "avc3" and "hev1" allow parameter sets inside the samples, while "avc1" and "hvc1" expect them
// in the configuration record. The type can thus be rewritten only if the record already carries
// them; otherwise the file needs a re-wrap.
Step<EntryVerdict> mp4_sample_entry_fourcc_check(Mp4Reader& reader, const BoxHeader& entry) {
  const Fourcc& type = entry.box_type;
  auto rewrite = [&](const Fourcc& record, const Fourcc& to) -> Step<EntryVerdict> {
    auto present = mp4_codec_config_check(reader, entry, record);
    if (!present) return std::unexpected(present.error());
    if (*present) return EntryVerdict{EntryVerdict::Kind::Patch, to, PlanReason::TagRewrite};
    return EntryVerdict{EntryVerdict::Kind::NeedsRemux, {}, PlanReason::MissingParameterSets};
  };
  if (type == fourcc("avc3")) return rewrite(kAvcC, fourcc("avc1"));
  if (type == fourcc("hev1")) return rewrite(kHvcC, fourcc("hvc1"));
  if (type == fourcc("dvhe")) {
    return EntryVerdict{EntryVerdict::Kind::NeedsRemux, {}, PlanReason::DvheUnsupported};
  }
  if (type == fourcc("encv")) return refuse(PlanReason::EncryptedVideo);
  // All other types are kept without looking inside them, including "avc1" and "hvc1", whose
  // records are not parsed for a plan.
  return EntryVerdict{};
}

Step<void> mp4_moov_video_entries(Mp4Reader& reader, const BoxHeader& moov, PlanDraft& draft) {
  return walk_video_entries(
      reader, moov,
      [&](std::uint32_t track, std::uint32_t index, const BoxHeader& entry) -> Step<void> {
        auto verdict = mp4_sample_entry_fourcc_check(reader, entry);
        if (!verdict) return std::unexpected(verdict.error());
        EntryInfo info{track, index, entry.start + 4, fourcc_to_string(entry.box_type),
                       EntryAction::Keep};
        switch (verdict->kind) {
          case EntryVerdict::Kind::Keep:
            break;
          case EntryVerdict::Kind::Patch:
            // For an "avc3" entry at offset 1000 with size 150 the patch is at 1004, changes the
            // type to "avc1" and carries the guard 00 00 00 96, the four bytes before it.
            draft.patches.push_back(
                {entry.start + 4, entry.box_type, verdict->new_type, guard_of(entry.size)});
            info.action = EntryAction::Patch;
            break;
          case EntryVerdict::Kind::NeedsRemux:
            // The first reason is kept when several entries need a re-wrap. Patches already
            // gathered stay in the draft, but mp4_plan_file leaves them out of the plan.
            if (!draft.remux_reason) draft.remux_reason = verdict->reason;
            info.action = EntryAction::NeedsRemux;
            break;
        }
        draft.entries.push_back(std::move(info));
        return {};
      });
}

Step<void> mp4_moov_video_entry_info(Mp4Reader& reader, const BoxHeader& moov,
                                     VideoEntryInfo& info) {
  bool first = true;
  return walk_video_entries(
      reader, moov, [&](std::uint32_t, std::uint32_t, const BoxHeader& entry) -> Step<void> {
        const Fourcc& type = entry.box_type;
        if (first) {
          info.codec_tag = fourcc_to_string(type);
          first = false;
        }
        std::optional<Fourcc> record;
        if (type == fourcc("avc1") || type == fourcc("avc3")) record = kAvcC;
        if (type == fourcc("hvc1") || type == fourcc("hev1")) record = kHvcC;
        // Entries of other codecs have no record to inspect and leave the flag as it is. Unlike
        // the planner, this walk also checks "avc1" and "hvc1" entries.
        if (!record) return {};
        auto present = mp4_codec_config_check(reader, entry, *record);
        if (!present) return std::unexpected(present.error());
        // The flag can only go from true to false, so a single entry without its sets decides for
        // the whole file.
        if (!*present) info.has_parameter_sets = false;
        return {};
      });
}

fs::IoResult<PatchPlan> mp4_plan_file(const fs::RandomAccessFile& file, const Mp4Limits& limits) {
  Mp4Reader reader{file, limits};
  PatchPlan plan;
  plan.file_size = file.len();
  // A refusal is a successful result with kind Unsupported and no entries, even if some were
  // gathered before the walk stopped; only an I/O error leaves the caller without a plan.
  auto stopped = [&](StepStop stop) -> fs::IoResult<PatchPlan> {
    if (auto* error = std::get_if<IoError>(&stop)) return std::unexpected(std::move(*error));
    plan.kind = PlanKind::Unsupported;
    plan.reason = std::get<PlanReason>(stop);
    return plan;
  };

  auto moov = mp4_top_level_scan(reader);
  if (!moov) return stopped(std::move(moov.error()));
  PlanDraft draft;
  if (auto r = mp4_moov_video_entries(reader, *moov, draft); !r) {
    return stopped(std::move(r.error()));
  }

  // A re-wrap outranks patches: with one entry to patch and another to re-wrap, the plan is
  // NeedsRemux and its patch list stays empty, though the entries keep their own actions.
  if (draft.remux_reason) {
    plan.kind = PlanKind::NeedsRemux;
    plan.reason = *draft.remux_reason;
  } else if (!draft.patches.empty()) {
    std::stable_sort(draft.patches.begin(), draft.patches.end(),
                     [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    plan.kind = PlanKind::Patched;
    plan.reason = PlanReason::TagRewrite;
    plan.patch_id = std::string(kPatchId);
    plan.patches = std::move(draft.patches);
  } else {
    plan.kind = PlanKind::None;
    plan.reason = draft.entries.empty() ? PlanReason::NoVideoTrack : PlanReason::NoPatchNeeded;
  }
  plan.entries = std::move(draft.entries);
  return plan;
}

fs::IoResult<VideoEntryInfo> mp4_video_entry_info(const fs::RandomAccessFile& file,
                                                  const Mp4Limits& limits) {
  Mp4Reader reader{file, limits};
  VideoEntryInfo info;
  // Starts true because the walk only clears it; the last step turns it back to false if no entry
  // was seen.
  info.has_parameter_sets = true;
  auto walked = [&]() -> Step<void> {
    auto moov = mp4_top_level_scan(reader);
    if (!moov) return std::unexpected(moov.error());
    return mp4_moov_video_entry_info(reader, *moov, info);
  }();
  if (!walked) {
    if (auto* error = std::get_if<IoError>(&walked.error())) {
      return std::unexpected(std::move(*error));
    }
    // A refused file still gives a result, and codec_tag keeps the first type if it was read
    // before the refusal.
    info.has_parameter_sets = false;
    return info;
  }
  info.has_parameter_sets = info.has_parameter_sets && !info.codec_tag.empty();
  return info;
}

std::optional<bool> avc_config_has_parameter_sets(std::span<const std::uint8_t> record) {
  // Six fixed bytes plus the PPS count make 7 the least possible length; the first byte is the
  // record version.
  if (record.size() < 7 || record[0] != 1) return std::nullopt;
  std::size_t pos = 6;
  // A list of 16-bit-length-prefixed units; false when it runs past the record.
  auto read_units = [&](std::size_t count, bool& any_nonempty) {
    for (std::size_t i = 0; i < count; ++i) {
      if (record.size() - pos < 2) return false;
      const std::size_t len = be16(record.subspan(pos));
      pos += 2;
      if (record.size() - pos < len) return false;
      any_nonempty = any_nonempty || len > 0;
      pos += len;
    }
    return true;
  };
  bool sps = false;
  // The upper three bits of this byte are not part of the count: 0xE1 gives one SPS. If that SPS
  // is 2 bytes long, pos goes 6, 8, 10, and the PPS count is read at 10.
  if (!read_units(record[5] & 0x1F, sps)) return std::nullopt;
  if (pos >= record.size()) return std::nullopt;  // no room for the PPS count
  const std::size_t pps_count = record[pos];
  pos += 1;
  bool pps = false;
  if (!read_units(pps_count, pps)) return std::nullopt;
  return sps && pps;
}

std::optional<bool> hevc_config_has_parameter_sets(std::span<const std::uint8_t> record) {
  if (record.size() < 23 || record[0] != 1) return std::nullopt;
  const std::size_t arrays = record[22];
  std::size_t pos = 23;
  bool vps = false;
  bool sps = false;
  bool pps = false;
  std::set<std::uint8_t> finished;
  for (std::size_t a = 0; a < arrays; ++a) {
    // Each array opens with a type byte and a 16-bit unit count. A cut at this point is forgiven
    // only if all three sets have already been seen.
    if (record.size() - pos < 3) {
      if (vps && sps && pps) return true;
      return std::nullopt;
    }
    // Taken before this array is read, so its own units cannot help to excuse its damage.
    const bool complete_before = vps && sps && pps;
    // The low six bits are the unit type, so 0xA0 gives 32. Types 32, 33 and 34 are VPS, SPS and
    // PPS.
    const auto type = static_cast<std::uint8_t>(record[pos] & 0x3F);
    const std::size_t units = be16(record.subspan(pos + 1));
    pos += 3;
    // A damaged trailing array of another type does not spoil sets already complete.
    auto cut_short = [&]() -> std::optional<bool> {
      const bool parameter_set_type = type == 32 || type == 33 || type == 34;
      // A type with an earlier complete array is not excused when it turns up again damaged; the
      // record is then invalid.
      if (complete_before && !parameter_set_type && !finished.contains(type)) return true;
      return std::nullopt;
    };
    for (std::size_t u = 0; u < units; ++u) {
      if (record.size() - pos < 2) return cut_short();
      const std::size_t len = be16(record.subspan(pos));
      pos += 2;
      if (record.size() - pos < len) return cut_short();
      if (len > 0) {
        vps = vps || type == 32;
        sps = sps || type == 33;
        pps = pps || type == 34;
      }
      pos += len;
    }
    // Reached only when every unit of the array was read in full, which includes an array of zero
    // units.
    finished.insert(type);
  }
  return vps && sps && pps;
}

}  // namespace ferrun_core::mp4
