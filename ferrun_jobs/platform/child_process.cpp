// ChildProcess over posix_spawn, pidfd_open and waitpid.
#include "ferrun_jobs/platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "ferrun_core/log.hpp"

extern char** environ;

namespace ferrun_jobs::platform {

namespace {

constexpr std::string_view kTarget = "ferrun_jobs::tools";

// The spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

IoResult<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Output descriptors of -1 put standard output and standard error on /dev/null.
int setup_spawn(SpawnSetup& s, const SpawnRequest& request, int out_write, int err_write) {
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return rc;
  s.actions_ready = true;
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0); rc != 0) {
    return rc;
  }
  for (auto [fd, target] : {std::pair{out_write, 1}, std::pair{err_write, 2}}) {
    const int rc = fd >= 0 ? posix_spawn_file_actions_adddup2(&s.actions, fd, target)
                           : posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                                              O_WRONLY, 0);
    if (rc != 0) return rc;
  }
  if (request.working_dir) {
    const int rc = posix_spawn_file_actions_addchdir_np(&s.actions, request.working_dir->c_str());
    if (rc != 0) return rc;
  }
  // Whatever the server holds open without close-on-exec stays out of the child too.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3); rc != 0) return rc;

  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return rc;
  s.attr_ready = true;
  // Ignored signals survive exec; the tool gets the usual dispositions and no blocked ones.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  sigset_t mask;
  sigemptyset(&mask);
  if (int rc = posix_spawnattr_setsigdefault(&s.attr, &defaults); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigmask(&s.attr, &mask); rc != 0) return rc;
  return posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Lowers the calling thread's nice value, which a child spawned from it inherits. The
// spawn thread is thrown away afterwards, so its priority never has to be raised back.
void lower_own_priority(int own) {
  const int wanted = std::min(own + kLowPriorityNiceStep, 19);
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  if (::setpriority(PRIO_PROCESS, tid, wanted) != 0) {
    ferrun_core::log::debug(kTarget, "could not lower the child's priority",
                            {{"error", IoError::from_errno(errno).text()}});
  }
}

// The child is low priority from its first instruction on: lowering it after the spawn
// would race a short run such as ffprobe's.
int spawn_low_priority(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attr, char* const* argv) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  const bool known = !(own == -1 && errno != 0);
  int rc = 0;
  std::thread spawner([&] {
    if (known) lower_own_priority(own);
    rc = ::posix_spawn(pid, path, actions, attr, argv, environ);
  });
  spawner.join();
  return rc;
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

  SpawnSetup setup;
  if (int rc = setup_spawn(setup, request, out.second.get(), err.second.get()); rc != 0) {
    return std::unexpected(IoError::from_errno(rc));
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(request.args.size() + 1);
  argv_text.push_back(request.program.native());
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the program is the path given, never one found on PATH.
  const int rc = request.low_priority
                     ? spawn_low_priority(&pid, argv_text.front().c_str(), &setup.actions,
                                          &setup.attr, argv.data())
                     : ::posix_spawn(&pid, argv_text.front().c_str(), &setup.actions, &setup.attr,
                                     argv.data(), environ);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdout_ = std::move(out.first);
  child.stderr_ = std::move(err.first);
  // The write ends belong to the child alone, so that reads see the end of its output.
  out.second.reset();
  err.second.reset();
  // The system call itself: glibc 2.36's header declares pidfd_open without C linkage.
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exit_fd >= 0) child.exit_fd_ = UniqueFd(exit_fd);
  return child;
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
  if (r != 0) return;
  // Dying can take a moment (a read stuck on a network share); no runtime thread waits for it.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

IoResult<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::optional<ExitStatus>();
  if (r < 0) {
    const int code = errno;
    // Reaped by somebody else: the pid may be reused, so it must never be signalled again.
    if (code == ECHILD) reaped_ = true;
    return std::unexpected(IoError::from_errno(code));
  }
  reaped_ = true;
  return std::optional<ExitStatus>(exit_status_from_wait(status));
}

IoResult<ExitStatus> ChildProcess::wait() {
  if (reaped_) return std::unexpected(IoError::from_errno(ECHILD));
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int code = errno;
    if (code == ECHILD) reaped_ = true;
    return std::unexpected(IoError::from_errno(code));
  }
  reaped_ = true;
  return exit_status_from_wait(status);
}

IoResult<void> ChildProcess::kill() {
  if (reaped_) return std::unexpected(IoError::from_errno(ESRCH));
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace ferrun_jobs::platform
