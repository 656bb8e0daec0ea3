// The desktop's light or dark preference on Linux: the freedesktop "color-scheme" setting
// read through the settings portal on the session bus.
#pragma once

#include <cstdint>
#include <optional>

#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_gui::platform {

// 0 no preference, 1 prefers dark, 2 prefers light; none when no portal answers.
std::optional<std::uint32_t> desktop_color_scheme(const ferrun_core::settings::EnvLookup& env);

}  // namespace ferrun_gui::platform
