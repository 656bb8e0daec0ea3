// Showing a folder in the desktop's file manager: "xdg-open" with the folder as its only
// argument, found on the absolute folders of PATH only and started from an argument
// vector, never through a shell. Nobody waits for it: the child is reaped on the pool
// given, so that the caller returns as soon as it has started.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_gui::platform {

inline constexpr std::string_view kFolderViewer = "xdg-open";

// The start error's text on failure (the viewer missing from PATH included).
std::expected<void, std::string> open_folder_in_viewer(const std::filesystem::path& folder,
                                                       const ferrun_core::settings::EnvLookup& env,
                                                       ferrun_core::sync::BlockingExecutor reaper);

}  // namespace ferrun_gui::platform
