// The console's folder choice, settings loading and one-run folder additions.
#include "ferrun_cli/dirs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/settings/store.hpp"
#include "ferrun_core/settings/validate.hpp"

namespace ferrun_cli {

namespace settings = ferrun_core::settings;

std::filesystem::path path_as_typed(const std::filesystem::path& path) {
  if (path.empty()) return path;
  std::filesystem::path absolute = path;
  if (!path.is_absolute()) {
    std::error_code ec;
    absolute = std::filesystem::absolute(path, ec);
    // Without a working folder it stays relative, and whatever takes it refuses it by name.
    if (ec) return path;
  }
  // "." and a trailing "/" name nothing more: "./videos/" is the folder "videos".
  std::filesystem::path out;
  for (const auto& part : absolute) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

settings::AppDirs cli_data_dir_paths(const std::filesystem::path& dir) {
  return settings::AppDirs{dir / "config", dir / "data", dir / "cache", dir / "logs"};
}

std::expected<settings::AppDirs, CliError> cli_app_dirs(
    const std::optional<std::filesystem::path>& data_dir, const settings::EnvLookup& env) {
  if (data_dir) return cli_data_dir_paths(*data_dir);
  auto dirs = settings::app_dirs_from_env(env);
  if (!dirs) return std::unexpected(CliError(std::move(dirs.error())));
  return std::move(*dirs);
}

std::expected<settings::Settings, CliError> cli_load_settings(const settings::AppDirs& dirs) {
  const ferrun_core::fs::RealFileSystem fs;
  const auto path = settings::settings_file_path(dirs);
  auto loaded = settings::load_settings(fs, path);
  if (!loaded) {
    // A bare "Permission denied" would leave the user guessing which file was meant.
    if (const auto* io = loaded.error().get_if<ferrun_core::CoreError::Io>()) {
      return std::unexpected(CliError::message(
          fmt::format("could not read the settings file {}: {}", path.string(), io->error.text())));
    }
    return std::unexpected(CliError(std::move(loaded.error())));
  }
  return std::move(*loaded);
}

void folders_add_unique(std::vector<settings::LibraryFolder>& folders,
                        const std::filesystem::path& path) {
  const auto key = settings::folder_key(settings::folder_path_text({path, true}));
  const bool listed = std::any_of(folders.begin(), folders.end(), [&](const auto& folder) {
    return settings::folder_key(settings::folder_path_text(folder)) == key;
  });
  if (!listed) folders.push_back(settings::LibraryFolder{path, true});
}

}  // namespace ferrun_cli
