// What clients that have not finished a handshake can make the server endpoint do, shown
// with raw datagrams: every version but v1 answered with Version Negotiation and no
// state; Retry past the threshold, our client through it, tokens bound to address, time
// and connection id; the cap on handshakes, in all and per address; unfinished handshakes
// freed at the time-out.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_transport/testing/quic_fixture.hpp"
#include "ferrun_transport/testing/raw_initial.hpp"

namespace ferrun_transport::quic::handshake_limits_test {
namespace {

using ferrun_core::testing::ThreadedRuntime;
using testing::QuicServerFixture;
using testing::RawInitialMaker;
using testing::read_to_end;
using namespace std::chrono_literals;

// A long-header datagram of `size` bytes with the version and connection ids given and
// nothing the receiver could decrypt.
std::vector<std::uint8_t> long_header(std::uint32_t version, std::span<const std::uint8_t> dcid,
                                      std::span<const std::uint8_t> scid, std::size_t size = 1200) {
  std::vector<std::uint8_t> d{
      0xc0, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
      static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  d.push_back(static_cast<std::uint8_t>(dcid.size()));
  d.insert(d.end(), dcid.begin(), dcid.end());
  d.push_back(static_cast<std::uint8_t>(scid.size()));
  d.insert(d.end(), scid.begin(), scid.end());
  d.resize(std::max(size, d.size()), 0);
  return d;
}

struct Reply {
  std::vector<std::uint8_t> bytes;
  std::uint32_t version() const {
    return static_cast<std::uint32_t>(bytes[1]) << 24 | bytes[2] << 16 | bytes[3] << 8 | bytes[4];
  }
  std::span<const std::uint8_t> dcid() const { return {bytes.data() + 6, bytes[5]}; }
  std::span<const std::uint8_t> scid() const {
    return {bytes.data() + 7 + bytes[5], bytes[6 + bytes[5]]};
  }
  std::size_t after_ids() const { return 7u + bytes[5] + bytes[6 + bytes[5]]; }
  bool is_vn() const { return bytes.size() >= 7 && (bytes[0] & 0x80) != 0 && version() == 0; }
  bool is_retry() const { return !is_vn() && (bytes[0] & 0xf0) == 0xf0; }
  bool is_initial() const { return !is_vn() && (bytes[0] & 0xf0) == 0xc0; }
  std::vector<std::uint32_t> offered() const {
    std::vector<std::uint32_t> out;
    for (std::size_t off = after_ids(); off + 4 <= bytes.size(); off += 4) {
      out.push_back(static_cast<std::uint32_t>(bytes[off]) << 24 | bytes[off + 1] << 16 |
                    bytes[off + 2] << 8 | bytes[off + 3]);
    }
    return out;
  }
  // A Retry's token: between the ids and the 16-byte integrity tag.
  std::vector<std::uint8_t> retry_token() const {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(after_ids()), bytes.end() - 16};
  }
};

// A plain UDP socket on 127.0.0.1 (or `local`) playing a client that speaks raw datagrams.
class RawClient {
 public:
  explicit RawClient(asio::ip::udp::endpoint server,
                     asio::ip::address local = asio::ip::address_v4::loopback())
      : server_(server), sock_(io_, asio::ip::udp::endpoint(local, 0)) {
    timeval tv{5, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::vector<std::uint8_t>& d) { sock_.send_to(asio::buffer(d), server_); }
  std::optional<Reply> receive() {
    std::array<std::uint8_t, 2048> buf{};
    asio::ip::udp::endpoint from;
    error_code ec;
    const auto n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return std::nullopt;
    return Reply{{buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)}};
  }
  // Every reply to what was sent before: the endpoint takes datagrams in order, so once
  // the answer to a last probe of unknown version is here, the rest has been handled.
  std::vector<Reply> replies_until_settled() {
    static std::uint8_t next = 0;
    const std::array<std::uint8_t, 8> marker{0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, ++next};
    send(long_header(0x0a0a0a0a, marker, marker));
    std::vector<Reply> before;
    for (;;) {
      auto r = receive();
      if (!r) {
        ADD_FAILURE() << "no answer to the probe";
        return before;
      }
      if (r->is_vn() && std::ranges::equal(r->dcid(), marker)) return before;
      before.push_back(std::move(*r));
    }
  }
  std::vector<std::uint8_t> initial(const RawInitialMaker& maker,
                                    std::span<const std::uint8_t> token = {},
                                    ngtcp2_cid* dcid = nullptr) {
    const auto local = sock_.local_endpoint();
    return maker.make(local.data(), static_cast<socklen_t>(local.size()), server_.data(),
                      static_cast<socklen_t>(server_.size()), token, dcid);
  }
  // The Initial that follows a Retry, as a client that goes on would send it.
  std::vector<std::uint8_t> answer(const RawInitialMaker& maker, const Reply& retry) {
    const auto local = sock_.local_endpoint();
    return maker.make(local.data(), static_cast<socklen_t>(local.size()), server_.data(),
                      static_cast<socklen_t>(server_.size()), retry.retry_token(), nullptr,
                      retry.scid());
  }

