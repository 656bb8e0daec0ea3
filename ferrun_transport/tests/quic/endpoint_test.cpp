// The QUIC endpoint and stream adapter over loopback, with our own client: echo over many
// streams (more than the stream limit, so the limit must be raised as streams close), a
// large byte-exact transfer, idle timeout, close with code and reason, ALPN refusal,
// version negotiation, cancellation of a parked read, the statistics snapshot, several
// connections downloading at once, streams waiting for send room, the configured first
// packet size, lost packets counted as the path lost them, handlers never run inside their
// initiating call, a large gathered write taken in parts, a small answer sharing a packet
// with the end of its stream, and stopping the accepts.
#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <numeric>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "ferrun_transport/testing/quic_fixture.hpp"

namespace ferrun_transport::quic::endpoint_test {
namespace {

using ferrun_core::testing::ThreadedRuntime;
using testing::QuicServerFixture;
using testing::read_to_end;
using namespace std::chrono_literals;

// Serves every stream of every connection: reads the request to its end, writes it back,
// finishes. Counts the streams it served. (Coroutines take their state as parameters: a
// lambda's captures would not outlive its first suspension.)
asio::awaitable<void> echo_stream(std::shared_ptr<QuicBiStream> s,
                                  std::shared_ptr<std::atomic<int>> served) {
  auto data = co_await read_to_end(*s);
  co_await asio::async_write(*s, asio::buffer(data), asio::use_awaitable);
  co_await s->async_shutdown(asio::use_awaitable);
  ++*served;
}

asio::awaitable<void> echo_connection(std::shared_ptr<QuicConnection> conn,
                                      std::shared_ptr<std::atomic<int>> served) {
  auto hs = co_await conn->async_handshake(asio::use_awaitable);
  if (hs) co_return;
  for (;;) {
    auto stream = co_await quic_accept_stream(conn);
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   echo_stream(std::make_shared<QuicBiStream>(std::move(*stream)), served),
                   asio::detached);
  }
}

asio::awaitable<void> echo_server(std::shared_ptr<QuicEndpoint> endpoint,
                                  std::shared_ptr<std::atomic<int>> served) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo_connection(conn, served),
                   asio::detached);
  }
}

asio::awaitable<std::string> exchange(std::shared_ptr<QuicConnection> conn, std::string body) {
  auto s = co_await quic_open_stream(conn);
  if (!s) throw std::runtime_error(s.error().message());
  co_await asio::async_write(*s, asio::buffer(body), asio::use_awaitable);
  co_await s->async_shutdown(asio::use_awaitable);
  co_return co_await read_to_end(*s);
}

TEST(QuicEndpoint, EchoesOverMoreStreamsThanTheLimitAllowsAtOnce) {
  ThreadedRuntime rt(4);
  auto params = testing::test_params();
  params.max_bidi_streams = 4;
  QuicServerFixture server(rt.executor(), params);
  auto served = std::make_shared<std::atomic<int>>(0);
  asio::co_spawn(rt.executor(), echo_server(server.endpoint, served), asio::detached);

  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->has_value()) << client->error();
  auto conn = (*client)->connection;
  EXPECT_EQ(conn->negotiated_alpn(), "vorivoz/1");
  // 40 exchanges, 10 at a time, against a limit of 4 open streams.
  int ok = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> sent;
    std::vector<std::future<std::string>> futures;
    for (int i = 0; i < 10; ++i) {
      std::string body(1000 + 9973 * i, static_cast<char>('a' + i));
      body += std::to_string(round * 10 + i);
      sent.push_back(body);
      futures.push_back(asio::co_spawn(rt.executor(), exchange(conn, body), asio::use_future));
    }
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(futures[i].wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
      if (futures[i].get() == sent[i]) ++ok;
    }
  }
  EXPECT_EQ(ok, 40);
  // The server counts a stream once the client has acknowledged all of its answer,
  // which may come a moment after the client has read it.
  const auto until = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (served->load() < 40 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(served->load(), 40);
  const auto stats = conn->stats();
  EXPECT_GT(stats.sent_packets, 40u);
  EXPECT_GT(stats.cwnd, 0u);
  EXPECT_GT(stats.rtt_ms, 0.0);
  EXPECT_GE(stats.mtu, 1200u);
  server.endpoint->close(0, "shutdown");
}

