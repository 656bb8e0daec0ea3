// The jobs a rebuild wants handed to the queue: each request remembered as the file's
// in-flight record (with the geometry a thumbnail was asked for) so that it is not asked
// again until its answer comes back or the library cancels it.
#pragma once

#include <optional>
#include <vector>

#include "ferrun_core/library/records.hpp"

namespace ferrun_core::library {

struct WantedRecord {
  JobRequest request;
  FileKey key{};
  std::optional<StereoGeometry> geometry{};  // thumbnails only
};

// Records an in-flight job per wanted record whose file is still known and returns their
// requests in order.
std::vector<JobRequest> wanted_jobs_commit(LibraryState& state, std::vector<WantedRecord> wanted);

}  // namespace ferrun_core::library
