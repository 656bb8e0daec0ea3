// Committing the wanted jobs of a rebuild.
#include "ferrun_core/library/wanted_jobs.hpp"

#include "ferrun_core/library/file_table.hpp"

namespace ferrun_core::library {

WantedJobs wanted_jobs_commit(LibraryState& state, WantedJobs wanted) {
  // Kept in place: the jobs whose file is gone are dropped and the rest close up.
  std::size_t kept = 0;
  for (WantedJob& job : wanted) {
    FileEntry* file = file_entry_by_key(state.files, job.key);
    if (file == nullptr) continue;
    // Keyed by stage, so a later job for the same file and stage overwrites the earlier one's
    // geometry, though both jobs are still returned.
    file->in_flight.insert_or_assign(job.payload.stage(), InFlightJob{.geometry = job.geometry});
    library_folder_touch(state, file->folder_key);
    job.path = file->path;
    // The guard keeps a job from being moved onto itself, which could empty its strings; slot and
    // job coincide until the first drop. With jobs A, B, C and B's file gone, A stays, C moves
    // from slot 2 to slot 1 and `kept` ends at 2, so the erase cuts the moved-from slot.
    if (&wanted[kept] != &job) wanted[kept] = std::move(job);
    ++kept;
  }
  wanted.erase(wanted.begin() + static_cast<std::ptrdiff_t>(kept), wanted.end());
  return wanted;
}

JobRequest wanted_job_request(const WantedJob& job) {
  return JobRequest{.payload = job.payload.payload(),
                    .item_id = job.item_id,
                    .part_id = job.part_id,
                    .path = job.path.str(),
                    .file_name = std::string(job.key.name.view()),
                    .size = job.size,
                    .mtime_ms = job.mtime_ms,
                    .priority = job.priority,
                    .geometry = job.geometry};
}

std::vector<JobRequest> wanted_jobs_requests(const WantedJobs& jobs) {
  std::vector<JobRequest> requests;
  requests.reserve(jobs.size());
  for (const WantedJob& job : jobs) requests.push_back(wanted_job_request(job));
  return requests;
}

}  // namespace ferrun_core::library
