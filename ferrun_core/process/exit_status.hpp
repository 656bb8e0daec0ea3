// How a child process ended: its exit code, or the signal that ended it (never both).
#pragma once

#include <cstdint>

namespace ferrun_core::process {

struct ExitStatus {
  std::int32_t code = 0;
  int signal = 0;  // 0 when the child exited by itself
  bool success() const { return signal == 0 && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

}  // namespace ferrun_core::process
