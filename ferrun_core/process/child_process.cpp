// ChildProcess over a vfork-style clone and execve on one spawning thread, pidfd_open and
// waitpid.
#include "ferrun_core/process/child_process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "ferrun_core/log.hpp"

extern char** environ;

namespace ferrun_core::process {

namespace {

constexpr std::string_view kChildProcessLog = "ferrun_jobs::tools";

IoResult<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Every child spawned and not yet reaped, so that a stop of the program can end them all.
// An unreaped child keeps its pid, so a pid in the set never names another process.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

// Never destroyed: a detached reaper thread may still forget its child while the program
// exits and statics are torn down.
LiveChildren& live_children() {
  union Kept {
    Kept() : children() {}
    ~Kept() {}
    LiveChildren children;
  };
  static Kept kept;
  return kept.children;
}

void forget_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
}

// Everything the child needs between fork and exec, prepared before the fork: the child
// may only make system calls then (another thread may hold the allocator's lock).
struct ExecPlan {
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  int out_fd = -1;
  int err_fd = -1;
  int report_fd = -1;  // close-on-exec: closed by a successful exec, else errno is written
  pid_t parent = -1;
  std::optional<int> nice_value;
  const char* working_dir = nullptr;  // none: the program's own
};

// The child runs in the parent's memory until its exec, on a stack of its own: nothing it
// does may reach the sanitizers' bookkeeping, which the parent shares.
#define FERRUN_CHILD_SIDE [[gnu::no_sanitize("address", "undefined")]]

[[noreturn]] FERRUN_CHILD_SIDE void child_fail(const ExecPlan& plan) {
  const int code = errno;
  [[maybe_unused]] const auto n = ::write(plan.report_fd, &code, sizeof code);
  ::_exit(127);
}

// A descriptor moved onto a standard one loses its close-on-exec flag.
FERRUN_CHILD_SIDE bool move_to(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] FERRUN_CHILD_SIDE void exec_child(const ExecPlan& plan) {
  // The child dies with the thread that spawned it, which lives as long as the program:
  // a parent killed outright leaves no tool running on its own.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan);
  if (::getppid() != plan.parent) ::_exit(127);  // the parent is gone already
  if (plan.nice_value) {
    // Failing leaves the child at normal priority, which is no reason to refuse it.
    [[maybe_unused]] const int ignored = ::setpriority(PRIO_PROCESS, 0, *plan.nice_value);
  }
  // Ignored signals survive exec; the tool gets the usual dispositions and no blocked ones.
  // Every signal the parent catches goes back to its default too: until the exec, a
  // handler would run the parent's code on the parent's memory.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    ::sigaction(sig, &dfl, nullptr);
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) child_fail(plan);

  if (plan.working_dir && ::chdir(plan.working_dir) != 0) child_fail(plan);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) child_fail(plan);
  // Output nobody reads goes to /dev/null, so that the child never stalls on a full pipe.
  const int out_fd = plan.out_fd >= 0 ? plan.out_fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int err_fd = plan.err_fd >= 0 ? plan.err_fd : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out_fd < 0 || err_fd < 0) child_fail(plan);
  // Standard output first: the pipes never sit on 0, which /dev/null takes.
  if (!move_to(out_fd, 1) || !move_to(err_fd, 2) || !move_to(null_fd, 0)) {
    child_fail(plan);
  }
  // Whatever the program holds open without close-on-exec stays out of the child too; the
  // report pipe is close-on-exec and closes with the exec.
  const auto report = static_cast<unsigned>(plan.report_fd);
  if (report > 3) ::syscall(SYS_close_range, 3U, report - 1, 0U);
  ::syscall(SYS_close_range, report + 1, ~0U, 0U);
  ::execve(plan.argv.front(), plan.argv.data(), environ);
  child_fail(plan);
}

[[maybe_unused]] FERRUN_CHILD_SIDE int clone_entry(void* plan) {
  exec_child(*static_cast<const ExecPlan*>(plan));
}

// The child's stack while it shares the parent's memory; only the spawner thread uses it,
// one child at a time.
constexpr std::size_t kChildStackBytes = 256 * 1024;

