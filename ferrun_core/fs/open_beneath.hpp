// Opening a file below a verified folder without following any link on the way: each name
// is reached from the folder before it, so a link swapped in after a path was checked
// cannot redirect the open. A file system that can do this says so by implementing
// OpensBeneath beside FileSystem.
#pragma once

#include <cerrno>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core::fs {

class OpensBeneath {
 public:
  virtual ~OpensBeneath() = default;
  // The regular file root/names[0]/.../names[n-1]; a link in any place fails with
  // link_refused_error().
  virtual IoResult<std::shared_ptr<RandomAccessFile>> open_random_access_beneath(
      const std::filesystem::path& root, std::span<const std::string> names) const = 0;
};

inline IoError link_refused_error() {
  return IoError::from_errno(ELOOP);
}
inline bool is_link_refused(const IoError& error) {
  return error.os_code() == ELOOP;
}

}  // namespace ferrun_core::fs
