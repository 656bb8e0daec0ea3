// A running engine on 127.0.0.1 for tests: real listeners, the real router and handlers,
// a library with no files, advertising off, on a runtime of its own. The engine is built
// and started in the composition's order; the handle stops it at the end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/recording_sink.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/engine/engine.hpp"
#include "ferrun_server/engine/settings_applier.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"
#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::engine::test {

namespace asio = boost::asio;
using ferrun_core::settings::Settings;
using ferrun_core::settings::SettingsSnapshot;

// The port search, the squatter, the engine's listener and the connect probe share this address,
// so they compete for the same ports.
inline const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

// A port number that is free on 127.0.0.1 for both TCP and UDP at this moment.
inline std::uint16_t free_port() {
  // Only blocking calls are made on this context, so it is never run and needs no thread.
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Port 0 lets the system pick the TCP number. The acceptor stays open while the same number is
    // tried on UDP, and both sockets close on return so that the caller can bind the port itself.
    asio::ip::tcp::acceptor tcp(io, {kLoopback, 0});
    const auto port = tcp.local_endpoint().port();
    boost::system::error_code ec;
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), ec);
    // This overwrites the result of the open, which loses nothing: a socket that failed to open
    // cannot be bound either, so one check covers both steps.
    udp.bind({kLoopback, port}, ec);
    if (!ec) return port;
  }
  // The failure is recorded without ending the test, and the caller goes on with 0, which a bind
  // treats as "any port".
  ADD_FAILURE() << "no free port";
  return 0;
}

// Holds a port on 127.0.0.1 the way another program would.
struct PortSquatter {
  // The calls used here throw, so a port that is already taken ends the test at this point instead
  // of leaving it to run without a squatter.
  explicit PortSquatter(std::uint16_t port, bool tcp = true, bool udp = false) {
    if (tcp) {
      tcp_.emplace(io_);
      tcp_->open(asio::ip::tcp::v4());
      // Opening and binding by hand leaves address reuse off; the acceptor constructor that takes
      // an endpoint would switch it on by default.
      tcp_->bind({kLoopback, port});
      tcp_->listen();
    }
    if (udp) {
      udp_.emplace(io_);
      udp_->open(asio::ip::udp::v4());
      udp_->bind({kLoopback, port});
    }
  }
  // Destroying the sockets closes them and frees the port. Resetting an empty optional does
  // nothing, so this works for either protocol and can be repeated.
  void release() {
    tcp_.reset();
    udp_.reset();
  }
  // Declared before the sockets so that it is destroyed after them; they must not outlive their
  // context.
  asio::io_context io_;
  std::optional<asio::ip::tcp::acceptor> tcp_;
  std::optional<asio::ip::udp::socket> udp_;
};

// The engine is taken by value, so the coroutine frame shares its ownership until the start has
// finished.
inline asio::awaitable<std::optional<EngineRequestSender>> start_engine(
    std::shared_ptr<ServerEngine> engine) {
  co_return co_await server_engine_start(std::move(engine));
}

// QUIC and advertising are off here, and a test that needs one switches it on. Port 0 is accepted
// and leaves the number to the system.
inline Settings base_settings(std::uint16_t port) {
  Settings s;
  s.network.port = port;
  s.network.enable_quic = false;
  s.network.advertise_bonjour = false;
  s.network.accept_only_local_clients = true;
  return s;
}

inline SettingsSnapshot snapshot_of(Settings s) {
  return std::make_shared<const Settings>(std::move(s));
}

// A responder that announces nothing on any network: it records what it was asked to
// register and can be told to refuse.
struct FakeResponders final : advertise::ResponderFactory {
  struct Running final : advertise::Responder {
    explicit Running(std::shared_ptr<std::atomic<int>> live) : live(std::move(live)) {
      // The parameter of the same name has been moved from and is null by now, so the member has
      // to be named through this.
      ++*this->live;
    }
    ~Running() override { --*live; }
    // Shared with the factory, so a responder that outlives it still has a counter to decrement.
    std::shared_ptr<std::atomic<int>> live;
  };
  std::expected<std::unique_ptr<advertise::Responder>, advertise::MdnsError> start(
      const advertise::ServiceRegistration& registration) override {
    std::lock_guard lock(mutex);
    // Recorded before the refusal is looked at, so taken() also lists the attempts that were
    // turned down.
    registrations.push_back(registration);
    if (refuse) return std::unexpected(advertise::MdnsError{*refuse});
    return std::make_unique<Running>(live);
  }
  // Returns a copy made under the lock, which the caller can read while further starts are
  // recorded.
  std::vector<advertise::ServiceRegistration> taken() {
    std::lock_guard lock(mutex);
    return registrations;
  }
  std::mutex mutex;
  std::vector<advertise::ServiceRegistration> registrations;
  std::optional<std::string> refuse;
  // The number of responders currently alive: it rises with each successful start and falls when
  // the responder is destroyed.
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
};