// Byte i of a download; 251 is prime, so a shifted or repeated chunk shows.
char pattern_byte(std::uint64_t i) {
  return static_cast<char>((i * 7 + i / 251) % 251);
}

// Answers a request "<count>" with that many pattern bytes.
asio::awaitable<void> download_stream(std::shared_ptr<QuicBiStream> s) {
  const auto request = co_await read_to_end(*s);
  const std::uint64_t total = std::stoull(request);
  std::vector<char> chunk(1 << 20);
  for (std::uint64_t off = 0; off < total;) {
    const std::size_t n = std::min<std::uint64_t>(chunk.size(), total - off);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_byte(off + i);
    co_await asio::async_write(*s, asio::buffer(chunk.data(), n), asio::use_awaitable);
    off += n;
  }
  co_await s->async_shutdown(asio::use_awaitable);
}

asio::awaitable<void> download_connection(std::shared_ptr<QuicConnection> conn) {
  for (;;) {
    auto stream = co_await quic_accept_stream(conn);
    if (!stream) co_return;
    asio::co_spawn(co_await asio::this_coro::executor,
                   download_stream(std::make_shared<QuicBiStream>(std::move(*stream))),
                   asio::detached);
  }
}

asio::awaitable<void> download_server(std::shared_ptr<QuicEndpoint> endpoint) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, download_connection(conn), asio::detached);
  }
}

// Reads a whole download and checks every byte; the count of good bytes, or the first
// bad offset as a negative number. Each read offers two buffers of `first` and `second`
// bytes (no second when it is 0), so reads smaller than a packet, and a packet spread
// over two buffers, are exercised.
asio::awaitable<std::int64_t> fetch_and_check(std::shared_ptr<QuicConnection> conn,
                                              std::uint64_t total, std::size_t first = 256 * 1024,
                                              std::size_t second = 0) {
  auto s = co_await quic_open_stream(conn);
  if (!s) throw std::runtime_error(s.error().message());
  const auto request = std::to_string(total);
  co_await asio::async_write(*s, asio::buffer(request), asio::use_awaitable);
  co_await s->async_shutdown(asio::use_awaitable);
  std::vector<char> buf(first + second);
  std::vector<asio::mutable_buffer> bufs{asio::buffer(buf.data(), first)};
  if (second > 0) bufs.push_back(asio::buffer(buf.data() + first, second));
  std::uint64_t off = 0;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(bufs, asio::as_tuple(asio::use_awaitable));
    for (std::size_t i = 0; i < n; ++i) {
      if (buf[i] != pattern_byte(off + i)) co_return -static_cast<std::int64_t>(off + i) - 1;
    }
    off += n;
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
  }
  co_return static_cast<std::int64_t>(off);
}

TEST(QuicEndpoint, Delivers256MiBByteExact) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  asio::co_spawn(rt.executor(), download_server(server.endpoint), asio::detached);
  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  ASSERT_TRUE(client && client->has_value());
  constexpr std::uint64_t kTotal = 256ull << 20;
  auto done = asio::co_spawn(rt.executor(), fetch_and_check((*client)->connection, kTotal),
                             asio::use_future);
  // A large transfer under the sanitizers takes a while; the bound only catches a hang.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(240)), std::future_status::ready);
  EXPECT_EQ(done.get(), static_cast<std::int64_t>(kTotal));
  const auto stats = (*client)->connection->stats();
  EXPECT_GT(stats.received_bytes, kTotal);
  server.endpoint->close(0, "shutdown");
}

