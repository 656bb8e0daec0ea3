// The process's limit of open descriptors: raised to what the system allows at start, read
// back by the parts that keep connections within it, and the count of those open now.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

namespace ferrun_transport {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  bool operator==(const DescriptorLimit&) const = default;
};

// The soft limit raised to the hard one (to the kernel's own cap when the hard limit has
// none): the soft default of many systems (1,024) is spent by a few hundred clients.
// Returns the limit in force afterwards; on an error the limit is left as it was.
std::expected<DescriptorLimit, std::error_code> descriptor_limit_raise();

// The limit in force; zeros when it cannot be read.
DescriptorLimit descriptor_limit();

// Descriptors the process has open now (a listing of /proc/self/fd); none when it cannot
// be listed. Costs a listing: for a start, not for every connection.
std::size_t descriptors_open();

}  // namespace ferrun_transport
