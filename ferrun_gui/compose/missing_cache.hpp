// Cache files the library still names but that are gone from the disk (deleted by hand,
// or lost with the folder): at start each is handed back to the library, which forgets it
// and asks for its job again.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/snapshot.hpp"

namespace ferrun_gui::compose {

// True only when the path's metadata reports "not found"; every other failure means the
// file may still be there.
bool cache_file_is_missing(const ferrun_core::fs::FileSystem& fs,
                           const std::filesystem::path& path);

// The missing files among the snapshot's parts served from the cache and its thumbnails,
// sorted, each once. Blocking.
std::vector<std::filesystem::path> missing_cache_files(
    const ferrun_core::fs::FileSystem& fs, const ferrun_core::library::LibrarySnapshot& snapshot);

// Logs each file and reports it gone to the library; a refusal is logged and the next file
// goes on. Blocking.
void requeue_missing_cache_files(ferrun_core::library::LibraryHandle& library,
                                 const std::vector<std::filesystem::path>& paths,
                                 std::string_view log_target);

}  // namespace ferrun_gui::compose
