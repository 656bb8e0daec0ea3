// The audio-only rendition over files built in memory: what the new header holds, that
// every rewritten chunk offset finds its chunk's bytes, the ranges, the limits and the
// errors, and reading the rendition like a file.
#include "ferrun_core/mp4/audio.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/sparse_file.hpp"

namespace ferrun_core::mp4::audio_test {
namespace {

using namespace test;

// Audio chunks of the given sample sizes, each behind a video chunk when interleaved.
struct Fixture {
  Bytes file;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;  // source offset, size
};

// Lays the chunks out in an mdat payload first, noting where each one lands, then builds the moov
// around them. The moov comes before the mdat, so the offsets depend on the moov's own size; it is
// built once for its length and once more with the real offsets.
Fixture make_fixture(const std::vector<std::vector<std::uint32_t>>& chunk_samples, bool interleaved,
                     const Bytes& extra_moov = {}) {
  SoundTables tables;
  Bytes media;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rel;  // offsets inside mdat payload
  std::uint32_t chunk = 1;
  for (const auto& samples : chunk_samples) {
    // The 50 filler bytes keep neighbouring audio chunks apart in the source, so each chunk must
    // become a range of its own.
    if (interleaved) media.insert(media.end(), 50, 'V');
    std::uint64_t size = 0;
    for (auto s : samples) {
      tables.sizes.push_back(s);
      size += s;
    }
    // stsc is run-length coded, with chunks numbered from 1: an entry is added when the samples
    // per chunk change. Chunks {10, 20}, {30, 40}, {5, 6} give the single entry (1, 2), while {10,
    // 20}, {30} give (1, 2) and (2, 1).
    if (tables.stsc.empty() || tables.stsc.back().second != samples.size()) {
      tables.stsc.emplace_back(chunk, samples.size());
    }
    rel.emplace_back(media.size(), size);
    for (std::uint64_t i = 0; i < size; ++i) {
      // rel already holds this chunk, so the first chunk starts with the value 37 and the second
      // with 74. An offset that points at the wrong chunk then shows up as a byte mismatch.
      media.push_back(static_cast<std::uint8_t>((rel.size() * 37 + i) & 0xFF));
    }
    ++chunk;
  }
  auto build = [&](std::uint64_t mdat_payload_at) {
    // build runs twice on the same tables; offsets left from the first run would double the table.
    tables.offsets.clear();
    for (auto [o, s] : rel) tables.offsets.push_back(mdat_payload_at + o);
    // A chapter reference to track 1. The header test expects the rendition to drop it.
    const Bytes tref = box("tref", box("chap", be32(1)));
    return moov({video_track({visual_entry("avc1", {})}), sound_track(tables, tref), extra_moov,
                 box("udta", Bytes(12, 0))});
  };
  // Where the mdat payload starts; the 8 is the mdat box header. This relies on build(0) and
  // build(at) having the same length, which holds because an offset's value does not change the
  // width of its table entry.
  const std::uint64_t at = ftyp().size() + build(0).size() + 8;
  Fixture f;
  f.file = cat({ftyp(), build(at), box("mdat", media)});
  for (auto [o, s] : rel) f.chunks.emplace_back(at + o, s);
  return f;
}

Bytes read_all(const fs::RandomAccessFile& file) {
  Bytes out(static_cast<std::size_t>(file.len()));
  auto r = file.read_exact_at(0, out);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return out;
}

std::vector<RenditionBox> children(const Bytes& buf, const RenditionBox& parent) {
  auto boxes = rendition_parse_boxes(buf, parent.payload_start, parent.end);
  EXPECT_TRUE(boxes.has_value());
  return boxes.value_or(std::vector<RenditionBox>{});
}
std::vector<Fourcc> types_of(const std::vector<RenditionBox>& boxes) {
  std::vector<Fourcc> out;
  for (const auto& b : boxes) out.push_back(b.type);
  return out;
}
// The search result has two layers: an error for boxes that cannot be parsed, and an empty
// optional for a child that is not there. Both fail the expectation and end as a default
// RenditionBox, so nested calls can go on.
RenditionBox child(const Bytes& buf, const RenditionBox& parent, const char (&type)[5]) {
  auto found = rendition_find_child(buf, parent.payload_start, parent.end, fourcc(type));
  EXPECT_TRUE(found.has_value() && found->has_value()) << type;
  return found.value_or(std::nullopt).value_or(RenditionBox{});
}

TEST(Mp4AudioRendition, HeaderHoldsMvhdAndTheSoundTrackOnly) {
  const Fixture f = make_fixture({{10, 20}, {30, 40}, {5, 6}}, true);
  auto source = std::make_shared<SparseFile>(f.file);
  auto built = audio_rendition_build(*source);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  auto rendition = std::make_shared<const AudioRendition>(std::move(*built));
  EXPECT_EQ(rendition->source_len, f.file.size());
  EXPECT_EQ(rendition->sample_count, 6u);
  EXPECT_EQ(rendition->chunk_count, 3u);

  const Bytes& h = rendition->header;
  // The ftyp is a 4-byte size, type and major brand in 8, the minor version in 4 and three
  // compatible brands in 12, together 28 bytes.
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 28),
            cat({be32(28), text("ftypM4A "), be32(512), text("M4A mp42isom")}));
  auto top = rendition_parse_boxes(h, 28, h.size() - 8);
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 1u);
  const RenditionBox moov_box = (*top)[0];
  EXPECT_EQ(moov_box.type, fourcc("moov"));
  // The header ends with the mdat box header, whose payload comes from the source. Its size counts
  // those 8 bytes plus 10 + 20 + 30 + 40 + 5 + 6 = 111 bytes of audio.
  EXPECT_EQ(Bytes(h.end() - 8, h.end()), cat({be32(8 + 111), text("mdat")}));
  EXPECT_EQ(types_of(children(h, moov_box)), (std::vector{fourcc("mvhd"), fourcc("trak")}));
  const RenditionBox trak = child(h, moov_box, "trak");
  const auto trak_children = types_of(children(h, trak));
  EXPECT_EQ(trak_children, (std::vector{fourcc("tkhd"), fourcc("mdia")}));  // no tref
  const RenditionBox stbl = child(h, child(h, child(h, trak, "mdia"), "minf"), "stbl");

  // Every new chunk offset points at that chunk's bytes inside the rendition.
  AudioRenditionFile file(source, rendition);
  const Bytes all = read_all(file);
  const RenditionBox stco = child(h, stbl, "stco");
  for (std::size_t i = 0; i < f.chunks.size(); ++i) {
    SCOPED_TRACE(i);
    // A stco payload starts with 4 bytes of version and flags and a 4-byte entry count, so the
    // big-endian entry i sits at 8 + 4 * i.
    const std::uint32_t at =
        (h[stco.payload_start + 8 + i * 4] << 24) | (h[stco.payload_start + 9 + i * 4] << 16) |
        (h[stco.payload_start + 10 + i * 4] << 8) | h[stco.payload_start + 11 + i * 4];
    const auto [src, size] = f.chunks[i];
    EXPECT_EQ(Bytes(all.begin() + at, all.begin() + at + size),
              Bytes(f.file.begin() + static_cast<std::ptrdiff_t>(src),
                    f.file.begin() + static_cast<std::ptrdiff_t>(src + size)));
  }
  // Interleaved chunks: one range each, back to back after the header.
  ASSERT_EQ(rendition->ranges.size(), 3u);
  EXPECT_EQ(rendition->ranges[0].rendition_offset, h.size());
  EXPECT_EQ(rendition->total_len(), h.size() + 111);
}

