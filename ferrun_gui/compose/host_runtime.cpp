// The host runtime's threads and its bounded shutdown.
#include "ferrun_gui/compose/host_runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <latch>

#include <boost/asio/post.hpp>

#include "ferrun_gui/compose/platform/memory.hpp"
#include "ferrun_server/serve/serving_lanes.hpp"

namespace ferrun_gui::compose {

namespace {

constexpr std::size_t kMaxBlockingThreads = 32;

void name_this_thread(const std::string& name) {
  if (name.empty()) return;
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

// Shared with the thread that joins the pool, so that a pool left behind stays valid.
struct HostRuntime::Pool {
  explicit Pool(std::size_t threads) : pool(threads) {}
  boost::asio::thread_pool pool;
};

// The allocator's arena limit binds only the threads that allocate first after it is set:
// every thread before it had an arena of its own, so it is set before this runtime's
// threads exist (its pool is the first of them).
std::shared_ptr<HostRuntime::Pool> HostRuntime::pool_start(std::size_t threads) {
  platform::allocator_arenas_limit();
  return std::make_shared<Pool>(threads);
}

RuntimeOptions window_runtime_options() {
  return {.workers = 4, .blocking_threads = kMaxBlockingThreads, .thread_name = "server-rt"};
}

RuntimeOptions console_runtime_options() {
  const std::size_t processors =
      std::max<std::size_t>(1, ferrun_server::serve::usable_processors());
  return {.workers = processors,
          .blocking_threads = std::min(kMaxBlockingThreads, 2 * processors),
          .thread_name = {}};
}

HostRuntime::HostRuntime(RuntimeOptions options)
    : pool_(pool_start(std::max<std::size_t>(1, options.blocking_threads))),
      guard_(io_.get_executor()) {
  const std::size_t pool_threads = std::max<std::size_t>(1, options.blocking_threads);
  if (!options.thread_name.empty()) {
    // asio's pool threads cannot be named when made; each takes one naming job and holds
    // it until all have one, so every thread gets exactly one.
    auto named = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool_threads));
    for (std::size_t i = 0; i < pool_threads; ++i) {
      boost::asio::post(pool_->pool, [named, name = options.thread_name] {
        name_this_thread(name);
        named->arrive_and_wait();
      });
    }
  }
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.workers); ++i) {
      workers_.emplace_back([this, name = options.thread_name] {
        name_this_thread(name);
        io_.run();
      });
    }
  } catch (...) {
    shutdown(std::nullopt);
    throw;
  }
}

HostRuntime::~HostRuntime() {
  shutdown(std::nullopt);
}

ferrun_core::sync::BlockingExecutor HostRuntime::pool() {
  return pool_->pool.get_executor();
}

bool HostRuntime::on_worker_thread() const {
  const auto me = std::this_thread::get_id();
  return std::any_of(workers_.begin(), workers_.end(),
                     [me](const std::thread& t) { return t.get_id() == me; });
}

bool HostRuntime::shutdown(std::optional<std::chrono::milliseconds> pool_limit) {
  if (shut_down_) return true;
  shut_down_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  if (!pool_limit) {
    pool_->pool.join();
    return true;
  }
  // The pool gets what is left of the bound; the joiner keeps it alive if it is abandoned.
  auto joined = std::make_shared<std::promise<void>>();
  auto done = joined->get_future();
  std::thread([pool = pool_, joined] {
    pool->pool.stop();
    pool->pool.join();
    joined->set_value();
  }).detach();
  return done.wait_for(*pool_limit) == std::future_status::ready;
}

}  // namespace ferrun_gui::compose