// Several connections on one endpoint download at once: datagrams of different
// connections share receive batches, and each connection gets its own bytes whole.
TEST(QuicEndpoint, ConnectionsSharingTheEndpointEachGetTheirBytes) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  asio::co_spawn(rt.executor(), download_server(server.endpoint), asio::detached);
  constexpr int kClients = 3;
  std::vector<QuicClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
    ASSERT_TRUE(client && client->has_value());
    clients.push_back(**client);
  }
  std::vector<std::future<std::int64_t>> done;
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < kClients; ++i) {
    // Sizes differ so that a connection served another's stream shows.
    sizes.push_back((8ull << 20) + 12'345 * static_cast<std::uint64_t>(i));
    done.push_back(asio::co_spawn(rt.executor(), fetch_and_check(clients[i].connection, sizes[i]),
                                  asio::use_future));
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_EQ(done[i].wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(done[i].get(), static_cast<std::int64_t>(sizes[i])) << "client " << i;
  }
  server.endpoint->close(0, "shutdown");
}

// Packets go straight into a waiting read where they fit and are buffered where they do
// not; whatever the read sizes, the bytes arrive whole and in order.
TEST(QuicEndpoint, ReadsOfAnySizeGetTheBytesInOrder) {
  struct Case {
    std::size_t first, second;
  };
  const Case cases[] = {{1, 0}, {100, 0}, {1500, 0}, {65543, 0}, {700, 900}, {1, 3000}};
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  asio::co_spawn(rt.executor(), download_server(server.endpoint), asio::detached);
  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  ASSERT_TRUE(client && client->has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first << "+" << c.second);
    // Tiny reads are slow under the sanitizers: less data for them.
    const std::uint64_t total = c.first < 100 ? (64u << 10) : (1u << 20) + 12345;
    auto done = asio::co_spawn(rt.executor(),
                               fetch_and_check((*client)->connection, total, c.first, c.second),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(done.get(), static_cast<std::int64_t>(total));
  }
  server.endpoint->close(0, "shutdown");
}

asio::awaitable<void> accept_one(
    std::shared_ptr<QuicEndpoint> ep,
    std::shared_ptr<std::promise<std::shared_ptr<QuicConnection>>> accepted) {
  accepted->set_value(co_await ep->accept());
}

// Every path carries 1200 bytes; a path shown to carry more (loopback carries far more)
// must then get the larger packets, or each byte costs a fifth more packets than needed.
TEST(QuicEndpoint, ALargeTransferMovesToTheLargerPacketsThePathCarries) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  auto accepted = std::make_shared<std::promise<std::shared_ptr<QuicConnection>>>();
  auto accepted_conn = accepted->get_future();
  asio::co_spawn(rt.executor(), accept_one(server.endpoint, accepted), asio::detached);
  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  ASSERT_TRUE(client && client->has_value());
  ASSERT_EQ(accepted_conn.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  auto server_conn = accepted_conn.get();
  ASSERT_NE(server_conn, nullptr);
  asio::co_spawn(rt.executor(), download_connection(server_conn), asio::detached);
  constexpr std::uint64_t kTotal = 16ull << 20;
  auto done = asio::co_spawn(rt.executor(), fetch_and_check((*client)->connection, kTotal),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(done.get(), static_cast<std::int64_t>(kTotal));
  const auto stats = server_conn->stats();
  EXPECT_GT(stats.mtu, 1200u);
  EXPECT_GT(stats.sent_bytes, stats.sent_packets * 1300) << stats.sent_packets << " packets";
  server.endpoint->close(0, "shutdown");
}

TEST(QuicEndpoint, ClosingTheEndpointTellsThePeerTheCodeAndReason) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  auto accepted = std::make_shared<std::promise<std::shared_ptr<QuicConnection>>>();
  asio::co_spawn(rt.executor(), accept_one(server.endpoint, accepted), asio::detached);
  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  ASSERT_TRUE(client && client->has_value());
  auto server_conn = accepted->get_future().get();
  ASSERT_TRUE(server_conn);
  EXPECT_EQ(server.endpoint->connection_count(), 1u);

  server.endpoint->close(0, "shutdown");
  auto ended = rt.block_on((*client)->connection->async_wait_closed(asio::use_awaitable));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->kind, QuicCloseKind::PeerApplicationClose);
  EXPECT_EQ((*ended)->code, 0u);
  EXPECT_EQ((*ended)->reason, "shutdown");

  auto local = rt.block_on(server_conn->async_wait_closed(asio::use_awaitable));
  ASSERT_TRUE(local && local->has_value());
  EXPECT_EQ((*local)->kind, QuicCloseKind::LocallyClosed);
  EXPECT_TRUE(rt.block_on(server.endpoint->wait_idle()));
  EXPECT_EQ(server.endpoint->connection_count(), 0u);
  // A closed endpoint accepts nothing more.
  auto next = rt.block_on(server.endpoint->accept());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, nullptr);
}

