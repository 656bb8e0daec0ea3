// Running the system's "hostname" program: found on the absolute folders of PATH (never
// the current folder), started without arguments, its standard output read to the end.
#pragma once

#include <optional>

#include "ferrun_gui/compose/hostname_output.hpp"

namespace ferrun_gui::compose::platform {

// None when no "hostname" could be started. Blocking.
std::optional<HostnameOutput> run_hostname();

}  // namespace ferrun_gui::compose::platform
