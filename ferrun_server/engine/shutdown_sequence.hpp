// The engine's shutdown sequence: "stopping" published, the listeners stopped, the
// advertisement withdrawn and the connections drained (dropped after a short wait), the
// background tasks ended, then "stopped" published.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ferrun_server/engine/engine.hpp"

namespace ferrun_server::engine {

boost::asio::awaitable<void> engine_shutdown(std::shared_ptr<ServerEngine> e);

}  // namespace ferrun_server::engine