// Without filler the three chunks touch in the source, so a single range covers them: source
// offset, rendition offset, and a length of 111.
TEST(Mp4AudioRendition, AdjacentChunksMergeIntoOneRange) {
  const Fixture f = make_fixture({{10, 20}, {30, 40}, {5, 6}}, false);
  SparseFile source(f.file);
  auto rendition = audio_rendition_build(source);
  ASSERT_TRUE(rendition.has_value());
  ASSERT_EQ(rendition->ranges.size(), 1u);
  EXPECT_EQ(rendition->ranges[0],
            (RenditionRange{f.chunks[0].first, rendition->header.size(), 111}));
}

// The two sound tracks differ in data size, 7 and 9 bytes, and the first carries a marker box, so
// both the length and the header tell which one was used.
TEST(Mp4AudioRendition, FirstSoundTrackIsTaken) {
  SoundTables first{{7}, 0, 0, {{1, 1}}, {0}, false};
  SoundTables second{{9}, 0, 0, {{1, 1}}, {0}, false};
  const Bytes marker = box("free", text("first"));
  const Bytes moov_box = moov(
      {video_track({visual_entry("avc1", {})}), sound_track(first, marker), sound_track(second)});
  const std::uint64_t at = ftyp().size() + moov_box.size() + 8;
  // The 16-byte mdat payload holds the first track's 7 bytes, then the second's 9.
  first.offsets = {at};
  second.offsets = {at + 7};
  const Bytes file = cat({ftyp(),
                          moov({video_track({visual_entry("avc1", {})}), sound_track(first, marker),
                                sound_track(second)}),
                          box("mdat", Bytes(16, 1))});
  SparseFile source(file);
  auto rendition = audio_rendition_build(source);
  ASSERT_TRUE(rendition.has_value()) << rendition.error().message();
  EXPECT_NE(find_type(rendition->header, "first"), static_cast<std::size_t>(-1));
  EXPECT_EQ(rendition->total_len(), rendition->header.size() + 7);
}