TEST(QuicEndpoint, AQuietConnectionEndsAtTheIdleTimeout) {
  ThreadedRuntime rt(4);
  auto params = testing::test_params();
  params.idle_timeout = std::chrono::milliseconds(400);
  params.keep_alive = std::chrono::seconds(60);  // no keep-alive before the timeout
  QuicServerFixture server(rt.executor(), params);
  auto accepted = std::make_shared<std::promise<std::shared_ptr<QuicConnection>>>();
  asio::co_spawn(rt.executor(), accept_one(server.endpoint, accepted), asio::detached);
  auto options = server.client_options();
  options.params.idle_timeout = std::chrono::seconds(30);
  options.params.keep_alive = std::chrono::seconds(60);
  auto client = rt.block_on(quic_connect(server.address(), options));
  ASSERT_TRUE(client && client->has_value());
  auto server_conn = accepted->get_future().get();
  const auto start = std::chrono::steady_clock::now();
  auto ended = rt.block_on(server_conn->async_wait_closed(asio::use_awaitable));
  ASSERT_TRUE(ended && ended->has_value());
  EXPECT_EQ((*ended)->kind, QuicCloseKind::IdleTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // The client agreed to the smaller timeout and times out as well, silently.
  auto client_end = rt.block_on((*client)->connection->async_wait_closed(asio::use_awaitable));
  ASSERT_TRUE(client_end && client_end->has_value());
  EXPECT_EQ((*client_end)->kind, QuicCloseKind::IdleTimeout);
}

TEST(QuicEndpoint, RefusesAClientWithoutOurApplicationProtocol) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  struct Case {
    std::vector<std::string> alpns;
  };
  for (const auto& c : {Case{{"h3"}}, Case{{"vorivoz/2", "http/1.1"}}}) {
    SCOPED_TRACE(c.alpns.front());
    auto options = server.client_options();
    options.alpns = c.alpns;
    auto client = rt.block_on(quic_connect(server.address(), options));
    ASSERT_TRUE(client.has_value());
    ASSERT_FALSE(client->has_value());
    // CRYPTO_ERROR carrying the TLS alert no_application_protocol (120).
    EXPECT_NE(client->error().find("0x178"), std::string::npos) << client->error();
  }
}

TEST(QuicEndpoint, AnswersAnUnknownVersionWithVersionNegotiation) {
  ThreadedRuntime rt(2);
  QuicServerFixture server(rt.executor());
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<std::uint8_t> dgram(1200, 0);
  const std::uint8_t dcid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t scid[5] = {9, 10, 11, 12, 13};
  dgram[0] = 0xc0;
  dgram[1] = 0x1a, dgram[2] = 0x2a, dgram[3] = 0x3a, dgram[4] = 0x4a;
  dgram[5] = 8;
  std::copy(dcid, dcid + 8, dgram.begin() + 6);
  dgram[14] = 5;
  std::copy(scid, scid + 5, dgram.begin() + 15);
  sock.send_to(asio::buffer(dgram), server.address());
  std::array<std::uint8_t, 1500> reply{};
  asio::ip::udp::endpoint from;
  sock.non_blocking(false);
  timeval tv{5, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto n = sock.receive_from(asio::buffer(reply), from);
  ASSERT_GE(n, 7u + 5 + 8 + 4);
  EXPECT_NE(reply[0] & 0x80, 0);
  EXPECT_EQ(reply[1] | reply[2] | reply[3] | reply[4], 0);  // version 0
  ASSERT_EQ(reply[5], 5);                                   // destination: the client's source id
  EXPECT_TRUE(std::equal(scid, scid + 5, reply.begin() + 6));
  ASSERT_EQ(reply[11], 8);  // source: the client's destination id
  EXPECT_TRUE(std::equal(dcid, dcid + 8, reply.begin() + 12));
  bool offers_v1 = false;
  for (std::size_t off = 20; off + 4 <= n; off += 4) {
    if (reply[off] == 0 && reply[off + 1] == 0 && reply[off + 2] == 0 && reply[off + 3] == 1) {
      offers_v1 = true;
    }
  }
  EXPECT_TRUE(offers_v1);
}

// An echo server and one connected client.
class EchoConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::co_spawn(rt.executor(), echo_server(server.endpoint, served), asio::detached);
    auto made = rt.block_on(quic_connect(server.address(), server.client_options()));
    ASSERT_TRUE(made && made->has_value());
    client = **made;
    conn = client.connection;
  }
  ThreadedRuntime rt{4};
  QuicServerFixture server{rt.executor()};
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);
  QuicClient client;
  std::shared_ptr<QuicConnection> conn;
};