// One thread that lives as long as the program starts every child: the parent-death
// signal fires when the spawning thread ends, not the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner spawner;
    return spawner;
  }

  // Forks on the spawner thread and waits for it: the pid, or -1 and the fork's errno.
  std::pair<pid_t, int> run(const ExecPlan& plan) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(Task{&plan, ticket});
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_.contains(ticket); });
    const auto outcome = finished_.at(ticket);
    finished_.erase(ticket);
    return outcome;
  }

  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

 private:
  struct Task {
    const ExecPlan* plan;
    std::uint64_t ticket;
  };

  // The live set is made first, so that it outlives the spawner at the program's end.
  Spawner() : thread_((live_children(), [this] { loop(); })) {}

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const Task task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const pid_t pid = fork_one(*task.plan);
      const int code = errno;
      lock.lock();
      finished_.emplace(task.ticket, std::pair{pid, pid < 0 ? code : 0});
      done_.notify_all();
    }
  }

  // The pid, or -1 with errno set. The pid joins the live set before anyone can kill.
  // The child borrows the parent's memory and the parent waits until it has exec'd or
  // died (CLONE_VM | CLONE_VFORK), so a spawn costs the same however large the server
  // is: a fork would copy the page tables of the whole address space. Signals stay
  // blocked meanwhile, so that no handler of the parent runs in the child before it has
  // reset them.
  pid_t fork_one(const ExecPlan& plan) {
    if (stack_ == nullptr) {
      void* mapped = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (mapped == MAP_FAILED) return -1;
      stack_ = static_cast<char*>(mapped);
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    auto& live = live_children();
    pid_t pid = -1;
    int code = 0;
    {
      std::lock_guard lock(live.mutex);
#if defined(__SANITIZE_THREAD__)
      // The race checker's interceptors keep state the borrowed memory would share with
      // the child; it supports only a real fork.
      pid = ::fork();
      if (pid == 0) exec_child(plan);
#else
      pid = ::clone(clone_entry, stack_ + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD,
                    const_cast<ExecPlan*>(&plan));
#endif
      code = errno;
      if (pid > 0) live.pids.insert(pid);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = code;
    return pid;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Task> queue_;
  std::map<std::uint64_t, std::pair<pid_t, int>> finished_;
  std::uint64_t next_ticket_ = 0;
  bool stopping_ = false;
  char* stack_ = nullptr;  // kept for the program's life, made at the first spawn
  std::thread thread_;
};

// The nice value a low-priority child takes: the program's own plus the step, at most 19.
std::optional<int> low_nice_value() {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  if (own == -1 && errno != 0) {
    ferrun_core::log::debug(kChildProcessLog, "could not lower the child's priority",
                            {{"error", IoError::from_errno(errno).text()}});
    return std::nullopt;
  }
  return std::min(own + kLowPriorityNiceStep, 19);
}

}  // namespace

ExitStatus exit_status_from_wait(int wait_status) {
  if (WIFSIGNALED(wait_status)) return ExitStatus{.code = 0, .signal = WTERMSIG(wait_status)};
  return ExitStatus{.code = WEXITSTATUS(wait_status), .signal = 0};
}

IoResult<ChildProcess> ChildProcess::spawn(const SpawnRequest& request) {
  std::pair<UniqueFd, UniqueFd> out;
  std::pair<UniqueFd, UniqueFd> err;
  if (!request.null_output) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());
    out = std::move(*out_pipe);
    err = std::move(*err_pipe);
  }
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  ExecPlan plan;
  plan.argv_text.reserve(request.args.size() + 1);
  plan.argv_text.push_back(request.program.native());
  plan.argv_text.insert(plan.argv_text.end(), request.args.begin(), request.args.end());
  plan.argv.reserve(plan.argv_text.size() + 1);
  for (auto& a : plan.argv_text) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  plan.out_fd = out.second.get();
  plan.err_fd = err.second.get();
  plan.report_fd = report->second.get();
  plan.parent = ::getpid();
  if (request.low_priority) plan.nice_value = low_nice_value();
  if (request.working_dir) plan.working_dir = request.working_dir->c_str();

  // execve, not execvpe: the program is the path given, never one found on PATH.
  const auto [pid, fork_error] = Spawner::instance().run(plan);
  if (pid < 0) return std::unexpected(IoError::from_errno(fork_error));

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdout_ = std::move(out.first);
  child.stderr_ = std::move(err.first);
  // The write ends belong to the child alone, so that reads see the end of its output.
  out.second.reset();
  err.second.reset();
  report->second.reset();

  // The exec closed the report pipe; a failure before it left its errno there.
  int code = 0;
  ssize_t n = 0;
  do {
    n = ::read(report->first.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof code) return std::unexpected(IoError::from_errno(code));  // reaped on drop

  // The system call itself: glibc 2.36's header declares pidfd_open without C linkage.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exit_fd >= 0) child.exit_fd_ = UniqueFd(exit_fd);
  return child;
}

void kill_all_children() {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  for (const pid_t pid : live.pids) ::kill(pid, SIGKILL);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      exit_fd_(std::move(other.exit_fd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    exit_fd_ = std::move(other.exit_fd_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

void ChildProcess::release() {
  if (pid_ <= 0 || reaped_) return;
  const pid_t pid = std::exchange(pid_, -1);
  reaped_ = true;
  // An unreaped child keeps its pid, so the signal cannot reach another process.
  ::kill(pid, SIGKILL);
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) {
    forget_child(pid);
    return;
  }
  // Dying can take a moment (a read stuck on a network share); no runtime thread waits for it.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    forget_child(pid);
  }).detach();
}

IoResult<std::optional<ExitStatus>> ChildProcess::reap(int flags) {
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, flags);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) {
    const int code = errno;
    // Reaped by somebody else: the pid may be reused, so it must never be signalled again.
    if (code == ECHILD) {
      reaped_ = true;
      forget_child(pid_);
    }
    return std::unexpected(IoError::from_errno(code));
  }
  reaped_ = true;
  forget_child(pid_);
  return std::optional<ExitStatus>(exit_status_from_wait(status));
}

IoResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  return reap(WNOHANG);
}

IoResult<ExitStatus> ChildProcess::wait() {
  auto status = reap(0);  // without WNOHANG waitpid returns only once the child has ended
  if (!status) return std::unexpected(status.error());
  return **status;
}

IoResult<void> ChildProcess::kill() {
  if (reaped_) return std::unexpected(IoError::from_errno(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace ferrun_core::process
