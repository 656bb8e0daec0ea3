// Test helpers around child processes: the stand-in tool's path, reading a pid file a
// child wrote, and waiting (with a deadline) for a file to appear or a process to be gone.
#pragma once

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace ferrun_jobs::testing {

inline const std::filesystem::path kToolDouble = FERRUN_TOOL_DOUBLE;

inline constexpr std::chrono::seconds kWaitLimit{20};

template <class Done>
bool wait_for(Done done) {
  const auto end = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline bool wait_for_file(const std::filesystem::path& path) {
  return wait_for([&] { return std::filesystem::exists(path); });
}

inline std::optional<pid_t> read_pid(const std::filesystem::path& path) {
  if (!wait_for_file(path)) return std::nullopt;
  std::ifstream in(path);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

// Gone means reaped: a zombie still answers signal 0.
inline bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace ferrun_jobs::testing
