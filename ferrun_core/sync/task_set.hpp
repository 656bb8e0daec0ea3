// TaskSet: tasks spawned together so that they can be aborted and awaited together.
// Finished tasks leave the set by themselves. Each task runs on a strand of its own (or on
// the one it was spawned on), so that an abort, which is delivered on that strand, never
// races the task itself. An abort
// cancels the operation a task awaits; blocking work it waits for still runs to its end.
// Dropping the set aborts whatever still runs. An exception that escapes a task is logged.
// A task starts after spawn has returned, so the caller may hold a lock the task takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "ferrun_core/sync/waker.hpp"

namespace ferrun_core::sync {

class TaskSet {
 public:
  explicit TaskSet(asio::any_io_executor ex);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // `what` names the task in the log line of an exception that escapes it.
  void spawn(asio::awaitable<void> task, std::string_view what = {});
  // The task runs on `strand`, beside whatever else runs there: for a task that works on
  // the state that strand guards (a connection's, its streams'), whose every step would
  // otherwise hop from a strand of its own to that one and back.
  void spawn_on(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> task,
                std::string_view what = {});
  // Cancels every task in the set now; tasks spawned later run normally.
  void abort_all();
  // Completes once the set is empty.
  asio::awaitable<void> join();
  std::size_t size() const;

 private:
  struct Task {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> abort;
  };
  struct State {
    mutable std::mutex mutex;
    std::map<std::uint64_t, Task> tasks;
    std::uint64_t next_id = 0;
    detail::WaiterList joiners;
  };
  static void finished(State& state, std::uint64_t id, std::exception_ptr error,
                       const std::string& what);
  static void abort_on_strand(const std::shared_ptr<State>& state, std::uint64_t id);

  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace ferrun_core::sync
