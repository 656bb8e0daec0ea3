// The pipeline task: its start, its loop of five branches, and the listing and due-path
// steps.
#include "ferrun_core/watch/pipeline.hpp"

#include <array>
#include <random>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/fs/path_display.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/watch/folder_walk.hpp"
#include "ferrun_core/watch/interval_ticks.hpp"
#include "ferrun_core/watch/path_filters.hpp"

namespace ferrun_core::watch {

namespace asio = boost::asio;
using Observations = std::vector<library::LibraryObservation>;

namespace {

using SteadyClock = std::chrono::steady_clock;

enum class Branch : std::uint8_t { Stop, Event, Deadline, Poll, Full };
constexpr std::array kBranches{Branch::Stop, Branch::Event, Branch::Deadline, Branch::Poll,
                               Branch::Full};

class Pipeline {
 public:
  Pipeline(PipelineConfig config, PipelineContext context)
      : context_(std::move(context)),
        state_(watch_pipeline_state_new(std::move(config), context_.memory)) {
    if (!context_.make_watcher) {
      context_.make_watcher = [](const std::filesystem::path& folder) {
        return folder_watcher_create(folder);
      };
    }
  }

  asio::awaitable<void> run() {
    co_await start();
    if (!stopping()) co_await loop();
    // Dropping the watchers ends their notifications and, with them, their forwarders.
    // Each drop joins a notifier's thread: for thousands of folders that takes longer than
    // the state write after the end may wait, and nothing the watchers still see reaches
    // the library once the pipeline has ended, so the pool drops them.
    if (!watchers_.empty()) {
      auto dropped = std::make_shared<std::vector<FolderWatcher>>(std::move(watchers_));
      watchers_.clear();
      asio::post(context_.pool, [dropped] { dropped->clear(); });
    }
  }

 private:
  const std::vector<std::filesystem::path>& folders() const { return state_.config.folders; }

  // The start takes as long as the folders are many; a stop during it must not wait for
  // the rest of it, since the state files are written only once the pipeline has ended.
  bool stopping() const { return context_.stop.is_triggered(); }

  asio::awaitable<void> deliver(Observations observations) {
    co_await pipeline_listing_deliver(std::move(observations), context_.library, context_.pool);
  }

  asio::awaitable<void> start() {
    auto begun = folder_memory_start_pass(*state_.memory, folders());
    context_.statuses->replace(std::move(begun.statuses));
    co_await deliver(std::move(begun.observations));

    auto fs = context_.file_system;
    const auto configured = folders();
    auto resolve = [fs, configured, stop = context_.stop] {
      std::vector<PipelineFolder> out;
      for (const auto& folder : configured) {
        if (stop.is_triggered()) break;
        auto check = folder_status_check(*fs, folder);
        if (!check && check.error() == kFolderPathNotUsable) {
          // The folder's state says so too, but only the log names what was refused.
          log::warn(kPipelineLogTarget, "library folder refused",
                    {{"root", ferrun_core::fs::path_display(folder)}, {"error", check.error()}});
        }
        out.push_back({folder, check ? std::optional(check->canonical) : std::nullopt});
      }
      return out;
    };
    auto resolved = co_await pipeline_run_blocking(context_.pool, resolve);
    if (stopping()) co_return;
    if (resolved) state_.folders = std::move(*resolved);

    // Files outside every folder go, but only when every folder can be reached: a drive
    // that is away must not make the library forget its files.
    auto library_roots = [fs, configured,
                          stop = context_.stop]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> texts;
      for (const auto& folder : configured) {
        if (stop.is_triggered()) return std::nullopt;
        auto check = folder_status_check(*fs, folder);
        if (!check) return std::nullopt;
        texts.push_back(std::move(check->text));
      }
      return texts;
    };
    auto roots = co_await pipeline_run_blocking(context_.pool, library_roots);
    if (stopping()) co_return;
    if (roots && *roots) {
      auto library = context_.library;
      auto known_keys = [library] { return library->known_file_keys(); };
      if (auto keys = co_await pipeline_run_blocking(context_.pool, known_keys)) {
        co_await deliver(known_paths_outside_folders_collect(*keys, **roots));
      }
    }