// 65535 is the largest size a 16-bit entry can hold. Such a sample still allows the stz2 form; a
// single sample of 65536 makes the header keep stsz for the whole track.
TEST(Mp4AudioRendition, SmallSampleSizesAreCompacted) {
  for (const std::uint32_t big : {65535u, 65536u}) {
    SCOPED_TRACE(big);
    const Fixture f = make_fixture({{3, big}, {4, 5}}, true);
    SparseFile source(f.file);
    auto rendition = audio_rendition_build(source);
    ASSERT_TRUE(rendition.has_value()) << rendition.error().message();
    const Bytes& h = rendition->header;
    const bool compacted = big <= 65535;
    EXPECT_EQ(find_type(h, "stz2") != static_cast<std::size_t>(-1), compacted);
    EXPECT_EQ(find_type(h, "stsz") != static_cast<std::size_t>(-1), !compacted);
    if (compacted) {
      // find_type points at the type field, so 4 more bytes lead to the payload. The 20 bytes
      // compared are version and flags, a word with the field size 16 in its low byte, the count
      // 4, and four 2-byte sizes: 4 + 4 + 4 + 8.
      const std::size_t at = find_type(h, "stz2") + 4;
      EXPECT_EQ(
          Bytes(h.begin() + static_cast<std::ptrdiff_t>(at),
                h.begin() + static_cast<std::ptrdiff_t>(at + 20)),
          cat({Bytes{0, 0, 0, 0, 0, 0, 0, 16}, be32(4), be16(3), be16(big), be16(4), be16(5)}));
    }
    EXPECT_EQ(rendition->total_len(), h.size() + 12 + big);
  }
}

