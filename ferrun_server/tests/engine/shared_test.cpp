// Publishing the server state: only real changes wake receivers, down to a Failed text,
// an IPv6 scope id or one byte sent; the debug texts; the server's settings check; and the
// allowed roots, which are sent only when they differ.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <functional>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/recording_sink.hpp"
#include "ferrun_server/engine/folder_resolver.hpp"
#include "ferrun_server/engine/server_error.hpp"
#include "ferrun_server/engine/shared.hpp"
#include "ferrun_server/tests/support/library_fixture.hpp"

namespace ferrun_server::engine::shared_test {
namespace {

namespace asio = boost::asio;

// Checks publication without sockets or background tasks. The fixture wires a clock, a sink, a
// registry and a two-file library into one shared state; tests then change the engine's part, the
// registry's counters or the library's runtime status and call server_state_publish, which gathers
// all three. Its boolean result, the receiver's changed flag and the channel's version have to
// tell the same story. The later tests need no fixture: they check status and error texts, the
// settings check and the comparison made before allowed roots are sent.
struct SharedFixture {
  std::shared_ptr<ferrun_core::testing::ManualClock> clock =
      std::make_shared<ferrun_core::testing::ManualClock>();
  std::shared_ptr<ferrun_core::testing::RecordingSink> sink =
      std::make_shared<ferrun_core::testing::RecordingSink>();
  // The tests keep the sending end; the shared state gets only a subscription, so a test can later
  // change what the library reports.
  std::shared_ptr<ferrun_core::runtime::RuntimeStatusChannel> runtime_status =
      std::make_shared<ferrun_core::runtime::RuntimeStatusChannel>(
          ferrun_core::runtime::LibraryRuntimeStatus{});
  std::shared_ptr<ferrun_transport::ConnectionRegistry> registry =
      ferrun_transport::connection_registry_new(clock, sink);
  // Members are initialized in declaration order, so everything passed in here has to be declared
  // above it.
  std::shared_ptr<ServerShared> shared =
      server_shared_new(registry, testing::library_with_files(clock, sink, {"a.mp4", "b.mp4"}),
                        runtime_status->subscribe(), sink);