// Large answers fill the connection's cap on unacknowledged bytes while small requests
// arrive after them: every write waiting for room gets it as acknowledgements come, not
// only the one whose bytes were acknowledged, so no stream is left waiting for good.
TEST(QuicEndpoint, EveryStreamWaitingForSendRoomGetsItAndAllFinishByteExact) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor(), testing::test_params(), HandshakeLimits{}, 256u << 10);
  asio::co_spawn(rt.executor(), download_server(server.endpoint), asio::detached);
  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  ASSERT_TRUE(client && client->has_value());
  auto conn = (*client)->connection;
  std::vector<std::uint64_t> sizes;
  std::vector<std::future<std::int64_t>> done;
  for (int i = 0; i < 6; ++i) {
    sizes.push_back((3ull << 20) + 4099 * static_cast<std::uint64_t>(i));
    done.push_back(
        asio::co_spawn(rt.executor(), fetch_and_check(conn, sizes.back()), asio::use_future));
  }
  // The small ones come once the large ones are under way and the cap is reached.
  const auto until = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (conn->stats().received_bytes < (1u << 20) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 24; ++i) {
    sizes.push_back(100 + 997 * static_cast<std::uint64_t>(i));
    done.push_back(
        asio::co_spawn(rt.executor(), fetch_and_check(conn, sizes.back()), asio::use_future));
  }
  for (std::size_t i = 0; i < done.size(); ++i) {
    ASSERT_EQ(done[i].wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "stream " << i << " of " << sizes[i] << " bytes never finished";
    EXPECT_EQ(done[i].get(), static_cast<std::int64_t>(sizes[i])) << "stream " << i;
  }
  server.endpoint->close(0, "shutdown");
}