TEST(Mp4AudioRendition, SampleSizeTables) {
  // 4-bit entries: high nibble first.
  const Bytes stz2_4 = full_box("stz2", 0, cat({be32(4), be32(3), Bytes{0x12, 0x30}}));
  const Bytes stz2_8 = full_box("stz2", 0, cat({be32(8), be32(2), Bytes{200, 7}}));
  // A nonzero sample size in stsz applies to each of the 1000 samples, and no table follows the
  // count.
  const Bytes stsz_default = full_box("stsz", 0, cat({be32(9), be32(1000)}));
  struct Case {
    const char* name;
    Bytes box;
    std::vector<std::uint32_t> sizes;
  };
  const std::vector<Case> cases = {
      {"4-bit", stz2_4, {1, 2, 3}},
      {"8-bit", stz2_8, {200, 7}},
      {"default size", stsz_default, {9, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stbl = box("stbl", c.box);
    auto sizes = rendition_sample_sizes(stbl, 8, stbl.size());
    ASSERT_TRUE(sizes.has_value());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // In the 4-bit table the bytes 0x12 0x30 read as 1, 2, 3; the last nibble is padding because
      // the count is 3.
      EXPECT_EQ(rendition_sample_size_at(*sizes, i), c.sizes[i]);
    }
  }
  const Bytes stbl = box("stbl", stz2_8);
  auto sizes = rendition_sample_sizes(stbl, 8, stbl.size());
  ASSERT_TRUE(sizes.has_value());
  // The table holds 2 sizes, so index 2 is the first one past it, and the lookup must return an
  // error instead of reading on.
  auto past = rendition_sample_size_at(*sizes, 2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "malformed MP4: more samples in chunks than sizes");
}

// A file with one sound track of the given tables, its chunk offsets given as they are.
Bytes sound_only(const SoundTables& tables, std::uint64_t mdat_payload = 64) {
  return cat({ftyp(), moov({sound_track(tables)}), box("mdat", Bytes(mdat_payload, 3))});
}

TEST(Mp4AudioRendition, Refusals) {
  // The base the edits start from: two 4-byte samples in one chunk at file offset 200.
  const SoundTables ok{{4, 4}, 0, 0, {{1, 2}}, {200}, false};
  const Bytes moov_ok = moov({sound_track(ok)});
  // With this many boxes in front, the search gives up before it reaches the moov at the end,
  // which then counts as not found.
  std::vector<Bytes> many(100000, box("free", Bytes{}));
  many.push_back(moov_ok);
  auto tables = [&](auto edit) {
    SoundTables t = ok;
    edit(t);
    return sound_only(t);
  };
  // Overwrites bytes in place from the box type on, so the sizes of the box and its parents stay
  // right. Writing xxxx hides a box; writing the type, zero flags and a larger count, such as 9
  // for the one stco entry, makes the table claim more than its box holds.
  auto stbl_edit = [&](const char* from, Bytes to) {
    Bytes file = sound_only(ok);
    const std::size_t at = find_type(file, from);
    std::copy(to.begin(), to.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    return file;
  };
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"seven bytes", Bytes(7, 0), "the file has no usable moov box"},
      {"moov behind 100000 boxes", cat(many), "the file has no usable moov box"},
      {"no moov", cat({ftyp(), box("mdat", Bytes(8, 0))}), "the file has no usable moov box"},
      {"moof first", cat({ftyp(), box("moof", Bytes{}), moov_ok}),
       "fragmented MP4 is not supported"},
      {"mvex", cat({ftyp(), moov({sound_track(ok), box("mvex", Bytes{})})}),
       "fragmented MP4 is not supported"},
      {"no mvhd", cat({ftyp(), box("moov", sound_track(ok))}), "malformed MP4: no mvhd"},
      {"video only", cat({ftyp(), moov({video_track({visual_entry("avc1", {})})})}),
       "the file has no audio track"},
      {"largesize cut short", cat({ftyp(), be32(1), text("free"), Bytes(4, 0)}),
       "malformed MP4: a largesize header is cut short"},
      {"top-level overrun", cat({ftyp(), be32(64), text("free")}),
       "malformed MP4: a top-level box overruns the file"},
      {"top-level size below 8", cat({ftyp(), be32(7), text("free"), Bytes(8, 0)}),
       "malformed MP4: a top-level box overruns the file"},
      {"child overrun",
       cat({ftyp(), box("moov", {box("mvhd", Bytes(8, 0)), be32(99), text("trak")})}),
       "malformed MP4: a box overruns its parent"},
      {"chunk outside the file", tables([](SoundTables& t) { t.offsets = {100000}; }),
       "malformed MP4: a chunk lies outside the file"},
      {"chunk wraps 64 bits", tables([](SoundTables& t) {
         t.co64 = true;
         // The offset is 2^64 - 3 and the chunk has 8 bytes, so a plain 64-bit sum would wrap to 5
         // and look as if the chunk ended inside the file.
         t.offsets = {~std::uint64_t{0} - 2};
       }),
       "malformed MP4: a chunk lies outside the file"},
      {"stsc starts at chunk 2", tables([](SoundTables& t) {
         t.stsc = {{2, 2}};
       }),
       "malformed MP4: stsc does not cover every chunk"},
      {"empty stsc", tables([](SoundTables& t) { t.stsc = {}; }),
       "malformed MP4: stsc does not cover every chunk"},
      {"more samples than sizes", tables([](SoundTables& t) {
         t.stsc = {{1, 3}};
       }),
       "malformed MP4: more samples in chunks than sizes"},
      {"fewer samples than sizes", tables([](SoundTables& t) {
         t.stsc = {{1, 1}};
       }),
       "malformed MP4: the chunks and the sample sizes disagree"},
      {"no samples", tables([](SoundTables& t) {
         // No sizes and a chunk of 0 samples agree with each other, so the answer is that there is
         // no audio, not that the file is malformed.
         t.sizes = {};
         t.stsc = {{1, 0}};
       }),
       "the file has no audio track"},
      {"no stsc", stbl_edit("stsc", text("xxxx")), "malformed MP4: no stsc"},
      {"no chunk offsets", stbl_edit("stco", text("xxxx")), "malformed MP4: no chunk offset table"},
      {"no sample sizes", stbl_edit("stsz", text("xxxx")), "malformed MP4: no sample size table"},
      {"chunk offsets cut short", stbl_edit("stco", cat({text("stco"), be32(0), be32(9)})),
       "malformed MP4: chunk offset table cut short"},
      {"stsz cut short", stbl_edit("stsz", cat({text("stsz"), be32(0), be32(0), be32(9)})),
       "malformed MP4: stsz cut short"},
      {"stsc cut short", stbl_edit("stsc", cat({text("stsc"), be32(0), be32(5)})),
       "malformed MP4: stsc cut short"},
      {"no mdia", cat({ftyp(), moov({box("trak", {hdlr("soun")})})}),
       "the file has no audio track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile source(c.file);
    auto rendition = audio_rendition_build(source);
    ASSERT_FALSE(rendition.has_value());
    EXPECT_EQ(rendition.error().message(), c.message);
  }
}

// stz2 entries are 4, 8 or 16 bits wide, so 5 is refused. In the second case, two 16-bit entries
// need 4 bytes and the box has 2.
TEST(Mp4AudioRendition, Stz2FieldSizeAndTableChecks) {
  const SoundTables ok{{4, 4}, 0, 0, {{1, 2}}, {200}, false};
  struct Case {
    const char* name;
    Bytes stz2;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"field size 5", full_box("stz2", 0, cat({be32(5), be32(2), Bytes{0, 0}})),
       "malformed MP4: stz2 field size"},
      {"table cut short", full_box("stz2", 0, cat({be32(16), be32(2), Bytes{0, 4}})),
       "malformed MP4: stz2 cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = sound_only(ok);
    // Swap the stsz box for the stz2 of the case.
    const std::size_t at = find_type(file, "stsz") - 4;
    // The box to take out: 8 bytes of header, 12 for version and flags, sample size and count, and
    // two 4-byte sizes, 28 in all.
    const std::size_t old_size = 8 + 12 + 8;
    Bytes edited =
        cat({Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at)), c.stz2,
             Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + old_size), file.end())});
    // Every box around it shrinks or grows by the same amount.
    const std::int64_t delta =
        static_cast<std::int64_t>(c.stz2.size()) - static_cast<std::int64_t>(old_size);
    // Each stz2 here has 22 bytes, so delta is -6. The first match of each name is the right one
    // because the file has a single track.
    for (const char* outer : {"moov", "trak", "mdia", "minf", "stbl"}) {
      const std::size_t t = find_type(edited, outer) - 4;
      const std::uint32_t size =
          (edited[t] << 24) | (edited[t + 1] << 16) | (edited[t + 2] << 8) | edited[t + 3];
      const Bytes fixed = be32(static_cast<std::uint32_t>(size + delta));
      std::copy(fixed.begin(), fixed.end(), edited.begin() + static_cast<std::ptrdiff_t>(t));
    }
    SparseFile source(edited);
    auto rendition = audio_rendition_build(source);
    ASSERT_FALSE(rendition.has_value());
    EXPECT_EQ(rendition.error().message(), c.message);
  }
}

