// SpeedHistory: the clients' recent send rates for the Connections page's graph. This
// first form keeps nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "ferrun_transport/registry.hpp"

namespace ferrun_gui::panels {

class SpeedHistory {
 public:
  // Adds the clients' current send rates as of `now_ms`.
  void record(const std::vector<ferrun_transport::ConnectionSnapshot>& clients,
              std::int64_t now_ms) {
    (void)clients;
    (void)now_ms;
  }
};

}  // namespace ferrun_gui::panels