    if (state_.config.watch_mode == settings::WatchMode::Auto) {
      auto executor = co_await asio::this_coro::executor;
      for (const auto& folder : configured) {
        if (stopping()) co_return;
        auto make = context_.make_watcher;
        auto create = [make, folder] { return make(folder); };
        auto created = co_await pipeline_run_blocking(context_.pool, create);
        if (!created) continue;
        if (!*created) {
          log::warn(kPipelineLogTarget, "no change notifications for this folder; polling only",
                    {{"root", folder.string()}, {"error", created->error().message()}});
          continue;
        }
        watchers_.push_back(std::move((*created)->watcher));
        asio::co_spawn(executor, watcher_event_forward(std::move((*created)->events), events_tx_),
                       asio::detached);
      }
    }

    const auto now = SteadyClock::now();
    poll_.emplace(now, state_.config.poll_interval);
    full_.emplace(now, state_.config.full_rescan_interval);
    co_await listing_step(false);
  }

  // Sleeps until a branch may be ready: the stop signal, an event, or the earliest of
  // the debounce deadline and the two ticks.
  asio::awaitable<void> wait_for_any(asio::steady_timer& timer) {
    using namespace asio::experimental::awaitable_operators;
    auto wake_at = std::min(poll_->next(), full_->next());
    if (auto wait = state_.debouncer.next_wait(context_.clock->monotonic_ms())) {
      // Bounded, so that a due moment at the end of time cannot overflow the timer.
      const auto bounded = std::min<std::chrono::milliseconds>(*wait, std::chrono::hours(24));
      wake_at = std::min(wake_at, SteadyClock::now() + bounded);
    }
    timer.expires_at(wake_at);
    if (!context_.rescan) {
      co_await (sync::shutdown_signal_wait(context_.stop) || events_rx_.wait_ready() ||
                timer.async_wait(asio::use_awaitable));
      co_return;
    }
    co_await (sync::shutdown_signal_wait(context_.stop) || events_rx_.wait_ready() ||
              timer.async_wait(asio::use_awaitable) || rescan_requested());
  }

  // Only a wait that wins the race clears the flag: a lost one leaves it set.
  asio::awaitable<void> rescan_requested() {
    co_await context_.rescan->wait_and_clear();
    state_.rescan_flag = true;
  }

  bool ready(Branch branch) {
    switch (branch) {
      case Branch::Stop:
        return context_.stop.is_triggered();
      case Branch::Event:
        return !events_rx_.is_empty();
      case Branch::Deadline: {
        const auto due = state_.debouncer.due_time();
        return due && *due <= context_.clock->monotonic_ms();
      }
      case Branch::Poll:
        return poll_->ready(SteadyClock::now());
      case Branch::Full:
        return full_->ready(SteadyClock::now());
    }
    return false;
  }