// A moov of exactly 128 MiB, 134217728 bytes, is accepted; with one byte more the build answers as
// if the file had no moov.
TEST(Mp4AudioRendition, MovieBoxSizeLimit) {
  for (const std::uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const SoundTables t{{4}, 0, 0, {{1, 1}}, {0}, false};
    const Bytes track = sound_track(t);
    const Bytes mvhd = box("mvhd", Bytes(100, 0));
    const std::uint64_t moov_size = 134217728 + extra;
    // The free box fills the moov up to the wanted size, taking what the moov header, the mvhd and
    // the track leave.
    const std::uint64_t free_size = moov_size - 8 - mvhd.size() - track.size();
    const Bytes head =
        cat({ftyp(), be32(moov_size), text("moov"), mvhd, track, be32(free_size), text("free")});
    SparseFile source(ftyp().size() + moov_size + 16);
    source.place(0, head);
    auto rendition = audio_rendition_build(source);
    if (extra == 0) {
      EXPECT_TRUE(rendition.has_value()) << rendition.error().message();
    } else {
      ASSERT_FALSE(rendition.has_value());
      EXPECT_TRUE(rendition.error().get_if<AudioRenditionError::NoMoov>());
    }
  }
}

TEST(Mp4AudioRendition, OffsetWidthLimitsAndHugeDefaultSizeTables) {
  // Four billion samples of one byte in one chunk: the size is multiplied, not summed.
  const std::uint64_t samples = 0xFFFFFFFF;
  // The source offset 4096 fits either table. With stco the build refuses the track as too large;
  // with co64 the same track goes through.
  for (const bool co64 : {false, true}) {
    SCOPED_TRACE(co64);
    SoundTables t;
    t.default_size = 1;
    t.sample_count = static_cast<std::uint32_t>(samples);
    t.stsc = {{1, static_cast<std::uint32_t>(samples)}};
    t.offsets = {4096};
    t.co64 = co64;
    const Bytes head =
        cat({ftyp(), moov({sound_track(t)}), be32(1), text("mdat"), be64(16 + samples + 8192)});
    // The head ends with the 16-byte mdat header, so the file ends exactly where the mdat's 64-bit
    // size says, 16 + samples + 8192 bytes from its start.
    auto source = std::make_shared<SparseFile>(head.size() + samples + 8192);
    source->place(0, head);
    auto built = audio_rendition_build(*source);
    if (!co64) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().message(), "the audio track is too large for 32-bit chunk offsets");
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().message();
    const Bytes& h = built->header;
    // The mdat size, 4294967295 + 16, does not fit 32 bits, so the header ends in the long form:
    // size field 1, the type, then the 64-bit size, which counts these 16 bytes too.
    EXPECT_EQ(Bytes(h.end() - 16, h.end()), cat({be32(1), text("mdat"), be64(samples + 16)}));
    EXPECT_EQ(built->total_len(), h.size() + samples);
    EXPECT_EQ(built->sample_count, samples);
  }
}

