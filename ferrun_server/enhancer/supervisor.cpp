// The supervisor's operations: one mutex over every field; ensure_running holds it for its
// whole run, so concurrent enhanced requests wait for each other and at most one child
// exists at a time.
#include "ferrun_server/enhancer/supervisor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ferrun_core/fs/unique_fd.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/process/program_files.hpp"
#include "ferrun_server/enhancer/locate.hpp"

namespace ferrun_server::enhancer {

namespace asio = boost::asio;

namespace {

// Picks where enhancer requests go in a fixed order of preference: the address from the
// environment, the recorded child if it still runs for the same companion port, a newly spawned
// child, and last the fallback port. The end of a child is noticed only when a call polls it, so a
// replacement starts at the next ensure_running, not by itself. The async forms at the end move
// the blocking calls to the pool and hold a shared reference to the supervisor until the work is
// done.
constexpr std::string_view kSupervisorLog = "ferrun_server::enhancer";

Endpoint loopback(std::uint16_t port) {
  return Endpoint(asio::ip::address_v4::loopback(), port);
}

EnhancerTarget fallback_target() {
  return EnhancerTarget{.addr = loopback(kFallbackPort), .start_grace_until_ms = std::nullopt};
}

std::string endpoint_text(const Endpoint& addr) {
  return addr.address().to_string() + ":" + std::to_string(addr.port());
}

// A port the system considers free on the loopback interface right now.
std::optional<std::uint16_t> pick_loopback_port() {
  ferrun_core::fs::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 leaves the choice to the system; getsockname below reads back the number it chose.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  // The socket closes on return, which leaves the port for the child to bind.
  return ntohs(addr.sin_port);
}

}  // namespace

std::vector<std::string> enhancer_arguments(std::uint16_t port, std::uint16_t companion_port,
                                            std::int64_t parent_pid) {
  return {"--bind",       "127.0.0.1",
          "--port",       std::to_string(port),
          "--companion",  "http://127.0.0.1:" + std::to_string(companion_port),
          "--parent-pid", std::to_string(parent_pid)};
}

EnhancerSupervisor::EnhancerSupervisor(ferrun_core::sync::BlockingExecutor pool, Options options)
    : pool_(std::move(pool)), env_(std::move(options.env)), clock_(std::move(options.clock)) {
  if (!clock_) clock_ = std::make_shared<ferrun_core::SystemClock>();
  if (auto text = env_.variable(kEnhancerAddrVariable)) given_addr_ = parse_enhancer_addr(*text);
  if (auto path = env_.variable(kEnhancerExeVariable)) {
    // A path that names no file leaves exe_ empty, so ensure_running can still search the usual
    // places.
    if (ferrun_core::process::is_file_following_links(*path)) exe_ = std::filesystem::path(*path);
  }
}

EnhancerSupervisor::~EnhancerSupervisor() {
  stop();
}

bool EnhancerSupervisor::is_available() {
  bool given = false;
  std::optional<std::filesystem::path> exe;
  bool searched = false;
  {
    // The state is copied out so that the file checks below run without the lock.
    std::lock_guard lock(mutex_);
    given = given_addr_.has_value();
    exe = exe_;
    searched = searched_;
  }
  if (given) return true;
  if (exe && ferrun_core::process::is_file_following_links(*exe)) return true;
  // ensure_running searches once and keeps the outcome, so a second search here could offer a
  // program that it would not start.
  if (searched) return false;
  return find_enhancer_exe(env_).has_value();
}

void EnhancerSupervisor::kill_and_wait(ferrun_core::process::ChildProcess& process) {
  // A child that ended meanwhile refuses the signal; waiting then reaps it all the same.
  (void)process.kill();
  (void)process.wait();
}

bool EnhancerSupervisor::keep_child_for(std::uint16_t companion_port) {
  if (!child_) return false;
  // The poll has three outcomes: an error, an exit status, or an empty optional while the child
  // still runs.
  auto polled = child_->process.try_wait();
  if (!polled) {
    ferrun_core::log::warn(kSupervisorLog, "failed to poll QuorvelLiveEnhancer.exe",
                           {{"err", polled.error().text()}});
    child_.reset();
    return false;
  }
  if (*polled) {
    ferrun_core::log::warn(kSupervisorLog, "QuorvelLiveEnhancer.exe exited; will respawn",
                           {{"status", ferrun_jobs::exit_status_display(**polled)}});
    child_.reset();
    return false;
  }
  if (child_->companion_port == companion_port) return true;
  // Started for the server's old port: replaced without a word.
  kill_and_wait(child_->process);
  // The old child has been waited for by now, so it is gone before the caller starts its
  // successor.
  child_.reset();
  return false;
}

EnhancerTarget EnhancerSupervisor::ensure_running(std::uint16_t companion_port) {
  std::lock_guard lock(mutex_);
  // A given address wins over everything else; no child is started for it, so there is no start-up
  // grace.
  if (given_addr_) return EnhancerTarget{.addr = *given_addr_, .start_grace_until_ms = {}};

  const std::int64_t now = clock_->monotonic_ms();
  if (keep_child_for(companion_port)) {
    const std::int64_t grace_end = child_->spawned_at_ms + kStartGraceMs;
    // A child spawned at 10000 has its grace end at 12000: a call at 11500 gets 12000, a call at
    // 12000 gets none.
    return EnhancerTarget{
        .addr = child_->addr,
        .start_grace_until_ms = grace_end > now ? std::optional(grace_end) : std::nullopt};
  }

  if (!searched_) {
    // Set even when nothing is found, so a program installed later is not noticed by this
    // supervisor. A path from the environment is already in exe_ and is not replaced.
    searched_ = true;
    if (!exe_) exe_ = find_enhancer_exe(env_);
  }
  if (!exe_) return fallback_target();

  const auto port = pick_loopback_port();
  if (!port) return fallback_target();
  const Endpoint addr = loopback(*port);

  std::error_code ec;
  // The child runs in the program's own folder, so a relative path is resolved against the
  // server's current folder first; a bare file name would also have an empty parent_path().
  auto program = std::filesystem::absolute(*exe_, ec);
  if (ec) program = *exe_;
  ferrun_core::process::SpawnRequest request{
      .program = program,
      .args = enhancer_arguments(*port, companion_port, static_cast<std::int64_t>(::getpid())),
      .low_priority = false,
      .working_dir = program.parent_path(),
      .null_output = true,
  };
  auto process = ferrun_core::process::ChildProcess::spawn(request);
  if (!process) {
    ferrun_core::log::warn(kSupervisorLog, "failed to spawn QuorvelLiveEnhancer.exe",
                           {{"err", process.error().text()}});
    // child_ is still empty here, so the next call tries again with a newly picked port.
    return fallback_target();
  }
  ferrun_core::log::info(kSupervisorLog, "spawned QuorvelLiveEnhancer.exe on loopback",
                         {{"pid", std::to_string(process->pid())},
                          {"addr", endpoint_text(addr)},
                          {"companion_port", std::to_string(companion_port)}});
  // The clock is read again because `now` was taken before a possible kill and wait and before the
  // spawn; the grace counts from the actual start.
  const std::int64_t spawned_at = clock_->monotonic_ms();
  child_.emplace(Child{.process = std::move(*process),
                       .addr = addr,
                       .companion_port = companion_port,
                       .spawned_at_ms = spawned_at});
  return EnhancerTarget{.addr = addr, .start_grace_until_ms = spawned_at + kStartGraceMs};
}

bool EnhancerSupervisor::child_alive() {
  std::lock_guard lock(mutex_);
  if (!child_) return false;
  auto polled = child_->process.try_wait();
  // A failed poll counts as not alive, just as an exit does; both drop the record, and the next
  // ensure_running spawns anew.
  if (polled && !*polled) return true;
  child_.reset();
  return false;
}

void EnhancerSupervisor::stop() {
  std::optional<Child> child;
  {
    std::lock_guard lock(mutex_);
    // The record is taken out under the lock, and the kill and wait happen after it is released,
    // so other callers do not wait for the child to end. A later ensure_running may start a new
    // child.
    child.swap(child_);
  }
  if (child) kill_and_wait(child->process);
}

std::shared_ptr<EnhancerSupervisor> enhancer_supervisor_from_env(
    ferrun_core::sync::BlockingExecutor pool, EnhancerSupervisor::Options options) {
  return std::make_shared<EnhancerSupervisor>(std::move(pool), std::move(options));
}

asio::awaitable<bool> enhancer_is_available(std::shared_ptr<EnhancerSupervisor> sup) {
  auto work = [sup] { return sup->is_available(); };
  co_return co_await ferrun_core::sync::run_blocking(sup->pool(), work);
}

asio::awaitable<EnhancerTarget> enhancer_ensure_running(std::shared_ptr<EnhancerSupervisor> sup,
                                                        std::uint16_t companion_port) {
  auto work = [sup, companion_port] { return sup->ensure_running(companion_port); };
  co_return co_await ferrun_core::sync::run_blocking(sup->pool(), work);
}

asio::awaitable<bool> enhancer_child_alive(std::shared_ptr<EnhancerSupervisor> sup) {
  auto work = [sup] { return sup->child_alive(); };
  co_return co_await ferrun_core::sync::run_blocking(sup->pool(), work);
}

asio::awaitable<void> enhancer_stop(std::shared_ptr<EnhancerSupervisor> sup) {
  auto work = [sup] { sup->stop(); };
  co_await ferrun_core::sync::run_blocking(sup->pool(), work);
}

}  // namespace ferrun_server::enhancer
