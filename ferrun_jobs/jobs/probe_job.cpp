// The probe job (ffprobe under a time limit, raced with the cancel signal) and the plan
// job (the shared plan cache on the blocking pool; a cancel does not wait for it).
#include "ferrun_jobs/jobs/probe_job.hpp"

#include <mutex>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "ferrun_core/probe/parse.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/until_stopped.hpp"
#include "ferrun_jobs/jobs/common.hpp"
#include "ferrun_jobs/process.hpp"

namespace ferrun_jobs::jobs {

using namespace boost::asio::experimental::awaitable_operators;
using ferrun_core::CoreError;
using ferrun_core::library::SharedPatchPlan;

std::string probe_timeout_message(std::chrono::milliseconds limit) {
  return fmt::format("reading the file took longer than {} s (is its drive reachable?)",
                     timeout_whole_seconds(limit));
}

asio::awaitable<std::expected<ferrun_core::probe::ProbeResult, CoreError>> probe_file_within(
    const ToolProgram& tool, std::filesystem::path path, std::chrono::milliseconds limit) {
  auto json =
      co_await ffprobe_run_within(tool, std::move(path), limit, probe_timeout_message(limit));
  if (!json) co_return std::unexpected(std::move(json.error()));
  co_return ferrun_core::probe::ffprobe_parse_output(*json);
}

namespace {

// The result in a form the spawn of a strand can carry.
asio::awaitable<std::optional<JobResult>> optional_of(asio::awaitable<JobResult> body) {
  co_return co_await std::move(body);
}

// The races of both jobs run on a strand of their own: their branches are cancelled from
// whichever thread wins.
asio::awaitable<JobResult> on_own_strand(asio::awaitable<JobResult> body) {
  auto result = co_await ferrun_core::sync::run_on_own_strand(optional_of(std::move(body)));
  co_return std::move(*result);
}

asio::awaitable<JobResult> probe_job_body(const JobContext& context, const JobRequest& request,
                                          ShutdownSignal cancel) {
  if (cancel.is_triggered()) co_return JobResult::Cancelled{};
  const auto deadline = std::chrono::steady_clock::now() + context.probe_limit;
  std::shared_ptr<FfprobeRunner> runner = context.ffprobe;
  auto bounded = probe_file(*runner, request.path) || deadline_wait(deadline);
  // A cancel that is there when the probe is too wins.
  auto probed = co_await ferrun_core::sync::until_stopped(cancel, std::move(bounded));
  if (!probed) co_return JobResult::Cancelled{};
  if (probed->index() == 1) co_return JobResult::Failed{probe_timeout_message(context.probe_limit)};
  auto& result = std::get<0>(*probed);
  if (result) co_return JobResult::Probe{std::move(*result)};

  const CoreError& error = result.error();
  const auto* probe_error = error.get_if<CoreError::Probe>();
  const std::string detail = probe_error != nullptr ? probe_error->message : error.message();
  const std::filesystem::path paths[] = {request.path};
  co_return JobResult::Failed{error_summary(detail, paths, kProbeFallback)};
}

// What the planning on the pool leaves for the job, which may have gone by then.
struct PlanHandoff {
  std::mutex mutex;
  std::optional<ferrun_core::fs::IoResult<SharedPatchPlan>> outcome;
  bool threw = false;
  ShutdownSignal done;
};

asio::awaitable<JobResult> plan_job_body(const JobContext& context, const JobRequest& request,
                                         ShutdownSignal cancel) {
  auto handoff = std::make_shared<PlanHandoff>();
  asio::post(context.pool,
             [handoff, plans = context.plan_cache, fs = context.fs, path = request.path] {
               try {
                 auto outcome = plans->get_or_plan(*fs, path);
                 std::lock_guard lock(handoff->mutex);
                 handoff->outcome.emplace(std::move(outcome));
               } catch (...) {
                 std::lock_guard lock(handoff->mutex);
                 handoff->threw = true;
               }
               handoff->done.trigger();
             });

  if (!co_await ferrun_core::sync::until_stopped(cancel, handoff->done.wait())) {
    co_return JobResult::Cancelled{};
  }

  std::lock_guard lock(handoff->mutex);
  if (handoff->threw || !handoff->outcome) {
    co_return JobResult::Failed{std::string(kPlanInternalError)};
  }
  auto& outcome = *handoff->outcome;
  if (!outcome) {
    const std::filesystem::path paths[] = {request.path};
    co_return JobResult::Failed{"could not read the file: " +
                                error_summary(outcome.error().text(), paths, kPlanFallback)};
  }
  // The plan is immutable: the library may share the cache's value.
  co_return JobResult::Plan{*outcome};
}

}  // namespace

asio::awaitable<JobResult> probe_job_run(const JobContext& context, const JobRequest& request,
                                         ShutdownSignal cancel) {
  return on_own_strand(probe_job_body(context, request, std::move(cancel)));
}

asio::awaitable<JobResult> plan_job_run(const JobContext& context, const JobRequest& request,
                                        ShutdownSignal cancel) {
  return on_own_strand(plan_job_body(context, request, std::move(cancel)));
}

asio::awaitable<JobResult> ProbeExecutor::execute(const JobRequest& request, JobProgress&,
                                                  ShutdownSignal cancel) {
  co_return co_await probe_job_run(context_, request, std::move(cancel));
}

asio::awaitable<JobResult> PlanExecutor::execute(const JobRequest& request, JobProgress&,
                                                 ShutdownSignal cancel) {
  co_return co_await plan_job_run(context_, request, std::move(cancel));
}

}  // namespace ferrun_jobs::jobs
