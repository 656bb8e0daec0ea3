// TaskSet: bookkeeping of running tasks, aborts delivered on each task's strand.
#include "ferrun_core/sync/task_set.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "ferrun_core/log.hpp"

namespace ferrun_core::sync {

namespace {
constexpr std::string_view kTaskSetLog = "ferrun_core::sync::task_set";

// The text of a task's escaped exception, or none for the cancellation an abort causes.
std::optional<std::string> failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return std::nullopt;
    return std::string(e.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}
}  // namespace

TaskSet::TaskSet(asio::any_io_executor ex)
    : ex_(std::move(ex)), state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() {
  abort_all();
}

void TaskSet::spawn(asio::awaitable<void> task, std::string_view what) {
  spawn_on(asio::make_strand(ex_), std::move(task), what);
}

void TaskSet::spawn_on(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> task,
                       std::string_view what) {
  auto abort = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->tasks.emplace(id, Task{strand, abort});
  }
  // Posted, not dispatched: a fresh strand (or the caller's own) would run the task inline,
  // inside the caller's locks. The completion runs on the task's strand, as do the aborts,
  // so the slot is never touched from two threads.
  asio::post(strand, [strand, task = std::move(task), abort, state = state_, id,
                      what = std::string(what)]() mutable {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(abort->slot(),
                                                [state, id, abort, what](std::exception_ptr error) {
                                                  finished(*state, id, error, what);
                                                }));
  });
}

void TaskSet::finished(State& state, std::uint64_t id, std::exception_ptr error,
                       const std::string& what) {
  if (error) {
    if (auto text = failure_text(error)) {
      if (what.empty()) {
        log::error(kTaskSetLog, "a task ended with an exception", {{"error", *text}});
      } else {
        log::error(kTaskSetLog, "a task ended with an exception",
                   {{"task", what}, {"error", *text}});
      }
    }
  }
  std::lock_guard lock(state.mutex);
  state.tasks.erase(id);
  if (state.tasks.empty()) state.joiners.wake_all();
}

void TaskSet::abort_on_strand(const std::shared_ptr<State>& state, std::uint64_t id) {
  std::shared_ptr<asio::cancellation_signal> abort;
  {
    std::lock_guard lock(state->mutex);
    auto it = state->tasks.find(id);
    if (it == state->tasks.end()) return;  // finished meanwhile
    abort = it->second.abort;
  }
  abort->emit(asio::cancellation_type::terminal);
}

void TaskSet::abort_all() {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, task] : state_->tasks) {
    asio::post(task.strand, [state = state_, id = id] { abort_on_strand(state, id); });
  }
}

asio::awaitable<void> TaskSet::join() {
  auto state = state_;
  co_await detail::wait_until(state->mutex, state->joiners, [&] { return state->tasks.empty(); });
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace ferrun_core::sync
