// CountingStream: a byte stream that adds what passes through it to a connection's
// ByteCounter (and so to every counter above it), around any asio AsyncReadStream and
// AsyncWriteStream. Cancellation of an operation reaches the wrapped stream.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/system/error_code.hpp>

#include "ferrun_transport/connection_context.hpp"

namespace ferrun_transport {

template <class Stream>
class CountingStream {
 public:
  using executor_type = typename Stream::executor_type;
  using next_layer_type = Stream;

  CountingStream(Stream stream, std::shared_ptr<ByteCounter> counter)
      : stream_(std::move(stream)), counter_(std::move(counter)) {}

  executor_type get_executor() { return stream_.get_executor(); }
  Stream& next_layer() { return stream_; }
  const Stream& next_layer() const { return stream_; }
  void set_counter(std::shared_ptr<ByteCounter> counter) { counter_ = std::move(counter); }
  // For bytes written past the stream, straight to its socket.
  const std::shared_ptr<ByteCounter>& counter() const { return counter_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return async_counted<false>(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return async_counted<true>(buffers, std::forward<Token>(token));
  }

 private:
  template <bool Write, class Buffers, class Token>
  auto async_counted(const Buffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if constexpr (Write) {
              stream_.async_write_some(buffers, std::move(self));
            } else {
              stream_.async_read_some(buffers, std::move(self));
            }
            return;
          }
          if (counter_ && n > 0) {
            if constexpr (Write) {
              counter_->add_sent(n);
            } else {
              counter_->add_received(n);
            }
          }
          self.complete(ec, n);
        },
        token, stream_);
  }

  Stream stream_;
  std::shared_ptr<ByteCounter> counter_;
};

}  // namespace ferrun_transport
