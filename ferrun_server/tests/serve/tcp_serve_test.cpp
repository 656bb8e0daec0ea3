// The TCP listener and accept loop on real loopback sockets: keep-alive, the header
// time-out, the stop that drains (and what it logs), bind failures, socket options and
// close-on-exec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/detached.hpp>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_server/serve/transport_options.hpp"
#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::tcp_serve_test {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::LoopbackServer;
using testing::request_text;

// Exercises the TCP listener in two ways: through a whole loopback server and directly on bare
// sockets. The TcpServe tests start a server on its own threads, talk to it through clients whose
// calls have deadlines, and then compare what arrived with what the shared registry or the log
// recorded. The TcpListener tests call the bind, accept and tuning functions themselves and read
// the results back from the kernel, or check the error texts and the options derived from
// settings. A failed option read is reported as a test failure and does not stop the test.
int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(TcpServe, KeepAliveServesSeveralRequestsOnOneConnection) {
  testing::AppFixture app;
  LoopbackServer server(app.make_state(), app);
  LoopbackClient client(server.port());
  ASSERT_TRUE(client.connected);
  // Only this first request carries the client name; the device must still show it after two more
  // requests without the header.
  client.send(request_text("GET", "/v1/nope", {}, "x-client-name: tester\r\n"));
  ASSERT_EQ(client.responses(1).size(), 1u);
  // Both requests go out in one write, so the server must keep the bytes of the second while it
  // answers the first.
  client.send(request_text("GET", "/v1/nope") + request_text("GET", "/v1/transport"));
  // The client accumulates everything it receives, so the count includes the first answer: 1 + 2 =
  // 3.
  const auto rs = client.responses(3);
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0].status, 404u);
  EXPECT_EQ(rs[1].status, 404u);
  EXPECT_EQ(rs[2].status, 200u);
  EXPECT_EQ(
      rs[2].body,
      R"({"kind":"tcp","congestion":null,"rtt_ms":null,"cwnd_bytes":null,"lost_packets":null,"mtu":null})");

  // Taken while the client is still connected, because a connection's row goes away once it is
  // unregistered.
  const auto devices = app.registry->snapshot();
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0].rows.size(), 1u);
  EXPECT_EQ(devices[0].requests, 3u);
  EXPECT_EQ(devices[0].client_name, "tester");
  EXPECT_EQ(devices[0].rows[0].streams_total, 3u);
  EXPECT_GT(devices[0].rows[0].received, 0u);
  EXPECT_GT(devices[0].rows[0].sent, 0u);
  EXPECT_EQ(app.registry->totals().tcp_connections, 1u);
  EXPECT_EQ(app.registry->totals().bytes_sent, devices[0].rows[0].sent);
}

TEST(TcpServe, IncompleteHeaderIsCutOffAfterTheTimeout) {
  testing::AppFixture app;
  LoopbackServer server(app.make_state(), app, 200ms);
  LoopbackClient client(server.port(), 5s);
  // The blank line that ends a header is left out, so the server keeps waiting for the rest until
  // its 200 ms run out.
  client.send("GET /v1/nope HTTP/1.1\r\nHost: x\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.wait_closed());
  // The bound lies below the client's own 5 s deadline, so a pass means that the server closed the
  // connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The connection is closed without any answer, not even an error status.
  EXPECT_TRUE(client.received().empty());
  // An idle kept-alive connection is held to the same time-out.
  LoopbackClient idle(server.port(), 5s);
  idle.send(request_text("GET", "/v1/nope"));
  EXPECT_EQ(idle.responses(1).size(), 1u);
  EXPECT_TRUE(idle.wait_closed());
}

TEST(TcpServe, StopClosesIdleConnectionsAndDrainsBusyOnes) {
  // Declared before the server so that it is destroyed after it and outlives the server's threads.
  ferrun_core::testing::LogCapture logs;
  testing::AppFixture app;
  // With a header time-out of 30 s, the idle connection cannot be closed by that during the test;
  // only the stop can do it. The busy one gets 300 ms to drain.
  LoopbackServer server(app.make_state(), app, 30s, 300ms);
  const auto port = server.port();
  LoopbackClient idle(port, 5s);
  idle.send(request_text("GET", "/v1/nope"));
  ASSERT_EQ(idle.responses(1).size(), 1u);
  // A 1 GiB download that the client does not read: its task is still writing at the stop.
  LoopbackClient busy(port, 5s);
  busy.send(request_text("GET", "/v1/speedtest?bytes=1073741824"));
  // Waits until the answer is flowing, then stops reading. The unread data fills the socket
  // buffers and keeps the server's write pending.
  busy.read_until([](const std::string& got) { return got.size() > 1000; });

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.stop_and_wait());
  const auto took = std::chrono::steady_clock::now() - start;
  // Slightly less than the 300 ms drain, to leave room for timer tolerance. A stop that aborted
  // the download at once would fail here.
  EXPECT_GE(took, 250ms);  // the download had its grace period
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(idle.wait_closed());
  LoopbackClient late(port, 2s);
  EXPECT_FALSE(late.connected);  // the listener is closed
  // Every connection was unregistered, the aborted one too.
  for (const auto& d : app.registry->snapshot()) EXPECT_TRUE(d.rows.empty());
  EXPECT_EQ(app.registry->totals().open_streams, 0u);
  // The download cut by the drain is the server's doing, not the client's.
  std::size_t cut = 0;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("ended by the client"), std::string::npos) << line;
    EXPECT_EQ(line.find("Operation canceled"), std::string::npos) << line;
    if (line.find("debug ferrun_server::serve: TCP connection closed by the server's shutdown") !=
        std::string::npos)
      ++cut;
  }
  // Exactly one: the idle connection's close must not be logged as a cut, and the download must
  // not be logged twice.
  EXPECT_EQ(cut, 1u);
}

