// A synthetic library for the server benchmarks: probed, ready films, each its own title,
// ten to a folder, built into a library handle as a finished folder walk leaves it.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_bench {

// Fills a library state in memory from made-up paths and fixed probe results, creating no media
// files itself. Each pass of the loop completes one entry, registers it under its folded folder
// key, marks that folder dirty and moves the entry into the state. The finished state then moves
// into the handle, which is observed once before the caller gets it.
inline std::shared_ptr<ferrun_core::library::LibraryHandle> titles_library(
    std::size_t titles, std::shared_ptr<const ferrun_core::Clock> clock,
    std::shared_ptr<ferrun_core::EventSink> events = nullptr) {
  using namespace ferrun_core;
  using namespace ferrun_core::library;
  LibraryPolicy policy;
  policy.cache_dir = "/cache";
  policy.default_cache_dir = "/cache";
  // 64 GiB; the shift needs the 64-bit type, since it would overflow an int.
  policy.cache_limit_bytes = std::uint64_t{64} << 30;
  policy.settle_ms = 0;
  policy.thumbnails = false;
  policy.detect_vr_content = false;
  policy.hide_short_clips_under_sec = 0;
  LibraryState state = library_state_new(policy, 1);
  for (std::size_t n = 0; n < titles; ++n) {
    const std::string dir = fmt::format("/videos/Collection {}/Shelf {}", n % 37, n / 10);
    // Years repeat after 70 titles (0 and 70 both give 1950), so it is the number that keeps names
    // distinct.
    const std::string name = fmt::format("A Film Called Number {} ({}).mkv", n, 1950 + n % 70);
    FileEntry e;
    e.key = FileKey{dir, name};
    e.folder_key = rules::fold_text(dir);
    e.extension = file_extension_of(name);
    e.path = (std::filesystem::path(dir) / name).native();
    // Size and time both vary with n: title 3 gets 2,000,000,003 bytes and 1,600,000,023,757 ms.
    e.size = 2'000'000'000 + n;
    e.mtime_ms = 1'600'000'000'000 + static_cast<std::int64_t>(n) * 7'919;
    e.stable_size = e.size;
    e.stable_mtime_ms = e.mtime_ms;
    e.file_state = FileState::Ready;
    e.added_size = e.size;
    e.added_ms = e.mtime_ms;
    probe::ProbeResult p;
    p.format_name = "matroska,webm";
    p.duration_sec = 5'400;
    p.video = probe::VideoInfo{};
    p.video->codec = "hevc";
    p.video->width = 3840;
    p.video->height = 2160;
    // 24000/1001 is about 23.976 frames per second.
    p.video->fps_num = 24'000;
    p.video->fps_den = 1'001;
    p.video->bit_rate_bps = 20'000'000;
    p.video->pix_fmt = "yuv420p10le";
    for (const char* language : {"eng", "fra"}) {
      probe::AudioInfo a;
      a.codec = "eac3";
      a.channels = 6;
      a.language = language;
      p.audio.push_back(std::move(a));
    }
    e.probe = std::move(p);
    // Both folder records read the entry's keys, so they must come before the move into files.
    state.folder_groups[e.folder_key].files.insert(e.key);
    state.dirty_folders.insert(e.folder_key);
    state.files.emplace(e.key, std::move(e));
  }
  state.dirty = true;
  auto handle =
      library_handle_new(std::move(state), std::move(clock), std::move(events),
                         [](const std::filesystem::path&) { return std::vector<std::string>{}; });
  (void)library_observe(*handle, std::nullopt);
  return handle;
}

}  // namespace ferrun_bench
