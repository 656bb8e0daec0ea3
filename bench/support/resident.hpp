// Resident memory of a process, read from /proc: the whole-program benches watch the
// server's, the in-process ones their own.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace ferrun_bench {

// VmRSS in MiB of `pid` (0: this process); 0 when the process is gone.
inline double resident_mib(pid_t pid = 0) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                : "/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace ferrun_bench
