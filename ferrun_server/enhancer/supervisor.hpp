// The live-enhancer supervisor: where the live enhancer is reached, whether it can be
// offered, and its one child process, started on demand on the loopback interface with
// its fixed command line, started again when it has ended or when the server's TCP port
// changed, and killed at stop. There is no task of its own: every action happens inside
// a call. The calls block (file checks, process start, kill and wait), so the async forms
// below run them on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/process/child_process.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_jobs/tools.hpp"

namespace ferrun_server::enhancer {

using Endpoint = boost::asio::ip::tcp::endpoint;

// Where requests go when no child can be started: an enhancer started by hand may listen.
inline constexpr std::uint16_t kFallbackPort = 47910;
// How long a freshly started child may refuse connections while it starts up.
inline constexpr std::int64_t kStartGraceMs = 2000;

struct EnhancerTarget {
  Endpoint addr;
  // On the supervisor clock's monotonic scale; only while a fresh child may be starting.
  std::optional<std::int64_t> start_grace_until_ms;
  bool operator==(const EnhancerTarget&) const = default;
};

// The arguments after the program, in their fixed order.
std::vector<std::string> enhancer_arguments(std::uint16_t port, std::uint16_t companion_port,
                                            std::int64_t parent_pid);

class EnhancerSupervisor {
 public:
  struct Options {
    ferrun_jobs::EnvironmentReader env = ferrun_jobs::process_environment_reader();
    std::shared_ptr<const ferrun_core::Clock> clock;  // a SystemClock when none
  };

  EnhancerSupervisor(ferrun_core::sync::BlockingExecutor pool, Options options);
  EnhancerSupervisor(const EnhancerSupervisor&) = delete;
  EnhancerSupervisor& operator=(const EnhancerSupervisor&) = delete;
  // Kills the child, if any.
  ~EnhancerSupervisor();

  ferrun_core::sync::BlockingExecutor pool() const { return pool_; }
  // The clock whose monotonic scale the start-up grace instants are on.
  std::shared_ptr<const ferrun_core::Clock> clock() const { return clock_; }

  // The blocking operations; the async forms below call them on the pool.
  bool is_available();
  EnhancerTarget ensure_running(std::uint16_t companion_port);
  bool child_alive();
  void stop();

 private:
  struct Child {
    ferrun_core::process::ChildProcess process;
    Endpoint addr;
    std::uint16_t companion_port = 0;
    std::int64_t spawned_at_ms = 0;
  };

  // Under the lock: forgets a child that ended or is for another port; true when the
  // recorded child can serve `companion_port`.
  bool keep_child_for(std::uint16_t companion_port);
  static void kill_and_wait(ferrun_core::process::ChildProcess& process);

  ferrun_core::sync::BlockingExecutor pool_;
  ferrun_jobs::EnvironmentReader env_;
  std::shared_ptr<const ferrun_core::Clock> clock_;

  std::mutex mutex_;
  std::optional<Endpoint> given_addr_;
  std::optional<std::filesystem::path> exe_;
  bool searched_ = false;
  std::optional<Child> child_;
};

// Reads QUORVEL_ENHANCER_ADDR and QUORVEL_ENHANCER_EXE; a value that does not parse or
// names no file is ignored. Starts nothing.
std::shared_ptr<EnhancerSupervisor> enhancer_supervisor_from_env(
    ferrun_core::sync::BlockingExecutor pool, EnhancerSupervisor::Options options = {});

boost::asio::awaitable<bool> enhancer_is_available(std::shared_ptr<EnhancerSupervisor> sup);
boost::asio::awaitable<EnhancerTarget> enhancer_ensure_running(
    std::shared_ptr<EnhancerSupervisor> sup, std::uint16_t companion_port);
boost::asio::awaitable<bool> enhancer_child_alive(std::shared_ptr<EnhancerSupervisor> sup);
boost::asio::awaitable<void> enhancer_stop(std::shared_ptr<EnhancerSupervisor> sup);

}  // namespace ferrun_server::enhancer
