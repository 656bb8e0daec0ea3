// What one run of the system's "hostname" program gave.
#pragma once

#include <string>

namespace ferrun_gui::compose {

// One run of "hostname": its exit code and standard output; none when it could not start.
struct HostnameOutput {
  int exit_code = -1;
  std::string out;
};

}  // namespace ferrun_gui::compose
