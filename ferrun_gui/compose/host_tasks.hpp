// The backend host's tasks: the start task (composition, then the running stack and its
// tasks), the settings applier, and the event watcher that turns changes into repaints
// and the backend's messages for the user into notices.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "ferrun_gui/compose/host.hpp"

namespace ferrun_gui::compose {

boost::asio::awaitable<void> backend_start_task(HostHandle host);

// Until the command channel closes.
boost::asio::awaitable<void> settings_applier_task(HostHandle host,
                                                   std::shared_ptr<const RunningStack> stack);

// Until the shutdown is announced on the event channel or the channel closes.
boost::asio::awaitable<void> host_events_task(HostHandle host,
                                              std::shared_ptr<const RunningStack> stack);

}  // namespace ferrun_gui::compose
