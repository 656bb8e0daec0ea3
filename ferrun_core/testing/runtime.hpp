// Test runtimes: a multi-threaded io_context like the server's, and a way to wait for a
// coroutine's result with a deadline instead of hoping it finished in time.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace ferrun_core::testing {

namespace asio = boost::asio;

// Long enough never to trip on a loaded machine (sanitizers, a shard per processor and
// more, real ffmpeg runs); reaching it means a hang.
inline constexpr std::chrono::seconds kDeadline{60};
// For real ffmpeg work and for making fixtures that many test processes may be queued
// behind: on a machine running a test shard per processor and more, a run that takes
// seconds alone can take minutes.
inline constexpr std::chrono::seconds kSlowDeadline{300};

class ThreadedRuntime {
 public:
  explicit ThreadedRuntime(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // A runtime beside a blocking pool: declare the pool first. The pool's threads are
  // joined before the runtime goes, so none is still posting a completion into it, and
  // the pool itself outlives the frames the runtime destroys last, some of which hold
  // strands on it.
  ThreadedRuntime(asio::thread_pool& pool, int threads) : ThreadedRuntime(threads) {
    pool_ = &pool;
  }
  ~ThreadedRuntime() {
    if (pool_ != nullptr) pool_->join();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Spawns the coroutine and waits for it; a missed deadline fails the test.
  template <class T>
  std::optional<T> block_on(asio::awaitable<T> task, std::chrono::seconds deadline = kDeadline) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish before the deadline";
      return std::nullopt;
    }
    return future.get();
  }
  bool block_on(asio::awaitable<void> task, std::chrono::seconds deadline = kDeadline) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(deadline) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish before the deadline";
      return false;
    }
    future.get();
    return true;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool* pool_ = nullptr;
};

// Runs a single-threaded io_context until `done()` holds; false when the deadline passes.
template <class Done>
bool run_until(asio::io_context& io, Done done) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    if (io.run_one_for(std::chrono::milliseconds(10)) == 0) std::this_thread::yield();
  }
  return true;
}

}  // namespace ferrun_core::testing
