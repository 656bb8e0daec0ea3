// Test fixture: a QUIC server endpoint on 127.0.0.1 with a fresh certificate, the
// client options that trust it, and helpers to read and write whole buffers.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_transport/certificate.hpp"
#include "ferrun_transport/quic/client.hpp"

namespace ferrun_transport::quic::testing {

// The product's default transport settings, as the server maps them.
inline QuicParams test_params() {
  QuicParams p;
  p.initial_rtt = std::chrono::milliseconds(10);
  p.keep_alive = std::chrono::seconds(5);
  p.idle_timeout = std::chrono::seconds(30);
  p.stream_window = 8u << 20;
  p.connection_window = 32u << 20;
  p.max_bidi_streams = 64;
  p.initial_mtu = 1200;
  p.congestion = Congestion::Bbr;
  return p;
}

struct QuicServerFixture {
  explicit QuicServerFixture(asio::any_io_executor ex, QuicParams params = test_params())
      : QuicServerFixture(ex, params, HandshakeLimits{}) {}
  // With handshake limits of its own and, when given, another cap on the bytes each
  // connection has written and not yet had acknowledged.
  QuicServerFixture(asio::any_io_executor ex, QuicParams params, HandshakeLimits limits,
                    std::optional<std::uint64_t> send_window = std::nullopt)
      : executor(ex), params(params) {
    auto c = transport_self_signed_certificate({"localhost"});
    EXPECT_TRUE(c.has_value());
    cert = *c;
    auto transport = quic_transport_config(params);
    EXPECT_TRUE(transport.has_value());
    if (send_window) transport->send_window = *send_window;
    auto config = quic_server_config(cert, *transport, {kAlpn});
    EXPECT_TRUE(config.has_value()) << config.error().message();
    auto made = QuicEndpoint::create_server(
        ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0), *config, 4u << 20,
        limits);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    endpoint = made->first;
    info = made->second;
  }
  // Closes the endpoint and waits until its connections have ended, so that nothing of
  // them outlives the test.
  ~QuicServerFixture() {
    if (!endpoint) return;
    endpoint->close(0, "shutdown");
    auto idle = asio::co_spawn(executor, endpoint->wait_idle(), asio::use_future);
    EXPECT_EQ(idle.wait_for(ferrun_core::testing::kDeadline), std::future_status::ready);
  }
  QuicServerFixture(const QuicServerFixture&) = delete;
  QuicServerFixture& operator=(const QuicServerFixture&) = delete;

  QuicClientOptions client_options() const {
    QuicClientOptions o;
    o.trusted_cert_der = cert.cert_der;
    o.params = params;
    return o;
  }
  asio::ip::udp::endpoint address() const { return endpoint->local_address(); }

  asio::any_io_executor executor;
  QuicParams params;
  SelfSignedCertificate cert;
  std::shared_ptr<QuicEndpoint> endpoint;
  UdpSocketInfo info;
};

inline asio::awaitable<std::string> read_to_end(QuicBiStream& s) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return out;
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace ferrun_transport::quic::testing
