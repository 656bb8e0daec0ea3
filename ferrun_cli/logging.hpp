// Terminal logging of the console program: the shared log filter read from SPDLOG_LEVEL
// and one global logger whose lines go to standard error, coloured unless NO_COLOR is set.
// Standard output stays for the commands' own results, so their JSON remains
// machine-readable whatever is logged.
#pragma once

#include <iosfwd>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/compose/log_filter.hpp"

namespace ferrun_cli {

// Colour is on unless NO_COLOR holds a non-empty text.
bool log_colour_wanted(const ferrun_core::settings::EnvLookup& env);

// Installs the process's one terminal logger on standard error. Directives that cannot be
// read are reported on `report` and skipped; without a usable one only ERROR events pass.
void install_terminal_logging(const ferrun_core::settings::EnvLookup& env, std::ostream& report);

}  // namespace ferrun_cli
