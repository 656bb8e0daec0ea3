// The jobs a rebuild wants handed to the queue: each request remembered as the file's
// in-flight record (with the geometry a thumbnail was asked for) so that it is not asked
// again until its answer comes back or the library cancels it.
#pragma once

#include <optional>
#include <vector>

#include "ferrun_core/library/records.hpp"

namespace ferrun_core::library {

// The requests in order, each beside its file's key. Two lists rather than one of pairs, so
// that committing keeps the requests where they are instead of copying them all.
struct WantedJobs {
  std::vector<JobRequest> requests{};
  std::vector<FileKey> keys{};  // one per request
  std::size_t size() const { return requests.size(); }
  void push(JobRequest request, FileKey key);
};

// Records an in-flight job (with the geometry a thumbnail was asked for) per wanted request
// whose file is still known and returns those requests in order.
std::vector<JobRequest> wanted_jobs_commit(LibraryState& state, WantedJobs wanted);

}  // namespace ferrun_core::library
