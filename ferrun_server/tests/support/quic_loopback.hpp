// The loopback server listening on QUIC with a certificate of its own, and our QUIC
// client speaking HTTP/1.1 over one stream per request, for tests. Every client
// operation runs against a deadline.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/write.hpp>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_server/serve/transport_options.hpp"
#include "ferrun_server/tests/support/loopback.hpp"
#include "ferrun_transport/quic/client.hpp"
#include "ferrun_transport/testing/quic_fixture.hpp"

namespace ferrun_server::testing {

namespace quic = ferrun_transport::quic;

using QuicLoopbackServer = BasicLoopbackServer<QuicListen>;

// Client options that trust the server's certificate; the client's own idle time-out is
// long, so that the server's decides.
inline quic::QuicClientOptions quic_client_options(const QuicLoopbackServer& server) {
  quic::QuicClientOptions o;
  o.trusted_cert_der = server.listen.cert.cert_der;
  ferrun_core::settings::TransportSettings t;
  t.idle_timeout_seconds = 60;
  t.keep_alive_seconds = 0;
  o.params = serve::quic_params_from_settings(t);
  return o;
}

// Writes the request on a new stream, finishes the stream's sending half and reads the
// answer until the server finishes its half.
inline asio::awaitable<std::string> quic_exchange(std::shared_ptr<quic::QuicConnection> conn,
                                                  std::string request) {
  auto stream = co_await quic::quic_open_stream(conn);
  if (!stream) throw std::runtime_error("open stream: " + stream.error().message());
  co_await asio::async_write(*stream, asio::buffer(request), asio::use_awaitable);
  co_await stream->async_shutdown(asio::use_awaitable);
  co_return co_await quic::testing::read_to_end(*stream);
}

// One QUIC connection to a loopback server, on a runtime of its own.
class QuicTestClient {
 public:
  explicit QuicTestClient(const QuicLoopbackServer& server)
      : QuicTestClient(server, quic_client_options(server)) {}
  QuicTestClient(const QuicLoopbackServer& server, quic::QuicClientOptions options) {
    const asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), server.port());
    auto made = rt.block_on(quic::quic_connect(to, std::move(options)));
    if (!made) {
      error = "no answer before the deadline";
    } else if (!*made) {
      error = made->error();
    } else {
      client = std::move(**made);
    }
  }
  ~QuicTestClient() {
    if (client) client->endpoint->close(0, "done");
  }
  bool connected() const { return client.has_value(); }
  const std::shared_ptr<quic::QuicConnection>& connection() const { return client->connection; }

  // The answer to one request on its own stream.
  ParsedResponse call(std::string request) {
    auto raw = rt.block_on(quic_exchange(connection(), std::move(request)));
    if (!raw) return {};
    auto rs = parse_responses(*raw);
    EXPECT_EQ(rs.size(), 1u) << *raw;
    return rs.empty() ? ParsedResponse{} : rs[0];
  }

  ferrun_core::testing::ThreadedRuntime rt{2};
  std::optional<quic::QuicClient> client;
  std::string error;
};

}  // namespace ferrun_server::testing
