// The window's backends: the host's, the stand-in after a failed start, and host_start.
#include "ferrun_gui/host/link.hpp"

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/settings/store.hpp"
#include "ferrun_gui/compose/device_name.hpp"
#include "ferrun_gui/host/action_tasks.hpp"
#include "ferrun_gui/shell/autostart.hpp"
#include "ferrun_gui/shell/logging/buffer.hpp"
#include "ferrun_gui/shell/platform/xdg_autostart.hpp"

namespace ferrun_gui {

namespace {

namespace compose = ferrun_gui::compose;
namespace settings = ferrun_core::settings;

// The longest tail that process_log_tail asks the buffer for.
constexpr std::size_t kSnapshotLogLines = 200;

// Gives null when the process has no log buffer, so whoever reads the tail has to handle null as
// well as an empty list.
compose::LogTail process_log_tail() {
  const auto buffer = logging::log_buffer_global();
  if (!buffer) return nullptr;
  return buffer->shared_tail(kSnapshotLogLines);
}

}  // namespace

LiveHostLink::LiveHostLink(std::unique_ptr<compose::BackendHost> host)
    : LiveHostLink(std::move(host), ActionServices{}) {}

// The services sit behind a pointer because link.hpp only forward-declares ActionServices.
LiveHostLink::LiveHostLink(std::unique_ptr<compose::BackendHost> host, ActionServices services)
    : host_(std::move(host)),
      services_(std::make_unique<const ActionServices>(std::move(services))) {}

// Defined here, where ActionServices is complete: destroying the unique_ptr to it needs the full
// type, which link.hpp does not give.
LiveHostLink::~LiveHostLink() = default;

void LiveHostLink::send(HostAction action) {
  host_send_action(host_->shared(), std::move(action), *services_);
}

void LiveHostLink::set_window_visible(bool visible) {
  host_->shared()->window_visible.store(visible);
}

// Each call puts a new copy of the handle on the heap, so the session thread keeps its own share
// of the host.
std::optional<SessionHandler> LiveHostLink::session_handler() {
  return std::make_shared<const compose::HostHandle>(host_->shared());
}

// Made from scratch at each call. Settings and log tail point at empty values rather than null, so
// the window can draw them as it would a stopped server's.
HostSnapshot FailedHostLink::snapshot() {
  HostSnapshot snap;
  snap.server = compose::server_status_empty(ferrun_core::ServerStatus::Stopped{});
  snap.library = ferrun_core::library::library_snapshot_empty(0, 0);
  snap.settings = std::make_shared<const settings::Settings>();
  snap.log_tail = std::make_shared<const std::vector<std::string>>();
  // The notice returns in each snapshot until it is dismissed; nothing sets dismissed_ back.
  if (!dismissed_) {
    snap.notices.push_back(compose::Notice{.text = text_, .kind = compose::NoticeKind::Error});
  }
  return snap;
}

// Other actions are dropped, as there is no backend to take them.
void FailedHostLink::send(HostAction action) {
  if (std::holds_alternative<UiAction::DismissNotices>(action.value)) dismissed_ = true;
}

// Each step returns its own error at once. The folders come first because the settings file's path
// is made from them, and the runtime comes last, so an earlier failure leaves no runtime to stop.
std::expected<std::unique_ptr<compose::BackendHost>, GuiError> host_start(HostStartInputs inputs) {
  auto dirs = settings::app_dirs_from_env(inputs.env);
  if (!dirs) return std::unexpected(GuiError{GuiError::Core{std::move(dirs.error())}});
  std::string device_name = compose::default_device_name();
  auto autostart = platform::autostart_backend_from_env(inputs.env);
  if (!autostart) return std::unexpected(std::move(autostart.error()));
  auto program = platform::own_program_path();
  if (!program) return std::unexpected(std::move(program.error()));

  const ferrun_core::fs::RealFileSystem fs;
  auto loaded = settings::load_settings(fs, settings::settings_file_path(*dirs));
  if (!loaded) return std::unexpected(GuiError{GuiError::Core{std::move(loaded.error())}});

  std::unique_ptr<compose::HostRuntime> runtime;
  // A std::system_error becomes an IoError with the same code, so the caller meets this failure in
  // the returned value like the others.
  try {
    runtime = std::make_unique<compose::HostRuntime>(compose::window_runtime_options());
  } catch (const std::system_error& e) {
    return std::unexpected(
        GuiError{GuiError::Io{ferrun_core::IoError::from_errno(e.code().value())}});
  }

  compose::HostConfig config;
  config.backend.dirs = *dirs;
  config.backend.settings = std::move(*loaded);
  config.backend.default_device_name = std::move(device_name);
  config.backend.log_target = std::string(compose::kGuiLogTarget);
  // Captured by copy, since inputs ends with this call. Without a repaint function the member
  // stays unset.
  if (inputs.repaint) config.repaint = [repaint = inputs.repaint] { (*repaint)(); };
  // Program and autostart are captured by value because the locals are gone when the backend calls
  // this with its pool.
  config.extra_appliers = [program = *program,
                           autostart = *autostart](ferrun_core::sync::BlockingExecutor pool) {
    return settings::SettingsAppliers{
        std::make_shared<AutostartApplier>(program, autostart, std::move(pool))};
  };
  config.log_tail = process_log_tail;
  return std::make_unique<compose::BackendHost>(std::move(config), std::move(runtime));
}

}  // namespace ferrun_gui