TEST(Mp4AudioRendition, ReadingTheRendition) {
  const Fixture f = make_fixture({{10, 20}, {30}}, true);
  auto source = std::make_shared<SparseFile>(f.file);
  auto built = audio_rendition_build(*source);
  ASSERT_TRUE(built.has_value());
  auto rendition = std::make_shared<const AudioRendition>(std::move(*built));
  AudioRenditionFile file(source, rendition);
  const Bytes all = read_all(file);
  ASSERT_EQ(all.size(), file.len());
  // Pieces at every offset agree with the whole, across the header and range edges.
  for (std::uint64_t at = 0; at + 7 <= all.size(); at += 3) {
    Bytes piece(7);
    ASSERT_TRUE(file.read_exact_at(at, piece).has_value());
    ASSERT_EQ(piece, Bytes(all.begin() + static_cast<std::ptrdiff_t>(at),
                           all.begin() + static_cast<std::ptrdiff_t>(at + 7)));
  }
  Bytes last(1);
  EXPECT_TRUE(file.read_exact_at(file.len() - 1, last).has_value());
  Bytes two(2);
  // Starts on the last byte and asks for one more than there is: the read fails as a whole instead
  // of coming back short.
  auto past = file.read_exact_at(file.len() - 1, two);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(past.error().text(), "read past the audio rendition");
  // Adding the length 2 to this offset wraps to 1, so a bounds check on the plain sum would let it
  // pass.
  EXPECT_FALSE(file.read_exact_at(~std::uint64_t{0}, two).has_value());

  for (const std::int64_t change : {-1, 1}) {
    Bytes changed = f.file;
    if (change < 0) {
      changed.pop_back();
    } else {
      changed.push_back(0);
    }
    AudioRenditionFile stale(std::make_shared<SparseFile>(changed), rendition);
    // The byte asked for belongs to the header, which is in memory, yet the read must fail: the
    // source length is checked even when no source bytes are needed.
    auto r = stale.read_exact_at(0, last);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    EXPECT_EQ(r.error().text(), "the file changed under its audio rendition");
  }
}

// Malformed puts its prefix before the detail, while an I/O error shows its own text unchanged.
TEST(Mp4AudioRendition, ErrorTexts) {
  EXPECT_EQ(AudioRenditionError{AudioRenditionError::Malformed{"no stbl"}}.message(),
            "malformed MP4: no stbl");
  EXPECT_EQ(
      AudioRenditionError{AudioRenditionError::Io{IoError::make(IoKind::Other, "boom")}}.message(),
      "boom");
}

}  // namespace
}  // namespace ferrun_core::mp4::audio_test
