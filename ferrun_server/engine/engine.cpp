// The engine loop: binding and rebinding the listeners, the advertisement, the folder
// roots, the state publication and the shutdown sequence.
#include "ferrun_server/engine/engine.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/within.hpp"
#include "ferrun_server/engine/tasks.hpp"

namespace ferrun_server::engine {

namespace asio = boost::asio;
using ferrun_core::settings::Settings;
using ferrun_core::settings::SettingsSnapshot;

namespace {

// How long the shutdown waits for open connections before it drops them.
constexpr std::chrono::seconds kShutdownDrain{2};

// Pairs of one number asked of the system with port 0 before the last failure stands.
constexpr int kPortPairTries = 8;

constexpr std::string_view kSettingsNotApplied = "The settings change was not applied: ";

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

std::vector<std::string> present_notes(const ServerEngine& e) {
  std::vector<std::string> notes;
  for (const auto& slot : e.listeners) {
    if (slot.error) notes.push_back(*slot.error);
  }
  for (const auto* note :
       {&e.advertise_error, &e.folders_error, &e.startup_note, &e.settings_error}) {
    if (*note) notes.push_back(**note);
  }
  return notes;
}

// Writes the engine-owned fields with `edit`, publishes, and announces a new status.
template <class Edit>
void publish_with(ServerShared& shared, Edit edit) {
  std::optional<ServerStatus> changed;
  {
    std::lock_guard lock(shared.engine_mutex);
    const auto before = shared.engine.status;
    edit(shared.engine);
    if (shared.engine.status != before) changed = shared.engine.status;
  }
  server_state_publish(shared);
  if (changed && shared.events) {
    shared.events->emit(ferrun_core::LibraryEvent::ServerStatusChanged{std::move(*changed)});
  }
}

bool folders_or_cache_changed(const Settings& a, const Settings& b) {
  return !ferrun_core::settings::folders_equal(a.folders, b.folders) ||
         !ferrun_core::settings::optional_paths_equal(a.cache.dir, b.cache.dir);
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

// The listener phase for a new port: the new listeners are bound before the old ones stop,
// so a refused change leaves the server as it was; it lets a new listener bound already go
// before it answers, so nothing can still connect there.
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

// The listener phase on the same port: what must be rebuilt is stopped and released first,
// then bound again with retries while the system frees the port; on a failure the old
// settings are rebound the same way.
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

// Binds what is missing once, so a listener lost earlier comes back with the next change.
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

asio::awaitable<void> join_in_order(std::vector<std::shared_ptr<ferrun_core::sync::TaskSet>> sets) {
  for (const auto& set : sets) co_await set->join();
}

asio::awaitable<void> withdraw_advertisement(std::shared_ptr<advertise::Advertiser> advertiser,
                                             ferrun_core::sync::BlockingExecutor blocking) {
  if (!advertiser) co_return;
  try {
    (void)co_await advertise::advertiser_apply(std::move(advertiser), std::move(blocking),
                                               std::nullopt);
  } catch (...) {
    // A failed withdrawal changes nothing for a server that is going away.
  }
}

asio::awaitable<void> engine_shutdown(std::shared_ptr<ServerEngine> e) {
  publish_with(*e->shared, [](EngineStatus& s) { s.status = ServerStatus::Stopping{}; });

  std::vector<std::shared_ptr<ferrun_core::sync::TaskSet>> accepts;
  for (auto& slot : e->listeners) {
    if (auto listener = slot.take()) {
      listener_trigger_stop(*listener);
      accepts.push_back(listener_release(std::move(*listener)));
    }
  }
  auto withdrawal = std::make_shared<ferrun_core::sync::TaskSet>(e->listener_config.executor);
  withdrawal->spawn(withdraw_advertisement(e->advertiser, e->blocking));
  auto drains = std::exchange(
      e->drain_tasks, std::make_shared<ferrun_core::sync::TaskSet>(e->listener_config.executor));

  auto waited = accepts;
  waited.push_back(drains);
  waited.push_back(withdrawal);
  const bool in_time = co_await ferrun_core::sync::run_on_own_strand(
      ferrun_core::sync::within(join_in_order(std::move(waited)), kShutdownDrain));
  if (!in_time) {
    ferrun_core::log::warn(kEngineLogTarget,
                           "some connections did not finish in time and were dropped");
    for (const auto& accept : accepts) accept->abort_all();
    drains->abort_all();
  }

  for (auto& task : e->background_tasks) {
    task.stop.trigger();
    co_await task.task->join();
  }
  e->background_tasks.clear();
  e->advertising = false;

  publish_with(*e->shared, [](EngineStatus& s) {
    s.status = ServerStatus::Stopped{};
    s.tcp_address.reset();
    s.quic_address.reset();
    s.udp_buffers.reset();
    s.advertising = false;
    s.messages.clear();
  });
}

}  // namespace

ServerEngine::ServerEngine(EngineParts parts)
    : default_device_name(std::move(parts.default_device_name)),
      server_id(std::move(parts.server_id)),
      default_cache_dir(std::move(parts.default_cache_dir)),
      startup_note(std::move(parts.startup_note)),
      listener_config(std::move(parts.listener_config)),
      clock(std::move(parts.clock)),
      settings(parts.settings_watch->borrow()),
      settings_watch(std::move(parts.settings_watch)),
      drain_tasks(std::make_shared<ferrun_core::sync::TaskSet>(listener_config.executor)),
      advertiser(std::move(parts.advertiser)),
      folder_resolver(std::move(parts.folder_resolver)),
      shared(std::move(parts.shared)),
      blocking(std::move(parts.blocking)) {}

std::shared_ptr<ServerEngine> server_engine_new(EngineParts parts) {
  return std::make_shared<ServerEngine>(std::move(parts));
}

std::vector<std::filesystem::path> enabled_folder_paths(const Settings& settings) {
  std::vector<std::filesystem::path> paths;
  for (const auto& folder : settings.folders) {
    if (folder.enabled) paths.push_back(folder.path);
  }
  return paths;
}

namespace {

// The cache folder of the current settings, else the default one.
std::filesystem::path engine_effective_cache_dir(const ServerEngine& engine) {
  const auto& dir = engine.settings->cache.dir;
  return dir ? *dir : engine.default_cache_dir;
}

// The first bind of TCP and, when enabled, QUIC; failures become the notes. No retry but
// for a new number with port 0.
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

asio::awaitable<void> engine_advertise(std::shared_ptr<ServerEngine> e) {
  const auto& listen_address = e->listener_config.listen_address;
  auto request =
      advertise::advertisement_request(e->settings->network, e->default_device_name, e->server_id,
                                       tcp_port(*e), quic_port(*e), listen_address);
  if (e->settings->network.advertise_bonjour &&
      advertise::listens_on_loopback_only(listen_address) &&
      !std::exchange(e->loopback_only_noted, true)) {
    ferrun_core::log::info(kEngineLogTarget,
                           "Bonjour advertising off: the server listens on a loopback address only",
                           {{"address", listen_address->to_string()}});
  }
  const bool wanted = request.has_value();
  std::optional<std::expected<void, advertise::MdnsError>> applied;
  std::string task_failure = "the advertising task failed";
  try {
    auto outcome =
        co_await advertise::advertiser_apply(e->advertiser, e->blocking, std::move(request));
    applied.emplace(std::move(outcome));
  } catch (const std::exception& ex) {
    task_failure = ex.what();
  } catch (...) {
  }
  if (!applied) {
    e->advertising = false;
    e->advertise_error = "Bonjour discovery failed (" + task_failure + ")";
  } else if (!*applied) {
    e->advertising = false;
    e->advertise_error = "Bonjour discovery failed (" + applied->error().message() +
                         "); type the PC's address on the headset instead";
  } else {
    e->advertising = wanted;
    e->advertise_error.reset();
  }
}

void engine_publish_state(ServerEngine& e) {
  const bool running = any_bound(e);
  std::optional<ServerStatus> status;
  if (running) {
    status = ServerStatus(ServerStatus::Running{});
  } else {
    std::string text;
    for (const auto& slot : e.listeners) {
      if (!slot.error) continue;
      if (!text.empty()) text += "; ";
      text += *slot.error;
    }
    status = ServerStatus::failed(std::move(text));
  }
  const auto now_ms = e.clock->now_unix_ms();
  std::optional<boost::asio::ip::tcp::endpoint> tcp_address;
  if (const auto* tcp = tcp_slot(e).tcp()) tcp_address = tcp->local_addr;
  std::optional<boost::asio::ip::udp::endpoint> quic_address;
  std::optional<UdpBufferReport> buffers;
  if (const auto* quic = quic_slot(e).quic()) {
    quic_address = quic->local_addr;
    buffers = UdpBufferReport{quic->requested_bytes, quic->recv_bytes, quic->send_bytes};
  }
  auto notes = present_notes(e);
  publish_with(*e.shared, [&](EngineStatus& s) {
    s.status = std::move(*status);
    if (running && !s.started_at_ms) s.started_at_ms = now_ms;
    s.tcp_address = tcp_address;
    s.quic_address = quic_address;
    s.udp_buffers = buffers;
    s.advertising = e.advertising;
    s.messages = std::move(notes);
  });
}

// One settings change as the loop applies it: success, or the bind error that refused it.
asio::awaitable<ApplyReply> engine_apply_settings(std::shared_ptr<ServerEngine> e,
                                                  SettingsSnapshot next) {
  const auto old = e->settings;
  const auto change = ferrun_core::settings::diff_settings(*old, *next);
  std::optional<std::string> phase_error;
  if (change.rebind_listeners && change.port_changed) {
    phase_error = co_await rebind_on_new_port(e, next);
  } else if (change.rebind_listeners) {
    phase_error = co_await rebuild_on_same_port(e, old, next);
  }
  if (phase_error) {
    e->settings_error = std::string(kSettingsNotApplied) + *phase_error;
    engine_publish_state(*e);
    co_return std::unexpected(std::move(*phase_error));
  }

  e->settings = next;
  e->settings_watch->send(next);
  auto* quic = quic_slot(*e).quic();
  if (old->transport != next->transport && quic && e->listener_config.certificate) {
    auto applied =
        serve::listeners_apply_quic_params(*quic, *e->listener_config.certificate, next->transport);
    if (!applied) {
      ferrun_core::log::warn(kEngineLogTarget,
                             "new QUIC parameters could not be applied to new connections",
                             {{"error", applied.error().message()}});
    }
  }
  if (folders_or_cache_changed(*old, *next)) {
    folder_resolver_set_inputs(*e->folder_resolver, enabled_folder_paths(*next),
                               engine_effective_cache_dir(*e));
    e->folders_error = co_await folder_resolver_resolve(e->folder_resolver);
  }
  heal_listeners(*e);
  co_await engine_advertise(e);
  e->settings_error.reset();
  engine_publish_state(*e);
  co_return ApplyReply{};
}

// The loop; ends after the shutdown sequence, answering the shutdown's reply last.
asio::awaitable<void> server_engine_run(std::shared_ptr<ServerEngine> engine,
                                        EngineRequestReceiver requests) {
  std::optional<ferrun_core::sync::OneshotSender<std::monostate>> shutdown_reply;
  for (;;) {
    auto request = co_await requests.receive();
    if (!request) break;
    if (auto* apply = std::get_if<EngineRequest::ApplySettings>(&request->value)) {
      auto outcome = co_await engine_apply_settings(engine, apply->settings);
      if (apply->reply) (void)apply->reply->send(std::move(outcome));
      continue;
    }
    shutdown_reply = std::move(std::get<EngineRequest::Shutdown>(request->value).reply);
    break;
  }
  {
    // Later requests are never read: their senders learn it at once.
    auto closed = std::move(requests);
  }
  co_await engine_shutdown(engine);
  if (shutdown_reply) (void)shutdown_reply->send(std::monostate{});
}

}  // namespace

asio::awaitable<EngineRequestSender> server_engine_start(std::shared_ptr<ServerEngine> engine) {
  engine->folders_error = co_await folder_resolver_resolve(engine->folder_resolver);
  engine_bind_listeners(*engine);
  co_await engine_advertise(engine);
  engine_publish_state(*engine);
  engine_spawn_tasks(*engine);
  auto [sender, receiver] = engine_request_channel();
  const auto ex = engine->listener_config.executor;
  asio::co_spawn(asio::make_strand(ex), server_engine_run(std::move(engine), std::move(receiver)),
                 [](std::exception_ptr failure) {
                   if (!failure) return;
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     ferrun_core::log::error(kEngineLogTarget, "the engine loop failed",
                                             {{"error", e.what()}});
                   } catch (...) {
                     ferrun_core::log::error(kEngineLogTarget, "the engine loop failed");
                   }
                 });
  co_return std::move(sender);
}

}  // namespace ferrun_server::engine
