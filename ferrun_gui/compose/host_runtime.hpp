// HostRuntime: the runtime a backend host runs on: one io_context driven by a fixed number
// of worker threads and a blocking pool of its own, every thread carrying one name (the
// windowed program's "server-rt", visible in a debugger and in `top -H`). Its shutdown
// stops the workers and lets the blocking pool finish within a bound; pool threads still
// busy after it are left behind, so that a stuck read on a share cannot hold the program.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_gui::compose {

struct RuntimeOptions {
  std::size_t workers = 1;
  std::size_t blocking_threads = 1;
  // At most 15 bytes reach the system; longer names are cut.
  std::string thread_name;
};

// The windowed program's runtime: 4 workers and 32 blocking threads, all "server-rt".
RuntimeOptions window_runtime_options();
// The console's: one worker per processor it may run on, twice as many blocking threads
// (at most 32).
RuntimeOptions console_runtime_options();

class HostRuntime {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit HostRuntime(RuntimeOptions options);
  // Shuts down without a bound on the blocking pool, unless shutdown ran already.
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  ferrun_core::sync::BlockingExecutor pool();
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  // Stops the workers (pending work is dropped) and joins them, then lets the blocking
  // pool finish what it runs: within `pool_limit` when given, else as long as it takes.
  // Returns false when pool threads were left behind. A second call does nothing.
  bool shutdown(std::optional<std::chrono::milliseconds> pool_limit);

 private:
  struct Pool;
  static std::shared_ptr<Pool> pool_start(std::size_t threads);

  // Declared first, so that it outlives the frames the io_context destroys last, some of
  // which hold strands on it.
  std::shared_ptr<Pool> pool_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

}  // namespace ferrun_gui::compose
