// The dialog shown when the window cannot open. On Linux its text goes to standard error,
// and, when a display is there and zenity is installed, zenity shows it as an error box
// that the program waits for.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_gui {

inline constexpr std::string_view kDisplayName = "Quorvel Server";

std::string failure_dialog_body(std::string_view window_error);

// The first executable file named `name` in the folders of PATH (split at ":").
std::optional<std::filesystem::path> find_on_path(const ferrun_core::settings::EnvLookup& env,
                                                  std::string_view name);

// zenity's argument vector for the box (program first), or none without a display
// (DISPLAY or WAYLAND_DISPLAY) or without zenity.
std::optional<std::vector<std::string>> zenity_dialog_command(
    const ferrun_core::settings::EnvLookup& env, std::string_view body);

// Writes the body to `err` and, where zenity can show it, waits until the box is closed;
// its answer is ignored.
void show_failure_dialog(const ferrun_core::settings::EnvLookup& env, std::string_view body,
                         std::ostream& err);

}  // namespace ferrun_gui
