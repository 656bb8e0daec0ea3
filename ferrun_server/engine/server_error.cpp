// The texts of the server error and the server's settings check.
#include "ferrun_server/engine/server_error.hpp"

#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/settings/validate.hpp"

namespace ferrun_server::engine {

std::string ServerError::message() const {
  using ferrun_core::Overloaded;
  // There is one lambda per alternative, so a new error kind does not compile until it has a text.
  // Most kinds put a prefix before their detail: WrongState with "stopped" gives "server is
  // stopped".
  return std::visit(
      Overloaded{
          [](const NotImplemented& e) { return "not implemented yet (owner: " + e.owner + ")"; },
          [](const Mdns& e) { return "mDNS error: " + e.error.message(); },
          [](const Io& e) { return "i/o error: " + e.text; },
          [](const InvalidSettings& e) { return "invalid settings: " + e.text; },
          [](const ApplyFailed& e) { return "the server could not apply the settings: " + e.text; },
          [](const WrongState& e) { return "server is " + e.state; },
          [](const Message& e) { return e.text; },
          [](const Core& e) { return e.error.message(); },
          [](const Transport& e) { return e.error.message(); },
      },
      value);
}

std::expected<void, ServerError> server_validate_settings(
    const ferrun_core::settings::Settings& settings) {
  auto checked = ferrun_core::settings::validate_settings(settings);
  if (checked) return {};
  // `invalid` points into `checked`, so its message is copied while that is alive. Only the bare
  // message is taken, because message() adds the "invalid settings: " prefix itself; other errors
  // stay whole for callers that look inside with get_if.
  if (const auto* invalid = checked.error().get_if<ferrun_core::CoreError::InvalidSettings>()) {
    return std::unexpected(ServerError{ServerError::InvalidSettings{invalid->message}});
  }
  return std::unexpected(ServerError{ServerError::Core{checked.error()}});
}

}  // namespace ferrun_server::engine
