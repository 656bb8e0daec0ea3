// ServerError: the error of the server handle and engine. Each variant renders its own
// text; wrapped errors of lower layers show their own text unchanged.
#pragma once

#include <string>
#include <variant>

#include "ferrun_core/error.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_server/advertise/responder.hpp"
#include "ferrun_transport/error.hpp"

namespace ferrun_server::engine {

struct ServerError {
  struct NotImplemented {
    std::string owner;
  };
  struct Mdns {
    advertise::MdnsError error;
  };
  // An operating-system or task error, as text.
  struct Io {
    std::string text;
  };
  struct InvalidSettings {
    std::string text;
  };
  struct ApplyFailed {
    std::string text;
  };
  struct WrongState {
    std::string state;
  };
  struct Message {
    std::string text;
  };
  struct Core {
    ferrun_core::CoreError error;
  };
  struct Transport {
    ferrun_transport::TransportError error;
  };
  using Variant = std::variant<NotImplemented, Mdns, Io, InvalidSettings, ApplyFailed, WrongState,
                               Message, Core, Transport>;

  Variant value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  std::string message() const;
};

// The settings check the server makes before it starts: an invalid member keeps its
// message, any other core error is wrapped whole.
std::expected<void, ServerError> server_validate_settings(
    const ferrun_core::settings::Settings& settings);

}  // namespace ferrun_server::engine
