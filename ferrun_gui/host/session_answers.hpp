// The session thread's view of the backend host: its one-time shutdown, and after waking
// from sleep a fresh run of the host's checks.
#pragma once

#include <memory>

#include "ferrun_gui/compose/host.hpp"
#include "ferrun_gui/shell/session_host.hpp"

namespace ferrun_gui {

std::shared_ptr<SessionHost> host_session_answers(compose::HostHandle host);

}  // namespace ferrun_gui
