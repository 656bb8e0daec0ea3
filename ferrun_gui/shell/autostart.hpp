// Starting the program when the user logs on: the registration interface, and the settings
// applier "autostart" that follows app.autostart and app.start_minimized with it. The
// registration touches the system (files, child processes), so the applier runs it on the
// blocking pool, never on a runtime worker.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/settings/controller.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_gui/shell/gui_error.hpp"

namespace ferrun_gui {

// The registration's name: a fixed reverse-domain name of the program.
inline constexpr std::string_view kAppIdentifier = "com.quorvel.server";

// What starts the program at log-on: the program's path in double quotes, then
// " --minimized" when it is to start hidden.
std::string run_value_data(const std::filesystem::path& program, bool start_minimized);

class AutostartRegistration {
 public:
  virtual ~AutostartRegistration() = default;
  virtual std::expected<bool, GuiError> is_registered() = 0;
  // Registers `program` (replacing any registration) or removes the registration.
  virtual std::expected<void, GuiError> set(const std::filesystem::path& program, bool enabled,
                                            bool start_minimized) = 0;
};

class AutostartApplier final : public ferrun_core::settings::SettingsSubsystem {
 public:
  AutostartApplier(std::filesystem::path program, std::shared_ptr<AutostartRegistration> backend,
                   ferrun_core::sync::BlockingExecutor blocking);

  const char* name() const override { return "autostart"; }
  // Acts only when the change touches autostart (its switch, or start_minimized while it
  // stays on); a failed registration is SettingsApply "autostart" with the error's text.
  boost::asio::awaitable<std::expected<void, ferrun_core::CoreError>> apply(
      ferrun_core::settings::SettingsSnapshot old,
      ferrun_core::settings::SettingsSnapshot next) override;

 private:
  const std::filesystem::path program_;
  const std::shared_ptr<AutostartRegistration> backend_;
  const ferrun_core::sync::BlockingExecutor blocking_;
};

}  // namespace ferrun_gui
