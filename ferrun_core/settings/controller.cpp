// The settings transaction: appliers in order, undo in reverse, save on the blocking pool.
#include "ferrun_core/settings/controller.hpp"

#include <cstddef>
#include <utility>

#include "ferrun_core/log.hpp"
#include "ferrun_core/settings/validate.hpp"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ferrun_core::settings {

// Carries a settings change through the appliers, the store and the current snapshot, and takes it
// back when a step fails. The apply coroutine holds one lock from validation to the final event,
// so changes run one after another and each is compared with the settings the previous one left.
// Both snapshots travel as shared pointers, which keeps them alive across every suspension and
// lets the undo pass the same pair in swapped order.
asio::awaitable<void> rollback_settings_change(SettingsAppliers changed, SettingsSnapshot old,
                                               SettingsSnapshot next) {
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    auto undone = co_await (*it)->apply(next, old);
    if (!undone) {
      log::error(kControllerLogTarget, "could not roll a settings change back",
                 {{"subsystem", (*it)->name()}, {"error", undone.error().message()}});
    }
  }
}

// The constructor is private, so std::make_shared cannot reach it; apply needs a shared owner for
// shared_from_this.
std::shared_ptr<SettingsController> SettingsController::create(Settings initial,
                                                               SettingsAppliers appliers,
                                                               std::shared_ptr<SettingsStore> store,
                                                               std::shared_ptr<EventSink> events,
                                                               sync::BlockingExecutor blocking) {
  return std::shared_ptr<SettingsController>(
      new SettingsController(std::move(initial), std::move(appliers), std::move(store),
                             std::move(events), std::move(blocking)));
}

SettingsController::SettingsController(Settings initial, SettingsAppliers appliers,
                                       std::shared_ptr<SettingsStore> store,
                                       std::shared_ptr<EventSink> events,
                                       sync::BlockingExecutor blocking)
    : appliers_(std::move(appliers)),
      store_(std::move(store)),
      events_(std::move(events)),
      blocking_(std::move(blocking)),
      current_(std::make_shared<const Settings>(std::move(initial))) {}

// Copies the pointer under the lock, so a caller's snapshot stays valid and unchanged after later
// changes.
SettingsSnapshot SettingsController::current() const {
  std::lock_guard lock(current_mutex_);
  return current_;
}

asio::awaitable<std::expected<SettingsChange, CoreError>> SettingsController::apply(Settings next) {
  // Keeps the controller alive while the coroutine is suspended, even if every other owner lets
  // go.
  auto self = shared_from_this();
  auto held = co_await self->apply_lock_.lock();

  if (auto valid = validate_settings(next); !valid) co_return std::unexpected(valid.error());
  const SettingsSnapshot old = self->current();
  // Must run before the next line, which moves `next` away.
  const SettingsChange change = diff_settings(*old, next);
  const SettingsSnapshot fresh = std::make_shared<const Settings>(std::move(next));

  for (std::size_t i = 0; i < self->appliers_.size(); ++i) {
    auto applied = co_await self->appliers_[i]->apply(old, fresh);
    if (applied) continue;
    // Only the appliers before the failed one are undone: a failure at i = 2 rolls back 1, then 0,
    // and a failure at 0 gives an empty list. The failed applier gets no undo call.
    SettingsAppliers changed(self->appliers_.begin(),
                             self->appliers_.begin() + static_cast<std::ptrdiff_t>(i));
    co_await rollback_settings_change(std::move(changed), old, fresh);
    CoreError error = std::move(applied.error());
    // An error that is already of this kind goes out as it is; others are wrapped with the
    // applier's name.
    if (error.get_if<CoreError::SettingsApply>()) co_return std::unexpected(std::move(error));
    co_return std::unexpected(
        CoreError::settings_apply(self->appliers_[i]->name(), error.message()));
  }

  // The save writes a file: it goes to the blocking pool, never onto a runtime worker.
  auto save = [store = self->store_, fresh] { return store->save(*fresh); };
  auto saved = co_await sync::run_blocking(self->blocking_, save);
  if (!saved) {
    // By now every applier has changed, so the whole list is undone.
    co_await rollback_settings_change(self->appliers_, old, fresh);
    co_return std::unexpected(std::move(saved.error()));
  }

  {
    // Readers see the old snapshot until the save has succeeded. Nothing is awaited while this
    // mutex is held.
    std::lock_guard lock(self->current_mutex_);
    self->current_ = fresh;
  }
  self->events_->emit(LibraryEvent::SettingsChanged{});
  co_return change;
}

}  // namespace ferrun_core::settings
