// The name headsets are shown when the settings name none: the computer's name from the
// environment, else what the "hostname" program prints, else "PC".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/compose/hostname_output.hpp"

namespace ferrun_gui::compose {

inline constexpr std::string_view kFallbackDeviceName = "PC";

using HostnameQuery = std::function<std::optional<HostnameOutput>()>;

// COMPUTERNAME, then HOSTNAME, each as stored when it is valid UTF-8 and holds more than
// white space; then the trimmed output of a successful "hostname"; then "PC".
std::string default_device_name_from(const ferrun_core::settings::EnvLookup& env,
                                     const HostnameQuery& hostname);

// From the process environment and the system's "hostname". Blocking; called by the hosts
// before they build the backend's configuration.
std::string default_device_name();

}  // namespace ferrun_gui::compose
