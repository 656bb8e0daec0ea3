// UniqueFd and the retrying open and write loops.
#include "ferrun_core/fs/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ferrun_core::fs {

// The member becomes -1 before the close, so a second reset or the destructor cannot close a
// number the system has since given out again.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// `mode` matters only when the flags can create a file.
IoResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<void> write_all(const UniqueFd& fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) {
      return std::unexpected(IoError::make(IoKind::WriteZero, "failed to write whole buffer"));
    }
    // A short write moves on: 4 of 10 bytes taken leaves 6 from offset 4. Empty input succeeds
    // without a call.
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace ferrun_core::fs
