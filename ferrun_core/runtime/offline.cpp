// The offline library build and its small job pool.
#include "ferrun_core/runtime/offline.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/watch/folder_walk.hpp"

namespace ferrun_core::runtime {

// Builds a library snapshot of some folders in a single pass by feeding observations into one
// local LibraryState. The folder listing first becomes file-seen observations, then file-checked
// ones; the plan and probe requests from the second round become jobs for the pool, and their
// outcomes go back in as a last round. Jobs return observations and do not touch the state, so
// only the pool's own counters and result slots need a lock. The rounds must keep this order,
// since each one works on what the round before left in the state.
std::vector<library::JobRequest> offline_apply_listing(library::LibraryState& state,
                                                       std::span<const library::FileRecord> files,
                                                       std::int64_t now_ms,
                                                       std::int64_t now_mono_ms,
                                                       const library::FolderNames& folder_names) {
  std::vector<library::LibraryObservation> seen;
  seen.reserve(files.size());
  for (const auto& file : files) seen.emplace_back(library::LibraryObservation::FileSeen{file});
  return offline_apply_observations(state, seen, now_ms, now_mono_ms, folder_names);
}

// The build may ignore the returned requests: of its three rounds, only the checked one has its
// requests run.
std::vector<library::JobRequest> offline_apply_observations(
    library::LibraryState& state, std::span<const library::LibraryObservation> observations,
    std::int64_t now_ms, std::int64_t now_mono_ms, const library::FolderNames& folder_names) {
  return library::wanted_jobs_requests(library::library_apply_batch_and_refresh(
                                           state, observations, now_ms, now_mono_ms, folder_names)
                                           .jobs);
}

// An error from opening or planning is dropped; in both cases the result carries the fixed failure
// text.
library::JobResult offline_plan_job(const fs::FileSystem& fs, const library::JobRequest& request) {
  auto file = fs.open_random_access(request.path);
  if (!file) return library::JobResult::Failed{std::string(kOfflinePlanFailed)};
  auto plan = mp4::mp4_plan_file(**file, mp4::kMp4Limits);
  if (!plan) return library::JobResult::Failed{std::string(kOfflinePlanFailed)};
  return library::JobResult::Plan{std::make_shared<const PatchPlan>(std::move(*plan))};
}

// The parameters are taken by value because the coroutine body starts only when awaited, by which
// time references to the caller's arguments could dangle.
asio::awaitable<library::LibraryObservation> offline_run_job(
    library::JobRequest request, std::shared_ptr<const fs::FileSystem> fs, OfflineProbe probe) {
  const library::PipelineStage stage = job_request_stage(request);
  std::optional<library::JobResult> result;
  // Any stage other than Plan ends up in the probe branch, so callers must pass only Plan and
  // Probe requests, as offline_library_build does.
  if (stage == library::PipelineStage::Plan) {
    result = offline_plan_job(*fs, request);
  } else {
    auto probed = co_await probe(request.path);
    if (probed) {
      result = library::JobResult::Probe{std::move(*probed)};
    } else {
      result = library::JobResult::Failed{std::string(kOfflineProbeFailed)};
    }
  }
  // Size, time and geometry are copied from the request, so the result stays tied to the file as
  // it was when the job was asked for, not as it is now.
  library::LibraryObservation::JobFinished finished{
      .part_id = request.part_id,
      .stage = stage,
      .result = std::move(*result),
      .size = request.size,
      .mtime_ms = request.mtime_ms,
      .geometry = request.geometry,
  };
  co_return finished;
}

namespace {

// Shared by the workers of one pool. The jobs and results vectors get their final size before the
// first worker starts, so a worker may use its own index into jobs without the lock; the mutex
// covers next, done and the result slots.
struct PoolState {
  std::mutex mutex;
  std::vector<OfflineJob> jobs;
  std::size_t next = 0;
  std::size_t done = 0;
  std::vector<std::optional<library::LibraryObservation>> results;
  OfflineProgress progress;
};

// Takes the next job in list order until none is left.
asio::awaitable<void> pool_worker(std::shared_ptr<PoolState> state) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(state->mutex);
      if (state->next == state->jobs.size()) co_return;
      // Claiming and advancing under one lock gives each job to one worker. With three jobs and
      // two workers, indices 0 and 1 go out first, and whichever worker ends first takes 2.
      index = state->next++;
    }
    std::optional<library::LibraryObservation> result;
    try {
      // The lock is not held while the job runs. The function object stays in the state, so
      // anything it captured outlives the coroutine it returned.
      result = co_await state->jobs[index]();
    } catch (const std::exception& e) {
      // One broken job must not take the worker, and every job after it, along.
      log::error("ferrun_core::library::offline", "an offline job failed", {{"error", e.what()}});
    }
    std::lock_guard lock(state->mutex);
    state->results[index] = std::move(result);
    ++state->done;
    // Called under the lock, which keeps the calls one at a time and the count rising; a slow
    // callback holds up the other workers.
    if (state->progress) state->progress(state->done, state->jobs.size());
  }
}

}  // namespace