TEST(TcpListener, PortTakenByAnotherProgramIsReported) {
  testing::AppFixture app;
  auto state = app.make_state();
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor stays open through the bind below, which
  // is what makes that port taken.
  boost::asio::ip::tcp::acceptor other(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  serve::ServeContext ctx{api::api_router(state), app.registry, app.settings->subscribe()};
  // A copy is changed, so the fixture's published settings keep their port.
  auto settings = ferrun_core::settings::clone_settings(*app.settings->borrow());
  settings.network.port = other.local_endpoint().port();
  const auto bound = listeners_bind_tcp(io.get_executor(), ctx, settings,
                                        boost::asio::ip::make_address("127.0.0.1"));
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(), "Could not listen on TCP port " + std::to_string(settings.network.port) +
                               ": that port is already in use by another program");
}

TEST(TcpListener, AddressesAndBindFailureTexts) {
  namespace ip = boost::asio::ip;
  // Without an address both wildcards are returned, and their order is part of the contract: IPv6
  // first, then IPv4.
  const auto wild = ferrun_transport::listen_addresses(std::nullopt, 47800);
  ASSERT_EQ(wild.size(), 2u);
  EXPECT_EQ(wild[0], ip::tcp::endpoint(ip::address_v6::any(), 47800));
  EXPECT_EQ(wild[1], ip::tcp::endpoint(ip::address_v4::any(), 47800));
  const auto one = ferrun_transport::listen_addresses(ip::make_address("::1"), 5);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], ip::tcp::endpoint(ip::make_address("::1"), 5));

  struct Case {
    std::errc error;
    std::string reason;
  };
  // The first two errors have fixed wording; the third stands for the rest, which use the system's
  // own message.
  const Case cases[] = {
      {std::errc::permission_denied, "permission denied"},
      {std::errc::address_in_use, "that port is already in use by another program"},
      {std::errc::address_not_available,
       std::make_error_code(std::errc::address_not_available).message()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ferrun_transport::tcp_bind_failure_text(80, std::make_error_code(c.error)),
              "Could not listen on TCP port 80: " + c.reason);
  }
}

TEST(TcpListener, SocketOptionsAndCloseOnExec) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (bool nodelay : {true, false}) {
    SCOPED_TRACE(nodelay);
    ferrun_transport::TcpListenOptions options;
    options.send_buffer = 262'144;
    options.nodelay = nodelay;
    auto listener =
        ferrun_transport::tcp_socket_bind(io.get_executor(), {ip::make_address("::1"), 0}, options);
    ASSERT_TRUE(listener.has_value()) << listener.error().message();
    const int lfd = (*listener)->native_handle();
    EXPECT_TRUE(::fcntl(lfd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(int_option(lfd, SOL_SOCKET, SO_SNDBUF), 2 * 262'144);  // Linux reports double

    ip::tcp::socket client(io);
    // The blocking connect completes against the kernel's backlog before anything accepts, so one
    // thread is enough for both ends.
    client.connect((*listener)->local_endpoint());
    std::optional<std::expected<ferrun_transport::AcceptedSocket, std::error_code>> got;
    auto acceptor = *listener;
    boost::asio::co_spawn(
        io,
        [&got, acceptor]() -> boost::asio::awaitable<void> {
          got.emplace(co_await ferrun_transport::tcp_accept(acceptor));
        },
        boost::asio::detached);
    io.run();
    // A finished run leaves the context stopped. Without the restart, the second pass of the loop
    // would return from run at once and find no accepted socket.
    io.restart();
    ASSERT_TRUE(got.has_value() && got->has_value());
    auto& accepted = **got;
    const int fd = accepted.socket.native_handle();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(accepted.peer, client.local_endpoint());
    // The tuning returns an error code, so false means success.
    ASSERT_FALSE(ferrun_transport::tcp_socket_tune_accepted(accepted.socket, options));
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY) != 0, nodelay);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    // The options leave the keep-alive time alone, so this is its default of 30 s.
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  }
  // Without a configured send buffer the system's default stays.
  auto plain =
      ferrun_transport::tcp_socket_bind(io.get_executor(), {ip::make_address("127.0.0.1"), 0}, {});
  ASSERT_TRUE(plain.has_value());
  // A fresh socket supplies the system default to compare with, since the number differs between
  // machines.
  ip::tcp::socket probe(io, ip::tcp::v4());
  EXPECT_EQ(int_option((*plain)->native_handle(), SOL_SOCKET, SO_SNDBUF),
            int_option(probe.native_handle(), SOL_SOCKET, SO_SNDBUF));
}

TEST(TcpListener, SendBufferFollowsTheSettings) {
  ferrun_core::settings::Settings s;
  EXPECT_FALSE(serve::tcp_listen_options(s).send_buffer.has_value());
  s.transport.tcp_send_buffer_kib = 256;
  s.transport.tcp_nodelay = false;
  const auto o = serve::tcp_listen_options(s);
  // KiB become bytes: 256 * 1024 = 262,144.
  EXPECT_EQ(o.send_buffer, 262'144u);
  EXPECT_FALSE(o.nodelay);
  EXPECT_EQ(o.backlog, 1024);
  EXPECT_EQ(o.keepalive, std::chrono::seconds(30));
}

}  // namespace
}  // namespace ferrun_server::tcp_serve_test
