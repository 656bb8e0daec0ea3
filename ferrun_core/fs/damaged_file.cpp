// Setting a damaged file aside.
#include "ferrun_core/fs/damaged_file.hpp"

namespace ferrun_core::fs {

IoResult<std::filesystem::path> set_aside_damaged_file(const FileSystem& fs,
                                                       const std::filesystem::path& path,
                                                       std::span<const std::uint8_t> bytes) {
  // Without a last component, appending ".bad" would name a different file (a hidden
  // ".bad" inside the folder).
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::make(IoKind::InvalidInput, "a file path needs a file name"));
  }
  auto bad = path;
  bad += ".bad";
  if (auto w = fs.write_atomic(bad, bytes); !w) return std::unexpected(w.error());
  if (auto r = fs.remove_file(path); !r) return std::unexpected(r.error());
  return bad;
}

}  // namespace ferrun_core::fs
