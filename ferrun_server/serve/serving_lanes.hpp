// ServingLanes: single-threaded event loops that accepted TCP connections are served on,
// one connection on one lane for its whole life. On the runtime's shared io_context every
// completion the reactor hands out wakes another worker through a futex and the
// connection's next step runs wherever a worker is free; a lane's completions, its timers
// and its connection's coroutine stay on the lane's own thread. The runtime keeps its
// workers and its blocking pool for everything else (the accept loop, QUIC, the library,
// the jobs); what a request awaits there (a blocking read, an event) comes back to the
// lane. Copies of a ServeContext share one set; the last owner joins the threads.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace ferrun_server::serve {

// The processors this process may run on (a taskset or a service manager's CPU set may
// leave it fewer than the machine has).
inline std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

// At most this many lanes. Lanes, not the runtime's workers, are what makes small requests
// fast (7 times the requests per second of the runtime's 4 workers), but past a few the
// gain is gone: 4 lanes serve the small requests and the parallel downloads as fast as one
// per processor on 15 processors (tcp_ping_bench, concurrent_download_bench), and every
// lane is a thread of its own.
inline constexpr std::size_t kMaxServingLanes = 4;

// The lanes the programs serve on: one per usable processor, at most kMaxServingLanes.
inline std::size_t serving_lane_count() {
  return std::clamp<std::size_t>(usable_processors(), 1, kMaxServingLanes);
}

class ServingLanes {
 public:
  explicit ServingLanes(std::size_t count) {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      auto lane = std::make_unique<Lane>();
      lane->thread = std::thread([io = &lane->io] { io->run(); });
      lanes_.push_back(std::move(lane));
    }
  }
  ServingLanes(const ServingLanes&) = delete;
  ServingLanes& operator=(const ServingLanes&) = delete;
  // The connections have been drained by then (the listener's stop waits for them).
  ~ServingLanes() {
    for (auto& lane : lanes_) {
      lane->guard.reset();
      lane->io.stop();
    }
    for (auto& lane : lanes_) {
      if (lane->thread.get_id() == std::this_thread::get_id()) {
        // Let go of on its own thread (a connection frame holding the last copy): the
        // loop cannot be destroyed under its own run(); it ends by itself, kept.
        lane->thread.detach();
        static_cast<void>(lane.release());
      } else {
        lane->thread.join();
      }
    }
  }

  // The lane for the next connection, in turn. Called by the accept loop only.
  boost::asio::any_io_executor next() {
    auto& lane = *lanes_[next_++ % lanes_.size()];
    return lane.io.get_executor();
  }
  std::size_t size() const { return lanes_.size(); }

 private:
  struct Lane {
    // One thread runs it: completions need no hand-off, posts from elsewhere still lock.
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{
        io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t next_ = 0;
};

}  // namespace ferrun_server::serve
