// The settings controller: the one road by which a running backend's settings change.
// A change is one transaction under a FIFO async lock: validated, compared, handed to
// every applier in order, undone in reverse order when an applier or the save fails,
// saved (on the blocking pool: the save writes a file), made current and announced with
// one SettingsChanged event. Readers take the current snapshot under a short lock.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/error.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/settings/change.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/settings/store.hpp"
#include "ferrun_core/sync/async_mutex.hpp"
#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_core::settings {

namespace asio = boost::asio;

inline constexpr std::string_view kControllerLogTarget = "ferrun_core::settings::controller";

// One named applier ("server", "library", "jobs", "autostart"). `apply(old, next)` acts on
// what concerns it; called with the two swapped, it undoes a change.
class SettingsSubsystem {
 public:
  virtual ~SettingsSubsystem() = default;
  virtual const char* name() const = 0;
  virtual asio::awaitable<std::expected<void, CoreError>> apply(SettingsSnapshot old,
                                                                SettingsSnapshot next) = 0;
};

using SettingsAppliers = std::vector<std::shared_ptr<SettingsSubsystem>>;

// Walks the appliers from the last to the first, asking each to go from `next` back to
// `old`. A failed undo is logged and the walk goes on: nothing retries it.
asio::awaitable<void> rollback_settings_change(SettingsAppliers changed, SettingsSnapshot old,
                                               SettingsSnapshot next);

class SettingsController : public std::enable_shared_from_this<SettingsController> {
 public:
  // The initial settings become the first snapshot; nothing is validated, saved or sent.
  static std::shared_ptr<SettingsController> create(Settings initial, SettingsAppliers appliers,
                                                    std::shared_ptr<SettingsStore> store,
                                                    std::shared_ptr<EventSink> events,
                                                    sync::BlockingExecutor blocking);

  SettingsSnapshot current() const;

  // The change between the current settings and `next`, once they are applied, saved and
  // current; or the first error, with every applier that had changed put back.
  asio::awaitable<std::expected<SettingsChange, CoreError>> apply(Settings next);

 private:
  SettingsController(Settings initial, SettingsAppliers appliers,
                     std::shared_ptr<SettingsStore> store, std::shared_ptr<EventSink> events,
                     sync::BlockingExecutor blocking);

  const SettingsAppliers appliers_;
  const std::shared_ptr<SettingsStore> store_;
  const std::shared_ptr<EventSink> events_;
  const sync::BlockingExecutor blocking_;

  mutable std::mutex current_mutex_;
  SettingsSnapshot current_;
  sync::AsyncMutex apply_lock_;
};

// The blocking pool is where the store's save runs.
inline std::shared_ptr<SettingsController> settings_controller_new(
    Settings initial, SettingsAppliers appliers, std::shared_ptr<SettingsStore> store,
    std::shared_ptr<EventSink> events, sync::BlockingExecutor blocking) {
  return SettingsController::create(std::move(initial), std::move(appliers), std::move(store),
                                    std::move(events), std::move(blocking));
}

inline SettingsSnapshot settings_controller_current(const SettingsController& controller) {
  return controller.current();
}

}  // namespace ferrun_core::settings
