// The engine loop: the first start, each settings change in its phases (listeners,
// QUIC parameters, folder roots, advertisement, publication) and, last, the shutdown.
#include "ferrun_server/engine/engine.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_server/engine/listener_phases.hpp"
#include "ferrun_server/engine/publication.hpp"
#include "ferrun_server/engine/shutdown_sequence.hpp"
#include "ferrun_server/engine/tasks.hpp"

namespace ferrun_server::engine {

namespace asio = boost::asio;
using ferrun_core::settings::Settings;
using ferrun_core::settings::SettingsSnapshot;

namespace {

// Applies every change to the running server from one coroutine, so that two settings changes
// never overlap. server_engine_start resolves the folders, binds, advertises and publishes before
// it spawns server_engine_run, which takes requests from a channel one at a time.
// engine_apply_settings runs the listener phase first, the one that can refuse a change, and
// commits the new snapshot only after it. Later phases log a failure or keep its text in the
// engine and carry on. Accepted or refused, the change is published before its reply is sent.
constexpr std::string_view kSettingsNotApplied = "The settings change was not applied: ";

// These two settings feed the folder resolver, so a change that touches neither skips the disk
// work.
bool folders_or_cache_changed(const Settings& a, const Settings& b) {
  return !ferrun_core::settings::folders_equal(a.folders, b.folders) ||
         !ferrun_core::settings::optional_paths_equal(a.cache.dir, b.cache.dir);
}

}  // namespace

// Members are initialised in the order the struct declares them, not the order written here. Two
// entries rely on that: settings borrows from the watch before the watch is moved out of parts,
// and drain_tasks uses the executor of the listener_config member already built. Reordering the
// declarations could break either.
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

// Disabled folders are left out; the rest keep the order of the settings.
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
  // Reads the engine's own snapshot, so during a change it gives the new folder only once that
  // snapshot has been replaced.
  const auto& dir = engine.settings->cache.dir;
  return dir ? *dir : engine.default_cache_dir;
}

asio::awaitable<void> engine_advertise(std::shared_ptr<ServerEngine> e) {
  const auto& listen_address = e->listener_config.listen_address;
  // Uses the ports the listeners hold at this moment, which is why both callers run this after the
  // listener work.
  auto request =
      advertise::advertisement_request(e->settings->network, e->default_device_name, e->server_id,
                                       tcp_port(*e), quic_port(*e), listen_address);
  // The exchange stands last, so the flag is set only when advertising is on and the address is
  // loopback. Once set, it silences the message for the engine's lifetime.
  if (e->settings->network.advertise_bonjour &&
      advertise::listens_on_loopback_only(listen_address) &&
      !std::exchange(e->loopback_only_noted, true)) {
    ferrun_core::log::info(kEngineLogTarget,
                           "Bonjour advertising off: the server listens on a loopback address only",
                           {{"address", listen_address->to_string()}});
  }
  // An empty request is applied too, and its success means that nothing is advertised. The outcome
  // alone cannot tell the two apart, so the wish is noted here.
  const bool wanted = request.has_value();
  // Three outcomes: empty if the task threw, an error if advertising was refused, a value if it
  // was applied.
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

// One settings change as the loop applies it: success, or the bind error that refused it.
asio::awaitable<ApplyReply> engine_apply_settings(std::shared_ptr<ServerEngine> e,
                                                  SettingsSnapshot next) {
  const auto old = e->settings;
  const auto change = ferrun_core::settings::diff_settings(*old, *next);
  std::optional<std::string> phase_error;
  // A new port and a rebuild on the same port take different paths; only the second is also given
  // the old settings. When no rebind is needed, neither runs and no error can arise here.
  if (change.rebind_listeners && change.port_changed) {
    phase_error = co_await rebind_on_new_port(e, next);
  } else if (change.rebind_listeners) {
    phase_error = co_await rebuild_on_same_port(e, old, next);
  }
  // A refusal returns before the snapshot and the watch are touched, so the old settings remain in
  // force. The text is copied for the published state first, then moved into the reply.
  if (phase_error) {
    e->settings_error = std::string(kSettingsNotApplied) + *phase_error;
    engine_publish_state(*e);
    co_return std::unexpected(std::move(*phase_error));
  }

  // The change is committed here. The cache folder lookup and the advertising below read the
  // engine's snapshot, so they must come after this line.
  e->settings = next;
  e->settings_watch->send(next);
  auto* quic = quic_slot(*e).quic();
  // Needs a changed transport section, a QUIC listener and a certificate. A failure is only
  // logged, and the change still counts as applied.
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
    // The inputs are set first because the resolution works on a copy it takes when it starts. Its
    // result replaces the old text, so a success clears an earlier folder error.
    folder_resolver_set_inputs(*e->folder_resolver, enabled_folder_paths(*next),
                               engine_effective_cache_dir(*e));
    e->folders_error = co_await folder_resolver_resolve(e->folder_resolver);
  }
  heal_listeners(*e);
  co_await engine_advertise(e);
  // An accepted change clears the text left by an earlier refused one.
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
    // A channel that yields no request ends the loop as a shutdown does, only with nobody to
    // answer.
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
  // Copied out before the next statement moves the engine pointer: the order in which call
  // arguments are evaluated is not fixed, so reading it there could meet an emptied pointer.
  const auto ex = engine->listener_config.executor;
  // The loop runs detached on its own strand. Nobody awaits it, so this handler is where an
  // exception from it is seen; it is logged and goes no further.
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
