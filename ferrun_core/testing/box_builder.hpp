// Builds MP4 boxes in memory for the tests and the fuzz seeds: plain and 64-bit-size
// boxes, handler and sample description boxes, visual sample entries with their codec
// configuration records, and the tables of a sound track.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrun_core::mp4::test {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, low 16 bits only: 0x12345 becomes 23 45.
inline Bytes be16(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// Takes 64 bits so that container sizes and file offsets can be passed directly; anything above
// the low 32 bits is cut off.
inline Bytes be32(std::uint64_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
// High half first, so the two big-endian halves join into one big-endian number.
inline Bytes be64(std::uint64_t v) {
  Bytes out = be32(v >> 32);
  const Bytes low = be32(v & 0xFFFFFFFFu);
  out.insert(out.end(), low.begin(), low.end());
  return out;
}
// The bare characters, with neither a length nor a terminating zero.
inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The size field counts its own 8-byte header, so a 4-byte payload is written with size 12. The
// type must be exactly four characters, because the 8 is fixed and not measured.
inline Bytes box(std::string_view type, const Bytes& payload) {
  return cat({be32(8 + payload.size()), text(type), payload});
}
inline Bytes box(std::string_view type, std::initializer_list<Bytes> parts) {
  return box(type, cat(parts));
}
// A box with the 64-bit size form.
inline Bytes large_box(std::string_view type, const Bytes& payload) {
  // A 32-bit size of 1 tells a reader that the real size follows the type as 64 bits. The header
  // is then 4 + 4 + 8 = 16 bytes, and the size counts it too.
  return cat({be32(1), text(type), be64(16 + payload.size()), payload});
}
// The version sits in the top byte and the flags in the lower 24 bits, so 0x01000000 means version
// 1 without flags.
inline Bytes full_box(std::string_view type, std::uint32_t version_flags, const Bytes& payload) {
  return box(type, cat({be32(version_flags), payload}));
}

// Major brand, minor version, then three compatible brands of four characters each. The box is 8 +
// 4 + 4 + 12 = 28 bytes, which matters when chunk offsets into a built file are worked out.
inline Bytes ftyp() {
  return box("ftyp", cat({text("isom"), be32(512), text("isomiso2mp41")}));
}

// The last single zero byte is the terminator of an empty handler name; the 12 zeros before it are
// reserved fields.
inline Bytes hdlr(std::string_view handler) {
  return full_box("hdlr", 0, cat({be32(0), text(handler), Bytes(12, 0), Bytes{0}}));
}

// An avcC record with the given SPS and PPS units.
inline Bytes avcc_record(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) {
  // The low two bits of 0xFF hold the NAL length size minus one, so samples use 4-byte lengths.
  // The SPS count shares its byte with three set reserved bits: two units give 0xE2, and more than
  // 31 would spill into those bits.
  Bytes out{1, 0x64, 0, 0x1F, 0xFF, static_cast<std::uint8_t>(0xE0 | sps.size())};
  for (const auto& s : sps) out = cat({out, be16(s.size()), s});
  // Unlike the SPS count, the PPS count has a whole byte to itself, so nothing is masked in.
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  for (const auto& p : pps) out = cat({out, be16(p.size()), p});
  return out;
}
inline Bytes avcc(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps) {
  return box("avcC", avcc_record(sps, pps));
}

struct NalArray {
  std::uint8_t type;
  std::vector<Bytes> units;
};
inline Bytes hvcc_record(const std::vector<NalArray>& arrays) {
  // The fixed part is 22 bytes, of which only the version is set; the array count follows as byte
  // 22.
  Bytes out(22, 0);
  out[0] = 1;
  out.push_back(static_cast<std::uint8_t>(arrays.size()));
  for (const auto& a : arrays) {
    // The top bit marks the array as complete and the low six bits carry the NAL type, so type 32
    // is written as 0xA0.
    out = cat({out, Bytes{static_cast<std::uint8_t>(0x80 | a.type)}, be16(a.units.size())});
    for (const auto& u : a.units) out = cat({out, be16(u.size()), u});
  }
  return out;
}
inline Bytes hvcc(const std::vector<NalArray>& arrays) {
  return box("hvcC", hvcc_record(arrays));
}
// VPS, SPS and PPS, one unit each.
inline Bytes full_hvcc() {
  // The first byte of each unit is its NAL type shifted left by one, so header and array agree: 32
  // gives 0x40, 33 gives 0x42, 34 gives 0x44.
  return hvcc({{32, {Bytes{0x40, 1}}}, {33, {Bytes{0x42, 1}}}, {34, {Bytes{0x44, 1}}}});
}

// A visual sample entry: the 78 bytes of fixed fields, then the child boxes.
inline Bytes visual_entry(std::string_view type, const std::vector<Bytes>& children) {
  Bytes fields(78, 0);
  fields[7] = 1;  // data reference index
  return box(type, cat({fields, cat(children)}));
}

inline Bytes stsd(const std::vector<Bytes>& entries) {
  return full_box("stsd", 0, cat({be32(entries.size()), cat(entries)}));
}
// Writes the count as given, whatever the number of entries, so a test can announce more or fewer
// entries than the box holds.
inline Bytes stsd_announcing(std::uint32_t count, const std::vector<Bytes>& entries) {
  return full_box("stsd", 0, cat({be32(count), cat(entries)}));
}

// A track of the handler type with the sample description inside minf/stbl.
inline Bytes track(std::string_view handler, const Bytes& stsd_box, const Bytes& extra_stbl = {}) {
  // An empty extra_stbl adds no bytes. The zero-filled header boxes have the lengths of their
  // version 0 layouts, and vmhd is written whatever the handler is.
  return box("trak", {box("tkhd", Bytes(84, 0)),
                      box("mdia", {box("mdhd", Bytes(24, 0)), hdlr(handler),
                                   box("minf", {box("vmhd", Bytes(12, 0)),
                                                box("stbl", {stsd_box, extra_stbl})})})});
}
inline Bytes video_track(const std::vector<Bytes>& entries) {
  return track("vide", stsd(entries));
}
inline Bytes moov(const std::vector<Bytes>& children) {
  return box("moov", cat({box("mvhd", Bytes(100, 0)), cat(children)}));
}
// With moov ahead of mdat, the media payload starts at 28 + moov size + 8, so changing moov moves
// every chunk offset.
inline Bytes mp4_file(const Bytes& moov_box, const Bytes& mdat_payload = Bytes(16, 0xAB)) {
  return cat({ftyp(), moov_box, box("mdat", mdat_payload)});
}

// Offset of the first occurrence of a four-character type, or npos.
inline std::size_t find_type(const Bytes& bytes, std::string_view type, std::size_t from = 0) {
  // Adding to i, not subtracting from the size, keeps buffers shorter than four bytes from
  // wrapping around. The scan ignores box structure, so equal bytes inside a payload match too.
  // The result points at the type; the box's size field starts four bytes earlier.
  for (std::size_t i = from; i + 4 <= bytes.size(); ++i) {
    if (std::equal(type.begin(), type.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i))) {
      return i;
    }
  }
  return static_cast<std::size_t>(-1);
}

// The tables of a sound track.
struct SoundTables {
  std::vector<std::uint32_t> sizes;  // per-sample sizes (ignored when default_size is set)
  std::uint32_t default_size = 0;
  std::uint32_t sample_count = 0;                             // used with default_size
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;  // first chunk, samples per chunk
  std::vector<std::uint64_t> offsets;
  bool co64 = false;
};

inline Bytes sound_stbl_tables(const SoundTables& t) {
  // A nonzero default size is followed by the sample count alone. Otherwise a zero size announces
  // a table: sizes 10 and 20 give the fields 0, 2, 10, 20.
  Bytes stsz = t.default_size != 0
                   ? full_box("stsz", 0, cat({be32(t.default_size), be32(t.sample_count)}))
                   : [&] {
                       Bytes body = cat({be32(0), be32(t.sizes.size())});
                       for (auto s : t.sizes) body = cat({body, be32(s)});
                       return full_box("stsz", 0, body);
                     }();
  Bytes stsc_body = be32(t.stsc.size());
  // The closing 1 is the sample description index, which counts from one and names the single
  // entry that sound_track writes.
  for (auto [first, per] : t.stsc) stsc_body = cat({stsc_body, be32(first), be32(per), be32(1)});
  Bytes offsets_body = be32(t.offsets.size());
  // The entry width must match the box type chosen below; in the stco form an offset beyond 32
  // bits loses its upper part.
  for (auto o : t.offsets) offsets_body = cat({offsets_body, t.co64 ? be64(o) : be32(o)});
  return cat({full_box("stts", 0, be32(0)), full_box("stsc", 0, stsc_body), stsz,
              full_box(t.co64 ? "co64" : "stco", 0, offsets_body)});
}

inline Bytes sound_track(const SoundTables& t, const Bytes& extra_children = {}) {
  // 28 bytes are the fixed fields of an audio sample entry, all zero here and without child boxes.
  const Bytes entry = box("mp4a", Bytes(28, 0));
  return box("trak",
             {box("tkhd", Bytes(84, 0)), extra_children,
              box("mdia", {box("mdhd", Bytes(24, 0)), hdlr("soun"),
                           box("minf", {box("smhd", Bytes(8, 0)),
                                        box("stbl", {stsd({entry}), sound_stbl_tables(t)})})})});
}

}  // namespace ferrun_core::mp4::test
