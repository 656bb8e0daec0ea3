// A library handle holding a few built items, for handler tests: files of one folder, each
// its own title, probed (or still waiting for it) and planned as the test asks.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_server::testing {

inline std::vector<std::string> no_sidecars(const std::filesystem::path&) {
  return {};
}

struct FixtureFile {
  std::string name;
  bool probed = true;
  // With a plan that needs no patch: the part is served as it is.
  bool planned = false;
};

// Each entry that is marked probed becomes a probed HEVC file (600 s, 1920x1080) of its
// own title; the others wait for their probe.
inline std::shared_ptr<ferrun_core::library::LibraryHandle> library_of(
    std::shared_ptr<const ferrun_core::Clock> clock, std::shared_ptr<ferrun_core::EventSink> events,
    std::vector<std::pair<ferrun_core::library::FileEntry, bool>> entries) {
  using namespace ferrun_core::library;
  LibraryState state = fixture::test_state();
  state.policy.settle_ms = 0;
  state.policy.thumbnails = false;
  state.policy.detect_vr_content = false;
  state.policy.hide_short_clips_under_sec = 0;
  for (auto& [e, probed] : entries) {
    if (probed) {
      ferrun_core::probe::ProbeResult p;
      p.duration_sec = 600;
      p.video = ferrun_core::probe::VideoInfo{};
      p.video->codec = "hevc";
      p.video->width = 1920;
      p.video->height = 1080;
      e.probe = p;
    }
    state.dirty_folders.insert(e.folder_key);
    fixture::put_file(state, std::move(e));
  }
  state.dirty = true;
  auto handle =
      library_handle_new(std::move(state), std::move(clock), std::move(events), no_sidecars);
  (void)library_observe(*handle, std::nullopt);
  return handle;
}

inline std::shared_ptr<ferrun_core::library::LibraryHandle> library_with_entries(
    std::shared_ptr<const ferrun_core::Clock> clock, std::shared_ptr<ferrun_core::EventSink> events,
    std::vector<ferrun_core::library::FileEntry> entries) {
  std::vector<std::pair<ferrun_core::library::FileEntry, bool>> probed;
  for (auto& e : entries) probed.emplace_back(std::move(e), true);
  return library_of(std::move(clock), std::move(events), std::move(probed));
}

inline std::shared_ptr<ferrun_core::library::LibraryHandle> library_with(
    std::shared_ptr<const ferrun_core::Clock> clock, std::shared_ptr<ferrun_core::EventSink> events,
    const std::vector<FixtureFile>& files) {
  std::vector<std::pair<ferrun_core::library::FileEntry, bool>> entries;
  for (const auto& file : files) {
    auto e = ferrun_core::library::fixture::file_entry("/videos", file.name, 1'000, 1'000);
    if (file.planned) {
      ferrun_core::PatchPlan plan;
      plan.file_size = 1'000;
      plan.kind = ferrun_core::PlanKind::None;
      e.plan = std::make_shared<const ferrun_core::PatchPlan>(std::move(plan));
    }
    entries.emplace_back(std::move(e), file.probed);
  }
  return library_of(std::move(clock), std::move(events), std::move(entries));
}

inline std::shared_ptr<ferrun_core::library::LibraryHandle> library_with_files(
    std::shared_ptr<const ferrun_core::Clock> clock, std::shared_ptr<ferrun_core::EventSink> events,
    const std::vector<std::string>& names) {
  std::vector<FixtureFile> files;
  for (const auto& name : names) files.push_back({.name = name});
  return library_with(std::move(clock), std::move(events), files);
}

}  // namespace ferrun_server::testing
