// Test helpers: run a media tool from an argument vector (no shell) and make small
// clips with ffmpeg's generated sources, cached in the test build folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace ferrun_core::test {

struct ToolOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` (looked up on PATH) with `args`, collecting both output streams.
inline std::expected<ToolOutput, std::string> run_tool(const std::string& program,
                                                       const std::vector<std::string>& args) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return std::unexpected(std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return std::unexpected(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  }

  ToolOutput result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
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
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

inline std::filesystem::path fixture_dir() {
  const std::filesystem::path dir =
      std::filesystem::path(FERRUN_TEST_BUILD_DIR) / "fixtures" / "media";
  std::filesystem::create_directories(dir);
  return dir;
}

// A clip made once per build folder by `ffmpeg <args> <output>`; the recipe's hash is
// part of the name, so a changed recipe makes a new clip. Test processes run in
// parallel, so the making is serialized with a lock and the clip appears by rename.
inline std::expected<std::filesystem::path, std::string> ffmpeg_clip(
    const std::string& name, const std::string& extension, const std::vector<std::string>& args) {
  std::uint64_t hash = 1469598103934665603ull;
  for (const auto& a : args) {
    for (const unsigned char c : a + '\0') hash = (hash ^ c) * 1099511628211ull;
  }
  const auto dir = fixture_dir();
  const auto clip = dir / fmt::format("{}-{:016x}.{}", name, hash, extension);
  if (std::filesystem::exists(clip)) return clip;

  const int lock = open((dir / "make.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0) return std::unexpected(std::string("cannot open the fixture lock"));
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  std::expected<std::filesystem::path, std::string> result = clip;
  if (!std::filesystem::exists(clip)) {
    const auto partial = dir / fmt::format("{}.partial.{}", name, extension);
    std::vector<std::string> full{"-nostdin", "-v", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back(partial.native());
    const auto run = run_tool("ffmpeg", full);
    if (!run) {
      result = std::unexpected(run.error());
    } else if (run->exit_code != 0) {
      result = std::unexpected(fmt::format("ffmpeg failed for {}: {}", name, run->err));
    } else {
      std::error_code ec;
      std::filesystem::rename(partial, clip, ec);
      if (ec) result = std::unexpected(ec.message());
    }
  }
  flock(lock, LOCK_UN);
  close(lock);
  return result;
}

// A small text file next to the clips (subtitle input and the like), written once.
inline std::filesystem::path fixture_text(const std::string& file_name, const std::string& text) {
  const auto path = fixture_dir() / file_name;
  const auto partial = fixture_dir() / fmt::format("{}.{}.partial", file_name, getpid());
  if (FILE* f = std::fopen(partial.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::filesystem::rename(partial, path);
  }
  return path;
}

}  // namespace ferrun_core::test
