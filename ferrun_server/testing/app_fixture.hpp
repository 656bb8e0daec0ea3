// A minimal AppState for tests: real channels and registry on a manual clock; the
// library and the job system stay empty unless a test sets them.
#pragma once

#include <memory>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/recording_sink.hpp"
#include "ferrun_server/api/state.hpp"

namespace ferrun_server::testing {

// Owns the clock, sink, channels, registry and pool that an AppState needs, and hands them out
// through make_state. The state subscribes to the fixture's channels, so a test drives it by
// sending on them. Keep the fixture alive as long as its states, since they hold an executor of
// its pool.
struct AppFixture {
  using SettingsChannel = ferrun_core::sync::WatchChannel<ferrun_core::settings::SettingsSnapshot>;

  explicit AppFixture(bool local_only = true) {
    ferrun_core::settings::Settings s;
    s.network.accept_only_local_clients = local_only;
    settings = std::make_shared<SettingsChannel>(
        std::make_shared<const ferrun_core::settings::Settings>(std::move(s)));
    // Made in the body because it needs clock and sink, whose member initializers have run by
    // then.
    registry = ferrun_transport::connection_registry_new(clock, sink);
  }

  void set_local_only(bool on) {
    // Published settings are const and may be held elsewhere, so a changed clone is sent instead
    // of editing them in place.
    auto s = ferrun_core::settings::clone_settings(*settings->borrow());
    s.network.accept_only_local_clients = on;
    settings->send(std::make_shared<const ferrun_core::settings::Settings>(std::move(s)));
  }

  std::shared_ptr<api::AppState> make_state() {
    // The values are positional and must follow AppState's member order; a null pointer in the
    // wrong slot could still compile. Each call gives a separate state over the same clock,
    // registry and channels.
    auto st = std::make_shared<api::AppState>(api::AppState{
        "0a1b2c3d",
        "test-pc",
        nullptr,
        nullptr,
        nullptr,
        clock,
        sink,
        events,
        nullptr,
        registry,
        settings->subscribe(),
        server_state->subscribe(),
        roots->subscribe(),
        nullptr,
        shutdown,
        blocking.get_executor(),
        std::nullopt,
    });
    return st;
  }

  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<ferrun_core::testing::RecordingSink> sink =
      std::make_shared<ferrun_core::testing::RecordingSink>();
  ferrun_core::EventSender events = ferrun_core::event_channel_new();
  std::shared_ptr<SettingsChannel> settings;
  // Starts from a default snapshot: status Starting, no addresses, all counts zero.
  std::shared_ptr<ferrun_core::sync::WatchChannel<ServerStatusSnapshot>> server_state =
      std::make_shared<ferrun_core::sync::WatchChannel<ServerStatusSnapshot>>(
          ServerStatusSnapshot{});
  std::shared_ptr<ferrun_core::sync::WatchChannel<api::SharedRoots>> roots =
      std::make_shared<ferrun_core::sync::WatchChannel<api::SharedRoots>>(
          std::make_shared<const ferrun_core::AllowedRoots>());
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry;
  ferrun_core::sync::ShutdownSignal shutdown;
  ferrun_core::sync::BlockingPool blocking{2};
};

}  // namespace ferrun_server::testing
