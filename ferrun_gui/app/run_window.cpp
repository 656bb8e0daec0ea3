// The window's entry: the real window, tray, backend, pickers and session thread.
#include "ferrun_gui/app/run_window.hpp"

#include <fmt/format.h>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/glfw_window.hpp"
#include "ferrun_gui/app/platform/color_scheme.hpp"
#include "ferrun_gui/app/platform/zenity_dialogs.hpp"
#include "ferrun_gui/host/action_tasks.hpp"
#include "ferrun_gui/host/session_answers.hpp"
#include "ferrun_gui/shell/platform/ayatana_tray.hpp"

namespace ferrun_gui::app {

namespace settings = ferrun_core::settings;

std::string WindowError::debug() const {
  std::string quoted;
  for (const char c : message) {
    // Quotes and backslashes get a backslash in front and other characters pass unchanged: a"b
    // becomes a\"b.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("WindowError {{ message: \"{}\" }}", quoted);
}

namespace {

AppServices program_services(const settings::EnvLookup& env) {
  AppServices services;
  services.repaint = &GlfwWindow::wake;
  if (auto dirs = settings::app_dirs_from_env(env)) {
    // The tray platform is shared by the services and both closures, so it lives as long as the
    // last of them. make_tray hands out only a reference to it.
    auto platform = std::make_shared<platform::AyatanaTray>(dirs->cache_dir, env);
    services.tray_platform = platform;
    services.tray_dispatch = [platform] { platform->dispatch(); };
    services.make_tray = [platform](tray::RepaintFn repaint) {
      return tray::tray_create(*platform, std::move(repaint));
    };
  } else {
    // Without the program's folders, tray_platform and tray_dispatch keep their defaults, and
    // asking for a tray gives this error text instead of stopping the window.
    services.make_tray = [](tray::RepaintFn) -> std::expected<tray::Tray, std::string> {
      return std::unexpected(std::string("no cache folder for the tray's icon"));
    };
  }
  services.start_backend =
      [env](RepaintFn repaint) -> std::expected<std::unique_ptr<HostLink>, GuiError> {
    auto host = host_start(HostStartInputs{.env = env, .repaint = std::move(repaint)});
    if (!host) return std::unexpected(std::move(host.error()));
    return std::make_unique<LiveHostLink>(std::move(*host));
  };
  services.dialogs = std::make_unique<platform::ZenityDialogs>(env);
  services.start_session = [](const SessionHandler& handler, std::function<void()> over) {
    return session_events_start(host_session_answers(*handler), session_sources_from_system(),
                                std::move(over));
  };
  return services;
}

}  // namespace

WindowOutcome gui_run_window(std::optional<settings::InstanceLock> lock, bool start_minimized) {
  const settings::EnvLookup env = settings::process_env;
  // The window opens invisible and is shown only once the app is built and has not chosen to stay
  // hidden, so a minimized start does not flash a window.
  auto window = GlfwWindow::open(
      WindowOptions{.visible = false, .desktop_color_scheme = platform::desktop_color_scheme(env)});
  if (!window) return std::unexpected(std::move(window.error()));
  std::optional<std::filesystem::path> show_request_folder;
  // The folder is known only through the lock; without a lock the app gets no folder for show
  // requests.
  if (lock) show_request_folder = lock->data_dir();
  auto app = app_new(**window, program_services(env), show_request_folder, start_minimized);
  if (!app->hidden) (*window)->show_and_focus();
  (*window)->run(*app);
  // The order matters: the app was built on a reference to the window, so it goes first, then the
  // window. The instance lock is released last, so another instance cannot take it while this one
  // is still closing down.
  app.reset();
  window->reset();
  lock.reset();
  return {};
}

}  // namespace ferrun_gui::app
