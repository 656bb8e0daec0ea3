// Where a console run keeps its settings, state and cache (the per-user folders, or one
// portable directory given with --data-dir), the loading of its settings, and the adding
// of a library folder for one run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "ferrun_cli/cli_error.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"

namespace ferrun_cli {

// A folder or file the user typed: a relative path names one below the current folder,
// as it would for any program; "." components and a trailing "/" are dropped. Library
// walks and tool starts take absolute paths only.
std::filesystem::path path_as_typed(const std::filesystem::path& path);

// DIR/config, DIR/data, DIR/cache and DIR/logs, with DIR as written; nothing is created.
ferrun_core::settings::AppDirs cli_data_dir_paths(const std::filesystem::path& dir);

// The portable folders below `data_dir` when given, else the per-user ones.
std::expected<ferrun_core::settings::AppDirs, CliError> cli_app_dirs(
    const std::optional<std::filesystem::path>& data_dir,
    const ferrun_core::settings::EnvLookup& env = ferrun_core::settings::process_env);

// "settings.json" of the config folder, loaded with repair; a missing file gives the
// defaults. Nothing is ever written back.
std::expected<ferrun_core::settings::Settings, CliError> cli_load_settings(
    const ferrun_core::settings::AppDirs& dirs);

// Appends `path` as an enabled folder unless a folder with the same key is listed already,
// whatever that entry's enabled flag.
void folders_add_unique(std::vector<ferrun_core::settings::LibraryFolder>& folders,
                        const std::filesystem::path& path);

}  // namespace ferrun_cli
