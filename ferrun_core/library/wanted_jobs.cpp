// Committing the wanted jobs of a rebuild.
#include "ferrun_core/library/wanted_jobs.hpp"

#include "ferrun_core/library/file_table.hpp"

namespace ferrun_core::library {

std::vector<JobRequest> wanted_jobs_commit(LibraryState& state, std::vector<WantedRecord> wanted) {
  std::vector<JobRequest> requests;
  requests.reserve(wanted.size());
  for (WantedRecord& record : wanted) {
    FileEntry* file = file_entry_by_key(state.files, record.key);
    if (file == nullptr) continue;
    file->in_flight.insert_or_assign(job_request_stage(record.request),
                                     InFlightJob{.geometry = record.geometry});
    library_folder_touch(state, file->folder_key);
    requests.push_back(std::move(record.request));
  }
  return requests;
}

}  // namespace ferrun_core::library