  asio::awaitable<void> loop() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, kBranches.size() - 1);
    for (;;) {
      co_await wait_for_any(timer);
      // Like a select that polls its branches from a random one, so no branch can starve
      // the others.
      const std::size_t first = pick(random);
      std::optional<Branch> fired;
      for (std::size_t i = 0; i < kBranches.size() && !fired; ++i) {
        const Branch b = kBranches[(first + i) % kBranches.size()];
        if (ready(b)) fired = b;
      }
      if (!fired) {
        if (std::exchange(state_.rescan_flag, false)) co_await listing_step(true);
        continue;
      }
      switch (*fired) {
        case Branch::Stop:
          co_return;
        case Branch::Event:
          if (auto event = events_rx_.try_receive()) {
            watch_event_intake(state_, *event, context_.clock->monotonic_ms());
          }
          break;
        case Branch::Deadline:
          co_await due_path_step();
          break;
        case Branch::Poll:
          poll_->take(SteadyClock::now());
          co_await listing_step(false);
          break;
        case Branch::Full:
          full_->take(SteadyClock::now());
          co_await listing_step(true);
          break;
      }
      if (std::exchange(state_.rescan_flag, false)) co_await listing_step(true);
    }
  }

  asio::awaitable<void> listing_step(bool full) {
    auto partition = folder_memory_partition(*state_.memory, folders(), full);
    if (partition.new_folders.empty() && partition.known_folders.empty()) co_return;
    auto fs = context_.file_system;
    // A poll builds records only for what it will send; a full rescan resends everything.
    KnownFileTest unchanged;
    if (!full) {
      unchanged = [memory = state_.memory](const library::FileKey& key, std::uint64_t size,
                                           std::int64_t mtime_ms, std::string_view path) {
        return folder_memory_holds(*memory, key, size, mtime_ms, path);
      };
    }
    auto list = [fs, fresh = partition.new_folders, known = partition.known_folders,
                 unchanged = std::move(unchanged), stop = context_.stop] {
      return folder_listing_task(*fs, fresh, known, unchanged,
                                 [stop] { return stop.is_triggered(); });
    };
    auto result = co_await pipeline_run_blocking(context_.pool, list);
    // A walk cut short by the stop lists only part of the folders: nothing is told of it.
    if (!result || stopping()) co_return;
    auto diff =
        listing_diff(*state_.memory, folders(), *result, partition, context_.clock->now_unix_ms());
    context_.statuses->replace(std::move(diff.statuses));
    result.reset();
    co_await deliver(std::move(diff.observations));
    if (context_.after_listing) asio::post(context_.pool, context_.after_listing);
  }

  asio::awaitable<void> due_path_step() {
    auto due = state_.debouncer.take_due(context_.clock->monotonic_ms());
    if (due.empty()) co_return;
    auto fs = context_.file_system;
    auto observe = [fs, folders = state_.folders, due = std::move(due)] {
      return path_observe(*fs, folders, due);
    };
    auto observed = co_await pipeline_run_blocking(context_.pool, observe);
    if (!observed) co_return;
    co_await deliver(path_observations_merge(*state_.memory, *observed));
  }

  PipelineContext context_;
  WatchPipelineState state_;
  // The task keeps a sender itself, so its channel never closes while it runs.
  std::pair<WatchEventSender, WatchEventReceiver> channel_ = sync::unbounded_channel<WatchEvent>();
  WatchEventSender& events_tx_ = channel_.first;
  WatchEventReceiver& events_rx_ = channel_.second;
  std::vector<FolderWatcher> watchers_;
  std::optional<IntervalTicks> poll_;
  std::optional<IntervalTicks> full_;
};

}  // namespace

WatchPipelineState watch_pipeline_state_new(PipelineConfig config,
                                            std::shared_ptr<FolderMemory> memory) {
  std::vector<PipelineFolder> folders;
  for (const auto& folder : config.folders) folders.push_back({folder, std::nullopt});
  auto debouncer = change_debouncer_new(config.debounce_quiet, config.debounce_max_wait);
  return WatchPipelineState{std::move(config), std::move(folders), std::move(memory),
                            std::move(debouncer), false};
}

void watch_event_intake(WatchPipelineState& state, const WatchEvent& event, std::int64_t now_ms) {
  if (event.kind == FsChangeKind::Rescan) {
    state.rescan_flag = true;
    return;
  }
  change_debouncer_note(state.debouncer, event.path, now_ms);
}

asio::awaitable<void> pipeline_listing_deliver(Observations observations,
                                               std::shared_ptr<PipelineLibrary> library,
                                               sync::BlockingExecutor pool) {
  if (observations.empty()) co_return;
  // Shared, so that handing the work to the pool copies no observation.
  auto batch = std::make_shared<Observations>(std::move(observations));
  auto apply = [library, batch] { return library->observe_batch(std::move(*batch)); };
  auto taken = co_await pipeline_run_blocking(pool, apply);
  if (taken && !*taken) {
    log::warn(kPipelineLogTarget, "the library did not take a listing",
              {{"error", taken->error().message()}});
  }
}

asio::awaitable<std::expected<void, CoreError>> watch_pipeline_run(PipelineConfig config,
                                                                   PipelineContext context) {
  auto pipeline = std::make_shared<Pipeline>(std::move(config), std::move(context));
  co_await sync::run_on_own_strand(pipeline->run());
  co_return std::expected<void, CoreError>{};
}

}  // namespace ferrun_core::watch
