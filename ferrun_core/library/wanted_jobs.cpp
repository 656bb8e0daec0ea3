// Committing the wanted jobs of a rebuild.
#include "ferrun_core/library/wanted_jobs.hpp"

#include "ferrun_core/library/file_table.hpp"

namespace ferrun_core::library {

void WantedJobs::push(JobRequest request, FileKey key) {
  requests.push_back(std::move(request));
  keys.push_back(std::move(key));
}

std::vector<JobRequest> wanted_jobs_commit(LibraryState& state, WantedJobs wanted) {
  std::vector<JobRequest>& requests = wanted.requests;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    FileEntry* file = file_entry_by_key(state.files, wanted.keys[i]);
    if (file == nullptr) continue;
    file->in_flight.insert_or_assign(job_request_stage(requests[i]),
                                     InFlightJob{.geometry = requests[i].geometry});
    library_folder_touch(state, file->folder_key);
    if (kept != i) requests[kept] = std::move(requests[i]);
    ++kept;
  }
  requests.erase(requests.begin() + static_cast<std::ptrdiff_t>(kept), requests.end());
  return std::move(requests);
}

}  // namespace ferrun_core::library
