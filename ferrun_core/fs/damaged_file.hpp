// Setting a damaged file aside: its bytes are kept next to it under "<name>.bad" for the
// user to inspect, and the original is removed so the next start begins afresh.
#pragma once

#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core::fs {

// Writes `bytes` to `path` + ".bad", then deletes `path`. An older ".bad" is first moved to
// the first free ".bad.1", ".bad.2", …, so every copy set aside is kept.
// Returns the ".bad" path, or the first failure; when only the deletion fails, the copy stays.
IoResult<std::filesystem::path> set_aside_damaged_file(const FileSystem& fs,
                                                       const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes);

}  // namespace ferrun_core::fs
