// A library handle holding a few built items, for handler tests: ready, probed files of
// one folder, each its own title.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_server::testing {

inline std::vector<std::string> no_sidecars(const std::filesystem::path&) {
  return {};
}

// Each entry becomes a probed HEVC file (600 s, 1920x1080) of its own title.
inline std::shared_ptr<ferrun_core::library::LibraryHandle> library_with_entries(
    std::shared_ptr<const ferrun_core::Clock> clock, std::shared_ptr<ferrun_core::EventSink> events,
    std::vector<ferrun_core::library::FileEntry> entries) {
  using namespace ferrun_core::library;
  LibraryState state = fixture::test_state();
  state.policy.settle_ms = 0;
  state.policy.thumbnails = false;
  state.policy.detect_vr_content = false;
  state.policy.hide_short_clips_under_sec = 0;
  for (auto& e : entries) {
    ferrun_core::probe::ProbeResult p;
    p.duration_sec = 600;
    p.video = ferrun_core::probe::VideoInfo{};
    p.video->codec = "hevc";
    p.video->width = 1920;
    p.video->height = 1080;
    e.probe = p;
    state.dirty_folders.insert(e.folder_key);
    fixture::put_file(state, std::move(e));
  }
  state.dirty = true;
  auto handle = library_handle_new(std::move(state), std::move(clock), std::move(events), no_sidecars);
  (void)library_observe(*handle, std::nullopt);
  return handle;
}

inline std::shared_ptr<ferrun_core::library::LibraryHandle> library_with_files(
    std::shared_ptr<const ferrun_core::Clock> clock, std::shared_ptr<ferrun_core::EventSink> events,
    const std::vector<std::string>& names) {
  std::vector<ferrun_core::library::FileEntry> entries;
  for (const auto& name : names) entries.push_back(ferrun_core::library::fixture::file_entry("/videos", name, 1'000, 1'000));
  return library_with_entries(std::move(clock), std::move(events), std::move(entries));
}

}  // namespace ferrun_server::testing