 private:
  asio::ip::udp::endpoint server_;
  asio::io_context io_;
  asio::ip::udp::socket sock_;
};

asio::awaitable<void> echo_stream(std::shared_ptr<QuicBiStream> s) {
  auto data = co_await read_to_end(*s);
  co_await asio::async_write(*s, asio::buffer(data), asio::use_awaitable);
  co_await s->async_shutdown(asio::use_awaitable);
}

// Serves an echo on every connection whose handshake completes; the others are dropped
// as soon as their handshake ends.
asio::awaitable<void> echo_server(std::shared_ptr<QuicEndpoint> endpoint) {
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) co_return;
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<QuicConnection> c) -> asio::awaitable<void> {
          if (co_await c->async_handshake(asio::use_awaitable)) co_return;
          for (;;) {
            auto stream = co_await quic_accept_stream(c);
            if (!stream) co_return;
            asio::co_spawn(co_await asio::this_coro::executor,
                           echo_stream(std::make_shared<QuicBiStream>(std::move(*stream))),
                           asio::detached);
          }
        }(conn),
        asio::detached);
  }
}

// A v1 client of ours (from `local` when given) connects and gets its bytes back: the
// endpoint still serves.
void expect_served(ThreadedRuntime& rt, const QuicServerFixture& server,
                   std::optional<asio::ip::address> local = std::nullopt) {
  auto client = rt.block_on(quic_connect(server.address(), server.client_options(), local));
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->has_value()) << client->error();
  auto echoed = rt.block_on([conn = (*client)->connection]() -> asio::awaitable<std::string> {
    auto s = co_await quic_open_stream(conn);
    if (!s) co_return "open failed";
    co_await asio::async_write(*s, asio::buffer(std::string("still here")), asio::use_awaitable);
    co_await s->async_shutdown(asio::use_awaitable);
    co_return co_await read_to_end(*s);
  }());
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "still here");
}

std::shared_ptr<const QuicClientConfig> client_config(const QuicServerFixture& server) {
  auto config = quic_client_config(server.client_options());
  EXPECT_TRUE(config.has_value());
  return *config;
}

