// Writing the library body of a snapshot (items with two parts each, every member set)
// at several library sizes, and handing the built body out again.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "ferrun_core/library/snapshot.hpp"

namespace {

using namespace ferrun_core;
using namespace ferrun_core::library;

// Writes n in base 32 from the right, padded with 'a' to 16 characters. For 33 the last two places
// both get kBase32Alphabet[1] and the other 14 stay 'a'. A 64-bit n needs 13 digits at most, so
// none is cut off.
std::string base32_of(std::size_t n) {
  std::string out(16, 'a');
  for (std::size_t i = 0; i < 16 && n != 0; ++i, n /= 32) out[15 - i] = kBase32Alphabet[n % 32];
  return out;
}

// Each item's own JSON text is written when its record is made, as the library build does.
ItemList synthetic_items(std::size_t count) {
  std::vector<SharedItem> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Dereferenced without a check, so base32_of must give text that the parser accepts.
    const ItemId id = *item_id_from_base32(base32_of(i));
    const VideoSummary video{"hevc", "Main 10",  7680, 3840,           60.0,         60,
                             1,      98'000'000, 10,   HdrKind::Hdr10, "yuv420p10le"};
    // Ids, revisions, titles and sort times differ from item to item, sort_ms falling by 1 ms
    // each; the rest is constant, so the body grows nearly in line with the count.
    LibraryItem item{.id = id,
                     .revision = i,
                     .title = fmt::format("Trip to the Mountains, Day {}", i),
                     .sort_ms = 1'700'000'000'000 - static_cast<std::int64_t>(i),
                     .added_ms = 1'700'000'000'000,
                     .duration_sec = 1234.5,
                     .total_bytes = 4'000'000'000,
                     .video = video,
                     .audio = {AudioSummary{"aac", 2, "eng"}, AudioSummary{"eac3", 6, "jpn"}},
                     .stereo = StereoInfo{.projection = Projection::Equirect180,
                                          .fov_deg = 180,
                                          .layout = StereoLayout::SbsFull,
                                          .source = StereoSource::Metadata,
                                          .projection_source = StereoSource::Metadata,
                                          .eye_width = 3840,
                                          .eye_height = 3840},
                     .thumb_path = thumb_url(id)};
    for (std::uint32_t p = 0; p < 2; ++p) {
      // Numbering by i * 2 + p keeps part ids apart across items: item 3 has parts 6 and 7.
      const PartId part = *part_id_from_base32(base32_of(i * 2 + p));
      // The two parts add up to the item's own figures: 2 x 617.25 s is 1234.5 s, and 2 x
      // 2,000,000,000 bytes is 4,000,000,000.
      item.parts.push_back(
          LibraryPart{.id = part,
                      .index = p,
                      .number = p + 1,
                      .file_name = fmt::format("Trip.Day.{}.Part{}.180.SBS.mp4", i, p + 1),
                      .added_ms = 1'700'000'000'000,
                      .duration_sec = 617.25,
                      .original_bytes = 2'000'000'000,
                      .video = video,
                      .start_pts_us = 0,
                      .playable = PlayableInfo{ServingMode::Direct, 2'000'000'000, "video/mp4",
                                               "\"7f3a9c-2000000000\"", std::nullopt},
                      .media_path = media_url(id, part),
                      .subtitles = {SubtitleTrack{0, "eng", "srt", subtitle_url(id, part, 0)}}});
    }
    // The item is moved from here, so its parts must all be in place by now.
    items.push_back(snapshot_item_make(std::move(item)));
  }
  return ItemList(std::move(items));
}

void BM_SnapshotBodyFirstBuild(benchmark::State& state) {
  // Built once, outside the loop; each iteration makes its snapshot from this same list.
  const auto items = synthetic_items(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A snapshot keeps its body once built, so each iteration needs a fresh one to measure a first
    // build; making it is left out of the time.
    state.PauseTiming();
    auto snapshot = std::make_unique<LibrarySnapshot>(7, 1'700'000'000'000, items);
    state.ResumeTiming();
    const auto body = library_snapshot_json(*snapshot);
    bytes = (*body)->size();
    benchmark::DoNotOptimize(bytes);
    // The clock stops again so that taking the snapshot down is not counted as building.
    state.PauseTiming();
    snapshot.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // The last body's size stands for all of them, as each iteration writes the same items and
  // revision.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotBodyFirstBuild)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

// Every request after the first only takes another reference to the same bytes.
void BM_SnapshotBodyShared(benchmark::State& state) {
  const LibrarySnapshot snapshot{7, 1'700'000'000'000, synthetic_items(10000)};
  // This call builds the body before the loop, so the loop times only the handing out.
  benchmark::DoNotOptimize(library_snapshot_json(snapshot));
  for (auto _ : state) {
    auto body = library_snapshot_json(snapshot);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_SnapshotBodyShared);

}  // namespace

BENCHMARK_MAIN();
