// The backend host as the session thread's SessionHost.
#include "ferrun_gui/host/session_answers.hpp"

#include "ferrun_core/library/runtime/runtime.hpp"

namespace ferrun_gui {

namespace {

class HostSession final : public SessionHost {
 public:
  explicit HostSession(compose::HostHandle host) : host_(std::move(host)) {}

  void shutdown_and_wait() override { compose::host_shutdown_once_blocking(host_); }

  void rescan_and_refresh_checks() override {
    const auto stack = compose::host_running(*host_);
    if (!stack) return;
    // Folders on shares or disks may have changed while the machine slept.
    ferrun_core::library::library_runtime_rescan(*stack->backend.library_runtime);
    host_->tasks.spawn(compose::host_refresh_checks(host_), "refresh the checks after resume");
  }

 private:
  compose::HostHandle host_;
};

}  // namespace

std::shared_ptr<SessionHost> host_session_answers(compose::HostHandle host) {
  return std::make_shared<HostSession>(std::move(host));
}

}  // namespace ferrun_gui
