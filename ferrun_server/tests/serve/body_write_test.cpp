// How an answer's body reaches the stream: a 2 MiB chunk, as a file's body hands them
// over, is offered to the socket whole, so it leaves in a few writes that each take what
// the send buffer holds, not in 64 KiB slices. An answer held whole is written in the turn
// that made it as far as the socket takes it, and the rest waits for room: whole, in
// order and counted either way.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ferrun_server/api/body_stream.hpp"
#include "ferrun_server/serve/http_session.hpp"
#include "ferrun_server/tests/support/piece_body.hpp"
#include "ferrun_transport/counting_stream.hpp"

namespace ferrun_server::serve::body_write_test {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The socket, counting the writes it is asked for.
class WriteCountingSocket {
 public:
  using executor_type = Socket::executor_type;
  explicit WriteCountingSocket(Socket& next) : next_(next) {}
  executor_type get_executor() { return next_.get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    ++writes;
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }
  std::size_t writes = 0;

 private:
  Socket& next_;
};

// Appends what `client` reads, `piece` bytes at most at a time, until its peer ends.
asio::awaitable<void> read_to_end(Socket& client, std::string& got, std::size_t piece) {
  std::vector<char> buffer(piece);
  for (;;) {
    auto [ec, n] =
        co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    got.append(buffer.data(), n);
    if (ec) break;
  }
}

TEST(BodyWrite, ChunkIsOfferedToTheSocketWhole) {
  asio::io_context io;
  Socket server(io);
  Socket client(io);
  asio::local::connect_pair(server, client);
  // A send buffer of what the system allows: the writes are bounded by it, not by us.
  server.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024));
  WriteCountingSocket counted(server);

  const std::string chunk(api::kChunkSize, 'x');
  http::Response response;
  response.body = std::make_shared<testing::PieceBody>(chunk, 1, true);
  const auto plan = plan_response(response, http::Method::Get, 11, true, 0);
  SessionEnd end;
  end.error = asio::error::would_block;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        end = co_await detail::write_response(counted, response, plan);
        server.shutdown(Socket::shutdown_send);
      },
      asio::detached);
  std::string got;
  asio::co_spawn(io, read_to_end(client, got, 4 * 1024 * 1024), asio::detached);
  io.run();

  EXPECT_TRUE(end.ok()) << end.text();
  ASSERT_EQ(got.size(), plan.head.size() + chunk.size());
  EXPECT_EQ(got.substr(0, plan.head.size()), plan.head);
  EXPECT_TRUE(got.substr(plan.head.size()) == chunk);
  // The head goes first, alone; then the chunk, as much at a time as the socket takes
  // (64 KiB slices would have been 32 writes).
  const auto sndbuf = [&] {
    asio::socket_base::send_buffer_size option;
    server.get_option(option);
    return static_cast<std::size_t>(option.value());
  }();
  SCOPED_TRACE("send buffer " + std::to_string(sndbuf));
  EXPECT_LT(counted.writes, 8u);
}

TEST(BodyWrite, HeldAnswersReachACountedSocketWholeWhateverItTakesAtOnce) {
  struct Case {
    const char* name;
    std::size_t body;
    int send_buffer;
  };
  for (const auto& c :
       {Case{"fits the send buffer", 300, 1 << 20},
        Case{"many times the send buffer", 3 << 20, 16 * 1024}, Case{"no body", 0, 16 * 1024}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Socket server_end(io);
    Socket client(io);
    asio::local::connect_pair(server_end, client);
    server_end.set_option(asio::socket_base::send_buffer_size(c.send_buffer));
    auto counter = std::make_shared<ferrun_transport::ByteCounter>();
    ferrun_transport::CountingStream<Socket> server(std::move(server_end), counter);

    std::string body(c.body, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>('a' + i % 26 + i / 7919 % 3);
    http::Response response;
    if (c.body > 0) response.body = body;
    const auto plan = plan_response(response, http::Method::Get, 11, true, 0);
    SessionEnd end;
    end.error = asio::error::would_block;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          end = co_await detail::write_response(server, response, plan);
          server.next_layer().shutdown(Socket::shutdown_send);
        },
        asio::detached);
    std::string got;
    asio::co_spawn(io, read_to_end(client, got, 4096), asio::detached);
    io.run();

    EXPECT_TRUE(end.ok()) << end.text();
    ASSERT_EQ(got.size(), plan.head.size() + body.size());
    EXPECT_EQ(got.substr(0, plan.head.size()), plan.head);
    EXPECT_TRUE(got.substr(plan.head.size()) == body);
    EXPECT_EQ(counter->sent(), got.size());
  }
}

}  // namespace
}  // namespace ferrun_server::serve::body_write_test
