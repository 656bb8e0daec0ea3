// Committing the wanted jobs of a rebuild.
#include "ferrun_core/library/wanted_jobs.hpp"

#include "ferrun_core/library/file_table.hpp"

namespace ferrun_core::library {

std::vector<JobRequest> wanted_jobs_commit(LibraryState& state, WantedJobs wanted) {
  std::vector<JobRequest> requests;
  requests.reserve(wanted.size());
  for (WantedJob& job : wanted) {
    FileEntry* file = file_entry_by_key(state.files, job.key);
    if (file == nullptr) continue;
    file->in_flight.insert_or_assign(job.payload.stage(), InFlightJob{.geometry = job.geometry});
    library_folder_touch(state, file->folder_key);
    requests.push_back(JobRequest{.payload = job.payload.payload(),
                                  .item_id = job.item_id,
                                  .part_id = job.part_id,
                                  .path = file->path,
                                  .file_name = file->key.name,
                                  .size = job.size,
                                  .mtime_ms = job.mtime_ms,
                                  .priority = job.priority,
                                  .geometry = job.geometry});
  }
  return requests;
}

}  // namespace ferrun_core::library
