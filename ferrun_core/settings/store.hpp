// "settings.json": loaded so that the program always comes up with valid settings (a
// damaged file is set aside as ".bad", a usable one is taken section by section and then
// repaired key by key, each repair leaving a notice), and saved validated, pretty-printed
// with a final newline, by atomic replacement, never over a newer schema's file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/settings/settings.hpp"

namespace ferrun_core::settings {

inline constexpr std::uint64_t kSettingsFileLimit = 4 * 1024 * 1024;
inline constexpr int kMaxRepairPasses = 64;

struct LoadedSettings {
  Settings settings;                 // valid
  std::vector<std::string> notices;  // the repairs, in the order they were made
};

// Fails only with Io (a read error other than not found), the newer-schema error, or a
// validation error that is not InvalidSettings. Every notice is logged.
std::expected<LoadedSettings, CoreError> load_settings_with_notices(
    const fs::FileSystem& fs, const std::filesystem::path& path);
std::expected<Settings, CoreError> load_settings(const fs::FileSystem& fs,
                                                 const std::filesystem::path& path);

CoreError newer_settings_schema_error(std::uint64_t schema);

// The defaults with the one notice "damaged (<reason>); using the default settings" and
// how the set-aside went; `bytes` are set aside as ".bad" when the file was read.
LoadedSettings fall_back_to_default_settings(const fs::FileSystem& fs,
                                             const std::filesystem::path& path,
                                             std::string_view reason,
                                             std::optional<std::span<const std::uint8_t>> bytes);

// Drops blank folders and later holders of an earlier folder's key, keeping the order.
void drop_blank_and_duplicate_folders(std::vector<LibraryFolder>& folders);
// Drops folders whose path no walk could use (a NUL in it, or relative), keeping the order.
void drop_unusable_folders(std::vector<LibraryFolder>& folders);

// Where accepted settings are written.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::expected<void, CoreError> save(const Settings& settings) = 0;
};

class JsonSettingsStore final : public SettingsStore {
 public:
  JsonSettingsStore(std::filesystem::path path, std::shared_ptr<const fs::FileSystem> fs)
      : path_(std::move(path)), fs_(std::move(fs)) {}

  const std::filesystem::path& path() const { return path_; }
  const fs::FileSystem& file_system() const { return *fs_; }

  std::expected<LoadedSettings, CoreError> load_with_notices() const {
    return load_settings_with_notices(*fs_, path_);
  }
  std::expected<void, CoreError> save(const Settings& settings) override;

 private:
  std::filesystem::path path_;
  std::shared_ptr<const fs::FileSystem> fs_;
};

std::expected<void, CoreError> save_settings(const JsonSettingsStore& store,
                                             const Settings& settings);

}  // namespace ferrun_core::settings
