// LibraryJobSink: a job's start, progress and end as job events for the window and the
// clients, and as observations for the library. The library takes them on the blocking
// pool (an observation may rebuild the snapshot), one at a time and in the order they were
// made, so progress never overtakes the result of its job and results arrive in the order
// the jobs ended.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/strand.hpp>

#include "ferrun_core/error.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/library/observation.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_jobs/executor.hpp"

namespace ferrun_jobs {

using ferrun_core::library::LibraryObservation;

// The library's intake of one observation; it may block.
using LibraryObserver = std::function<std::expected<void, CoreError>(LibraryObservation)>;

// Plan jobs have no kind: they send no events.
std::optional<ferrun_core::JobKind> job_kind_of(PipelineStage stage);
// "Checking", "Probing", "Detecting VR layout", "Thumbnail", "Remuxing", "Converting sound".
std::string_view stage_display_name(PipelineStage stage);
// The window's notice when the library refused a job's result.
std::string result_refused_notice(std::string_view file_name, PipelineStage stage);

class LibraryJobSink final : public JobSink {
 public:
  LibraryJobSink(LibraryObserver observe, std::shared_ptr<ferrun_core::EventSink> events,
                 ferrun_core::sync::BlockingExecutor pool);

  void started(const JobRequest& request) override;
  void progress(const JobRequest& request, float fraction) override;
  asio::awaitable<void> finished(JobRequest request, JobResult result) override;

 private:
  void emit(const JobRequest& request, ferrun_core::JobState state, float progress);

  std::shared_ptr<const LibraryObserver> observe_;
  std::shared_ptr<ferrun_core::EventSink> events_;
  asio::strand<ferrun_core::sync::BlockingExecutor> intake_;
};

}  // namespace ferrun_jobs
