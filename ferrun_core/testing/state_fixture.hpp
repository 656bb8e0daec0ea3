// Test helpers for the library state: ids from one letter, ready or settling entries put
// straight into a state, and the delta one observation leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::library {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in a namespace
// associated with JobCancel, which is why it sits outside fixture. It is what makes a failed
// comparison of cancels in expect_delta readable.
inline void PrintTo(const JobCancel& c, std::ostream* os) {
  *os << "{" << c.part_id.as_str() << " " << pipeline_stage_name(c.stage) << " " << c.size << " "
      << c.mtime_ms << "}";
}
}  // namespace ferrun_core::library

namespace ferrun_core::library::fixture {

// 'a' gives "p_" and sixteen times 'a', so the same letter names the same part throughout a test.
// The parse result is dereferenced unchecked: pass a letter the id parser accepts.
inline PartId pid(char c) {
  return *part_id_parse("p_" + std::string(16, c));
}
inline ItemId iid(char c) {
  return *item_id_parse("i_" + std::string(16, c));
}

inline LibraryPolicy test_policy() {
  LibraryPolicy p;
  p.cache_dir = "/cache";
  p.default_cache_dir = "/cache";
  p.settle_ms = 10'000;
  // The 64 is widened before the shift: 64 << 30 is 68,719,476,736 bytes (64 GiB), too large for a
  // 32-bit int.
  p.cache_limit_bytes = std::uint64_t{64} << 30;
  p.thumbnails = true;
  p.detect_vr_content = true;
  p.strip_site_prefix = true;
  p.hide_short_clips_under_sec = 150;
  return p;
}

// The stable and added values repeat the current size and mtime, so the entry looks unchanged
// since it was added. No part_id is set here: a test that wants put_file to link the file to a
// part sets it first.
inline FileEntry file_entry(const std::string& dir, const std::string& name, std::uint64_t size,
                            std::int64_t mtime_ms, FileState state = FileState::Ready) {
  FileEntry e;
  e.key = FileKey{dir, name};
  // put_file groups files by this folded form, so folders whose names fold alike land in one
  // group.
  e.folder_key = rules::fold_text(dir);
  e.extension = file_extension_of(name);
  e.path = (std::filesystem::path(dir) / name).native();
  e.size = size;
  e.mtime_ms = mtime_ms;
  e.stable_size = size;
  e.stable_mtime_ms = mtime_ms;
  e.file_state = state;
  e.added_size = size;
  e.added_ms = mtime_ms;
  return e;
}

// Puts an entry into the state as a finished build would have left it: in its folder
// group, linked to its part (and item) when it has one, in the settling set when settling.
inline void put_file(LibraryState& state, FileEntry entry,
                     std::optional<ItemId> item = std::nullopt) {
  // Copied out first, because the entry is moved into state.files at the end and its key is needed
  // there too.
  const FileKey key = entry.key;
  state.folder_groups[entry.folder_key].files.insert(key);
  // An item given for an entry without a part_id is ignored. Putting a key a second time replaces
  // the entry but takes nothing out of the group or settling sets.
  if (entry.part_id) {
    state.part_files.insert_or_assign(*entry.part_id, key);
    if (item) state.part_items.insert_or_assign(*entry.part_id, *item);
  }
  if (entry.file_state == FileState::Settling) state.settling.insert(key);
  state.files.insert_or_assign(key, std::move(entry));
}

inline LibraryState test_state() {
  return library_state_new(test_policy(), 1);
}

// What one observation changed.
struct Delta {
  // The defaults mean "nothing changed", so an expected Delta need name just the fields that
  // differ.
  std::uint64_t library = 0;  // library_version growth
  std::uint64_t user = 0;     // user_version growth
  std::set<std::string> dirty_folders{};
  std::vector<JobCancel> cancels{};
  bool dirty = false;
  bool replan = false;
};

// Versions are compared with a copy taken before the call: library_version going from 5 to 6 gives
// library = 1. The other fields are cleared first, so what they hold afterwards comes from this
// observation alone; cancels or dirty folders left by an earlier step are dropped. The state
// itself stays changed, so calls can be chained.
inline Delta observe(LibraryState& state, const LibraryObservation& obs, std::int64_t now_ms,
                     std::int64_t now_mono_ms) {
  const LibraryStatus before = state.status;
  state.dirty_folders.clear();
  state.pending_cancels.clear();
  state.dirty = false;
  state.replan = false;
  library_apply_observation(state, obs, now_ms, now_mono_ms);
  return Delta{state.status.library_version - before.library_version,
               state.status.user_version - before.user_version,
               state.dirty_folders,
               state.pending_cancels,
               state.dirty,
               state.replan};
}

// A key the state does not know gives an empty set, the same as a file with no job in flight.
inline std::set<PipelineStage> in_flight_stages(const LibraryState& state, const FileKey& key) {
  std::set<PipelineStage> out;
  if (const FileEntry* e = file_entry_by_key(state.files, key)) {
    for (const auto& [stage, job] : e->in_flight) out.insert(stage);
  }
  return out;
}

// EXPECT rather than ASSERT, so one run reports every field that differs.
inline void expect_delta(const Delta& got, const Delta& want) {
  EXPECT_EQ(got.library, want.library) << "library_version growth";
  EXPECT_EQ(got.user, want.user) << "user_version growth";
  EXPECT_EQ(got.dirty_folders, want.dirty_folders);
  EXPECT_EQ(got.cancels, want.cancels);
  EXPECT_EQ(got.dirty, want.dirty) << "dirty";
  EXPECT_EQ(got.replan, want.replan) << "replan";
}

}  // namespace ferrun_core::library::fixture
