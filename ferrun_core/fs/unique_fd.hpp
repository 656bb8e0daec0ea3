// UniqueFd: the one owner of a POSIX file descriptor, closed when dropped; with the
// open and write loops that retry a call a signal interrupted.
#pragma once

#include <span>
#include <utility>

#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_core::fs {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// open(2) with O_CLOEXEC added, so no child process inherits the descriptor.
IoResult<UniqueFd> open_fd(const std::filesystem::path& path, int flags, unsigned mode = 0);

// Writes every byte; a write that accepts nothing fails with "failed to write whole buffer".
IoResult<void> write_all(const UniqueFd& fd, std::span<const std::uint8_t> bytes);

}  // namespace ferrun_core::fs
