// The "server" applier's one request and the reasons it reports.
#include "ferrun_server/engine/settings_applier.hpp"

#include "ferrun_core/settings/validate.hpp"
#include "ferrun_server/engine/server_error.hpp"

namespace ferrun_server::engine {

namespace {

// Checks a copy of the new settings, queues it for the engine loop together with a oneshot reply,
// and suspends until the loop answers. The handle's settings value moves to the new settings as
// soon as the request is queued, and goes back to what the engine publishes if the loop answers
// with an error. Refusals, whatever their cause, leave as a settings_apply error.
constexpr const char* kSettingsApplierLog = "server";

std::unexpected<ferrun_core::CoreError> refused(const ServerError& error) {
  return std::unexpected(
      ferrun_core::CoreError::settings_apply(kSettingsApplierLog, error.message()));
}

}  // namespace

boost::asio::awaitable<std::expected<void, ferrun_core::CoreError>> ServerSettingsApplier::apply(
    ferrun_core::settings::SettingsSnapshot, ferrun_core::settings::SettingsSnapshot next) {
  // The incoming snapshot is shared, so validation works on a copy, which then becomes the const
  // object that the request and the handle both point to.
  auto own = ferrun_core::settings::clone_settings(*next);
  if (auto checked = ferrun_core::settings::validate_settings(own); !checked) {
    if (const auto* invalid = checked.error().get_if<ferrun_core::CoreError::InvalidSettings>()) {
      co_return refused(ServerError{ServerError::InvalidSettings{invalid->message}});
    }
    co_return refused(ServerError{ServerError::Message{checked.error().message()}});
  }
  auto settings = std::make_shared<const ferrun_core::settings::Settings>(std::move(own));
  auto [reply, answer] = ferrun_core::sync::make_oneshot<ApplyReply>();
  const auto stopped = ServerError{ServerError::WrongState{"stopped"}};
  {
    // One lock spans the send and the store, so two concurrent calls leave the handle with the
    // settings whose request was queued last. It ends before the wait for the answer, so the mutex
    // is not held across a suspension.
    std::lock_guard lock(handle_.settings_->mutex);
    EngineRequest request{EngineRequest::ApplySettings{std::move(reply), settings}};
    if (!handle_.shared_->requests.send(std::move(request))) co_return refused(stopped);
    handle_.settings_->value = settings;
  }
  auto outcome = co_await answer.receive();
  // The outer level is empty when the reply was dropped unanswered; the inner one, tested next,
  // carries the engine's own refusal.
  if (!outcome) co_return refused(stopped);
  if (!*outcome) {
    {
      std::lock_guard lock(handle_.settings_->mutex);
      // Takes the engine's current settings rather than those seen before this call, since another
      // request may have been applied in between.
      handle_.settings_->value = handle_.shared_->settings->borrow();
    }
    co_return refused(ServerError{ServerError::ApplyFailed{outcome->error()}});
  }
  co_return std::expected<void, ferrun_core::CoreError>{};
}

std::shared_ptr<ferrun_core::settings::SettingsSubsystem> server_settings_applier(
    ServerHandle handle) {
  return std::make_shared<ServerSettingsApplier>(std::move(handle));
}

}  // namespace ferrun_server::engine