  template <class Edit>
  bool publish_after(Edit edit) {
    {
      // The inner scope gives the mutex back before the publication starts, which leaves
      // server_state_publish free to take it.
      std::lock_guard lock(shared->engine_mutex);
      edit(shared->engine);
    }
    return server_state_publish(*shared);
  }
};

TEST(ServerShared, FirstValueIsStartingWithTheLibraryCounts) {
  SharedFixture f;
  const auto s = f.shared->state->borrow();
  EXPECT_EQ(s.status, ServerStatus(ServerStatus::Starting{}));
  EXPECT_FALSE(s.tcp_address);
  // One part per file: the fixture's two files count as two items and two parts.
  EXPECT_EQ(s.items, 2u);
  EXPECT_EQ(s.parts, 2u);
  EXPECT_GT(s.library_revision, 0u);
}

TEST(ServerShared, PublishingOnlyWakesOnRealChanges) {
  SharedFixture f;
  auto receiver = server_state_subscribe(*f.shared);
  // Nothing was edited since construction, so the gathered state equals the first value and even
  // the first publication reports no change.
  EXPECT_FALSE(server_state_publish(*f.shared));
  EXPECT_FALSE(receiver.has_changed());

  const auto v6 = asio::ip::make_address_v6("fe80::1");
  auto scoped = v6;
  scoped.scope_id(3);
  asio::ip::udp::endpoint flowing(v6, 47800);
  // asio offers no setter for the flow information, so it is written into the raw address, in
  // network byte order. asio's own endpoint comparison looks at address, scope id and port only;
  // the step using this value passes only if publication compares more than that.
  reinterpret_cast<sockaddr_in6*>(flowing.data())->sin6_flowinfo = htonl(7);
  struct Step {
    const char* what;
    std::function<void(EngineStatus&)> edit;
    bool wakes;
  };
  // The steps share one fixture and build on each other, so their order matters: Failed "one"
  // wakes, the same text again does not, and "two" does. A "same" row has to follow the row it
  // repeats.
  const Step steps[] = {
      {"a status", [](EngineStatus& e) { e.status = ServerStatus::failed("one"); }, true},
      {"the same status again", [](EngineStatus& e) { e.status = ServerStatus::failed("one"); },
       false},
      {"only the Failed text", [](EngineStatus& e) { e.status = ServerStatus::failed("two"); },
       true},
      {"an IPv6 address",
       [&](EngineStatus& e) { e.tcp_address = asio::ip::tcp::endpoint(v6, 47800); }, true},
      {"the same address",
       [&](EngineStatus& e) { e.tcp_address = asio::ip::tcp::endpoint(v6, 47800); }, false},
      {"only the scope id",
       [&](EngineStatus& e) { e.tcp_address = asio::ip::tcp::endpoint(scoped, 47800); }, true},
      {"a QUIC address",
       [&](EngineStatus& e) { e.quic_address = asio::ip::udp::endpoint(v6, 47800); }, true},
      {"only the flow information", [&](EngineStatus& e) { e.quic_address = flowing; }, true},
      {"a note", [](EngineStatus& e) { e.messages = {"note"}; }, true},
      {"the same note", [](EngineStatus& e) { e.messages = {"note"}; }, false},
      {"the UDP buffers",
       [](EngineStatus& e) {
         e.udp_buffers = UdpBufferReport{8, 8, 4};
       },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto version = f.shared->state->version();
    EXPECT_EQ(f.publish_after(step.edit), step.wakes);
    // The flag stays set until the value is marked as seen, hence the borrow_and_update closing
    // each step; without it, a quiet step after a waking one would still read true.
    EXPECT_EQ(receiver.has_changed(), step.wakes);
    EXPECT_EQ(f.shared->state->version() != version, step.wakes);
    (void)receiver.borrow_and_update();
  }
}

TEST(ServerShared, CountersAndLibraryStatusAreReadAtEachPublication) {
  SharedFixture f;
  auto receiver = server_state_subscribe(*f.shared);
  // The counter lives in the registry, outside the engine's state, and is picked up when the next
  // publication reads it.
  f.registry->shared_totals()->bytes->add_sent(1);
  EXPECT_TRUE(server_state_publish(*f.shared));
  EXPECT_EQ(receiver.borrow_and_update().bytes_sent, 1u);

  ferrun_core::runtime::LibraryRuntimeStatus status;
  status.folders.push_back({});
  status.folders.back().path = "/videos";
  // The runtime status calls this save_error; the published state carries it as library_message.
  status.save_error = "disk full";
  f.runtime_status->send(status);
  EXPECT_TRUE(server_state_publish(*f.shared));
  const auto s = receiver.borrow_and_update();
  ASSERT_EQ(s.folder_statuses.size(), 1u);
  EXPECT_EQ(s.folder_statuses[0].path, "/videos");
  EXPECT_EQ(s.library_message, "disk full");
  // Reading the same counters and library status again is no change in itself.
  EXPECT_FALSE(server_state_publish(*f.shared));
}

TEST(ServerStatusText, DebugTexts) {
  // The Failed row shows that quotes inside the text come out escaped, while the outer pair is
  // added around it.
  const std::pair<ServerStatus, std::string> cases[] = {
      {ServerStatus::Stopped{}, "Stopped"},
      {ServerStatus::Starting{}, "Starting"},
      {ServerStatus::Running{}, "Running"},
      {ServerStatus::Stopping{}, "Stopping"},
      {ServerStatus::failed("port 1: \"busy\""), R"(Failed("port 1: \"busy\""))"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(server_status_debug(status), text);
}

TEST(ServerErrorText, EveryVariant) {
  // The last row expects the transport error's own message without a prefix; a core state error,
  // in contrast, reads "state file: x".
  const std::pair<ServerError, std::string> cases[] = {
      {{ServerError::NotImplemented{"engine"}}, "not implemented yet (owner: engine)"},
      {{ServerError::Mdns{{"name conflict"}}}, "mDNS error: name conflict"},
      {{ServerError::Io{"broken pipe"}}, "i/o error: broken pipe"},
      {{ServerError::InvalidSettings{"network.port: bad"}}, "invalid settings: network.port: bad"},
      {{ServerError::ApplyFailed{"busy"}}, "the server could not apply the settings: busy"},
      {{ServerError::WrongState{"stopped"}}, "server is stopped"},
      {{ServerError::Message{"plain"}}, "plain"},
      {{ServerError::Core{ferrun_core::CoreError::state("x")}}, "state file: x"},
      {{ServerError::Transport{ferrun_transport::TransportError::tls("bad key")}},
       ferrun_transport::TransportError::tls("bad key").message()},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(ServerValidate, InvalidMemberKeepsItsMessage) {
  ferrun_core::settings::Settings s;
  EXPECT_TRUE(server_validate_settings(s));
  // The default settings passed just above, so this one value is what gets refused.
  s.library.settle_seconds = 3601;
  const auto checked = server_validate_settings(s);
  ASSERT_FALSE(checked);
  const auto* invalid = checked.error().get_if<ServerError::InvalidSettings>();
  ASSERT_NE(invalid, nullptr);
  // rfind from position 0 can match only at the very start, so the text has to begin with the
  // member's path.
  EXPECT_EQ(invalid->text.rfind("library.settle_seconds", 0), 0u) << invalid->text;
  EXPECT_EQ(checked.error().message(), "invalid settings: " + invalid->text);
}

TEST(AllowedRoots, EqualRootsLeaveTheVersionAlone) {
  RootsChannel roots(
      std::make_shared<const ferrun_core::AllowedRoots>(ferrun_core::AllowedRoots{{}, "/cache"}));
  const ferrun_core::AllowedRoots two{{"/a", "/b"}, "/cache"};
  EXPECT_TRUE(allowed_roots_send_if_changed(roots, two));
  const auto version = roots.version();
  EXPECT_FALSE(allowed_roots_send_if_changed(roots, two));
  EXPECT_EQ(roots.version(), version);
  // Order counts: the same two folders swapped are a different value and are sent. The next line
  // changes only the cache folder, which is enough as well.
  EXPECT_TRUE(allowed_roots_send_if_changed(roots, {{"/b", "/a"}, "/cache"}));
  EXPECT_TRUE(allowed_roots_send_if_changed(roots, {{"/b", "/a"}, "/other"}));
}

}  // namespace
}  // namespace ferrun_server::engine::shared_test
