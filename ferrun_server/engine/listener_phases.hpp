// The engine's listeners bound, rebound and released: the pair bound on one number, the
// phases of a settings change that touches them, and their healing after a loss.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_server/engine/engine.hpp"

namespace ferrun_server::engine {

ListenerSlot& tcp_slot(ServerEngine& e);
const ListenerSlot& tcp_slot(const ServerEngine& e);
ListenerSlot& quic_slot(ServerEngine& e);
const ListenerSlot& quic_slot(const ServerEngine& e);
bool any_bound(const ServerEngine& e);
std::optional<std::uint16_t> tcp_port(const ServerEngine& e);
std::optional<std::uint16_t> quic_port(const ServerEngine& e);

// The first bind of TCP and, when enabled, QUIC; failures become the notes. No retry but
// for a new number with port 0.
void engine_bind_listeners(ServerEngine& e);

// The listener phase for a new port: the new listeners are bound before the old ones stop,
// so a refused change leaves the server as it was; it lets a new listener bound already go
// before it answers, so nothing can still connect there.
boost::asio::awaitable<std::optional<std::string>> rebind_on_new_port(
    std::shared_ptr<ServerEngine> engine, ferrun_core::settings::SettingsSnapshot settings);

// The listener phase on the same port: what must be rebuilt is stopped and released first,
// then bound again with retries while the system frees the port; on a failure the old
// settings are rebound the same way.
boost::asio::awaitable<std::optional<std::string>> rebuild_on_same_port(
    std::shared_ptr<ServerEngine> e, ferrun_core::settings::SettingsSnapshot old,
    ferrun_core::settings::SettingsSnapshot next);

// Binds what is missing once, so a listener lost earlier comes back with the next change.
void heal_listeners(ServerEngine& e);

}  // namespace ferrun_server::engine
