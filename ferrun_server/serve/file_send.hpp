// Writing a file body (api/file_body.hpp) so that the answer holds a bounded amount of
// memory whatever its peer does. Over a TCP socket the stored runs go by sendfile as the
// socket drains and the rest (patched bytes, made files) through one small piece at a
// time; over a stream that tells its room (a QUIC stream) each piece is no larger than the
// peer's credit lets the stream send, and is leased from the server's read-ahead budget
// for its peer's address from its read until it is written.
#pragma once

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ferrun_server/api/file_body.hpp"
#include "ferrun_server/http/transfer_whole.hpp"
#include "ferrun_server/serve/read_ahead_budget.hpp"
#include "ferrun_server/serve/session_end.hpp"
#include "ferrun_server/serve/stream_wire.hpp"

namespace ferrun_server::serve {

// The piece a TCP answer reads its unstored bytes into, refilled once it is written.
inline constexpr std::size_t kSocketPiece = 128 * 1024;
// The most one sendfile call is asked for, so that one answer does not keep its lane.
inline constexpr std::size_t kSendfileStep = 2 * 1024 * 1024;
// A paced piece is at least this, whatever the room: a peer's credit of a few bytes does
// not make the server read a few bytes at a time.
inline constexpr std::size_t kPacedPieceFloor = 16 * 1024;

// A stream that tells how much its peer's credit lets it send (QuicBiStream).
template <class Stream>
concept TellsSendRoom = requires(Stream& s) {
  s.async_send_room(boost::asio::as_tuple(boost::asio::use_awaitable));
};

namespace detail {

template <class Stream>
boost::asio::awaitable<boost::system::error_code> write_piece(Stream& stream,
                                                              std::string_view piece) {
  namespace asio = boost::asio;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), http::TransferWhole{},
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace detail

// Over a bare or counted TCP socket.
template <class Stream>
requires detail::WireSocket<Stream>::direct boost::asio::awaitable<SessionEnd> send_file_to_socket(
    Stream& stream, api::FileBody& body) {
  namespace asio = boost::asio;
  using Socket = detail::WireSocket<Stream>;
  auto& socket = Socket::socket(stream);
  boost::system::error_code ignored;
  socket.native_non_blocking(true, ignored);
  while (body.remaining() > 0) {
    // The last bytes are read, not sent as stored: a source that checks its file after
    // each read (a served file that changed) then fails the answer before it is complete.
    const bool tail = body.remaining() <= kSocketPiece;
    const auto run = body.holds_next() || tail ? ferrun_core::fs::ByteRun{-1, 0, body.remaining()}
                                               : body.next_run();
    if (run.fd < 0 || run.length == 0) {
      const auto n = std::min<std::uint64_t>({kSocketPiece, run.length, body.remaining()});
      auto piece =
          co_await body.next_at_most(static_cast<std::size_t>(std::max<std::uint64_t>(n, 1)));
      if (!piece) co_return SessionEnd::body_failed(piece.error().message);
      if (piece->empty()) break;
      if (auto ec = co_await detail::write_piece(stream, *piece)) co_return SessionEnd::from(ec);
      continue;
    }
    body.let_go();  // the piece before is written: nothing is held while the socket drains
    auto offset = static_cast<off_t>(run.fd_offset);
    std::uint64_t left = std::min(run.length, body.remaining() - kSocketPiece);
    while (left > 0) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileStep));
      const ssize_t sent = ::sendfile(socket.native_handle(), run.fd, &offset, step);
      if (sent > 0) {
        const auto n = static_cast<std::uint64_t>(sent);
        left -= n;
        body.skip(n);
        if (auto* counter = Socket::counter(stream)) counter->add_sent(n);
        continue;
      }
      if (sent == 0)
        co_return SessionEnd::body_failed("the file is shorter than when it was opened");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return SessionEnd::from(
            boost::system::error_code(errno, boost::system::system_category()));
      }
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return SessionEnd::from(ec);
    }
  }
  co_return SessionEnd{};
}

// Over a stream that tells its room, leasing each piece from `budget` for `peer`.
template <class Stream>
boost::asio::awaitable<SessionEnd> send_file_paced(Stream& stream, api::FileBody& body,
                                                   ReadAheadBudget& budget,
                                                   boost::asio::ip::address peer) {
  namespace asio = boost::asio;
  while (body.remaining() > 0) {
    auto [ec, room] = co_await stream.async_send_room(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return SessionEnd::from(ec);
    const std::uint64_t want = std::min<std::uint64_t>(
        {body.remaining(), api::kChunkSize, std::max<std::uint64_t>(room, kPacedPieceFloor),
         budget.per_address()});
    auto lease = co_await budget.take(peer, want);
    auto piece = co_await body.next_at_most(static_cast<std::size_t>(lease.bytes()));
    if (!piece) co_return SessionEnd::body_failed(piece.error().message);
    if (piece->empty()) break;
    if (auto wec = co_await detail::write_piece(stream, *piece)) co_return SessionEnd::from(wec);
    body.let_go();  // nothing is held while the next room is awaited
  }
  co_return SessionEnd{};
}

}  // namespace ferrun_server::serve
