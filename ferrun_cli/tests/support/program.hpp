// Test helpers: run the built ferrun_cli as a user would (arguments and an environment of
// the test's own, both output streams collected), and make the five demo clips once per
// build folder with the program's own clip maker.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ferrun_cli::testing {

// Result of one run. status is the exit code, or 128 plus the signal number when a signal ended
// the program. It stays -1 when the program could not be started, and err then holds the reason if
// the spawn itself failed.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

using Environment = std::map<std::string, std::string>;

// What a user's shell would hand over: PATH and HOME, sanitizer options, no log filter.
inline Environment base_environment() {
  Environment env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    // A variable that is not set is left out, since an empty value could mean something else to
    // the program.
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// `cwd` empty: the test's own current folder.
inline ProgramRun run_binary(const std::string& program, const std::vector<std::string>& args,
                             const Environment& env, const std::filesystem::path& cwd = {}) {
  ProgramRun result;
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC closes the pipe ends in the child when the program starts. The copies made as 1 and
  // 2 below do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so the program cannot wait for the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer to the strings in argv_text, which must stay unchanged until the spawn.
  // The list has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not search PATH, so `program` has to be a
  // path.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see end of file and the
  // loop would not end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = std::strerror(rc);
    return result;
  }
  // Both streams are read together. Reading one to its end first could block the program on the
  // other once that pipe is full.
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A revents other than 0 also covers a hang-up without data; read then returns 0 and the
      // stream is closed. poll skips entries whose fd is -1.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by SIGINT, signal 2, gives 130, as in a shell.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The built program.
inline ProgramRun run_cli(const std::vector<std::string>& args,
                          const Environment& env = base_environment(),
                          const std::filesystem::path& cwd = {}) {
  return run_binary(FERRUN_CLI_PROGRAM, args, env, cwd);
}

}  // namespace ferrun_cli::testing
