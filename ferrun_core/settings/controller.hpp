// The settings controller: the one road by which a running backend's settings change.
// A change is one transaction under a FIFO async lock: validated, compared, handed to
// every applier in order, undone in reverse order when an applier or the save fails,
// saved (on the blocking pool: the save writes a file), made current and announced with
// one SettingsChanged event. Readers take the current snapshot under a short lock.
//
// The controller is written over a settings model (the settings type, its validation
// and its change flags) so that the transaction stands apart from the settings tree:
//   Model::Settings, Model::Change,
//   Model::validate(const Settings&) -> std::expected<void, CoreError>,
//   Model::diff(const Settings& old, const Settings& next) -> Change.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/error.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/async_mutex.hpp"
#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_core::settings {

namespace asio = boost::asio;

inline constexpr std::string_view kControllerLogTarget = "ferrun_core::settings::controller";

// One named applier. `apply(old, next)` acts on what concerns it; called with the two
// swapped, it undoes a change.
template <class S>
class BasicSettingsSubsystem {
 public:
  using Snapshot = std::shared_ptr<const S>;
  virtual ~BasicSettingsSubsystem() = default;
  virtual const char* name() const = 0;
  virtual asio::awaitable<std::expected<void, CoreError>> apply(Snapshot old, Snapshot next) = 0;
};

// Where accepted settings are written. Blocking.
template <class S>
class BasicSettingsStore {
 public:
  virtual ~BasicSettingsStore() = default;
  virtual std::expected<void, CoreError> save(const S& settings) = 0;
};

// Walks the appliers from the last to the first, asking each to go from `next` back to
// `old`. A failed undo is logged and the walk goes on: nothing retries it.
template <class S>
asio::awaitable<void> rollback_settings_change(
    std::vector<std::shared_ptr<BasicSettingsSubsystem<S>>> changed, std::shared_ptr<const S> old,
    std::shared_ptr<const S> next) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    auto undone = co_await (*it)->apply(next, old);
    if (!undone) {
      log::error(kControllerLogTarget, "could not roll a settings change back",
                 {{"subsystem", (*it)->name()}, {"error", undone.error().message()}});
    }
  }
}

template <class Model>
class BasicSettingsController
    : public std::enable_shared_from_this<BasicSettingsController<Model>> {
 public:
  using Settings = typename Model::Settings;
  using Change = typename Model::Change;
  using Snapshot = std::shared_ptr<const Settings>;
  using Subsystem = BasicSettingsSubsystem<Settings>;
  using Store = BasicSettingsStore<Settings>;

  // The initial settings become the first snapshot; nothing is validated, saved or sent.
  static std::shared_ptr<BasicSettingsController> create(
      Settings initial, std::vector<std::shared_ptr<Subsystem>> appliers,
      std::shared_ptr<Store> store, std::shared_ptr<EventSink> events,
      sync::BlockingExecutor blocking) {
    return std::shared_ptr<BasicSettingsController>(
        new BasicSettingsController(std::move(initial), std::move(appliers), std::move(store),
                                    std::move(events), std::move(blocking)));
  }

  Snapshot current() const {
    std::lock_guard lock(current_mutex_);
    return current_;
  }

  // The change between the current settings and `next`, once they are applied, saved and
  // current; or the first error, with every applier that had changed put back.
  asio::awaitable<std::expected<Change, CoreError>> apply(Settings next) {
    auto self = this->shared_from_this();
    auto held = co_await self->apply_lock_.lock();

    if (auto valid = Model::validate(next); !valid) co_return std::unexpected(valid.error());
    const Snapshot old = self->current();
    Change change = Model::diff(*old, next);
    const Snapshot fresh = std::make_shared<const Settings>(std::move(next));

    for (std::size_t i = 0; i < self->appliers_.size(); ++i) {
      auto applied = co_await self->appliers_[i]->apply(old, fresh);
      if (applied) continue;
      std::vector<std::shared_ptr<Subsystem>> changed(
          self->appliers_.begin(), self->appliers_.begin() + static_cast<std::ptrdiff_t>(i));
      co_await rollback_settings_change<Settings>(std::move(changed), old, fresh);
      CoreError error = std::move(applied.error());
      if (error.get_if<CoreError::SettingsApply>()) co_return std::unexpected(std::move(error));
      co_return std::unexpected(
          CoreError::settings_apply(self->appliers_[i]->name(), error.message()));
    }

    auto save = [store = self->store_, fresh] { return store->save(*fresh); };
    auto saved = co_await sync::run_blocking(self->blocking_, save);
    if (!saved) {
      co_await rollback_settings_change<Settings>(self->appliers_, old, fresh);
      co_return std::unexpected(std::move(saved.error()));
    }

    {
      std::lock_guard lock(self->current_mutex_);
      self->current_ = fresh;
    }
    self->events_->emit(LibraryEvent::SettingsChanged{});
    co_return change;
  }

 private:
  BasicSettingsController(Settings initial, std::vector<std::shared_ptr<Subsystem>> appliers,
                          std::shared_ptr<Store> store, std::shared_ptr<EventSink> events,
                          sync::BlockingExecutor blocking)
      : appliers_(std::move(appliers)),
        store_(std::move(store)),
        events_(std::move(events)),
        blocking_(std::move(blocking)),
        current_(std::make_shared<const Settings>(std::move(initial))) {}

  const std::vector<std::shared_ptr<Subsystem>> appliers_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<EventSink> events_;
  const sync::BlockingExecutor blocking_;

  mutable std::mutex current_mutex_;
  Snapshot current_;
  sync::AsyncMutex apply_lock_;
};

}  // namespace ferrun_core::settings
