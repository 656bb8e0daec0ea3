// The window's one view of the backend: snapshots to draw, actions to send, its visibility
// and the session handler. LiveHostLink is the backend host of the compose module behind
// it; FailedHostLink stands in when the host itself could not start (folders, settings
// file, runtime), so that the window still opens and says why.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ferrun_gui/compose/host.hpp"
#include "ferrun_gui/records/panel.hpp"
#include "ferrun_gui/records/ui_action.hpp"
#include "ferrun_gui/shell/gui_error.hpp"

namespace ferrun_gui {

struct ActionServices;  // action_tasks.hpp

using compose::HostSnapshot;

inline constexpr std::string_view kFailedBackendPrefix = "The server could not start: ";

// What the session thread calls with its events; it shares the host, not the window.
using SessionHandler = std::shared_ptr<const compose::HostHandle>;

class HostLink {
 public:
  virtual ~HostLink() = default;
  virtual HostSnapshot snapshot() = 0;
  virtual void send(HostAction action) = 0;
  virtual void set_window_visible(bool visible) = 0;
  virtual std::optional<SessionHandler> session_handler() = 0;
};

class LiveHostLink final : public HostLink {
 public:
  // With the system's services, or `services` (action_tasks.hpp).
  explicit LiveHostLink(std::unique_ptr<compose::BackendHost> host);
  LiveHostLink(std::unique_ptr<compose::BackendHost> host, ActionServices services);
  ~LiveHostLink() override;

  HostSnapshot snapshot() override { return host_->snapshot(); }
  // Dropped with a DEBUG line unless the backend runs (host_send_action).
  void send(HostAction action) override;
  void set_window_visible(bool visible) override;
  std::optional<SessionHandler> session_handler() override;

  const compose::HostHandle& host() const { return host_->shared(); }

 private:
  std::unique_ptr<compose::BackendHost> host_;
  std::unique_ptr<const ActionServices> services_;
};

class FailedHostLink final : public HostLink {
 public:
  explicit FailedHostLink(const GuiError& error)
      : text_(std::string(kFailedBackendPrefix) + error.message()) {}

  HostSnapshot snapshot() override;
  void send(HostAction action) override;
  void set_window_visible(bool) override {}
  std::optional<SessionHandler> session_handler() override { return std::nullopt; }

 private:
  std::string text_;
  bool dismissed_ = false;
};

// Where host_start finds what it needs; the real process's by default.
struct HostStartInputs {
  ferrun_core::settings::EnvLookup env = ferrun_core::settings::process_env;
  app::RepaintFn repaint;
};

// The program folders, the settings, the device name, the program's path and the runtime;
// the composition itself runs afterwards on the runtime. Returns quickly.
std::expected<std::unique_ptr<compose::BackendHost>, GuiError> host_start(HostStartInputs inputs);

}  // namespace ferrun_gui
