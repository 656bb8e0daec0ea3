// Building and reading the audio-only rendition. Every size, count and offset taken from
// the source is checked against its box and the file before use, and the totals that feed
// the new chunk offsets are computed with checked arithmetic.
#include "ferrun_core/mp4/audio.hpp"
#include "ferrun_core/mp4/box_types.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace ferrun_core::mp4 {
namespace {

using namespace box;

// This is 128 MiB. The movie box is read whole into memory, so the cap limits what a size field in
// the source can make the program allocate; a larger box is reported as NoMoov.
constexpr std::uint64_t kMaxMoovBytes = 134217728;
// Each top-level box costs one read from the source, so without this bound a large file made of
// 8-byte boxes would cause a read for every 8 bytes.
constexpr std::uint64_t kMaxTopLevelBoxes = 100000;

constexpr Fourcc kMvex = fourcc("mvex");
constexpr Fourcc kMvhd = fourcc("mvhd");
constexpr Fourcc kTref = fourcc("tref");
constexpr Fourcc kStsz = fourcc("stsz");
constexpr Fourcc kStz2 = fourcc("stz2");
constexpr Fourcc kStsc = fourcc("stsc");
constexpr Fourcc kStco = fourcc("stco");
constexpr Fourcc kCo64 = fourcc("co64");

using Bytes = std::vector<std::uint8_t>;
using Buf = std::span<const std::uint8_t>;

std::unexpected<AudioRenditionError> malformed(std::string_view text) {
  return std::unexpected(AudioRenditionError{AudioRenditionError::Malformed{text}});
}
// Wraps one alternative of the error; std::unexpected then converts to whichever RenditionResult
// the caller returns.
template <class V>
std::unexpected<AudioRenditionError> error(V v) {
  return std::unexpected(AudioRenditionError{std::move(v)});
}

// Reads big-endian and checks no bounds: the caller must already know that pos + 4 lies within the
// buffer. The bytes 00 00 01 02 give 258.
std::uint32_t be32_at(Buf b, std::size_t pos) {
  return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
         (std::uint32_t{b[pos + 2]} << 8) | std::uint32_t{b[pos + 3]};
}
std::uint64_t be64_at(Buf b, std::size_t pos) {
  return (std::uint64_t{be32_at(b, pos)} << 32) | be32_at(b, pos + 4);
}

// Whether [pos, pos + n) lies inside [0, limit), without overflow.
bool fits(std::size_t pos, std::uint64_t n, std::size_t limit) {
  // The order matters: limit - pos would wrap to a huge number if pos were past the limit, so that
  // case is ruled out first. With pos 100 and limit 108, n = 8 fits and n = 9 does not.
  return pos <= limit && n <= limit - pos;
}

// A 32-bit field read inside [0, limit); "table cut short" otherwise.
RenditionResult<std::uint32_t> field32(Buf b, std::size_t pos, std::size_t limit) {
  // Taking the lower of both bounds keeps the read inside the buffer even if the given limit lies
  // beyond it.
  if (!fits(pos, 4, std::min(limit, b.size()))) return malformed("table cut short");
  return be32_at(b, pos);
}

// Writes the low 32 bits, highest byte first, and drops anything above them without an error, so
// callers must keep v below 2^32 or split it as put64 does.
void put32(Bytes& out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put64(Bytes& out, std::uint64_t v) {
  put32(out, v >> 32);
  put32(out, v & 0xFFFFFFFFu);
}
void append(Bytes& out, Buf bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// Copies the box with its own header, so a box that came with a 16-byte header keeps it.
void append_box(Bytes& out, Buf buf, const RenditionBox& box) {
  append(out, buf.subspan(box.start, box.end - box.start));
}

// Walks the boxes of [start, end) one by one, so that a level of millions of tiny boxes
// costs no list; `fn` returns false to stop early.
template <class Fn>
RenditionResult<void> walk_boxes(Buf buf, std::size_t start, std::size_t end, Fn&& fn) {
  std::size_t pos = start;
  // Fewer than 8 bytes at the end cannot hold a box header; they end the walk without an error and
  // are not passed to fn.
  while (pos <= end && end - pos >= 8) {
    if (!fits(pos, 8, buf.size())) return malformed("table cut short");
    const std::uint32_t size32 = be32_at(buf, pos);
    RenditionBox box;
    box.type = {buf[pos + 4], buf[pos + 5], buf[pos + 6], buf[pos + 7]};
    std::uint64_t size = size32;
    std::uint64_t header = 8;
    if (size32 == 1) {
      if (!fits(pos, 16, buf.size())) return malformed("table cut short");
      size = be64_at(buf, pos + 8);
      header = 16;
    } else if (size32 == 0) {
      // A size of 0 means that the box runs to the end of its parent.
      size = end - pos;
    }
    // Refusing a size smaller than the header also guarantees progress: pos moves on by at least 8
    // each round, so the loop ends. With 20 bytes left, sizes 4 and 24 are both refused.
    if (size < header || size > end - pos) return malformed("a box overruns its parent");
    box.start = pos;
    box.payload_start = pos + header;
    box.end = pos + static_cast<std::size_t>(size);
    // An early stop counts as success. A callback that stops because of an error must therefore
    // keep that error in a variable of its caller, which has to look at it after the walk.
    if (!fn(box)) return {};
    pos = box.end;
  }
  return {};
}

// The first box of a buffer that holds one whole box; `what` names it when none is there.
RenditionResult<RenditionBox> only_box(Buf buf, std::string_view what) {
  std::optional<RenditionBox> first;
  // The walk goes on after the first box, so damage in the bytes behind it is still reported
  // although those boxes are not used.
  auto walked = walk_boxes(buf, 0, buf.size(), [&](const RenditionBox& b) {
    if (!first) first = b;
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (!first) return malformed(what);
  return *first;
}

// For boxes the rendition cannot do without: an absent child, which rendition_find_child reports
// as an empty optional, becomes a Malformed error here.
RenditionResult<RenditionBox> require_child(Buf buf, const RenditionBox& parent, const Fourcc& type,
                                            std::string_view missing) {
  auto child = rendition_find_child(buf, parent.payload_start, parent.end, type);
  if (!child) return std::unexpected(child.error());
  if (!*child) return malformed(missing);
  return **child;
}

// A track qualifies when its "mdia" has an "hdlr" whose handler type is "soun".
RenditionResult<bool> is_sound_track(Buf buf, const RenditionBox& trak) {
  auto mdia = rendition_find_child(buf, trak.payload_start, trak.end, kMdia);
  if (!mdia) return std::unexpected(mdia.error());
  if (!*mdia) return false;
  auto hdlr = rendition_find_child(buf, (*mdia)->payload_start, (*mdia)->end, kHdlr);
  if (!hdlr) return std::unexpected(hdlr.error());
  // The handler type follows 8 bytes of other fields, hence payload + 8. A missing or short "hdlr"
  // only means that this is not a sound track, whereas a damaged box size fails the build.
  if (!*hdlr || !fits((*hdlr)->payload_start + 8, 4, (*hdlr)->end)) return false;
  const std::size_t at = (*hdlr)->payload_start + 8;
  return Fourcc{buf[at], buf[at + 1], buf[at + 2], buf[at + 3]} == fourcc("soun");
}

// An "stsz" that can become an "stz2" with 16-bit entries, or none.
RenditionResult<std::optional<Bytes>> compact_stsz(Buf buf, const RenditionBox& stsz) {
  const std::size_t payload = stsz.payload_start;
  if (!fits(payload, 12, stsz.end)) return std::optional<Bytes>{};
  const std::uint32_t default_size = be32_at(buf, payload + 4);
  const std::uint32_t count = be32_at(buf, payload + 8);
  // With a common size for all samples there is no table to shrink. A table that does not fit its
  // box is left as it is, and rendition_sample_sizes reports it later. This test comes before the
  // reserve, so a false count cannot cause a huge allocation.
  if (default_size != 0 || !fits(payload + 12, std::uint64_t{count} * 4, stsz.end)) {
    return std::optional<Bytes>{};
  }
  Bytes body;
  body.reserve(12 + std::size_t{count} * 2);
  // Version and flags take four bytes, three are reserved, and the last gives the width of an
  // entry in bits.
  body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0, 16});
  put32(body, count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto size = field32(buf, payload + 12 + std::size_t{i} * 4, buf.size());
    if (!size) return std::unexpected(size.error());
    // One sample above 65535 bytes does not fit a 16-bit entry, so the whole attempt is dropped
    // and the "stsz" stays.
    if (*size > 0xFFFF) return std::optional<Bytes>{};
    body.push_back(static_cast<std::uint8_t>(*size >> 8));
    body.push_back(static_cast<std::uint8_t>(*size));
  }
  return std::optional<Bytes>(rendition_make_box(kStz2, body));
}

// Rebuilds `parent` from its children, with `replaced` standing for the child at `at`.
RenditionResult<Bytes> rebuild(Buf buf, const RenditionBox& parent, const RenditionBox& at,
                               Buf replaced) {
  Bytes payload;
  auto walked = walk_boxes(buf, parent.payload_start, parent.end, [&](const RenditionBox& c) {
    // The child is matched by position and not by type, so a sibling of the same type is copied
    // unchanged.
    if (c.start == at.start) {
      append(payload, replaced);
    } else {
      append_box(payload, buf, c);
    }
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // The header is written anew, so the parent's size follows the length of the replacement.
  return rendition_make_box(parent.type, payload);
}

}  // namespace

std::string AudioRenditionError::message() const {
  struct Visitor {
    std::string operator()(const NoAudioTrack&) const { return "the file has no audio track"; }
    std::string operator()(const Fragmented&) const { return "fragmented MP4 is not supported"; }
    std::string operator()(const NoMoov&) const { return "the file has no usable moov box"; }
    std::string operator()(const Malformed& m) const {
      return fmt::format("malformed MP4: {}", m.text);
    }
    std::string operator()(const OffsetsTooLarge&) const {
      return "the audio track is too large for 32-bit chunk offsets";
    }
    std::string operator()(const Io& io) const { return io.error.text(); }
  };
  // std::visit needs a handler for each alternative, so a new kind of error does not compile until
  // it has a message above.
  return std::visit(Visitor{}, value);
}

// The ranges lie back to back behind the header, so the end of the last one is the length of the
// whole. With a 1000-byte header and ranges of 500 and 300 bytes, the last starts at 1500 and the
// result is 1800.
std::uint64_t AudioRendition::total_len() const {
  if (ranges.empty()) return header.size();
  return ranges.back().rendition_offset + ranges.back().length;
}

// Positions in the returned boxes count from the beginning of buf, not from start. This builds a
// list with an entry per box, so walk_boxes is the better choice where a level may hold very many.
RenditionResult<std::vector<RenditionBox>> rendition_parse_boxes(Buf buf, std::size_t start,
                                                                 std::size_t end) {
  std::vector<RenditionBox> boxes;
  auto walked = walk_boxes(buf, start, end, [&](const RenditionBox& b) {
    boxes.push_back(b);
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return boxes;
}

// Three outcomes must be told apart: an error for a damaged level, an empty optional when no box
// has the type, and otherwise the match. If several children share the type, the first one counts.
RenditionResult<std::optional<RenditionBox>> rendition_find_child(Buf buf, std::size_t start,
                                                                  std::size_t end,
                                                                  const Fourcc& type) {
  // The whole level is parsed, so a damaged box after the match still fails.
  std::optional<RenditionBox> found;
  auto walked = walk_boxes(buf, start, end, [&](const RenditionBox& b) {
    if (!found && b.type == type) found = b;
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  return found;
}

std::vector<std::uint8_t> rendition_make_box(const Fourcc& type, Buf payload) {
  // Payloads come from a movie box of at most 128 MiB, so the size fits 32 bits.
  Bytes out;
  out.reserve(8 + payload.size());
  // The size field counts its own 8-byte header: a payload of 12 bytes gives 20.
  put32(out, 8 + payload.size());
  out.insert(out.end(), type.begin(), type.end());
  append(out, payload);
  return out;
}

// The result is 28 bytes long: an 8-byte header and five 4-byte values. audio_rendition_build has
// that 28 built into its header length, so adding a brand here without changing it there would
// shift every chunk offset.
std::vector<std::uint8_t> rendition_ftyp() {
  Bytes payload;
  for (const Fourcc& f :
       {fourcc("M4A "), fourcc("\0\0\2\0"), fourcc("M4A "), fourcc("mp42"), fourcc("isom")}) {
    payload.insert(payload.end(), f.begin(), f.end());
  }
  return rendition_make_box(fourcc("ftyp"), payload);
}

// Replaces "stsz" by a 16-bit "stz2" where compact_stsz can make one, and otherwise returns the
// track unchanged. A missing "mdia", "minf" or "stbl" is no error here, because
// rendition_chunk_table reports it when it reads the same track.
RenditionResult<std::vector<std::uint8_t>> rendition_compact_sample_sizes(Buf trak_bytes) {
  auto trak = only_box(trak_bytes, "trak");
  if (!trak) return std::unexpected(trak.error());
  const Bytes unchanged(trak_bytes.begin(), trak_bytes.end());
  auto mdia = rendition_find_child(trak_bytes, trak->payload_start, trak->end, kMdia);
  if (!mdia) return std::unexpected(mdia.error());
  if (!*mdia) return unchanged;
  auto minf = rendition_find_child(trak_bytes, (*mdia)->payload_start, (*mdia)->end, kMinf);
  if (!minf) return std::unexpected(minf.error());
  if (!*minf) return unchanged;
  auto stbl = rendition_find_child(trak_bytes, (*minf)->payload_start, (*minf)->end, kStbl);
  if (!stbl) return std::unexpected(stbl.error());
  if (!*stbl) return unchanged;

  Bytes stbl_payload;
  bool replaced = false;
  // Carries an error out of the callback, which can only return a bool; the walk itself ends as a
  // success in that case.
  std::optional<AudioRenditionError> failure;
  auto walked =
      walk_boxes(trak_bytes, (*stbl)->payload_start, (*stbl)->end, [&](const RenditionBox& c) {
        if (c.type == kStsz) {
          auto stz2 = compact_stsz(trak_bytes, c);
          if (!stz2) {
            failure = stz2.error();
            return false;
          }
          if (*stz2) {
            append(stbl_payload, **stz2);
            replaced = true;
            return true;
          }
        }
        append_box(stbl_payload, trak_bytes, c);
        return true;
      });
  if (!walked) return std::unexpected(walked.error());
  if (failure) return std::unexpected(*failure);
  if (!replaced) return unchanged;

  // The levels are rebuilt from the inside out, since each parent's size depends on the new length
  // of its child. For 1000 samples the "stsz" of 4020 bytes becomes an "stz2" of 2020, and all
  // four enclosing boxes up to "trak" shrink by the same 2000 bytes.
  const Bytes new_stbl = rendition_make_box(kStbl, stbl_payload);
  auto new_minf = rebuild(trak_bytes, **minf, **stbl, new_stbl);
  if (!new_minf) return new_minf;
  auto new_mdia = rebuild(trak_bytes, **mdia, **minf, *new_minf);
  if (!new_mdia) return new_mdia;
  return rebuild(trak_bytes, *trak, **mdia, *new_mdia);
}

// Finds and checks the size table but copies no entries: the result refers to buf, which must stay
// alive and unchanged while rendition_sample_size_at is used. "stsz" is preferred, and "stz2" is
// looked for only without it.
RenditionResult<SampleSizes> rendition_sample_sizes(Buf buf, std::size_t stbl_payload,
                                                    std::size_t stbl_end) {
  auto stsz = rendition_find_child(buf, stbl_payload, stbl_end, kStsz);
  if (!stsz) return std::unexpected(stsz.error());
  SampleSizes sizes;
  sizes.buf = buf;
  if (*stsz) {
    const RenditionBox& box = **stsz;
    auto default_size = field32(buf, box.payload_start + 4, box.end);
    if (!default_size) return std::unexpected(default_size.error());
    auto count = field32(buf, box.payload_start + 8, box.end);
    if (!count) return std::unexpected(count.error());
    sizes.default_size = *default_size;
    sizes.count = *count;
    sizes.table_pos = box.payload_start + 12;
    // Only a default size of 0 means that a table follows. Otherwise rendition_sample_size_at
    // answers from the default and never looks at the table.
    if (sizes.default_size == 0) {
      if (!fits(sizes.table_pos, sizes.count * 4, box.end)) return malformed("stsz cut short");
      sizes.table_end = sizes.table_pos + static_cast<std::size_t>(sizes.count * 4);
    }
    return sizes;
  }
  auto stz2 = rendition_find_child(buf, stbl_payload, stbl_end, kStz2);
  if (!stz2) return std::unexpected(stz2.error());
  if (!*stz2) return malformed("no sample size table");
  const RenditionBox& box = **stz2;
  if (!fits(box.payload_start + 7, 1, box.end)) return malformed("table cut short");
  const std::uint8_t bits = buf[box.payload_start + 7];
  if (bits != 4 && bits != 8 && bits != 16) return malformed("stz2 field size");
  auto count = field32(buf, box.payload_start + 8, box.end);
  if (!count) return std::unexpected(count.error());
  sizes.field_bits = bits;
  sizes.count = *count;
  sizes.table_pos = box.payload_start + 12;
  // Rounds up to whole bytes, which matters for 4-bit entries: 5 samples take 20 bits, and (20 +
  // 7) / 8 gives 3 bytes.
  const std::uint64_t table_bytes = (std::uint64_t{bits} * sizes.count + 7) / 8;
  if (!fits(sizes.table_pos, table_bytes, box.end)) return malformed("stz2 cut short");
  sizes.table_end = sizes.table_pos + static_cast<std::size_t>(table_bytes);
  return sizes;
}

// The index i counts from 0 over the whole track, not within a chunk.
RenditionResult<std::uint32_t> rendition_sample_size_at(const SampleSizes& s, std::uint64_t i) {
  if (i >= s.count) return malformed("more samples in chunks than sizes");
  if (s.default_size != 0) return s.default_size;
  switch (s.field_bits) {
    case 32: {
      const std::uint64_t at = s.table_pos + i * 4;
      if (!fits(static_cast<std::size_t>(at), 4, std::min(s.table_end, s.buf.size()))) {
        return malformed("table cut short");
      }
      return be32_at(s.buf, static_cast<std::size_t>(at));
    }
    case 16: {
      const std::uint64_t at = s.table_pos + i * 2;
      if (!fits(static_cast<std::size_t>(at), 2, std::min(s.table_end, s.buf.size()))) {
        return malformed("stz2");
      }
      return static_cast<std::uint32_t>((s.buf[at] << 8) | s.buf[at + 1]);
    }
    case 8: {
      const std::uint64_t at = s.table_pos + i;
      if (!fits(static_cast<std::size_t>(at), 1, std::min(s.table_end, s.buf.size()))) {
        return malformed("stz2");
      }
      return s.buf[at];
    }
    default: {
      const std::uint64_t at = s.table_pos + i / 2;
      if (!fits(static_cast<std::size_t>(at), 1, std::min(s.table_end, s.buf.size()))) {
        return malformed("stz2");
      }
      const std::uint8_t b = s.buf[at];
      // Two samples share a byte, the earlier one in the high half: 0x5A gives 5 for an even index
      // and 10 for the odd one after it.
      return i % 2 == 0 ? std::uint32_t{b} >> 4 : std::uint32_t{b} & 0x0F;
    }
  }
}

// Joins three tables: the chunk offsets, the runs of samples per chunk and the sample sizes,
// giving one source offset and one byte size per chunk. first_offset_pos is a position within
// trak_bytes, so it stays valid only while the track's layout does not change.
RenditionResult<ChunkTable> rendition_chunk_table(Buf trak_bytes) {
  auto trak = only_box(trak_bytes, "trak");
  if (!trak) return std::unexpected(trak.error());
  auto mdia = require_child(trak_bytes, *trak, kMdia, "no mdia");
  if (!mdia) return std::unexpected(mdia.error());
  auto minf = require_child(trak_bytes, *mdia, kMinf, "no minf");
  if (!minf) return std::unexpected(minf.error());
  auto stbl = require_child(trak_bytes, *minf, kStbl, "no stbl");
  if (!stbl) return std::unexpected(stbl.error());

  ChunkTable table;
  auto stco = rendition_find_child(trak_bytes, stbl->payload_start, stbl->end, kStco);
  if (!stco) return std::unexpected(stco.error());
  std::optional<RenditionBox> offsets_box = *stco;
  if (!offsets_box) {
    auto co64 = rendition_find_child(trak_bytes, stbl->payload_start, stbl->end, kCo64);
    if (!co64) return std::unexpected(co64.error());
    if (!*co64) return malformed("no chunk offset table");
    offsets_box = *co64;
    table.is_64 = true;
  }
  auto chunk_count = field32(trak_bytes, offsets_box->payload_start + 4, offsets_box->end);
  if (!chunk_count) return std::unexpected(chunk_count.error());
  const std::uint64_t width = table.is_64 ? 8 : 4;
  table.first_offset_pos = offsets_box->payload_start + 8;
  // Besides guarding the reads below, this ties the chunk count to bytes that are really there
  // before it is used to reserve memory.
  if (!fits(table.first_offset_pos, std::uint64_t{*chunk_count} * width, offsets_box->end)) {
    return malformed("chunk offset table cut short");
  }

  auto sizes = rendition_sample_sizes(trak_bytes, stbl->payload_start, stbl->end);
  if (!sizes) return std::unexpected(sizes.error());

  auto stsc = rendition_find_child(trak_bytes, stbl->payload_start, stbl->end, kStsc);
  if (!stsc) return std::unexpected(stsc.error());
  if (!*stsc) return malformed("no stsc");
  auto stsc_count = field32(trak_bytes, (*stsc)->payload_start + 4, (*stsc)->end);
  if (!stsc_count) return std::unexpected(stsc_count.error());
  const std::size_t stsc_first = (*stsc)->payload_start + 8;
  if (!fits(stsc_first, std::uint64_t{*stsc_count} * 12, (*stsc)->end)) {
    return malformed("stsc cut short");
  }
  // An entry is 12 bytes long: the first chunk it applies to, counted from 1, the samples per
  // chunk, and a third field that is not needed here. Neither lambda checks e, so it must be below
  // the entry count.
  auto stsc_first_chunk = [&](std::size_t e) { return be32_at(trak_bytes, stsc_first + e * 12); };
  auto stsc_per_chunk = [&](std::size_t e) { return be32_at(trak_bytes, stsc_first + e * 12 + 4); };

  table.offsets.reserve(*chunk_count);
  table.sizes.reserve(*chunk_count);
  // Each entry holds until the next one begins, and entry only moves forward. With entries (1, 3)
  // and (4, 2) and five chunks, chunks 1 to 3 hold three samples and chunks 4 and 5 hold two, 13
  // in all.
  std::size_t entry = 0;
  std::uint64_t next_sample = 0;
  for (std::uint64_t c = 1; c <= *chunk_count; ++c) {
    while (entry + 1 < *stsc_count && stsc_first_chunk(entry + 1) <= c) ++entry;
    // The count is tested first, as an empty table has no entry to read. The second test catches a
    // table whose first run begins after chunk 1.
    if (*stsc_count == 0 || stsc_first_chunk(entry) > c) {
      return malformed("stsc does not cover every chunk");
    }
    const std::uint64_t per_chunk = stsc_per_chunk(entry);
    // Checked once per chunk, so neither a default size nor a table is walked past its count.
    if (per_chunk > sizes->count - std::min(next_sample, sizes->count)) {
      return malformed("more samples in chunks than sizes");
    }
    std::uint64_t chunk_size = 0;
    if (sizes->default_size != 0) {
      chunk_size = per_chunk * sizes->default_size;  // both below 2^32: no overflow
    } else {
      for (std::uint64_t k = 0; k < per_chunk; ++k) {
        auto size = rendition_sample_size_at(*sizes, next_sample + k);
        if (!size) return std::unexpected(size.error());
        chunk_size += *size;
      }
    }
    next_sample += per_chunk;
    // Chunks count from 1 but the table begins at 0: chunk 3 with 4-byte entries lies 8 bytes in.
    const std::size_t at = table.first_offset_pos + static_cast<std::size_t>((c - 1) * width);
    table.offsets.push_back(table.is_64 ? be64_at(trak_bytes, at) : be32_at(trak_bytes, at));
    table.sizes.push_back(chunk_size);
  }
  // The loop has already refused too many samples, so this catches sizes that belong to no chunk,
  // such as 10 sizes with chunks for only 9.
  if (next_sample != sizes->count) return malformed("the chunks and the sample sizes disagree");
  table.sample_count = sizes->count;
  return table;
}

// Overwrites one entry in place, so neither the track's length nor the table's position changes.
// In a 32-bit table only the low four bytes of value are stored; audio_rendition_build makes sure
// beforehand that they are enough.
RenditionResult<void> rendition_write_chunk_offset(std::vector<std::uint8_t>& trak,
                                                   std::size_t table_pos, bool is_64,
                                                   std::uint64_t index, std::uint64_t value) {
  const std::uint64_t width = is_64 ? 8 : 4;
  if (index > (std::numeric_limits<std::uint64_t>::max() / width) ||
      !fits(table_pos, index * width + width, trak.size())) {
    return malformed("table cut short");
  }
  const std::size_t at = table_pos + static_cast<std::size_t>(index * width);
  for (std::uint64_t k = 0; k < width; ++k) {
    trak[at + k] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - k)));
  }
  return {};
}

// Plans the rendition without reading any audio data: it reads top-level box headers and the movie
// box, then produces the new header bytes and a list of source ranges. The order is fixed: the
// track must have its final size before the header length is known, and that length is the first
// new chunk offset.
RenditionResult<AudioRendition> audio_rendition_build(const fs::RandomAccessFile& source) {
  const std::uint64_t len = source.len();
  if (len < 8) return error(AudioRenditionError::NoMoov{});

  // Top-level walk to the movie box.
  Bytes moov;
  std::uint64_t offset = 0;
  for (std::uint64_t count = 1;; ++count) {
    std::array<std::uint8_t, 16> head{};
    // Close to the end of the file fewer than 16 bytes may remain. At least 8 do, by the length
    // test above and the one at the end of each round, so size and type are always filled.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(16, len - offset));
    if (auto r = source.read_exact_at(offset, std::span(head).first(n)); !r) {
      return error(AudioRenditionError::Io{r.error()});
    }
    const Fourcc type{head[4], head[5], head[6], head[7]};
    std::uint64_t size = be32_at(head, 0);
    if (size == 1) {
      if (n < 16) return malformed("a largesize header is cut short");
      size = be64_at(head, 8);
    } else if (size == 0) {
      size = len - offset;
    }
    // The minimum of 8 keeps the walk moving forward, and comparing with the remaining length
    // avoids an addition that could overflow.
    if (size < 8 || size > len - offset) return malformed("a top-level box overruns the file");
    // This sees only fragments placed before the movie box, because the walk stops there; for the
    // rest, an "mvex" inside the movie box is the sign.
    if (type == kMoof) return error(AudioRenditionError::Fragmented{});
    if (type == kMoov) {
      if (size > kMaxMoovBytes) return error(AudioRenditionError::NoMoov{});
      moov.assign(static_cast<std::size_t>(size), 0);
      if (auto r = source.read_exact_at(offset, moov); !r) {
        return error(AudioRenditionError::Io{r.error()});
      }
      break;
    }
    offset += size;
    if (count == kMaxTopLevelBoxes || len - offset < 8) {
      return error(AudioRenditionError::NoMoov{});
    }
  }

  // The movie box: no fragments, its mvhd and its first sound track.
  auto top = only_box(moov, "moov");
  if (!top) return std::unexpected(top.error());
  bool fragmented = false;
  std::optional<RenditionBox> mvhd;
  auto walked = walk_boxes(moov, top->payload_start, top->end, [&](const RenditionBox& c) {
    fragmented = fragmented || c.type == kMvex;
    if (!mvhd && c.type == kMvhd) mvhd = c;
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  if (fragmented) return error(AudioRenditionError::Fragmented{});
  if (!mvhd) return malformed("no mvhd");

  std::optional<RenditionBox> sound;
  std::optional<AudioRenditionError> failure;
  walked = walk_boxes(moov, top->payload_start, top->end, [&](const RenditionBox& c) {
    if (c.type != kTrak) return true;
    auto is_sound = is_sound_track(moov, c);
    if (!is_sound) {
      failure = is_sound.error();
      return false;
    }
    if (*is_sound) sound = c;
    // Returning false ends the walk at the first sound track, so further ones are ignored.
    return !*is_sound;
  });
  if (!walked) return std::unexpected(walked.error());
  if (failure) return std::unexpected(*failure);
  if (!sound) return error(AudioRenditionError::NoAudioTrack{});

  // The new track: the sound track's children without its track references.
  Bytes track_payload;
  walked = walk_boxes(moov, sound->payload_start, sound->end, [&](const RenditionBox& c) {
    // Track references name other tracks by their id, and the rendition has no other tracks.
    if (c.type != kTref) append_box(track_payload, moov, c);
    return true;
  });
  if (!walked) return std::unexpected(walked.error());
  // Compaction has to come before the chunk table is read, since it moves the boxes that follow
  // the sample sizes and changes the track's length.
  auto track = rendition_compact_sample_sizes(rendition_make_box(kTrak, track_payload));
  if (!track) return std::unexpected(track.error());

  auto table = rendition_chunk_table(*track);
  if (!table) return std::unexpected(table.error());
  if (table->sample_count == 0) return error(AudioRenditionError::NoAudioTrack{});

  std::uint64_t total = 0;
  for (std::uint64_t s : table->sizes) {
    if (__builtin_add_overflow(total, s, &total)) {
      return error(AudioRenditionError::OffsetsTooLarge{});
    }
  }
  const std::uint64_t mvhd_len = mvhd->end - mvhd->start;
  // The box size includes its own 8-byte header, so the longer form is needed from 4294967288
  // bytes of audio on. If this sum wraps, the checked addition below still fails, as header_len is
  // larger than 8.
  const bool large_mdat = total + 8 >= (std::uint64_t{1} << 32);
  // The terms are the "ftyp", the "moov" header, the "mvhd", the track and the "mdat" header, and
  // must match what is appended at the end of this function. An "mvhd" of 108 bytes and a track of
  // 1000 give 28 + 8 + 108 + 1000 + 8 = 1152, where the first chunk starts.
  const std::uint64_t header_len = 28 + 8 + mvhd_len + track->size() + (large_mdat ? 16 : 8);
  std::uint64_t end_of_rendition = 0;
  // The table keeps its entry width, so with 32-bit offsets the end of the rendition must stay
  // below 2^32; each chunk offset written below is then small enough too.
  if (__builtin_add_overflow(total, header_len, &end_of_rendition) ||
      (!table->is_64 && end_of_rendition >= (std::uint64_t{1} << 32))) {
    return error(AudioRenditionError::OffsetsTooLarge{});
  }

  AudioRendition rendition;
  std::uint64_t p = header_len;
  // Chunks are laid out in table order without gaps, wherever they sit in the source; p is the
  // place of the next one in the rendition.
  for (std::size_t i = 0; i < table->offsets.size(); ++i) {
    const std::uint64_t o = table->offsets[i];
    const std::uint64_t s = table->sizes[i];
    std::uint64_t chunk_end = 0;
    if (__builtin_add_overflow(o, s, &chunk_end) || chunk_end > len) {
      return malformed("a chunk lies outside the file");
    }
    if (auto r = rendition_write_chunk_offset(*track, table->first_offset_pos, table->is_64, i, p);
        !r) {
      return std::unexpected(r.error());
    }
    auto& ranges = rendition.ranges;
    // Neighbours in the source become one range, which saves reads later. Chunks at 1000 with 200
    // bytes and at 1200 with 300 become a single range of 500 bytes. Their places in the rendition
    // adjoin anyway, so only the source side needs the test.
    if (!ranges.empty() && ranges.back().source_offset + ranges.back().length == o) {
      ranges.back().length += s;
    } else if (s > 0) {
      // An empty chunk gets its offset entry but needs no new range, as there is nothing to read
      // for it.
      ranges.push_back({o, p, s});
    }
    p += s;
  }

  Bytes& header = rendition.header;
  header.reserve(static_cast<std::size_t>(header_len));
  append(header, rendition_ftyp());
  put32(header, 8 + mvhd_len + track->size());
  header.insert(header.end(), kMoov.begin(), kMoov.end());
  append(header, Buf(moov).subspan(mvhd->start, mvhd_len));
  append(header, *track);
  if (large_mdat) {
    // A size field of 1 announces that the real size follows the type as 64 bits; that size counts
    // the 16-byte header.
    put32(header, 1);
    header.insert(header.end(), {'m', 'd', 'a', 't'});
    put64(header, total + 16);
  } else {
    put32(header, total + 8);
    header.insert(header.end(), {'m', 'd', 'a', 't'});
  }
  // Kept so that AudioRenditionFile can tell whether the source still has the length these offsets
  // were checked against.
  rendition.source_len = len;
  rendition.sample_count = table->sample_count;
  rendition.chunk_count = table->offsets.size();
  return rendition;
}

AudioRenditionFile::AudioRenditionFile(std::shared_ptr<const fs::RandomAccessFile> source,
                                       std::shared_ptr<const AudioRendition> rendition)
    : source_(std::move(source)), rendition_(std::move(rendition)) {}

// Serves the rendition as if it were a file on disk: bytes below the header length come from
// memory, the rest from the source through the ranges. One call may span the header and several
// ranges.
fs::IoResult<void> AudioRenditionFile::read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> buffer) const {
  std::uint64_t end = 0;
  // Tested before anything is copied, so a read past the end is refused as a whole and not cut
  // short. An empty read exactly at the end succeeds.
  if (__builtin_add_overflow(offset, buffer.size(), &end) || end > rendition_->total_len()) {
    return std::unexpected(IoError::make(IoKind::UnexpectedEof, "read past the audio rendition"));
  }
  if (source_->len() != rendition_->source_len) {
    return std::unexpected(
        IoError::make(IoKind::InvalidData, "the file changed under its audio rendition"));
  }
  const auto& header = rendition_->header;
  std::uint64_t pos = offset;
  std::size_t filled = 0;
  if (pos < header.size()) {
    const std::size_t n = std::min<std::size_t>(header.size() - pos, buffer.size());
    std::copy_n(header.begin() + static_cast<std::ptrdiff_t>(pos), n, buffer.begin());
    filled = n;
    pos += n;
  }
  const auto& ranges = rendition_->ranges;
  // A binary search, possible because the ranges are sorted by their place in the rendition. A
  // range that ends exactly at pos is skipped: with ranges 1152 to 1652 and 1652 to 1952, pos 1652
  // finds the second.
  auto it = std::partition_point(ranges.begin(), ranges.end(), [&](const RenditionRange& r) {
    return r.rendition_offset + r.length <= pos;
  });
  while (filled < buffer.size()) {
    if (it == ranges.end() || it->rendition_offset > pos) {
      return std::unexpected(
          IoError::make(IoKind::UnexpectedEof, "audio rendition runs end early"));
    }
    // Only the first range can be entered in the middle; each later one starts exactly at pos, so
    // this is then 0.
    const std::uint64_t within = pos - it->rendition_offset;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(it->length - within, buffer.size() - filled));
    // If this read fails, earlier parts of the buffer may already be filled, so the caller must
    // not use its contents after an error.
    if (auto r = source_->read_exact_at(it->source_offset + within, buffer.subspan(filled, n));
        !r) {
      return r;
    }
    filled += n;
    pos += n;
    ++it;
  }
  return {};
}

}  // namespace ferrun_core::mp4
