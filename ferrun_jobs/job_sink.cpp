// Job events and library observations of the job sink.
#include "ferrun_jobs/job_sink.hpp"

#include <fmt/format.h>

#include "ferrun_core/log.hpp"

namespace ferrun_jobs {

namespace {

// Turns the start, progress and end of a job into events for listeners and observations for the
// library. All three calls send their events through one helper, which drops stages without a
// kind; observations go out whatever the stage. A start is only an event, progress is posted
// without waiting, and a result is awaited until the library has answered. A refused result is
// logged and also becomes a warning event.
constexpr std::string_view kJobSinkLog = "ferrun_jobs::system";

using ferrun_core::JobKind;
using ferrun_core::JobState;
using ferrun_core::library::job_request_stage;

// Both roads end at the same observer and nothing is queued here, so the order of results and
// progress reports rests entirely on that observer.
class ObserverIntake final : public LibraryIntake {
 public:
  explicit ObserverIntake(std::shared_ptr<ferrun_core::library::LibraryObserver> observer)
      : observer_(std::move(observer)) {}

  asio::awaitable<ObserveResult> take(LibraryObservation observation) override {
    // The named optional lives in the coroutine frame until the await completes, so it outlasts
    // the whole observe call.
    std::optional<LibraryObservation> named(std::move(observation));
    co_return co_await observer_->observe(std::move(named));
  }
  void post(LibraryObservation observation,
            std::function<void(const ObserveResult&)> done) override {
    observer_->post(std::move(observation), std::move(done));
  }

 private:
  std::shared_ptr<ferrun_core::library::LibraryObserver> observer_;
};

}  // namespace

std::shared_ptr<LibraryIntake> library_intake(
    std::shared_ptr<ferrun_core::library::LibraryObserver> observer) {
  return std::make_shared<ObserverIntake>(std::move(observer));
}

std::optional<JobKind> job_kind_of(PipelineStage stage) {
  return ferrun_core::library::job_stage(stage).kind;
}

// Plan has a text although it sends no job events, because the refusal notice can name any stage.
std::string_view stage_display_name(PipelineStage stage) {
  switch (stage) {
    case PipelineStage::Plan:
      return "Checking";
    case PipelineStage::Probe:
      return "Probing";
    case PipelineStage::Detect:
      return "Detecting VR layout";
    case PipelineStage::Thumb:
      return "Thumbnail";
    case PipelineStage::Remux:
      return "Remuxing";
    case PipelineStage::Audio:
      return "Converting sound";
  }
  return "";
}

// For "a.mkv" in the Audio stage the notice begins: The result of "a.mkv" (Converting sound) could
// not be applied.
std::string result_refused_notice(std::string_view file_name, PipelineStage stage) {
  return fmt::format(
      "The result of \"{}\" ({}) could not be applied to the library; Rescan or \"Retry failed "
      "jobs\" repeats it.",
      file_name, stage_display_name(stage));
}

LibraryJobSink::LibraryJobSink(std::shared_ptr<LibraryIntake> library,
                               std::shared_ptr<ferrun_core::EventSink> events)
    : library_(std::move(library)), events_(std::move(events)) {}

void LibraryJobSink::emit(const JobRequest& request, JobState state, float progress) {
  const auto kind = job_kind_of(job_request_stage(request));
  if (!kind) return;
  events_->emit(ferrun_core::JobEvent{request.item_id, request.part_id, *kind, state, progress});
}

void LibraryJobSink::started(const JobRequest& request) {
  emit(request, JobState::Running, 0.0F);
}

void LibraryJobSink::progress(const JobRequest& request, float fraction) {
  emit(request, JobState::Running, fraction);
  LibraryObservation observation = LibraryObservation::JobProgressed{
      .part_id = request.part_id, .stage = job_request_stage(request), .progress = fraction};
  // Not waited for: a progress report must never hold up the job.
  library_->post(std::move(observation), [](const ObserveResult& taken) {
    // The callback captures nothing, so it stays valid even if it runs after the sink is gone.
    if (!taken) {
      ferrun_core::log::debug(kJobSinkLog, "library did not take the job progress",
                              {{"error", taken.error().message()}});
    }
  });
}

// Request and result are taken by value because the coroutine suspends below, when references to
// the caller's objects might no longer hold.
asio::awaitable<void> LibraryJobSink::finished(JobRequest request, JobResult result) {
  // The result must be inspected before it is moved into the observation. A failure reports 0.0, a
  // cancelled job sends no event, and any other result reports 1.0. The event goes out before the
  // library answers, so listeners can see Done and then a warning for the same job.
  if (result.get_if<JobResult::Failed>()) {
    emit(request, JobState::Failed, 0.0F);
  } else if (!result.get_if<JobResult::Cancelled>()) {
    emit(request, JobState::Done, 1.0F);
  }
  const PipelineStage stage = job_request_stage(request);
  // A cancelled result is observed too. Size, time and geometry come from the request, so they
  // describe the file as it was when the job was made, not as it is now. The request is copied
  // from, not moved, because its file name is needed after the await.
  LibraryObservation observation = LibraryObservation::JobFinished{.part_id = request.part_id,
                                                                   .stage = stage,
                                                                   .result = std::move(result),
                                                                   .size = request.size,
                                                                   .mtime_ms = request.mtime_ms,
                                                                   .geometry = request.geometry};
  const auto taken = co_await library_->take(std::move(observation));
  if (!taken) {
    ferrun_core::log::warn(kJobSinkLog, "library did not take the job result",
                           {{"error", taken.error().message()}});
    events_->emit(
        ferrun_core::LibraryEvent::Warning{result_refused_notice(request.file_name, stage)});
  }
}

}  // namespace ferrun_jobs
