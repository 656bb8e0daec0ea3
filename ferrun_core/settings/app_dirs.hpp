// The four per-user folders of the program, the names of the files in them, and the two
// single-instance files of the data folder: the exclusive lock on "instance.lock" and the
// "show.request" flag through which a second copy asks the running one to show itself.
//
// Linux: APPDATA and LOCALAPPDATA are honoured when set; otherwise the config base is
// XDG_CONFIG_HOME (or ~/.config) and the data base XDG_DATA_HOME (or ~/.local/share).
// The lock is flock(2), which a second open of the file conflicts with even inside one
// process, and which the system drops with the process.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/unique_fd.hpp"

namespace ferrun_core::settings {

inline constexpr std::string_view kAppFolderName = "Quorvel Server";

struct AppDirs {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::filesystem::path logs_dir;
  bool operator==(const AppDirs&) const = default;
};

// A variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Looks the variables up in the process environment.
std::optional<std::string> process_env(std::string_view name);

// Nothing is created on disk and nothing is canonicalised. Fails with CoreError Io (not
// found) "the environment variable APPDATA is not set" (or LOCALAPPDATA) when no base
// folder can be found; an empty value counts as unset.
std::expected<AppDirs, CoreError> app_dirs_from_env(const EnvLookup& lookup);

std::filesystem::path settings_file_path(const AppDirs& dirs);
std::filesystem::path server_id_path(const AppDirs& dirs);
std::filesystem::path user_state_path(const AppDirs& dirs);
std::filesystem::path library_state_path(const AppDirs& dirs);
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);
std::filesystem::path show_request_path(const std::filesystem::path& data_dir);

// Held for the program's whole life; dropping it releases the lock. The lock file itself
// stays on disk and is never written, truncated or deleted.
class InstanceLock {
 public:
  InstanceLock(std::filesystem::path data_dir, fs::UniqueFd fd)
      : data_dir_(std::move(data_dir)), fd_(std::move(fd)) {}
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  fs::UniqueFd fd_;
};

struct InstanceLockError {
  struct AlreadyRunning {};
  struct Io {
    IoError error;
  };
  std::variant<AlreadyRunning, Io> value;

  bool already_running() const { return std::holds_alternative<AlreadyRunning>(value); }
  std::string message() const;
};

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& data_dir);

// Writes "show" into the data folder's "show.request" (a plain write, not a replacement).
std::expected<void, IoError> request_instance_show(const std::filesystem::path& data_dir);

// Deletes "show.request": true when this call removed it. Never fails.
bool take_show_request(const std::filesystem::path& data_dir);

}  // namespace ferrun_core::settings
