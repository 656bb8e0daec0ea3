// The engine on real loopback ports: the first bind, the three rebind paths of a settings
// change with their refusals and rollbacks, the notes it publishes, and its shutdown.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "ferrun_server/tests/engine/engine_fixture.hpp"

namespace ferrun_server::engine::test::engine_test {
namespace {

using namespace std::chrono_literals;

std::string in_use_text(std::uint16_t port) {
  return "Could not listen on TCP port " + std::to_string(port) +
         ": that port is already in use by another program";
}

std::string quic_in_use_text(std::uint16_t port) {
  return "QUIC (Turbo) is unavailable, could not listen on UDP port " + std::to_string(port) +
         ": that port is already in use by another program";
}

std::string apply_reason(const std::expected<void, ferrun_core::CoreError>& outcome) {
  if (outcome) return "<applied>";
  if (const auto* e = outcome.error().get_if<ferrun_core::CoreError::SettingsApply>()) {
    EXPECT_STREQ(e->target, "server");
    return e->reason;
  }
  return "<other error: " + outcome.error().message() + ">";
}

// True when the server closed the connection before the client's deadline.
bool closed_by_server(testing::LoopbackClient& client) {
  client.wait_closed();
  return !client.timed_out;
}

bool serves_ping(std::uint16_t port) {
  const auto r = get_once(port, "/v1/ping");
  return r && r->status == 204u;
}

TEST(Engine, StartsRunningOnItsPortAndServes) {
  const auto port = free_port();
  EngineFixture f(base_settings(port), "a note from the start");
  const auto s = f.status();
  EXPECT_EQ(s.status, ServerStatus(ServerStatus::Running{}));
  ASSERT_TRUE(s.tcp_address);
  EXPECT_EQ(s.tcp_address->port(), port);
  EXPECT_FALSE(s.quic_address);
  EXPECT_FALSE(s.advertising);
  EXPECT_EQ(s.started_at_ms, f.clock->now_unix_ms());
  EXPECT_EQ(s.messages, std::vector<std::string>{"a note from the start"});
  EXPECT_TRUE(serves_ping(port));
}

TEST(Engine, PortAlreadyInUseAtStartFailsWithTheBindText) {
  const auto port = free_port();
  PortSquatter squatter(port);
  EngineFixture f(base_settings(port));
  const auto s = f.status();
  EXPECT_EQ(s.status, ServerStatus::failed(in_use_text(port)));
  EXPECT_EQ(server_status_debug(s.status), "Failed(\"" + in_use_text(port) + "\")");
  EXPECT_FALSE(s.tcp_address);
  EXPECT_FALSE(s.started_at_ms);
  EXPECT_EQ(s.messages, std::vector<std::string>{in_use_text(port)});

  // The next accepted change heals the missing listener.
  squatter.release();
  auto next = base_settings(port);
  next.network.device_name = "renamed";
  ASSERT_EQ(apply_reason(f.apply(next)), "<applied>");
  EXPECT_EQ(f.status().status, ServerStatus(ServerStatus::Running{}));
  EXPECT_TRUE(f.status().messages.empty());
  EXPECT_TRUE(serves_ping(port));
}

TEST(Engine, PortChangeMovesTheListener) {
  const auto old_port = free_port();
  EngineFixture f(base_settings(old_port));
  testing::LoopbackClient idle(old_port, 10s);
  ASSERT_TRUE(idle.connected);

  const auto new_port = free_port();
  ASSERT_EQ(apply_reason(f.apply(base_settings(new_port))), "<applied>");
  const auto s = f.status();
  ASSERT_TRUE(s.tcp_address);
  EXPECT_EQ(s.tcp_address->port(), new_port);
  EXPECT_EQ(f.running_settings()->network.port, new_port);
  EXPECT_TRUE(serves_ping(new_port));
  // The old listener stopped: it takes no new connection and drains the open one.
  EXPECT_TRUE(closed_by_server(idle));
  // Asked for our answer, not a bare connect: once freed, the old port may be taken by a
  // listener of another test process running beside this one.
  EXPECT_FALSE(serves_ping(old_port));
}

TEST(Engine, PortChangeToABusyPortKeepsTheOldListener) {
  const auto old_port = free_port();
  EngineFixture f(base_settings(old_port));
  const auto busy = free_port();
  PortSquatter squatter(busy);

  EXPECT_EQ(apply_reason(f.apply(base_settings(busy))),
            "the server could not apply the settings: " + in_use_text(busy));
  const auto s = f.status();
  EXPECT_EQ(s.status, ServerStatus(ServerStatus::Running{}));
  ASSERT_TRUE(s.tcp_address);
  EXPECT_EQ(s.tcp_address->port(), old_port);
  EXPECT_EQ(s.messages,
            std::vector<std::string>{"The settings change was not applied: " + in_use_text(busy)});
  EXPECT_EQ(f.running_settings()->network.port, old_port);
  EXPECT_EQ(f.handle.requested_settings(), f.running_settings());
  EXPECT_TRUE(serves_ping(old_port));

  // A later change that is accepted clears the refusal's note.
  auto next = base_settings(old_port);
  next.library.hide_short_clips_under_sec = 10;
  ASSERT_EQ(apply_reason(f.apply(next)), "<applied>");
  EXPECT_TRUE(f.status().messages.empty());
}

TEST(Engine, PortChangeRefusedWhenTheNewUdpPortIsTaken) {
  const auto old_port = free_port();
  auto start = base_settings(old_port);
  start.network.enable_quic = true;
  EngineFixture f(start);
  ASSERT_TRUE(f.status().quic_address);

  const auto new_port = free_port();
  PortSquatter squatter(new_port, /*tcp=*/false, /*udp=*/true);
  auto next = start;
  next.network.port = new_port;
  EXPECT_EQ(apply_reason(f.apply(next)),
            "the server could not apply the settings: " + quic_in_use_text(new_port));
  // The new TCP listener was closed again; the old pair keeps serving.
  EXPECT_FALSE(accepts_connections(new_port));
  const auto s = f.status();
  ASSERT_TRUE(s.tcp_address && s.quic_address);
  EXPECT_EQ(s.tcp_address->port(), old_port);
  EXPECT_EQ(s.quic_address->port(), old_port);
  ASSERT_TRUE(s.udp_buffers);
  EXPECT_EQ(s.udp_buffers->requested, 4u * 1024 * 1024);
}

TEST(Engine, SamePortRebuildRollsBackWhenThePortStaysBusy) {
  const auto port = free_port();
  EngineFixture f(base_settings(port));
  PortSquatter squatter(port, /*tcp=*/false, /*udp=*/true);

  // Both sockets are rebuilt; QUIC cannot bind for the whole retry window, so TCP is
  // rebuilt with the old settings and the change is refused.
  auto next = base_settings(port);
  next.transport.tcp_send_buffer_kib = 128;
  next.network.enable_quic = true;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(apply_reason(f.apply(next)),
            "the server could not apply the settings: " + quic_in_use_text(port));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kBindRetryWindow);

