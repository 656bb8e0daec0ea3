// What the load benchmarks share: lines over the pipes between the server process and its
// client child, polling with a limit, counting event lines in a stream read piecemeal, and
// the process's resident memory.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace ferrun_bench {

template <class Pred>
bool wait_until(Pred done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

inline std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Counts `needle` in `text` and drops what was counted, keeping a tail that may hold the
// start of a needle the next read completes.
inline int take_count(std::string& text, std::string_view needle) {
  int count = 0;
  std::size_t at = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, at)) {
    ++count;
    at = pos + needle.size();
  }
  const std::size_t keep = needle.size() - 1;
  text.erase(0, std::max(at, text.size() > keep ? text.size() - keep : 0));
  return count;
}

inline double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace ferrun_bench
