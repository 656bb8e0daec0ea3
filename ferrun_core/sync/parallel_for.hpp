// Independent pieces of one large computation shared among a few threads: the caller takes
// part, and returns once every piece is done. For work already running off the async
// runtime's workers (a library build on the blocking pool), where a large batch would
// otherwise keep one core busy while the others wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace ferrun_core::sync {

// At most this many threads, the caller included: the build shares the machine with
// serving and with the media tools.
inline constexpr std::size_t kParallelForThreads = 4;

// The processors online, read once: the library asks for every build, and each reading
// opens and parses a file of the kernel's, which costs more than a small build itself.
inline std::size_t hardware_threads() {
  static const std::size_t count = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return count;
}

// Calls `body(i)` once for every i in [0, n), in no set order; a thread is added for every
// `grain` pieces, so a small batch runs on the caller alone. The first exception thrown by
// a piece is thrown again here once every thread has stopped; the pieces not yet begun are
// then skipped.
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  const std::size_t threads =
      std::min({kParallelForThreads, hardware_threads(), grain == 0 ? n : n / grain});
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) body(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const auto run = [&] {
    try {
      for (std::size_t i = next++; i < n && !failed.load(std::memory_order_relaxed); i = next++) {
        body(i);
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    try {
      for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    } catch (const std::system_error&) {
      // No thread to be had: the ones started and the caller do it all.
    }
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace ferrun_core::sync