  const auto s = f.status();
  EXPECT_EQ(s.status, ServerStatus(ServerStatus::Running{}));
  ASSERT_TRUE(s.tcp_address);
  EXPECT_EQ(s.tcp_address->port(), port);
  EXPECT_FALSE(s.quic_address);
  EXPECT_EQ(s.messages, std::vector<std::string>{"The settings change was not applied: " +
                                                 quic_in_use_text(port)});
  EXPECT_FALSE(f.running_settings()->transport.tcp_send_buffer_kib);
  EXPECT_FALSE(f.running_settings()->network.enable_quic);
  EXPECT_TRUE(serves_ping(port));
}

// A change on the same port rebuilds only what it touches: a rebuilt TCP listener drains
// the idle connection; one left alone still answers on it.
TEST(Engine, SamePortChangesRebuildOnlyTheListenersTheyTouch) {
  struct Case {
    const char* name;
    bool quic;  // at the start
    std::function<void(Settings&)> change;
    bool tcp_rebuilt;
    // QUIC listens after the change, with these buffers.
    std::optional<std::uint64_t> udp_requested;
  };
  const Case cases[] = {
      {"a TCP buffer replaces the TCP socket", false,
       [](Settings& s) { s.transport.tcp_send_buffer_kib = 256; }, true, std::nullopt},
      {"QUIC switched off stops only QUIC", true,
       [](Settings& s) { s.network.enable_quic = false; }, false, std::nullopt},
      {"a UDP buffer rebuilds only QUIC", true, [](Settings& s) { s.transport.udp_buffer_mib = 2; },
       false, 2u * 1024 * 1024},
      {"a new name rebinds nothing", false,
       [](Settings& s) { s.network.device_name = "Living room"; }, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = free_port();
    auto start = base_settings(port);
    start.network.enable_quic = c.quic;
    EngineFixture f(start);
    ASSERT_EQ(f.status().quic_address.has_value(), c.quic);
    testing::LoopbackClient idle(port, 10s);
    ASSERT_TRUE(idle.connected);
    auto settings_seen = f.settings_channel->subscribe();

    auto next = start;
    c.change(next);
    ASSERT_EQ(apply_reason(f.apply(next)), "<applied>");
    EXPECT_TRUE(settings_seen.has_changed());
    EXPECT_TRUE(ferrun_core::settings::settings_equal(*f.running_settings(), next));
    const auto s = f.status();
    ASSERT_TRUE(s.tcp_address);
    EXPECT_EQ(s.tcp_address->port(), port);
    EXPECT_EQ(s.quic_address.has_value(), c.udp_requested.has_value());
    EXPECT_EQ(s.udp_buffers.has_value(), c.udp_requested.has_value());
    if (c.udp_requested && s.quic_address && s.udp_buffers) {
      EXPECT_EQ(s.quic_address->port(), port);
      EXPECT_EQ(s.udp_buffers->requested, *c.udp_requested);
    }
    if (c.tcp_rebuilt) {
      // The connection of the replaced socket is drained while the new socket serves.
      EXPECT_TRUE(closed_by_server(idle));
    } else {
      // The untouched listener's connection still serves, and stays open after.
      idle.send(testing::request_text("GET", "/v1/ping"));
      const auto answered = idle.responses(1);
      ASSERT_EQ(answered.size(), 1u) << idle.received();
      EXPECT_EQ(answered[0].status, 204u);
      EXPECT_EQ(answered[0].header("connection"), "<absent>");
    }
    EXPECT_TRUE(serves_ping(port));
    // A QUIC listener that stopped let go of the UDP port.
    if (c.quic && !c.udp_requested) PortSquatter udp(port, /*tcp=*/false, /*udp=*/true);
  }
}

// Port 0 leaves the number to the system; TCP and QUIC share the one it gave, through
// each path that binds, and a rebuild on the same settings keeps it.
TEST(Engine, PortZeroGivesBothListenersOneNumber) {
  struct Case {
    const char* name;
    bool start_on_zero;  // else on a port of its own, changed to 0
    bool quic;           // at the start
    std::function<void(Settings&)> change;
    bool keeps_number;  // the number of the start stays the server's
  };
  const Case cases[] = {
      {"at the start", true, true, [](Settings&) {}, true},
      {"a change to port 0", false, true, [](Settings& s) { s.network.port = 0; }, false},
      {"a change to port 0 that switches QUIC on", false, false,
       [](Settings& s) {
         s.network.port = 0;
         s.network.enable_quic = true;
       },
       false},
      {"QUIC switched on later", true, false, [](Settings& s) { s.network.enable_quic = true; },
       true},
      {"a UDP buffer rebuilds QUIC", true, true,
       [](Settings& s) { s.transport.udp_buffer_mib = 2; }, true},
      {"a TCP buffer rebuilds TCP", true, true,
       [](Settings& s) { s.transport.tcp_send_buffer_kib = 256; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = base_settings(c.start_on_zero ? 0 : free_port());
    start.network.enable_quic = c.quic;
    EngineFixture f(start);
    const auto first = f.status();
    ASSERT_TRUE(first.tcp_address);
    ASSERT_NE(first.tcp_address->port(), 0);
    if (c.quic) {
      ASSERT_TRUE(first.quic_address);
      EXPECT_EQ(first.quic_address->port(), first.tcp_address->port());
    }

    auto next = start;
    c.change(next);
    ASSERT_EQ(apply_reason(f.apply(next)), "<applied>");
    const auto s = f.status();
    ASSERT_TRUE(s.tcp_address && s.quic_address);
    EXPECT_NE(s.tcp_address->port(), 0);
    EXPECT_EQ(s.quic_address->port(), s.tcp_address->port());
    if (c.keeps_number) {
      EXPECT_EQ(s.tcp_address->port(), first.tcp_address->port());
    }
    EXPECT_EQ(f.running_settings()->network.port, 0);
    EXPECT_TRUE(serves_ping(s.tcp_address->port()));
    EXPECT_TRUE(s.messages.empty());
  }
}

TEST(Engine, IdenticalSettingsAreAcceptedAndRepublished) {
  const auto port = free_port();
  auto start = base_settings(port);
  start.network.device_name = "Living room";
  EngineFixture f(start);
  const auto version = f.settings_channel->version();
  ASSERT_EQ(apply_reason(f.apply(start)), "<applied>");
  EXPECT_GT(f.settings_channel->version(), version);
  const auto hello = get_once(port, "/v1/hello");
  ASSERT_TRUE(hello);
  EXPECT_NE(hello->body.find(R"("name":"Living room")"), std::string::npos) << hello->body;
}

TEST(Engine, ShutdownReachesStoppedOnceAndRefusesLaterChanges) {
  const auto port = free_port();
  EngineFixture f(base_settings(port));
  auto events = f.sink->events();
  const auto before = events.size();

  ASSERT_TRUE(f.rt.block_on(server_handle_shutdown(f.handle)));
  const auto s = f.status();
  EXPECT_EQ(s.status, ServerStatus(ServerStatus::Stopped{}));
  EXPECT_FALSE(s.tcp_address);
  EXPECT_TRUE(s.messages.empty());
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_TRUE(f.shutdown.is_triggered());
  EXPECT_TRUE(f.handle.stop_finished());

  events = f.sink->events();
  std::vector<ferrun_core::LibraryEvent> stop_events(
      events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
  using E = ferrun_core::LibraryEvent;
  const std::vector<E> expected{E::ShuttingDown{}, E::ServerStatusChanged{ServerStatus::Stopping{}},
                                E::ServerStatusChanged{ServerStatus::Stopped{}}};
  EXPECT_EQ(stop_events, expected);

  // A second stop does nothing; a change after it fails at once.
  ASSERT_TRUE(f.rt.block_on(server_handle_shutdown(f.handle)));
  EXPECT_EQ(f.sink->events().size(), events.size());
  EXPECT_EQ(apply_reason(f.apply(base_settings(free_port()))), "server is stopped");
}

TEST(Engine, ShutdownWithoutAnyListenerStillEnds) {
  const auto port = free_port();
  PortSquatter squatter(port);
  EngineFixture f(base_settings(port));
  ASSERT_FALSE(f.status().tcp_address);
  ASSERT_TRUE(f.rt.block_on(server_handle_shutdown(f.handle)));
  EXPECT_EQ(f.status().status, ServerStatus(ServerStatus::Stopped{}));
  EXPECT_TRUE(f.status().messages.empty());
  EXPECT_TRUE(f.engine->background_tasks.empty());
}

TEST(Engine, InvalidSettingsNeverReachTheEngine) {
  const auto port = free_port();
  EngineFixture f(base_settings(port));
  const auto version = f.settings_channel->version();
  auto next = base_settings(port);
  next.library.settle_seconds = 3601;
  const auto reason = apply_reason(f.apply(next));
  EXPECT_EQ(reason.rfind("invalid settings: library.settle_seconds", 0), 0u) << reason;
  EXPECT_EQ(f.settings_channel->version(), version);
}

TEST(Engine, DisabledFolderLeavesTheAllowedRoots) {
  ferrun_core::testing::TempDir videos;
  const auto port = free_port();
  auto start = base_settings(port);
  start.folders.push_back({videos.path(), true});
  EngineFixture f(start);
  auto roots = f.state->roots;
  const auto canonical = std::filesystem::canonical(videos.path());
  ASSERT_TRUE(roots.borrow());
  EXPECT_EQ(roots.borrow()->library_roots, std::vector<std::filesystem::path>{canonical});

  auto off = start;
  off.folders[0].enabled = false;
  ASSERT_EQ(apply_reason(f.apply(off)), "<applied>");
  EXPECT_TRUE(roots.borrow()->library_roots.empty());
  ASSERT_EQ(apply_reason(f.apply(start)), "<applied>");
  EXPECT_EQ(roots.borrow()->library_roots, std::vector<std::filesystem::path>{canonical});
}

// The fixture listens on 127.0.0.1, where no headset can reach it: whatever the settings
// say, nothing is announced and no note is raised. (What a reachable bind announces is
// shown by the console program's tests in network namespaces of their own.)
TEST(Engine, AnnouncesNothingWhileItListensOnLoopbackOnly) {
  auto responders = std::make_shared<FakeResponders>();
  const auto port = free_port();
  auto start = base_settings(port);
  start.network.advertise_bonjour = true;
  start.network.enable_quic = true;
  EngineFixture f(start, std::nullopt, responders);
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    const auto s = f.status();
    EXPECT_FALSE(s.advertising);
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(s.status, ServerStatus(ServerStatus::Running{}));
    EXPECT_TRUE(responders->taken().empty());
  };
  check("start");

  auto next = start;
  next.network.port = free_port();
  ASSERT_EQ(apply_reason(f.apply(next)), "<applied>");
  check("port moved");
  next.network.device_name = "Other name";
  ASSERT_EQ(apply_reason(f.apply(next)), "<applied>");
  check("name changed");
  next.network.advertise_bonjour = false;
  ASSERT_EQ(apply_reason(f.apply(next)), "<applied>");
  check("advertising off");
  EXPECT_EQ(responders->live->load(), 0);
}

TEST(Engine, HelloReportsTheBoundQuicPort) {
  const auto port = free_port();
  auto start = base_settings(port);
  start.network.enable_quic = true;
  EngineFixture f(start);
  const auto hello = get_once(port, "/v1/hello");
  ASSERT_TRUE(hello);
  const auto transports = R"("transports":{"tcp":)" + std::to_string(port) + R"(,"quic":)" +
                          std::to_string(port) +
                          R"(,"alpn":"vorivoz/1"},"features":["quic","sse",)";
  EXPECT_NE(hello->body.find(transports), std::string::npos) << hello->body;

  auto off = start;
  off.network.enable_quic = false;
  ASSERT_EQ(apply_reason(f.apply(off)), "<applied>");
  const auto without = get_once(port, "/v1/hello");
  ASSERT_TRUE(without);
  EXPECT_NE(without->body.find(R"("quic":null,"alpn":"vorivoz/1"},"features":["sse",)"),
            std::string::npos)
      << without->body;
}

}  // namespace
}  // namespace ferrun_server::engine::test::engine_test
