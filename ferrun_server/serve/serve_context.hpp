// ServeContext: what every accept loop, TCP and QUIC alike, hands to the tasks that serve
// its connections.
#pragma once

#include <chrono>
#include <memory>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/serve/body_budget.hpp"
#include "ferrun_server/serve/serving_lanes.hpp"
#include "ferrun_server/serve/tcp_admission.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_server::serve {

inline constexpr std::chrono::seconds kHeaderReadTimeout{30};
inline constexpr std::chrono::milliseconds kDrainGrace{1500};

struct ServeContext {
  api::Router router;
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry;
  ferrun_core::sync::WatchReceiver<ferrun_core::settings::SettingsSnapshot> settings;
  std::chrono::steady_clock::duration header_read_timeout = kHeaderReadTimeout;
  std::chrono::steady_clock::duration drain_grace = kDrainGrace;
  // A body must arrive whole within this from its route's first read.
  std::chrono::steady_clock::duration body_read_timeout = kHeaderReadTimeout;
  // One for the server: copies of the context share it.
  std::shared_ptr<BodyBudget> body_budget = std::make_shared<BodyBudget>();
  // Where accepted TCP connections are served; none: on the accept loop's executor.
  std::shared_ptr<ServingLanes> lanes = nullptr;
  // Which TCP connections are kept, per address and within the descriptor limit; one for
  // the server, made for the limit in force when the context is.
  std::shared_ptr<TcpAdmission> admission = std::make_shared<TcpAdmission>();
};

}  // namespace ferrun_server::serve
