// The Linux registration for starting at log-on: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<app identifier>.desktop (else ~/.config/autostart), whose Exec
// line holds the registration's data. Enabling writes the whole entry (replacing whatever
// is there); disabling reads it first and deletes it only when it has an Exec line.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/shell/autostart.hpp"

namespace ferrun_gui::platform {

// The entry's path from the environment: XDG_CONFIG_HOME when absolute, else HOME/.config.
std::expected<std::filesystem::path, GuiError> autostart_entry_path(
    const ferrun_core::settings::EnvLookup& env);

// The Exec value that starts `program` (quoted and escaped by the desktop entry rules, so
// that any path survives), then " --minimized" when asked.
std::string desktop_exec_value(const std::filesystem::path& program, bool start_minimized);
// The whole entry around an Exec value.
std::string desktop_entry_text(std::string_view exec);
// The Exec value of the entry's [Desktop Entry] group, its string escapes undone; none
// without one.
std::optional<std::string> desktop_entry_exec(std::string_view text);

// The running program's own file, as the registration names it.
std::expected<std::filesystem::path, GuiError> own_program_path();

class XdgAutostart final : public AutostartRegistration {
 public:
  explicit XdgAutostart(std::filesystem::path entry) : entry_(std::move(entry)) {}

  // The Exec value of the entry, none when there is no entry or it has no Exec line.
  std::expected<std::optional<std::string>, GuiError> query();
  std::expected<bool, GuiError> is_registered() override;
  std::expected<void, GuiError> set(const std::filesystem::path& program, bool enabled,
                                    bool start_minimized) override;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
};

// The registration of this system, at the entry path the environment gives.
std::expected<std::shared_ptr<AutostartRegistration>, GuiError> autostart_backend_from_env(
    const ferrun_core::settings::EnvLookup& env);

}  // namespace ferrun_gui::platform