asio::awaitable<std::vector<std::optional<library::LibraryObservation>>> offline_job_pool(
    std::vector<OfflineJob> jobs, std::uint64_t limit, OfflineProgress progress) {
  auto state = std::make_shared<PoolState>();
  // Must come before the move below, which takes away the vector whose size is read here.
  state->results.resize(jobs.size());
  state->jobs = std::move(jobs);
  state->progress = std::move(progress);
  // A limit of 0 with five jobs gives one worker, a limit of 8 with three jobs gives three, and an
  // empty list gives none.
  const auto workers =
      std::min<std::uint64_t>(std::max<std::uint64_t>(limit, 1), state->jobs.size());

  sync::TaskSet tasks(co_await asio::this_coro::executor);
  for (std::uint64_t i = 0; i < workers; ++i) tasks.spawn(pool_worker(state));
  co_await tasks.join();
  co_return std::move(state->results);
}

asio::awaitable<library::SharedSnapshot> offline_library_build(OfflineContext context) {
  const Clock& clock = *context.clock;
  library::LibraryPolicy policy = context.policy;
  policy.settle_ms = 0;  // nothing is written meanwhile: every file counts as settled
  const std::int64_t started_ms = clock.now_unix_ms();
  // A clock at or before 1970 gives revision 1; cast directly, a negative time would turn into a
  // huge unsigned number.
  const auto first_revision = static_cast<std::uint64_t>(std::max<std::int64_t>(started_ms, 1));
  library::LibraryState state = library::library_state_new(std::move(policy), first_revision);
  // A library with nothing in it is never rebuilt, so its record would claim to be made
  // in 1970: it is made now.
  state.snapshot = library::library_snapshot_empty(first_revision, started_ms);

  // Folders that cannot be read are left out without a word.
  const auto listing =
      watch::folder_walk_list(*context.fs, context.folders, library::ListingOrigin::NewFolder);

  std::vector<library::LibraryObservation> checks;
  checks.reserve(listing.files.size());
  for (const auto& file : listing.files) {
    // Built from the listing itself without opening the file; one that turns out to be unreadable
    // shows up later as a failed job.
    checks.emplace_back(library::LibraryObservation::FileChecked{
        .present = true,
        .size = file.size,
        .mtime_ms = file.mtime_ms,
        .key = file.key(),
        .readable = true,
    });
  }

  // This round introduces the full file records; the checks that follow name a file only by key,
  // size and time. The requests it returns are dropped.
  offline_apply_listing(state, listing.files, clock.now_unix_ms(), clock.monotonic_ms(),
                        context.folder_names);
  auto requests = offline_apply_observations(state, checks, clock.now_unix_ms(),
                                             clock.monotonic_ms(), context.folder_names);

  // Only what the listing needs: no thumbnail, frame analysis, re-wrap or audio rendition.
  std::vector<OfflineJob> jobs;
  for (auto& request : requests) {
    const auto stage = job_request_stage(request);
    if (stage != library::PipelineStage::Plan && stage != library::PipelineStage::Probe) continue;
    jobs.emplace_back([request = std::move(request), fs = context.fs, probe = context.probe] {
      return offline_run_job(request, fs, probe);
    });
  }
  auto results =
      co_await offline_job_pool(std::move(jobs), context.jobs, std::move(context.progress));

  std::vector<library::LibraryObservation> finished;
  for (auto& result : results) {
    // Results stand in request order, so they are applied in that order whichever job ended first.
    // An empty slot, left by a job that threw, is skipped.
    if (result) finished.push_back(std::move(*result));
  }
  // Jobs run once: whatever the library asks for after their results is left undone.
  offline_apply_observations(state, finished, clock.now_unix_ms(), clock.monotonic_ms(),
                             context.folder_names);
  co_return state.snapshot;
}

}  // namespace ferrun_core::runtime
