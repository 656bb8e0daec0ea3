// How full the media cache is: its limit, its total and its bytes by kind of file.
#pragma once

#include <array>
#include <cstdint>

namespace ferrun_jobs {

struct CacheUsage {
  std::uint64_t limit_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::array<std::uint64_t, 3> bytes_by_kind{};  // in kind order
  std::uint64_t entries = 0;
  bool operator==(const CacheUsage&) const = default;
};

}  // namespace ferrun_jobs