struct EngineFixture {
  explicit EngineFixture(Settings settings, std::optional<std::string> startup_note = std::nullopt,
                         std::shared_ptr<advertise::ResponderFactory> responders = nullptr) {
    if (!responders) responders = advertise::embedded_responder_factory();
    library = testing::library_with_files(clock, sink, {});
    runtime_status = std::make_shared<ferrun_core::runtime::RuntimeStatusChannel>(
        ferrun_core::runtime::LibraryRuntimeStatus{});
    registry = ferrun_transport::connection_registry_new(clock, sink);
    // Must exist before the API state and the handle, which both subscribe to its state.
    shared = server_shared_new(registry, library, runtime_status->subscribe(), sink);
    settings_channel = std::make_shared<SettingsChannel>(snapshot_of(std::move(settings)));
    // The resolver goes to the engine and the roots to the API state, so a folder change applied
    // by the engine reaches what the handlers read. The starting folders come from the settings
    // channel, which therefore has to be filled first.
    auto [made_resolver, roots] = folder_resolver_new(
        fs, enabled_folder_paths(*settings_channel->borrow()), cache.path(), pool.get_executor());
    resolver = made_resolver;
    auto certificate = ferrun_transport::transport_self_signed_certificate({"localhost"});
    if (!certificate) ADD_FAILURE() << certificate.error().message();

    // The values are matched by position, so a field added to or moved in AppState needs the same
    // change here.
    state = std::make_shared<api::AppState>(
        api::AppState{"0a1b2c3d", "test-pc", library, nullptr, fs, clock, sink, events, nullptr,
                      registry, settings_channel->subscribe(), shared->state->subscribe(),
                      std::move(roots), nullptr, shutdown, pool.get_executor(), std::nullopt});
    ListenerConfig config{
        rt.executor(),
        serve::ServeContext{api::api_router(state), registry, settings_channel->subscribe()},
        kLoopback,
        std::make_shared<const ferrun_transport::SelfSignedCertificate>(std::move(*certificate))};
    engine = server_engine_new(EngineParts{
        "test-pc", "0a1b2c3d", cache.path(), std::move(startup_note), std::move(config), clock,
        settings_channel, std::make_shared<advertise::Advertiser>(std::move(responders)), resolver,
        shared, pool.get_executor()});
    // Blocks until the start is over, so a test can read the status as soon as the fixture is
    // built.
    auto requests = rt.block_on(start_engine(engine));
    // The outer result is empty when the coroutine gave none, the inner one when the engine
    // returned no sender. A busy port does not end up here: the engine starts anyway and reports
    // Failed in its status.
    if (!requests || !*requests) throw std::runtime_error("the engine did not start");
    handle = server_handle_new(HandleShared{shared->state->subscribe(), registry, sink,
                                            settings_channel, std::move(**requests)});
    // Ties the shutdown signal to the handle, so that stopping through the handle also triggers
    // the signal.
    server_handle_attach_lifecycle(handle, shutdown, nullptr);
    applier = server_settings_applier(handle);
  }

  // Runs while all members still exist. A test may have stopped the engine already, since a second
  // stop does nothing.
  ~EngineFixture() { rt.block_on(server_handle_shutdown(handle)); }

  // The applier's outcome for `next`, as the settings controller would see it.
  std::expected<void, ferrun_core::CoreError> apply(Settings next) {
    auto outcome =
        rt.block_on(applier->apply(settings_channel->borrow(), snapshot_of(std::move(next))));
    // An empty outer result means the apply gave no answer; a refusal by the engine is the error
    // inside it, passed on below.
    if (!outcome) return std::unexpected(ferrun_core::CoreError::state("the apply did not finish"));
    return *outcome;
  }

  ServerStatusSnapshot status() const { return server_handle_status(handle); }
  SettingsSnapshot running_settings() const { return settings_channel->borrow(); }

  // The pool and the runtime come first because members are destroyed in reverse: the runtime
  // outlives the members below it, and the pool outlives the runtime.
  ferrun_core::sync::BlockingPool pool{2};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  ferrun_core::testing::TempDir cache;
  // Time stands still unless a test moves it, so the start time can be compared exactly.
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<ferrun_core::testing::RecordingSink> sink =
      std::make_shared<ferrun_core::testing::RecordingSink>();
  ferrun_core::EventSender events = ferrun_core::event_channel_new();
  std::shared_ptr<const ferrun_core::fs::FileSystem> fs =
      std::make_shared<ferrun_core::fs::RealFileSystem>();
  std::shared_ptr<ferrun_core::library::LibraryHandle> library;
  std::shared_ptr<ferrun_core::runtime::RuntimeStatusChannel> runtime_status;
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry;
  std::shared_ptr<ServerShared> shared;
  std::shared_ptr<SettingsChannel> settings_channel;
  std::shared_ptr<FolderResolver> resolver;
  ferrun_core::sync::ShutdownSignal shutdown;
  std::shared_ptr<api::AppState> state;
  std::shared_ptr<ServerEngine> engine;
  ServerHandle handle;
  std::shared_ptr<ferrun_core::settings::SettingsSubsystem> applier;
};

// One GET on a fresh connection; none when nothing answered.
inline std::optional<testing::ParsedResponse> get_once(std::uint16_t port,
                                                       std::string_view target) {
  testing::LoopbackClient client(port, std::chrono::seconds(10));
  if (!client.connected) return std::nullopt;
  client.send(testing::request_text("GET", target, {}, "Connection: close\r\n"));
  auto responses = client.responses(1);
  // A connection that yields no response counts the same as a refused one.
  if (responses.empty()) return std::nullopt;
  return responses.front();
}

// Tests the TCP connect only, not who is listening: a PortSquatter holding the TCP port passes
// too.
inline bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({kLoopback, port}, ec);
  return !ec;
}

}  // namespace ferrun_server::engine::test