TEST(QuicVersions, EveryVersionButV1IsAnsweredWithVersionNegotiationAndNoState) {
  struct Case {
    const char* name;
    std::uint32_t version;
    std::size_t size;
    bool answered;
  };
  const Case cases[] = {
      {"draft-29", 0xff00001d, 1200, true},
      {"draft-32", 0xff000020, 1200, true},
      {"v2 draft", 0x709a50c4, 1200, true},
      {"v2", 0x6b3343cf, 1200, true},
      {"reserved", 0x1a2a3a4a, 1200, true},
      {"reserved", 0xfafafafa, 1350, true},
      // A Version Negotiation packet itself is never answered, nor a datagram too short
      // to be a client's first.
      {"version 0", 0x00000000, 1200, false},
      {"draft-29, short", 0xff00001d, 1199, false},
      {"reserved, short", 0x1a2a3a4a, 600, false},
  };
  ThreadedRuntime rt(4);
  QuicServerFixture server(rt.executor());
  asio::co_spawn(rt.executor(), echo_server(server.endpoint), asio::detached);
  RawClient raw(server.address());
  std::uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<std::uint8_t, 8> dcid{1, 2, 3, 4, 5, 6, 7, ++n};
    const std::array<std::uint8_t, 5> scid{9, 10, 11, 12, n};
    raw.send(long_header(c.version, dcid, scid, c.size));
    auto replies = raw.replies_until_settled();
    if (!c.answered) {
      EXPECT_TRUE(replies.empty());
      continue;
    }
    ASSERT_EQ(replies.size(), 1u);
    const auto& vn = replies[0];
    ASSERT_TRUE(vn.is_vn());
    EXPECT_TRUE(std::ranges::equal(vn.dcid(), scid));
    EXPECT_TRUE(std::ranges::equal(vn.scid(), dcid));
    EXPECT_EQ(vn.offered(), std::vector<std::uint32_t>{NGTCP2_PROTO_VER_V1});
  }
  EXPECT_EQ(server.endpoint->connection_count(), 0u);
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 0u);
  expect_served(rt, server);
}

TEST(QuicHandshakeLimits, PastTheThresholdAClientFirstProvesItsAddress) {
  ThreadedRuntime rt(4);
  HandshakeLimits limits;
  limits.retry_threshold = 0;
  QuicServerFixture server(rt.executor(), testing::test_params(), limits);
  asio::co_spawn(rt.executor(), echo_server(server.endpoint), asio::detached);
  const RawInitialMaker maker(client_config(server));

  RawClient raw(server.address());
  ngtcp2_cid odcid{};
  raw.send(raw.initial(maker, {}, &odcid));
  auto replies = raw.replies_until_settled();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].is_retry());
  EXPECT_EQ(server.endpoint->connection_count(), 0u);  // nothing kept for it

  // The token is good for that address only: from another port it is refused at once.
  RawClient elsewhere(server.address());
  const auto token = replies[0].retry_token();
  elsewhere.send(elsewhere.initial(maker, token));
  auto refused = elsewhere.replies_until_settled();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].is_initial());  // the close, in an Initial packet
  EXPECT_EQ(server.endpoint->connection_count(), 0u);

  // Our client follows the Retry, and the server tells it the ids it checks.
  expect_served(rt, server);
}

TEST(QuicHandshakeLimits, AtTheCapNewHandshakesWaitAndUnfinishedOnesEndAtTheTimeout) {
  ThreadedRuntime rt(4);
  HandshakeLimits limits;
  limits.retry_threshold = 1000;
  limits.max_handshakes = 8;
  limits.max_per_address = 1000;  // the cap in all, not one address's share
  // Room for all 20 Initials to be read before the first 8 handshakes end: on a starved
  // machine a shorter time-out freed slots while later Initials were still queued, and
  // those started handshakes of their own.
  limits.handshake_timeout = 2s;
  QuicServerFixture server(rt.executor(), testing::test_params(), limits);
  const RawInitialMaker maker(client_config(server));
  RawClient raw(server.address());
  for (int i = 0; i < 20; ++i) raw.send(raw.initial(maker));
  raw.replies_until_settled();
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 8u);
  EXPECT_EQ(server.endpoint->connection_count(), 8u);

  // None of them answers: each ends at the handshake time-out, and all it held goes.
  std::vector<std::weak_ptr<QuicConnection>> gone;
  for (int i = 0; i < 8; ++i) {
    auto conn = rt.block_on(server.endpoint->accept());
    ASSERT_TRUE(conn.has_value() && *conn);
    auto ended = rt.block_on((*conn)->async_handshake(asio::use_awaitable));
    ASSERT_TRUE(ended && ended->has_value());
    EXPECT_EQ((*ended)->kind, QuicCloseKind::IdleTimeout);
    gone.push_back(*conn);
  }
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 0u);
  auto all_gone = [&] {
    return std::ranges::all_of(gone, [](const auto& w) { return w.expired(); });
  };
  const auto until = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while ((server.endpoint->connection_count() > 0 || !all_gone()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server.endpoint->connection_count(), 0u);
  EXPECT_TRUE(all_gone());

  asio::co_spawn(rt.executor(), echo_server(server.endpoint), asio::detached);
  expect_served(rt, server);
}

