// The server's start inside the composition.
#include "ferrun_gui/compose/server_start.hpp"

#include "ferrun_core/sync/watch_channel.hpp"
#include "ferrun_gui/compose/blocking_step.hpp"
#include "ferrun_server/advertise/advertiser.hpp"
#include "ferrun_server/advertise/responder.hpp"
#include "ferrun_server/api/caches.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/api/state.hpp"
#include "ferrun_server/engine/engine.hpp"
#include "ferrun_server/engine/folder_resolver.hpp"
#include "ferrun_server/engine/server_id.hpp"
#include "ferrun_server/engine/shared.hpp"
#include "ferrun_server/enhancer/supervisor.hpp"
#include "ferrun_server/serve/serving_pool.hpp"
#include "ferrun_transport/certificate.hpp"

namespace ferrun_gui::compose {

namespace {

namespace engine = ferrun_server::engine;
namespace settings = ferrun_core::settings;
using engine::ServerError;

}  // namespace

// Builds the server from the parts the composition hands in and returns the handle that controls
// it. Settings are checked first, then the identity is loaded on the pool, then the shared
// records, the API and the engine are wired together, and the handle comes last because it takes
// the request side that starting the engine yields. The registry, the shared state, the settings
// channel and the shutdown signal are each made once and given to several of these parts, which is
// how they stay in step. A failure is returned only for the settings, the identity or the
// certificate.
boost::asio::awaitable<std::expected<StartedServer, ComposeError>> compose_server(ServerInputs in) {
  using Result = std::expected<StartedServer, ComposeError>;

  // The settings once more, as the server reads them.
  if (auto valid = engine::server_validate_settings(*in.settings); !valid) {
    co_return Result(std::unexpect, ComposeError::server(valid.error()));
  }

  // The server id, made once and kept in the data folder.
  const std::filesystem::path id_path = settings::server_id_path(in.dirs);
  // The references point into this coroutine's frame, which stays in place while it is suspended
  // on the step below.
  auto identify = [&in, &id_path] {
    return engine::server_id_load_or_create(*in.fs, id_path, in.default_device_name);
  };
  // Loading or creating the id touches the disk, so it runs on the pool and does not hold up the
  // runtime's thread.
  auto identity = co_await blocking_step(in.pool, identify);
  if (!identity) {
    co_return Result(std::unexpect,
                     ComposeError::server(ServerError{ServerError::Io{identity.error()}}));
  }

  // The shared server records.
  auto registry = ferrun_transport::connection_registry_new(in.clock, in.events);
  // The API and the handle each subscribe to the state kept in this record, and the engine
  // receives the record itself.
  auto shared = engine::server_shared_new(registry, in.library,
                                          in.library_runtime->status_subscribe(), in.events);
  // The engine and the handle hold the channel itself, while the API and the serving context get
  // subscriptions to it. A second channel for any of them would cut it off from settings changes.
  auto settings_channel = std::make_shared<engine::SettingsChannel>(in.settings);
  // Both halves come from one call and belong together: the resolver goes to the engine, the roots
  // to the API.
  auto [resolver, roots] = engine::folder_resolver_new(
      in.fs, engine::enabled_folder_paths(*in.settings), in.cache_dir, in.pool);
  // Copied into the API state and attached to the handle at the end; both must come from this one
  // signal for the handle's shutdown to reach the API.
  const ferrun_core::sync::ShutdownSignal shutdown;
  auto enhancer = ferrun_server::enhancer::enhancer_supervisor_from_env(in.pool);

  // The API.
  auto app = std::make_shared<const ferrun_server::api::AppState>(ferrun_server::api::AppState{
      .server_id = identity->server_id,
      .default_device_name = identity->default_device_name,
      .library = in.library,
      .jobs = in.jobs,
      .fs = in.fs,
      .clock = in.clock,
      .events = in.events,
      .event_channel = in.event_channel,
      .plan_cache = in.plan_cache,
      .registry = registry,
      .settings = settings_channel->subscribe(),
      .server_state = engine::server_state_subscribe(*shared),
      .roots = roots,
      .enhancer = enhancer,
      .shutdown = shutdown,
      .blocking = in.pool,
      .serving = ferrun_server::serve::serving_file_pool(),
      .memory = in.memory,
  });
  auto router =
      ferrun_server::api::api_router(app, std::make_shared<ferrun_server::api::ServerCaches>());
  // Made before the engine exists, so that a failure here returns with no listener bound yet.
  auto certificate = ferrun_transport::transport_self_signed_certificate({"localhost"});
  if (!certificate) {
    co_return Result(std::unexpect, ComposeError::server(
                                        ServerError{ServerError::Transport{certificate.error()}}));
  }

  // The engine: first bind, advertisement and publication, then its loop.
  auto server = engine::server_engine_new(engine::EngineParts{
      .default_device_name = identity->default_device_name,
      .server_id = identity->server_id,
      .default_cache_dir = in.dirs.cache_dir,
      .startup_note = identity->warning,
      .listener_config =
          engine::ListenerConfig{
              .executor = in.runtime,
              .serve =
                  ferrun_server::serve::ServeContext{
                      .router = router,
                      .registry = registry,
                      .settings = settings_channel->subscribe(),
                      .lanes = std::make_shared<ferrun_server::serve::ServingLanes>(
                          ferrun_server::serve::serving_lane_count())},
              .listen_address = in.listen_address,
              .certificate = std::make_shared<const ferrun_transport::SelfSignedCertificate>(
                  std::move(*certificate)),
          },
      .clock = in.clock,
      .settings_watch = settings_channel,
      .advertiser = std::make_shared<ferrun_server::advertise::Advertiser>(
          ferrun_server::advertise::embedded_responder_factory()),
      .folder_resolver = resolver,
      .shared = shared,
      .blocking = in.pool,
  });
  // The result is not tested for an error: the first bind's problems appear in the server state,
  // not as a failed start.
  auto requests = co_await engine::server_engine_start(server);

  auto handle = engine::server_handle_new(engine::HandleShared{
      .state = engine::server_state_subscribe(*shared),
      .registry = registry,
      .events = in.events,
      .settings = settings_channel,
      .requests = std::move(requests),
  });
  // Has to precede the return, which moves the handle out. It gives the handle the same signal and
  // enhancer that the API state holds.
  engine::server_handle_attach_lifecycle(handle, shutdown, enhancer);
  co_return Result(StartedServer{.handle = std::move(handle), .registry = std::move(registry)});
}

}  // namespace ferrun_gui::compose
