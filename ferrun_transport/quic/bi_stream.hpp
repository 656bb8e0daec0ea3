// QuicBiStream: one bidirectional QUIC stream as an Asio AsyncReadStream and
// AsyncWriteStream, so that Beast (or any Asio composed operation) can run over it. Each
// operation parks its handler on the connection's strand, completes it on the handler's
// associated executor and honours the handler's cancellation slot. Bytes read and
// written are added to the counter the stream was given.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "ferrun_transport/quic/connection.hpp"

namespace ferrun_transport::quic {

class QuicBiStream {
 public:
  using executor_type = asio::any_io_executor;

  QuicBiStream(std::shared_ptr<QuicConnection> connection, std::shared_ptr<StreamState> state,
               StreamByteSink bytes = {})
      : connection_(std::move(connection)), state_(std::move(state)) {
    // Set before any operation is posted, so the strand sees it.
    state_->bytes = std::move(bytes);
  }
  QuicBiStream(QuicBiStream&&) noexcept = default;
  QuicBiStream& operator=(QuicBiStream&&) noexcept = default;
  QuicBiStream(const QuicBiStream&) = delete;
  QuicBiStream& operator=(const QuicBiStream&) = delete;
  ~QuicBiStream() {
    if (!state_) return;
    asio::post(connection_->strand(), [c = connection_, s = state_] { c->stream_release(s); });
  }

  executor_type get_executor() const { return connection_->strand(); }
  std::int64_t id() const { return state_->id; }
  const std::shared_ptr<QuicConnection>& connection() const { return connection_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          std::vector<asio::mutable_buffer> list(asio::buffer_sequence_begin(bufs),
                                                 asio::buffer_sequence_end(bufs));
          auto h = erase_handler<void(error_code, std::size_t)>(std::move(handler),
                                                                connection_->strand());
          on_strand(
              [c = connection_, s = state_, list = std::move(list), h = std::move(h)]() mutable {
                if (s->read_op.armed()) {
                  PendingOp<std::size_t> busy;
                  busy.arm(std::move(h), c->strand(), [] {});
                  busy.complete(asio::error::in_progress, 0);
                  return;
                }
                s->buffers.set_read(std::move(list));
                s->read_op.arm(std::move(h), c->strand(), [c, s] { c->stream_cancel_read(s); });
                c->stream_read(s);
              });
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          // The bytes are copied here, on the writer's thread, so that the connection's
          // strand spends its time sealing packets.
          const std::size_t total = std::min(asio::buffer_size(bufs), kMaxWriteCopy);
          std::vector<std::uint8_t> data = connection_->spare_chunk(total);
          for (auto it = asio::buffer_sequence_begin(bufs);
               it != asio::buffer_sequence_end(bufs) && data.size() < total; ++it) {
            const asio::const_buffer b(*it);
            const auto* from = static_cast<const std::uint8_t*>(b.data());
            data.insert(data.end(), from, from + std::min(b.size(), total - data.size()));
          }
          auto h = erase_handler<void(error_code, std::size_t)>(std::move(handler),
                                                                connection_->strand());
          on_strand(
              [c = connection_, s = state_, data = std::move(data), h = std::move(h)]() mutable {
                if (s->write_op.armed()) {
                  PendingOp<std::size_t> busy;
                  busy.arm(std::move(h), c->strand(), [] {});
                  busy.complete(asio::error::in_progress, 0);
                  return;
                }
                s->write_data = std::move(data);
                s->write_op.arm(std::move(h), c->strand(), [c, s] { c->stream_cancel_write(s); });
                c->stream_write(s);
              });
        },
        token, buffers);
  }

  // Completes once the peer's flow control for the stream leaves room past the bytes
  // already queued on it, with that room (at least one byte, at most one write's worth):
  // a writer that reads what it sends asks first, so that it holds no more than the
  // stream can carry. Fails as a write would once the sending half cannot go on.
  template <class Token>
  auto async_send_room(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) {
          auto h = erase_handler<void(error_code, std::size_t)>(std::move(handler),
                                                                connection_->strand());
          on_strand([c = connection_, s = state_, h = std::move(h)]() mutable {
            if (s->room_op.armed()) {
              PendingOp<std::size_t> busy;
              busy.arm(std::move(h), c->strand(), [] {});
              busy.complete(asio::error::in_progress, 0);
              return;
            }
            s->room_op.arm(std::move(h), c->strand(),
                           [s] { s->room_op.complete(asio::error::operation_aborted, 0); });
            c->stream_wait_room(s);
          });
        },
        token);
  }

  // Finishes the sending half (FIN), then waits until the peer has acknowledged all of
  // it, stopped the stream, or the connection has ended. Fails with not_connected when
  // the half can no longer be finished.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          auto h = erase_handler<void(error_code)>(std::move(handler), connection_->strand());
          on_strand([c = connection_, s = state_, h = std::move(h)]() mutable {
            if (s->shutdown_op.armed()) {
              PendingOp<> busy;
              busy.arm(std::move(h), c->strand(), [] {});
              busy.complete(asio::error::in_progress);
              return;
            }
            s->shutdown_op.arm(std::move(h), c->strand(),
                               [s] { s->shutdown_op.complete(asio::error::operation_aborted); });
            c->stream_shutdown(s);
          });
        },
        token);
  }

 private:
  // An operation started on the connection's strand (a session running there) is parked at
  // once; from elsewhere it is posted. Either way it completes through a post, never inside
  // the initiating call.
  template <class F>
  void on_strand(F&& f) {
    if (connection_->strand().running_in_this_thread()) {
      f();
    } else {
      asio::post(connection_->strand(), std::forward<F>(f));
    }
  }

  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<StreamState> state_;
};

}  // namespace ferrun_transport::quic
