// The jobs a rebuild wants handed to the queue: each request remembered as the file's
// in-flight record (with the geometry a thumbnail was asked for) so that it is not asked
// again until its answer comes back or the library cancels it. The committed jobs stay in
// this compact form and each is made a full request only as it is handed to the queue: a
// first listing commits two per file, and 40,000 requests made at once left their room
// behind as holes among the records that outlived them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ferrun_core/library/records.hpp"

namespace ferrun_core::library {

// A wanted job as a rebuild keeps it until the commit: its parameters boxed, and the
// file's path taken from its entry only then, since a first listing wants two jobs per
// file and a request with its path object is several times this size.
struct WantedJob {
  FileKey key{};
  PayloadBox payload;
  ItemId item_id;
  PartId part_id;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<StereoGeometry> geometry{};  // thumbnails only
  std::uint8_t priority = 0;
  SharedText path{};  // the file's, set by the commit
};
using WantedJobs = std::vector<WantedJob>;

// Records an in-flight job (with the geometry a thumbnail was asked for) per wanted job
// whose file is still known and returns those jobs in order, each with its file's path.
WantedJobs wanted_jobs_commit(LibraryState& state, WantedJobs wanted);

// The request of a committed job, its path copied from the shared text.
JobRequest wanted_job_request(const WantedJob& job);
std::vector<JobRequest> wanted_jobs_requests(const WantedJobs& jobs);

}  // namespace ferrun_core::library
