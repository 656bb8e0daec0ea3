// RLIMIT_NOFILE and /proc/self/fd.
#include "ferrun_transport/descriptor_limit.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace ferrun_transport {

namespace {

// fs.nr_open: what the kernel lets a soft or hard limit be at most.
std::uint64_t kernel_descriptor_cap() {
  std::ifstream in("/proc/sys/fs/nr_open");
  std::uint64_t cap = 0;
  if (in >> cap) return cap;
  return 1 << 20;  // the kernel's default
}

}  // namespace

// An unlimited value is reported as the kernel's cap, so callers can do arithmetic with a finite
// number.
DescriptorLimit descriptor_limit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return {};
  const auto value = [](rlim_t v) {
    return v == RLIM_INFINITY ? kernel_descriptor_cap() : static_cast<std::uint64_t>(v);
  };
  return {.soft = value(now.rlim_cur), .hard = value(now.rlim_max)};
}

std::expected<DescriptorLimit, std::error_code> descriptor_limit_raise() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  // Only the soft limit moves: 1,024 soft and 4,096 hard become 4,096 and 4,096. Equal limits need
  // no call.
  if (now.rlim_cur != now.rlim_max) {
    rlimit raised = now;
    raised.rlim_cur = now.rlim_max == RLIM_INFINITY ? kernel_descriptor_cap() : now.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
  }
  // Read back from the system rather than assumed from the request.
  return descriptor_limit();
}

std::size_t descriptors_open() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // Entries 0, 1, 2 and 3 count as 4 and give 3. The test for zero keeps the unsigned subtraction
  // from wrapping.
  return count > 0 ? count - 1 : 0;  // the listing's own descriptor
}

}  // namespace ferrun_transport
