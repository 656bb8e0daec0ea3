// The listeners' binds and rebinds, and the parking of the accept tasks they replace.
#include "ferrun_server/engine/listener_phases.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <utility>

namespace ferrun_server::engine {

namespace asio = boost::asio;
using ferrun_core::settings::Settings;
using ferrun_core::settings::SettingsSnapshot;

namespace {

// Pairs of one number asked of the system with port 0 before the last failure stands.
constexpr int kPortPairTries = 8;

asio::awaitable<void> await_task(std::shared_ptr<ferrun_core::sync::TaskSet> task) {
  co_await task->join();
}

// Keeps an accept task running among the drain tasks until it ends by itself.
void park_listener_task(ServerEngine& engine, std::shared_ptr<ferrun_core::sync::TaskSet> accept) {
  if (!accept) return;
  engine.drain_tasks->spawn(await_task(std::move(accept)));
}

// Stops a listener without waiting for it and parks its accept task.
void stop_and_park(ServerEngine& engine, Listener listener) {
  listener_trigger_stop(listener);
  park_listener_task(engine, listener_release(std::move(listener)));
}

// Stops a listener and returns once its loop has let the socket go.
asio::awaitable<void> stop_and_wait_for(ServerEngine& engine, Listener listener) {
  listener_trigger_stop(listener);
  if (auto stopped = listener_take_stopped(listener)) {
    // A notice dropped unsent also means the loop has let the socket go.
    (void)co_await stopped->receive();
  }
  park_listener_task(engine, listener_release(std::move(listener)));
}

// Takes the slot's listener out, stops it, waits until its socket is released and parks
// its accept task.
asio::awaitable<void> stop_and_wait(std::shared_ptr<ServerEngine> engine, ListenerSlot& slot) {
  auto taken = slot.take();
  if (!taken) co_return;
  co_await stop_and_wait_for(*engine, std::move(*taken));
}

// The number both listeners share: the settings' own, or with port 0 the one the system
// gave the listener bound already; none while the system is still to choose.
std::optional<std::uint16_t> shared_port(const ServerEngine& e, const Settings& s) {
  if (s.network.port != 0) return s.network.port;
  if (auto port = tcp_port(e)) return port;
  return quic_port(e);
}

// Each wanted listener bound once (none where not wanted, nor after a failure when
// `past_failure` is false), QUIC on the number TCP was given. With port 0 that number is
// the system's choice for TCP, which may be taken on UDP: then the pair is let go and the
// system asked again, a few times.
std::array<std::optional<std::expected<Listener, std::string>>, 2> bind_pair(ServerEngine& e,
                                                                             const Settings& s,
                                                                             bool past_failure) {
  for (int tries = 1;; ++tries) {
    std::array<std::optional<std::expected<Listener, std::string>>, 2> bound;
    std::optional<std::uint16_t> port;
    for (std::size_t i = 0; i < e.listeners.size(); ++i) {
      if (!e.listeners[i].wanted(s)) continue;
      bound[i] = e.listeners[i].bind_once(e.listener_config, s, port);
      if (*bound[i] && !port) port = listener_port(**bound[i]);
      if (!*bound[i] && !past_failure) break;
    }
    const auto made = std::ranges::count_if(bound, [](const auto& b) { return b && *b; });
    const auto failed = std::ranges::count_if(bound, [](const auto& b) { return b && !*b; });
    if (s.network.port != 0 || made == 0 || failed == 0 || tries == kPortPairTries) return bound;
    for (auto& b : bound) {
      if (b && *b) stop_and_park(e, std::move(**b));
    }
  }
}

}  // namespace

ListenerSlot& tcp_slot(ServerEngine& e) {
  return e.listeners[0];
}
const ListenerSlot& tcp_slot(const ServerEngine& e) {
  return e.listeners[0];
}
ListenerSlot& quic_slot(ServerEngine& e) {
  return e.listeners[1];
}
const ListenerSlot& quic_slot(const ServerEngine& e) {
  return e.listeners[1];
}

bool any_bound(const ServerEngine& e) {
  for (const auto& slot : e.listeners) {
    if (slot.bound()) return true;
  }
  return false;
}

std::optional<std::uint16_t> tcp_port(const ServerEngine& e) {
  const auto* tcp = tcp_slot(e).tcp();
  if (!tcp) return std::nullopt;
  return tcp->local_addr.port();
}

std::optional<std::uint16_t> quic_port(const ServerEngine& e) {
  const auto* quic = quic_slot(e).quic();
  if (!quic) return std::nullopt;
  return quic->local_addr.port();
}

void engine_bind_listeners(ServerEngine& e) {
  auto bound = bind_pair(e, *e.settings, /*past_failure=*/true);
  for (std::size_t i = 0; i < e.listeners.size(); ++i) {
    if (!bound[i]) continue;
    auto& slot = e.listeners[i];
    if (!*bound[i]) {
      slot.error = std::move(bound[i]->error());
      continue;
    }
    if (auto old = slot.put(std::move(**bound[i]))) stop_and_park(e, std::move(*old));
  }
}

asio::awaitable<std::optional<std::string>> rebind_on_new_port(std::shared_ptr<ServerEngine> engine,
                                                               SettingsSnapshot settings) {
  auto& e = *engine;
  auto bound = bind_pair(e, *settings, /*past_failure=*/false);
  std::array<std::optional<Listener>, 2> fresh;
  std::optional<std::string> error;
  for (std::size_t i = 0; i < e.listeners.size(); ++i) {
    if (!bound[i]) continue;
    if (*bound[i]) {
      fresh[i].emplace(std::move(**bound[i]));
    } else if (!error) {
      error = std::move(bound[i]->error());
    }
  }
  if (error) {
    for (auto& made : fresh) {
      if (made) co_await stop_and_wait_for(e, std::move(*made));
    }
    co_return error;
  }
  std::array<std::optional<Listener>, 2> replaced;
  for (std::size_t i = 0; i < e.listeners.size(); ++i) {
    replaced[i] = e.listeners[i].put(std::move(fresh[i]));
    e.listeners[i].error.reset();
  }
  for (auto& old : replaced) {
    if (old) stop_and_park(e, std::move(*old));
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> rebuild_on_same_port(std::shared_ptr<ServerEngine> e,
                                                                 SettingsSnapshot old,
                                                                 SettingsSnapshot next) {
  std::array<bool, 2> changed{};
  for (std::size_t i = 0; i < e->listeners.size(); ++i) {
    changed[i] = e->listeners[i].rebuild_needed(*old, *next);
  }
  // With port 0, the number the system gave at the first bind stays the server's.
  const auto port = shared_port(*e, *next);
  for (std::size_t i = 0; i < e->listeners.size(); ++i) {
    if (changed[i]) co_await stop_and_wait(e, e->listeners[i]);
  }
  std::optional<std::string> error;
  for (std::size_t i = 0; i < e->listeners.size() && !error; ++i) {
    auto& slot = e->listeners[i];
    if (!changed[i] || !slot.wanted(*next)) continue;
    auto bound = co_await slot.bind_with_retry(e->listener_config, next, port);
    if (bound) {
      slot.put(std::move(*bound));
    } else {
      error = bound.error();
    }
  }
  if (!error) {
    for (std::size_t i = 0; i < e->listeners.size(); ++i) {
      if (changed[i]) e->listeners[i].error.reset();
    }
    co_return std::nullopt;
  }
  for (std::size_t i = 0; i < e->listeners.size(); ++i) {
    auto& slot = e->listeners[i];
    if (!changed[i]) continue;
    co_await stop_and_wait(e, slot);
    if (!slot.wanted(*old)) continue;
    auto bound = co_await slot.bind_with_retry(e->listener_config, old, port);
    if (bound) {
      slot.put(std::move(*bound));
    } else {
      slot.error = bound.error();
    }
  }
  co_return error;
}

void heal_listeners(ServerEngine& e) {
  const auto& s = *e.settings;
  for (auto& slot : e.listeners) {
    if (!slot.wanted(s)) {
      slot.error.reset();
      continue;
    }
    if (slot.bound()) continue;
    auto bound = slot.bind_once(e.listener_config, s, shared_port(e, s));
    if (bound) {
      slot.put(std::move(*bound));
      slot.error.reset();
    } else {
      slot.error = bound.error();
    }
  }
}

}  // namespace ferrun_server::engine