// A configured first packet size above 1200 is used from the start by both ends.
TEST(QuicEndpoint, AConfiguredInitialMtuIsThePacketSizeFromTheStart) {
  ThreadedRuntime rt(4);
  auto params = testing::test_params();
  params.initial_mtu = 1400;
  QuicServerFixture server(rt.executor(), params);
  auto accepted = std::make_shared<std::promise<std::shared_ptr<QuicConnection>>>();
  auto accepted_conn = accepted->get_future();
  asio::co_spawn(rt.executor(), accept_one(server.endpoint, accepted), asio::detached);
  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  ASSERT_TRUE(client && client->has_value());
  ASSERT_EQ(accepted_conn.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  auto server_conn = accepted_conn.get();
  ASSERT_NE(server_conn, nullptr);
  asio::co_spawn(rt.executor(), download_connection(server_conn), asio::detached);
  EXPECT_EQ((*client)->connection->stats().mtu, 1400u);
  constexpr std::uint64_t kTotal = 1ull << 20;
  auto done = asio::co_spawn(rt.executor(), fetch_and_check((*client)->connection, kTotal),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(done.get(), static_cast<std::int64_t>(kTotal));
  const auto stats = server_conn->stats();
  EXPECT_EQ(stats.mtu, 1400u);
  // Full packets of 1400 bytes, a few short ones (handshake, acknowledgements, the end).
  EXPECT_GT(stats.sent_bytes, stats.sent_packets * 1350) << stats.sent_packets << " packets";
  server.endpoint->close(0, "shutdown");
}

// Answers each stream as the server's sessions do, on the connection's strand: the answer
// in one write, then the end of the stream in the next step.
// A client connected to `server`, and the server's side of that connection.
struct ConnectedPair {
  QuicClient client;
  std::shared_ptr<QuicConnection> server;
};

std::optional<ConnectedPair> connect_and_accept(ThreadedRuntime& rt, QuicServerFixture& server) {
  auto accepted = std::make_shared<std::promise<std::shared_ptr<QuicConnection>>>();
  auto accepted_conn = accepted->get_future();
  asio::co_spawn(rt.executor(), accept_one(server.endpoint, accepted), asio::detached);
  auto client = rt.block_on(quic_connect(server.address(), server.client_options()));
  if (!client || !client->has_value()) return std::nullopt;
  if (accepted_conn.wait_for(ferrun_core::testing::kDeadline) != std::future_status::ready) {
    return std::nullopt;
  }
  auto server_conn = accepted_conn.get();
  if (!server_conn) return std::nullopt;
  return ConnectedPair{**client, std::move(server_conn)};
}

asio::awaitable<void> answer_stream(std::shared_ptr<QuicBiStream> s, std::size_t bytes) {
  co_await read_to_end(*s);
  const std::string answer(bytes, 'a');
  co_await asio::async_write(*s, asio::buffer(answer), asio::use_awaitable);
  co_await s->async_shutdown(asio::use_awaitable);
}

asio::awaitable<void> answer_connection(std::shared_ptr<QuicConnection> conn, std::size_t bytes) {
  for (;;) {
    auto stream = co_await quic_accept_stream(conn);
    if (!stream) co_return;
    asio::co_spawn(conn->strand(),
                   answer_stream(std::make_shared<QuicBiStream>(std::move(*stream)), bytes),
                   asio::detached);
  }
}

// A small answer and the end of its stream, written in two steps, leave in one packet: per
// exchange the server sends that packet, at most an acknowledgement of the request ahead of
// it and the packet that gives the stream's slot back, not a fourth for the end alone.
TEST(QuicEndpoint, ASmallAnswerAndTheEndOfItsStreamShareAPacket) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  auto pair = connect_and_accept(rt, server);
  ASSERT_TRUE(pair.has_value());
  auto server_conn = pair->server;
  constexpr std::size_t kAnswer = 700;
  asio::co_spawn(rt.executor(), answer_connection(server_conn, kAnswer), asio::detached);
  auto conn = pair->client.connection;
  // The first exchanges also carry what follows the handshake (path probes, new ids).
  for (int i = 0; i < 4; ++i) {
    auto got = rt.block_on(exchange(conn, std::string("warm")));
    ASSERT_TRUE(got.has_value());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = server_conn->stats().sent_packets;
  constexpr int kExchanges = 40;
  for (int i = 0; i < kExchanges; ++i) {
    // The client runs on its connection's strand too, so its request and the end of it
    // leave together and the server has no cause to acknowledge them on their own.
    auto got =
        asio::co_spawn(conn->strand(), exchange(conn, "q" + std::to_string(i)), asio::use_future);
    ASSERT_EQ(got.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
    ASSERT_EQ(got.get(), std::string(kAnswer, 'a')) << "exchange " << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto sent = server_conn->stats().sent_packets - before;
  EXPECT_GE(sent, static_cast<std::uint64_t>(kExchanges));
  EXPECT_LE(sent, static_cast<std::uint64_t>(3 * kExchanges + 8));
  server.endpoint->close(0, "shutdown");
}

asio::awaitable<error_code> accept_error(std::shared_ptr<QuicConnection> conn) {
  auto [ec, stream] = co_await conn->async_accept_stream(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> open_and_write(std::shared_ptr<QuicConnection> conn) {
  auto s = co_await quic_open_stream(conn);
  if (!s) co_return;
  co_await asio::async_write(*s, asio::buffer(std::string("unasked")), asio::use_awaitable);
}

// Stopping the accepts aborts the accept waiting now, as a value, and every later one, also
// with a stream of the peer's waiting to be taken.
TEST(QuicEndpoint, StoppingTheAcceptsAbortsTheWaitingOneAndEveryLaterOne) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  auto pair = connect_and_accept(rt, server);
  ASSERT_TRUE(pair.has_value());
  auto server_conn = pair->server;

  auto waiting = asio::co_spawn(rt.executor(), accept_error(server_conn), asio::use_future);
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "no stream was opened";
  server_conn->stop_accepting();
  ASSERT_EQ(waiting.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(waiting.get(), asio::error::operation_aborted);

  asio::co_spawn(rt.executor(), open_and_write(pair->client.connection), asio::detached);
  const auto until = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (server_conn->stats().received_bytes < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(50ms);
  auto later = asio::co_spawn(rt.executor(), accept_error(server_conn), asio::use_future);
  ASSERT_EQ(later.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  EXPECT_EQ(later.get(), asio::error::operation_aborted);
  server.endpoint->close(0, "shutdown");
}

// A UDP relay between one client and the server that drops every `every`-th datagram
// of a full packet's size on its way to the client, and nothing else: no reordering, so
// the stack has no cause to declare any other packet lost.
class DroppingRelay {
 public:
  DroppingRelay(asio::ip::udp::endpoint server, int every)
      : server_(server),
        every_(every),
        front_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        back_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    for (auto* sock : {&front_, &back_}) {
      sock->non_blocking(true);
      sock->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingRelay() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
  int dropped() const { return dropped_; }

 private:
  void run() {
    std::array<std::uint8_t, 65536> buf{};
    asio::ip::udp::endpoint client, from;
    pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
    int full = 0;
    while (!stop_) {
      if (::poll(fds, 2, 20) <= 0) continue;
      // Everything waiting is passed on at each wake, so that the relay's own socket
      // never overflows and drops what the count would miss.
      error_code ec;
      for (;;) {
        const auto n = front_.receive_from(asio::buffer(buf), client, 0, ec);
        if (ec) break;
        back_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
      }
      for (;;) {
        const auto n = back_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) break;
        if (n >= 1200 && ++full % every_ == 0) {
          ++dropped_;
          continue;
        }
        front_.send_to(asio::buffer(buf.data(), n), client, 0, ec);
      }
    }
  }

  asio::ip::udp::endpoint server_;
  const int every_;
  asio::io_context io_;
  asio::ip::udp::socket front_, back_;
  std::atomic<bool> stop_{false};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

// The connection's lost-packet count is what the stack declares lost: on a path that only
// drops, each dropped data packet once (give or take path-MTU probes, which carry no
// stream data), far from a count of all or half the packets.
TEST(QuicEndpoint, LostPacketsCountWhatThePathDropped) {
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  auto accepted = std::make_shared<std::promise<std::shared_ptr<QuicConnection>>>();
  auto accepted_conn = accepted->get_future();
  asio::co_spawn(rt.executor(), accept_one(server.endpoint, accepted), asio::detached);
  DroppingRelay relay(server.address(), 40);
  auto client = rt.block_on(quic_connect(relay.address(), server.client_options()));
  ASSERT_TRUE(client && client->has_value());
  ASSERT_EQ(accepted_conn.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  auto server_conn = accepted_conn.get();
  ASSERT_NE(server_conn, nullptr);
  asio::co_spawn(rt.executor(), download_connection(server_conn), asio::detached);
  constexpr std::uint64_t kTotal = 8ull << 20;
  auto done = asio::co_spawn(rt.executor(), fetch_and_check((*client)->connection, kTotal),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(done.get(), static_cast<std::int64_t>(kTotal));
  const auto stats = server_conn->stats();
  ASSERT_GT(relay.dropped(), 50);
  // Not fewer than dropped; a few more where the kernel itself dropped one on the way.
  const auto dropped = static_cast<std::uint64_t>(relay.dropped());
  EXPECT_GE(stats.lost_packets + 4, dropped) << stats.sent_packets << " sent";
  EXPECT_LE(stats.lost_packets, dropped + dropped / 4 + 4) << stats.sent_packets << " sent";
  server.endpoint->close(0, "shutdown");
}

TEST_F(EchoConnection, ACancelledReadCompletesAbortedAndTheStreamGoesOn) {
  auto result = rt.block_on([conn = conn]() -> asio::awaitable<std::string> {
    auto s = co_await quic_open_stream(conn);
    if (!s) co_return "open failed";
    // Nothing has been sent, so the read parks until it is cancelled.
    asio::cancellation_signal cancel;
    std::vector<char> buf(16);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer later(ex, std::chrono::milliseconds(50));
    later.async_wait([&](error_code) { cancel.emit(asio::cancellation_type::terminal); });
    auto [ec, n] = co_await s->async_read_some(
        asio::buffer(buf),
        asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec != asio::error::operation_aborted || n != 0) co_return "not aborted: " + ec.message();
    co_await asio::async_write(*s, asio::buffer(std::string("after")), asio::use_awaitable);
    co_await s->async_shutdown(asio::use_awaitable);
    co_return co_await read_to_end(*s);
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "after");
}

TEST_F(EchoConnection, StreamsCountBytesBothWays) {
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto got = rt.block_on([conn = conn, sent, received]() -> asio::awaitable<std::string> {
    auto opened = co_await conn->async_open_stream(asio::use_awaitable);
    if (!opened) co_return "";
    QuicBiStream s(conn, *opened,
                   StreamByteSink{[sent](std::size_t n) { *sent += n; },
                                  [received](std::size_t n) { *received += n; }});
    const std::string body(300'000, 'q');
    co_await asio::async_write(s, asio::buffer(body), asio::use_awaitable);
    co_await s.async_shutdown(asio::use_awaitable);
    co_return co_await read_to_end(s);
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 300'000u);
  EXPECT_EQ(sent->load(), 300'000u);
  EXPECT_EQ(received->load(), 300'000u);
}

// A handler never runs inside the call that started its operation, even when the
// operation can complete at once (a write that fits the send window, a read of data
// already here): a caller holding a lock around the call must not be re-entered.
TEST_F(EchoConnection, AHandlerNeverRunsInsideTheInitiatingCall) {
  auto result = rt.block_on([conn = conn]() -> asio::awaitable<std::string> {
    auto s = co_await quic_open_stream(conn);
    if (!s) co_return "open failed";
    auto ex = co_await asio::this_coro::executor;
    // The thread that is inside an initiating call right now; a handler that finds its
    // own thread there ran inside the call. (Another thread may run it meanwhile.)
    auto initiating = std::make_shared<std::atomic<std::thread::id>>();
    auto ran_inside = std::make_shared<std::atomic<bool>>(false);
    auto wait_for = [ex](std::future<std::size_t> f) -> asio::awaitable<std::size_t> {
      while (f.wait_for(0s) != std::future_status::ready) {
        asio::steady_timer t(ex, 1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return f.get();
    };
    const std::string body = "ping";
    auto written = std::make_shared<std::promise<std::size_t>>();
    initiating->store(std::this_thread::get_id());
    s->async_write_some(asio::buffer(body), [=](error_code, std::size_t n) {
      if (initiating->load() == std::this_thread::get_id()) *ran_inside = true;
      written->set_value(n);
    });
    initiating->store({});
    if (co_await wait_for(written->get_future()) != body.size()) co_return "short write";
    co_await s->async_shutdown(asio::use_awaitable);
    // Let the echo arrive and be buffered, so that the next read can complete at once.
    asio::steady_timer settle(ex, 200ms);
    co_await settle.async_wait(asio::use_awaitable);
    auto got = std::make_shared<std::string>(16, '\0');
    auto read = std::make_shared<std::promise<std::size_t>>();
    initiating->store(std::this_thread::get_id());
    s->async_read_some(asio::buffer(*got), [=](error_code, std::size_t n) {
      if (initiating->load() == std::this_thread::get_id()) *ran_inside = true;
      read->set_value(n);
    });
    initiating->store({});
    got->resize(co_await wait_for(read->get_future()));
    if (*ran_inside) co_return "completed inside the initiating call";
    co_return *got;
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "ping");
}

// One write of a large gathered sequence takes a bounded part from its front, across the
// pieces' boundaries; with the rest written after it, the echo is the same bytes.
TEST_F(EchoConnection, ALargeGatheredWriteIsTakenInPartsFromItsFront) {
  auto result = rt.block_on([conn = conn]() -> asio::awaitable<std::string> {
    auto s = co_await quic_open_stream(conn);
    if (!s) co_return "open failed";
    std::vector<std::string> pieces;
    std::string whole;
    for (std::size_t i = 0; whole.size() < 2 * kMaxWriteCopy + 12345; ++i) {
      std::string piece(1'000'003 + i * 7919, '\0');
      for (std::size_t k = 0; k < piece.size(); ++k) {
        piece[k] = static_cast<char>((whole.size() + k) * 31 % 251);
      }
      whole += piece;
      pieces.push_back(std::move(piece));
    }
    std::vector<asio::const_buffer> gathered;
    for (const auto& piece : pieces) gathered.push_back(asio::buffer(piece));
    auto [ec, first] = co_await s->async_write_some(gathered, asio::as_tuple(asio::use_awaitable));
    if (ec || first == 0 || first > kMaxWriteCopy) {
      co_return "first write took " + std::to_string(first) + ": " + ec.message();
    }
    co_await asio::async_write(*s, asio::buffer(whole.data() + first, whole.size() - first),
                               asio::use_awaitable);
    co_await s->async_shutdown(asio::use_awaitable);
    auto echoed = co_await read_to_end(*s);
    co_return echoed == whole ? "same" : "different bytes, " + std::to_string(echoed.size());
  }());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "same");
}

}  // namespace
}  // namespace ferrun_transport::quic::endpoint_test
