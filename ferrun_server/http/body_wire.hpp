// A body that writes itself: the connection hands a source its wire instead of reading
// the source piece by piece. The event stream uses it so that its hub can put an event
// on every idle stream's socket at once, from the hub's own thread, without resuming
// the task of each connection; the task writes only what a socket could not take at
// once. The wire also tells the source when the peer has gone, so that an idle stream
// is released as soon as its client leaves rather than at its next write.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "ferrun_server/http/message.hpp"

namespace ferrun_server::http {

// At most this many pieces go to one write of a wire.
inline constexpr std::size_t kWireGather = 16;

// The connection's side, for the one body it is writing. Bytes go as they are given:
// the source frames its pieces as `chunked()` says (chunked_piece), and the connection
// writes the head before and the last chunk after.
class BodyWire {
 public:
  virtual ~BodyWire() = default;
  // Whether each piece goes as a chunk ("<hex>\r\n" piece "\r\n") or as it is.
  virtual bool chunked() const = 0;
  // Whether try_write can write at all; a wire that cannot writes only through write().
  virtual bool direct() const = 0;
  // Writes without waiting as much of `parts` (at most kWireGather) as the connection
  // takes at once and answers how many bytes went: 0 when it can take none now. Any
  // thread may call it, but only while the body's task is not writing and has not
  // returned (the source keeps that promise). An error when the connection failed.
  virtual std::expected<std::size_t, boost::system::error_code> try_write(
      std::span<const std::string_view> parts) = 0;
  // By the body's task: all of `parts` (at most kWireGather), waiting as needed.
  virtual boost::asio::awaitable<boost::system::error_code> write(
      std::span<const std::string_view> parts) = 0;
  // By the body's task, once: `gone` runs (on any thread, at most once) with the reason
  // when the peer closes or resets the connection while the body is written. False when
  // this wire cannot tell; a wire whose peer sends bytes instead stops watching.
  virtual bool watch_peer(std::function<void(boost::system::error_code)> gone) = 0;
};

// A body source that can also write itself through a wire; the connection prefers that.
// An error ends the connection with it.
class WiredBodySource : public BodySource {
 public:
  virtual boost::asio::awaitable<boost::system::error_code> write_to(BodyWire& wire) = 0;
};

// "<hex>\r\n" piece "\r\n", the piece as one chunk.
std::string chunked_piece(std::string_view piece);

}  // namespace ferrun_server::http