std::size_t count_retries(const std::vector<Reply>& replies) {
  return static_cast<std::size_t>(std::ranges::count_if(replies, &Reply::is_retry));
}

TEST(QuicHandshakeLimits, OneAddressHoldsOnlyItsShareAndOthersStillConnect) {
  ThreadedRuntime rt(4);
  HandshakeLimits limits;
  limits.retry_threshold = 1000;  // only the address's own share sends it a Retry
  limits.max_per_address = 3;
  // No handshake ends by time-out while the test runs, however slow the machine.
  limits.handshake_timeout = 120s;
  QuicServerFixture server(rt.executor(), testing::test_params(), limits);
  asio::co_spawn(rt.executor(), echo_server(server.endpoint), asio::detached);
  const RawInitialMaker maker(client_config(server));

  // Unproven: three are taken, past them the peer must prove its address.
  RawClient peer(server.address());
  for (int i = 0; i < 3; ++i) peer.send(peer.initial(maker));
  EXPECT_EQ(count_retries(peer.replies_until_settled()), 0u);
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 3u);
  std::vector<Reply> retries;
  for (int i = 0; i < 5; ++i) peer.send(peer.initial(maker));
  for (auto& r : peer.replies_until_settled()) {
    if (r.is_retry()) retries.push_back(std::move(r));
  }
  ASSERT_EQ(retries.size(), 5u);
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 3u);

  // Proven: three more are taken; the other two are dropped, and again when sent again.
  for (const auto& r : retries) peer.send(peer.answer(maker, r));
  EXPECT_EQ(count_retries(peer.replies_until_settled()), 0u);
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 6u);
  EXPECT_EQ(server.endpoint->connection_count(), 6u);
  for (const auto& r : retries) peer.send(peer.answer(maker, r));
  EXPECT_EQ(count_retries(peer.replies_until_settled()), 0u);
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 6u);
  EXPECT_EQ(server.endpoint->connection_count(), 6u);

  // Other addresses are served meanwhile, each with a share of its own.
  expect_served(rt, server, asio::ip::make_address("127.0.0.2"));
  RawClient neighbour(server.address(), asio::ip::make_address("127.0.0.3"));
  for (int i = 0; i < 3; ++i) neighbour.send(neighbour.initial(maker));
  EXPECT_EQ(count_retries(neighbour.replies_until_settled()), 0u);
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 9u);

  // A finished handshake gives its slot back: more clients one after another than the
  // address's two shares hold are all served.
  for (std::size_t i = 0; i <= 2 * limits.max_per_address; ++i) {
    expect_served(rt, server, asio::ip::make_address("127.0.0.4"));
  }
  EXPECT_EQ(server.endpoint->handshakes_in_progress(), 9u);

  // So are more at once than they hold: those past the shares get in once they send
  // their Initials again.
  std::vector<std::future<std::expected<QuicClient, std::string>>> burst;
  for (std::size_t i = 0; i < 2 * limits.max_per_address + 2; ++i) {
    burst.push_back(asio::co_spawn(rt.executor(),
                                   quic_connect(server.address(), server.client_options(),
                                                asio::ip::make_address("127.0.0.5")),
                                   asio::use_future));
  }
  for (auto& f : burst) {
    ASSERT_EQ(f.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
    auto client = f.get();
    ASSERT_TRUE(client.has_value()) << client.error();
    client->endpoint->close(0, "done");
  }
}

