// Real ffmpeg and ffprobe for the MP4 tests: running a tool with an argument vector,
// clips made from lavfi sources and cached in the test build folder (made under a unique
// name and renamed into place, as parallel test processes may race for one clip), and
// ffprobe's view of a file as JSON.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace ferrun_core::mp4::test {

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program found on PATH; stdin is empty, stdout and stderr are captured.
inline ToolRun run_tool(const std::vector<std::string>& argv) {
  ToolRun run;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // ffprobe's output is small; read stdout to its end, then stderr.
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(fd);
  };
  drain(out_pipe[0], run.out);
  drain(err_pipe[0], run.err);
  if (spawned != 0) return run;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline std::filesystem::path clip_dir() {
  auto dir = std::filesystem::path(FERRUN_TEST_BUILD_DIR) / "mp4_clips";
  std::filesystem::create_directories(dir);
  return dir;
}

// A one-second 128x72 clip with a 440 Hz tone, made once per build folder; the video
// and muxer arguments say what kind of file it is. None when ffmpeg failed.
inline std::optional<std::filesystem::path> make_clip(const std::string& name,
                                                      const std::vector<std::string>& args) {
  const auto target = clip_dir() / (name + ".mp4");
  if (std::filesystem::exists(target)) return target;
  const auto temp = clip_dir() / (name + ".tmp" + std::to_string(std::random_device{}()) + ".mp4");
  std::vector<std::string> argv = {"ffmpeg",
                                   "-v",
                                   "error",
                                   "-nostdin",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=128x72:rate=10:duration=1",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:duration=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(temp.string());
  const ToolRun run = run_tool(argv);
  if (run.exit_code != 0) {
    std::filesystem::remove(temp);
    ADD_FAILURE() << "ffmpeg failed for " << name << ": " << run.err;
    return std::nullopt;
  }
  std::filesystem::rename(temp, target);
  return target;
}

// ffprobe's format and streams of a file, or null when it could not read it.
inline nlohmann::json probe(const std::filesystem::path& file) {
  const ToolRun run = run_tool(
      {"ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", file.string()});
  if (run.exit_code != 0) return nullptr;
  return nlohmann::json::parse(run.out, nullptr, false);
}

inline double json_seconds(const nlohmann::json& v) {
  return v.is_string() ? std::stod(v.get<std::string>()) : -1.0;
}

}  // namespace ferrun_core::mp4::test
