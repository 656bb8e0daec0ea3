// The primitives through which the library changes its set of known files: insert,
// remove and change an entry with the folder marks, settling set, cancels and version
// counters each implies; a file's added time; and the clearing of an item's force_remux
// request when one of its files changes or goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ferrun_core/library/records.hpp"

namespace ferrun_core::library {

// Marks what the folder's items are built from as changed, so that the next build makes
// them again; every change to a known file or to its item's overrides goes through here (or
// through a regrouping). An unknown folder does nothing.
void library_folder_touch(LibraryState& state, const std::string& folder_key);

// Inserts or replaces the entry under its key.
void library_insert_file(LibraryState& state, FileEntry entry);

// An unknown key does nothing.
void library_remove_file(LibraryState& state, const FileKey& key);

// A listing (or a settle check) saw another size or modification time: the entry's results
// and jobs go, settling restarts unless the new values are the settled ones. An unknown key
// does nothing.
void library_file_changed(LibraryState& state, const FileKey& key, std::uint64_t size,
                          std::int64_t mtime_ms, const FileRecord* listing,
                          std::int64_t now_mono_ms);

void clear_force_remux_for_part(LibraryState& state, const std::optional<PartId>& part_id);

// The file's added time: its creation time, its modification time or when the library first
// saw it, whichever is latest and not in the future. True when the stored time or size
// changed.
bool file_added_time_update(FileEntry& entry, std::int64_t now_ms);

}  // namespace ferrun_core::library