TEST(HandshakePeer, IsTheAddressWithoutItsPortAndOneForEitherFormOfAnIpv4Address) {
  auto key = [](const std::string& text, std::uint16_t port) {
    const asio::ip::udp::endpoint e(asio::ip::make_address(text), port);
    return handshake_peer(e.data(), static_cast<socklen_t>(e.size()));
  };
  EXPECT_EQ(key("127.0.0.1", 1000), key("127.0.0.1", 2000));
  EXPECT_EQ(key("127.0.0.1", 1000), key("::ffff:127.0.0.1", 3000));
  EXPECT_NE(key("127.0.0.1", 1000), key("127.0.0.2", 1000));
  EXPECT_EQ(key("fe80::1", 1000), key("fe80::1", 2000));
  EXPECT_NE(key("fe80::1", 1000), key("fe80::2", 1000));
  EXPECT_NE(key("::1", 1000), key("127.0.0.1", 1000));
  EXPECT_EQ(key("10.1.2.3", 1).size(), 4u);
}

TEST(RetryToken, IsGoodOnlyForItsAddressIdsAndLifetime) {
  const RetryTokenKey key;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(50000);
  addr.sin_addr.s_addr = htonl(0x7f000001);
  ngtcp2_cid odcid{}, scid{};
  odcid.datalen = 8;
  scid.datalen = 16;
  for (std::size_t i = 0; i < 16; ++i) {
    odcid.data[i] = static_cast<std::uint8_t>(i);
    scid.data[i] = static_cast<std::uint8_t>(100 + i);
  }
  const auto made_at = 1'000'000ms;
  const auto token =
      key.make(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, odcid, scid, made_at);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, sockaddr_in&, ngtcp2_cid&,
                       std::chrono::milliseconds&)>
        change;
    bool good;
  };
  const Case cases[] = {
      {"as made", [](auto&, auto&, auto&, auto&) {}, true},
      {"at the end of its life", [](auto&, auto&, auto&, auto& now) { now += 10'000ms; }, true},
      {"past its life", [](auto&, auto&, auto&, auto& now) { now += 10'001ms; }, false},
      {"made later than now", [](auto&, auto&, auto&, auto& now) { now -= 1ms; }, false},
      {"other port", [](auto&, auto& a, auto&, auto&) { a.sin_port = htons(50001); }, false},
      {"other address", [](auto&, auto& a, auto&, auto&) { a.sin_addr.s_addr = htonl(0x7f000002); },
       false},
      {"other connection id", [](auto&, auto&, auto& d, auto&) { d.data[0] ^= 1; }, false},
      {"time changed", [](auto& t, auto&, auto&, auto&) { t[8] ^= 1; }, false},
      {"odcid changed", [](auto& t, auto&, auto&, auto&) { t[10] ^= 1; }, false},
      {"seal changed", [](auto& t, auto&, auto&, auto&) { t.back() ^= 1; }, false},
      {"cut short", [](auto& t, auto&, auto&, auto&) { t.pop_back(); }, false},
      {"empty", [](auto& t, auto&, auto&, auto&) { t.clear(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = token;
    auto a = addr;
    auto dcid = scid;
    auto now = made_at;
    c.change(t, a, dcid, now);
    const auto got =
        key.check(t, reinterpret_cast<const sockaddr*>(&a), sizeof a, dcid, now, 10'000ms);
    ASSERT_EQ(got.has_value(), c.good);
    if (got) {
      EXPECT_TRUE(ngtcp2_cid_eq(&*got, &odcid));
    }
  }
  // Another endpoint's key does not take it.
  EXPECT_FALSE(RetryTokenKey().check(token, reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                     scid, made_at, 10'000ms));
}

}  // namespace
}  // namespace ferrun_transport::quic::handshake_limits_test
