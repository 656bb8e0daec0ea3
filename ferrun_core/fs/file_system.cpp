// The gathering form of the streamed atomic write, for file systems without a streamed one.
#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core::fs {

IoResult<void> FileSystem::write_atomic_from(const std::filesystem::path& path,
                                             const ByteSource& source) const {
  std::vector<std::uint8_t> bytes;
  auto made = source([&bytes](std::span<const std::uint8_t> piece) -> IoResult<void> {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return {};
  });
  if (!made) return made;
  return write_atomic(path, bytes);
}

}  // namespace ferrun_core::fs
