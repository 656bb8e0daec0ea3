// The autostart applier and the registration's data.
#include "ferrun_gui/shell/autostart.hpp"

#include "ferrun_core/settings/change.hpp"

namespace ferrun_gui {

// Builds the log-on command line and keeps the autostart registration in step with the settings.
// On a settings change, apply compares the old and new snapshots, returns success at once if
// autostart is not affected, and otherwise hands the registration to the blocking executor and
// awaits its result.
std::string run_value_data(const std::filesystem::path& program, bool start_minimized) {
  std::string data = "\"" + program.string() + "\"";
  if (start_minimized) data += " --minimized";
  return data;
}

AutostartApplier::AutostartApplier(std::filesystem::path program,
                                   std::shared_ptr<AutostartRegistration> backend,
                                   ferrun_core::sync::BlockingExecutor blocking)
    : program_(std::move(program)), backend_(std::move(backend)), blocking_(std::move(blocking)) {}

boost::asio::awaitable<std::expected<void, ferrun_core::CoreError>> AutostartApplier::apply(
    ferrun_core::settings::SettingsSnapshot old, ferrun_core::settings::SettingsSnapshot next) {
  if (!ferrun_core::settings::diff_settings(*old, *next).autostart_changed) {
    co_return std::expected<void, ferrun_core::CoreError>();
  }
  // A switched-off autostart goes through the same call, where enabled as false removes the
  // registration.
  const bool enabled = next->app.autostart;
  const bool start_minimized = next->app.start_minimized;
  // The job captures copies by value, so it does not reach into this object from the other thread
  // and shares ownership of the backend while it runs.
  auto backend = backend_;
  auto program = program_;
  auto registration = [backend, program, enabled, start_minimized] {
    return backend->set(program, enabled, start_minimized);
  };
  auto done = co_await ferrun_core::sync::run_blocking(blocking_, registration);
  if (!done) {
    co_return std::unexpected(
        ferrun_core::CoreError::settings_apply("autostart", done.error().message()));
  }
  co_return std::expected<void, ferrun_core::CoreError>();
}

}  // namespace ferrun_gui
