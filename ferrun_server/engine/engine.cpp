// The engine loop: binding and rebinding the listeners, the advertisement, the folder
// roots, the state publication and the shutdown sequence.
#include "ferrun_server/engine/engine.hpp"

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
using serve::quic_listener_stop;
using serve::tcp_listener_stop;

namespace {

asio::awaitable<void> await_task(std::shared_ptr<ferrun_core::sync::TaskSet> task) {
  co_await task->join();
}

std::expected<TcpListenerHandle, std::string> bind_tcp_once(const ListenerConfig& config,
                                                            const Settings& settings) {
  return listeners_bind_tcp(config.executor, config.serve, settings, config.listen_address);
}

std::expected<QuicListenerHandle, std::string> bind_quic_once(const ListenerConfig& config,
                                                              const Settings& settings) {
  if (!config.certificate) return std::unexpected(std::string("no certificate for QUIC"));
  return listeners_bind_quic(config.executor, config.serve, settings, config.listen_address,
                             *config.certificate);
}

template <class Handle, class Bind>
asio::awaitable<std::expected<Handle, std::string>> bind_with_retry(Bind bind) {
  const auto deadline = std::chrono::steady_clock::now() + kBindRetryWindow;
  for (;;) {
    auto bound = bind();
    if (bound) co_return bound;
    if (std::chrono::steady_clock::now() >= deadline) co_return bound;
    co_await ferrun_core::sync::sleep_for(kBindRetryPause);
  }
}

// Stops a listener without waiting for it and parks its accept task.
template <class Handle, class Release>
void stop_and_park(ServerEngine& engine, Handle handle, Release release) {
  handle.stop.trigger();
  engine_park_listener_task(engine, release(std::move(handle)));
}

// Stops a listener and returns once its loop has let the socket go.
template <class Handle, class Release>
asio::awaitable<void> stop_and_wait_for(ServerEngine& engine, Handle handle, Release release) {
  handle.stop.trigger();
  if (handle.stopped) {
    auto stopped = std::move(*handle.stopped);
    handle.stopped.reset();
    // A notice dropped unsent also means the loop has let the socket go.
    (void)co_await stopped.receive();
  }
  engine_park_listener_task(engine, release(std::move(handle)));
}

template <class Handle, class Release>
asio::awaitable<void> stop_and_wait(std::shared_ptr<ServerEngine> engine,
                                    std::optional<Handle> ServerEngine::*slot, Release release) {
  auto taken = std::exchange((*engine).*slot, std::nullopt);
  if (!taken) co_return;
  co_await stop_and_wait_for(*engine, std::move(*taken), release);
}

std::vector<std::string> present_notes(const ServerEngine& e) {
  std::vector<std::string> notes;
  for (const auto* note : {&e.tcp_error, &e.quic_error, &e.advertise_error, &e.folders_error,
                           &e.startup_note, &e.settings_error}) {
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
  if (!e.tcp) return std::nullopt;
  return e.tcp->local_addr.port();
}

std::optional<std::uint16_t> quic_port(const ServerEngine& e) {
  if (!e.quic) return std::nullopt;
  return e.quic->local_addr.port();
}

// The listener phase for a new port: the new listeners are bound before the old ones stop,
// so a refused change leaves the server as it was; it lets the new TCP port go before it
// answers, so nothing can still connect there.
asio::awaitable<std::optional<std::string>> rebind_on_new_port(std::shared_ptr<ServerEngine> engine,
                                                               SettingsSnapshot settings) {
  auto& e = *engine;
  const auto& next = *settings;
  auto tcp = bind_tcp_once(e.listener_config, next);
  if (!tcp) co_return tcp.error();
  std::optional<QuicListenerHandle> quic;
  if (next.network.enable_quic) {
    auto bound = bind_quic_once(e.listener_config, next);
    if (!bound) {
      co_await stop_and_wait_for(e, std::move(*tcp), tcp_listener_stop);
      co_return bound.error();
    }
    quic.emplace(std::move(*bound));
  }
  auto old_tcp = std::exchange(e.tcp, std::move(*tcp));
  auto old_quic = std::exchange(e.quic, std::move(quic));
  e.tcp_error.reset();
  e.quic_error.reset();
  if (old_tcp) stop_and_park(e, std::move(*old_tcp), tcp_listener_stop);
  if (old_quic) stop_and_park(e, std::move(*old_quic), quic_listener_stop);
  co_return std::nullopt;
}

// The listener phase on the same port: what must be rebuilt is stopped and released first,
// then bound again with retries while the system frees the port; on a failure the old
// settings are rebound the same way.
asio::awaitable<std::optional<std::string>> rebuild_on_same_port(std::shared_ptr<ServerEngine> e,
                                                                 SettingsSnapshot old,
                                                                 SettingsSnapshot next) {
  const bool tcp_changed =
      old->transport.tcp_send_buffer_kib != next->transport.tcp_send_buffer_kib;
  const bool quic_changed = old->network.enable_quic != next->network.enable_quic ||
                            old->transport.udp_buffer_mib != next->transport.udp_buffer_mib;
  if (tcp_changed) co_await tcp_listener_stop_and_wait(e);
  if (quic_changed) co_await quic_listener_stop_and_wait(e);
  std::optional<std::string> error;
  if (tcp_changed) {
    auto bound = co_await tcp_listener_bind_with_retry(e->listener_config, next);
    if (bound) {
      e->tcp.emplace(std::move(*bound));
    } else {
      error = bound.error();
    }
  }
  if (!error && quic_changed && next->network.enable_quic) {
    auto bound = co_await quic_listener_bind_with_retry(e->listener_config, next);
    if (bound) {
      e->quic.emplace(std::move(*bound));
    } else {
      error = bound.error();
    }
  }
  if (!error) {
    if (tcp_changed) e->tcp_error.reset();
    if (quic_changed) e->quic_error.reset();
    co_return std::nullopt;
  }
  if (tcp_changed) {
    co_await tcp_listener_stop_and_wait(e);
    auto bound = co_await tcp_listener_bind_with_retry(e->listener_config, old);
    if (bound) {
      e->tcp.emplace(std::move(*bound));
    } else {
      e->tcp_error = bound.error();
    }
  }
  if (quic_changed) {
    co_await quic_listener_stop_and_wait(e);
    if (old->network.enable_quic) {
      auto bound = co_await quic_listener_bind_with_retry(e->listener_config, old);
      if (bound) {
        e->quic.emplace(std::move(*bound));
      } else {
        e->quic_error = bound.error();
      }
    }
  }
  co_return error;
}

// Binds what is missing once, so a listener lost earlier comes back with the next change.
void heal_listeners(ServerEngine& e) {
  const auto& s = *e.settings;
  if (!e.tcp) {
    auto bound = bind_tcp_once(e.listener_config, s);
    if (bound) {
      e.tcp.emplace(std::move(*bound));
      e.tcp_error.reset();
    } else {
      e.tcp_error = bound.error();
    }
  }
  if (!s.network.enable_quic) {
    e.quic_error.reset();
  } else if (!e.quic) {
    auto bound = bind_quic_once(e.listener_config, s);
    if (bound) {
      e.quic.emplace(std::move(*bound));
      e.quic_error.reset();
    } else {
      e.quic_error = bound.error();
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
  if (auto tcp = std::exchange(e->tcp, std::nullopt)) {
    tcp->stop.trigger();
    accepts.push_back(tcp_listener_stop(std::move(*tcp)));
  }
  if (auto quic = std::exchange(e->quic, std::nullopt)) {
    quic->stop.trigger();
    accepts.push_back(quic_listener_stop(std::move(*quic)));
  }
  auto withdrawal = std::make_shared<ferrun_core::sync::TaskSet>(e->listener_config.executor);
  withdrawal->spawn(withdraw_advertisement(e->advertiser, e->blocking));
  auto drains = std::exchange(
      e->drain_tasks, std::make_shared<ferrun_core::sync::TaskSet>(e->listener_config.executor));

  auto waited = accepts;
  waited.push_back(drains);
  waited.push_back(withdrawal);
  const bool in_time =
      co_await ferrun_core::sync::run_on_own_strand(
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

std::filesystem::path engine_effective_cache_dir(const ServerEngine& engine) {
  const auto& dir = engine.settings->cache.dir;
  return dir ? *dir : engine.default_cache_dir;
}

std::vector<std::filesystem::path> enabled_folder_paths(const Settings& settings) {
  std::vector<std::filesystem::path> paths;
  for (const auto& folder : settings.folders) {
    if (folder.enabled) paths.push_back(folder.path);
  }
  return paths;
}

std::vector<std::filesystem::path> engine_enabled_folder_paths(const ServerEngine& engine) {
  return enabled_folder_paths(*engine.settings);
}

void engine_park_listener_task(ServerEngine& engine,
                               std::shared_ptr<ferrun_core::sync::TaskSet> accept) {
  if (!accept) return;
  engine.drain_tasks->spawn(await_task(std::move(accept)));
}

asio::awaitable<void> tcp_listener_stop_and_wait(std::shared_ptr<ServerEngine> engine) {
  co_await stop_and_wait(std::move(engine), &ServerEngine::tcp, tcp_listener_stop);
}

asio::awaitable<void> quic_listener_stop_and_wait(std::shared_ptr<ServerEngine> engine) {
  co_await stop_and_wait(std::move(engine), &ServerEngine::quic, quic_listener_stop);
}

asio::awaitable<std::expected<TcpListenerHandle, std::string>> tcp_listener_bind_with_retry(
    ListenerConfig config, SettingsSnapshot settings) {
  auto bind = [&] { return bind_tcp_once(config, *settings); };
  co_return co_await bind_with_retry<TcpListenerHandle>(bind);
}

asio::awaitable<std::expected<QuicListenerHandle, std::string>> quic_listener_bind_with_retry(
    ListenerConfig config, SettingsSnapshot settings) {
  auto bind = [&] { return bind_quic_once(config, *settings); };
  co_return co_await bind_with_retry<QuicListenerHandle>(bind);
}

void engine_bind_listeners(ServerEngine& e) {
  auto tcp = bind_tcp_once(e.listener_config, *e.settings);
  if (tcp) {
    if (auto old = std::exchange(e.tcp, std::move(*tcp)))
      stop_and_park(e, std::move(*old), tcp_listener_stop);
  } else {
    e.tcp_error = tcp.error();
  }
  if (!e.settings->network.enable_quic) return;
  auto quic = bind_quic_once(e.listener_config, *e.settings);
  if (quic) {
    if (auto old = std::exchange(e.quic, std::move(*quic)))
      stop_and_park(e, std::move(*old), quic_listener_stop);
  } else {
    e.quic_error = quic.error();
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
  std::optional<ServerStatus> status;
  if (e.tcp || e.quic) {
    status = ServerStatus(ServerStatus::Running{});
  } else {
    std::string text;
    for (const auto* error : {&e.tcp_error, &e.quic_error}) {
      if (!*error) continue;
      if (!text.empty()) text += "; ";
      text += **error;
    }
    status = ServerStatus::failed(std::move(text));
  }
  const bool running = e.tcp || e.quic;
  const auto now_ms = e.clock->now_unix_ms();
  std::optional<boost::asio::ip::tcp::endpoint> tcp_address;
  if (e.tcp) tcp_address = e.tcp->local_addr;
  std::optional<boost::asio::ip::udp::endpoint> quic_address;
  std::optional<UdpBufferReport> buffers;
  if (e.quic) {
    quic_address = e.quic->local_addr;
    buffers = UdpBufferReport{e.quic->requested_bytes, e.quic->recv_bytes, e.quic->send_bytes};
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
  if (old->transport != next->transport && e->quic && e->listener_config.certificate) {
    auto applied =
        listeners_apply_quic_params(*e->quic, *e->listener_config.certificate, next->transport);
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
