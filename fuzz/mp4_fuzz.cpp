// Fuzz harness of the MP4 readers: every input is planned, asked for its video entry,
// read through its plan and turned into an audio rendition that is read back. Besides
// the sanitizers, it aborts when a result breaks what callers rely on: a plan that does
// not serve the very file it was made from, a plan that does not survive its JSON form,
// a rendition whose ranges leave the file or do not follow one another.
//
// Built for AFL++ (FERRUN_FUZZ_PERSISTENT) it takes its inputs in persistent mode; the
// replay build checks the files named on its command line. "--write-seeds DIR" writes
// the starting inputs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ferrun_core/mp4/audio.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/sparse_file.hpp"
#include "fuzz/afl_persistent.hpp"

namespace {

using namespace ferrun_core;
using namespace ferrun_core::mp4;
using ferrun_core::mp4::test::Bytes;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mp4_fuzz: broken promise: %s\n", what);
    std::abort();
  }
}

void check_plan(const std::shared_ptr<mp4::test::SparseFile>& file) {
  auto plan = mp4_plan_file(*file, kMp4Limits);
  if (!plan) return;  // only I/O errors, which an in-memory file never gives
  require(plan->file_size == file->len(), "plan size is the file size");
  require((plan->kind == PlanKind::Patched) == !plan->patches.empty(), "patched iff patches");
  for (std::size_t i = 1; i < plan->patches.size(); ++i) {
    require(plan->patches[i - 1].offset <= plan->patches[i].offset, "patches sorted");
  }
  auto back = json::read_json<PatchPlan>(json::to_json(*plan));
  require(back.has_value() && *back == *plan, "plan survives its JSON form");

  // The unchanged file must read through its own plan, whole and in pieces.
  auto shared = std::make_shared<const PatchPlan>(std::move(*plan));
  PatchedFile patched(file, shared);
  Bytes all(static_cast<std::size_t>(file->len()));
  require(patched.read_exact_at(0, all).has_value(), "plan serves its own file");
  for (std::uint64_t at = 0; at < all.size(); at += 7) {
    Bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(5, all.size() - at)));
    require(patched.read_exact_at(at, piece).has_value(), "plan serves every range");
    require(std::equal(piece.begin(), piece.end(), all.begin() + static_cast<std::ptrdiff_t>(at)),
            "pieces agree with the whole");
  }
  (void)mp4_video_entry_info(*file, kMp4Limits);
}

void check_rendition(const std::shared_ptr<mp4::test::SparseFile>& file) {
  auto built = audio_rendition_build(*file);
  if (!built) {
    (void)built.error().message();
    return;
  }
  require(built->source_len == file->len(), "rendition remembers the source length");
  std::uint64_t expect = built->header.size();
  for (const auto& r : built->ranges) {
    require(r.rendition_offset == expect, "ranges follow one another");
    require(r.length > 0 && r.source_offset + r.length <= file->len() &&
                r.source_offset + r.length >= r.source_offset,
            "ranges lie inside the source");
    expect = r.rendition_offset + r.length;
  }
  require(built->total_len() == expect, "total length is the end of the last range");
  auto rendition = std::make_shared<const AudioRendition>(std::move(*built));
  AudioRenditionFile reader(file, rendition);
  // Overlapping chunks can make a rendition far larger than its source: read its edges.
  const std::uint64_t len = reader.len();
  const std::uint64_t head = std::min<std::uint64_t>(len, 1 << 16);
  Bytes buf(static_cast<std::size_t>(head));
  require(reader.read_exact_at(0, buf).has_value(), "rendition reads from its start");
  require(reader.read_exact_at(len - head, buf).has_value(), "rendition reads to its end");
  Bytes one(1);
  require(!reader.read_exact_at(len, one).has_value(), "no read past the rendition");
}

void check(const std::uint8_t* data, std::size_t size) {
  auto file = std::make_shared<mp4::test::SparseFile>(Bytes(data, data + size));
  check_plan(file);
  check_rendition(file);
}

// Small files that reach deep into both readers.
void write_seeds(const std::filesystem::path& dir) {
  using namespace ferrun_core::mp4::test;
  // The builder's box(), not the readers' box namespace, when they share a unity unit.
  using ferrun_core::mp4::test::box;
  std::filesystem::create_directories(dir);
  const Bytes sps{0x67, 0x64, 0x00, 0x1F};
  const Bytes pps{0x68, 0xEE};
  SoundTables sound{{4, 5, 6}, 0, 0, {{1, 2}, {2, 1}}, {0, 0}, false};
  auto with_media = [&](const std::vector<Bytes>& tracks, SoundTables& t) {
    const std::uint64_t at = ftyp().size() + moov(tracks).size() + 8;
    t.offsets = {at, at + 9};
    return at;
  };
  std::vector<std::pair<std::string, Bytes>> seeds;
  {
    SoundTables t = sound;
    std::vector<Bytes> tracks = {video_track({visual_entry("avc3", {avcc({sps}, {pps})})}),
                                 sound_track(t)};
    with_media(tracks, t);
    tracks[1] = sound_track(t);
    seeds.emplace_back("avc3_and_sound", mp4_file(moov(tracks), Bytes(15, 7)));
  }
  {
    SoundTables t = sound;
    t.co64 = true;
    std::vector<Bytes> tracks = {video_track({visual_entry("hev1", {full_hvcc()})}),
                                 sound_track(t, box("tref", box("chap", be32(1))))};
    with_media(tracks, t);
    tracks[1] = sound_track(t, box("tref", box("chap", be32(1))));
    seeds.emplace_back("hev1_co64", mp4_file(moov(tracks), Bytes(15, 7)));
  }
  {
    SoundTables t{{}, 3, 5, {{1, 5}}, {0}, false};
    std::vector<Bytes> tracks = {sound_track(t)};
    const std::uint64_t at = with_media(tracks, t);
    t.offsets = {at};
    seeds.emplace_back("default_size", mp4_file(moov({sound_track(t)}), Bytes(15, 7)));
  }
  seeds.emplace_back(
      "dvhe_moov_last",
      cat({ftyp(), box("mdat", Bytes(8, 0)),
           moov({video_track({visual_entry("dvhe", {}), visual_entry("avc1", {})})})}));
  seeds.emplace_back("large_sizes", cat({ftyp(), large_box("free", Bytes(4, 0)),
                                         moov({box("uuid", Bytes(20, 0))})}));
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / (name + ".mp4"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

#if FERRUN_FUZZ_PERSISTENT
__AFL_FUZZ_INIT();
#endif

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
    write_seeds(argv[2]);
    return 0;
  }
#if FERRUN_FUZZ_PERSISTENT
  __AFL_INIT();
  const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
  while (__AFL_LOOP(10000)) {
    check(buf, static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN));
  }
#else
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    check(bytes.data(), bytes.size());
  }
#endif
  return 0;
}
