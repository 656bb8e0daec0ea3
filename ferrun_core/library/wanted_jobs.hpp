// The jobs a rebuild wants handed to the queue: each request remembered as the file's
// in-flight record (with the geometry a thumbnail was asked for) so that it is not asked
// again until its answer comes back or the library cancels it.
#pragma once

#include <optional>
#include <vector>

#include "ferrun_core/library/records.hpp"

namespace ferrun_core::library {

// A wanted job as a rebuild keeps it until the commit: its parameters boxed, and the
// file's path and name taken from its entry only then, since a first listing wants two jobs
// per file and a request with its path object is several times this size.
struct WantedJob {
  FileKey key{};
  PayloadBox payload;
  ItemId item_id;
  PartId part_id;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<StereoGeometry> geometry{};  // thumbnails only
  std::uint8_t priority = 0;
};
using WantedJobs = std::vector<WantedJob>;

// Records an in-flight job (with the geometry a thumbnail was asked for) per wanted job
// whose file is still known and returns their requests in order.
std::vector<JobRequest> wanted_jobs_commit(LibraryState& state, WantedJobs wanted);

}  // namespace ferrun_core::library
