// QuicConnection: the streams as the application sees them: accepting and opening,
// reads served from the stream's buffers, writes taken under the cap on unacknowledged
// bytes, the end of each half, and release.
#include <algorithm>
#include <utility>

#include "ferrun_transport/quic/connection.hpp"

namespace ferrun_transport::quic {

void QuicConnection::complete_read(StreamState& s, std::size_t n) {
  // The application has the bytes: the credit goes back.
  credit_back_ += n;
  if (!s.closed && phase_ == Phase::Open) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  s.buffers.clear_read();
  if (s.bytes.on_received) s.bytes.on_received(n);
  s.read_op.complete({}, n);
}

void QuicConnection::service_stream(const std::shared_ptr<StreamState>& s) {
  // Reads: copy out what is buffered, then give the credit back.
  if (s->read_op.armed()) {
    s->buffers.fill_read_from_kept();
    const std::size_t copied = s->buffers.take_filled();
    const std::size_t total = s->buffers.read_room();
    if (copied > 0) {
      complete_read(*s, copied);
    } else if (total == 0) {
      s->buffers.clear_read();
      s->read_op.complete({}, 0);
    } else if (s->rx_reset) {
      s->read_op.complete(asio::error::connection_reset, 0);
    } else if (s->rx_fin && s->buffers.kept() == 0) {
      s->read_op.complete(asio::error::eof, 0);
    } else if (ended_) {
      s->read_op.complete(stream_error_for(*end_reason_), 0);
    }
  }
  // Writes: each is taken whole while the connection's cap on unacknowledged bytes has room.
  if (s->write_op.armed()) {
    if (s->tx_stopped || s->closed || ended_) {
      s->write_op.complete(ended_ ? stream_error_for(*end_reason_) : asio::error::connection_reset,
                           0);
    } else if (s->fin_requested) {
      s->write_op.complete(asio::error::shut_down, 0);
    } else {
      const std::size_t want = s->write_data.size();
      if (want == 0) {
        s->write_op.complete({}, 0);
      } else if (unacked_bytes_ >= transport_.send_window ||
                 (!window_waiters_.empty() && !s->window_waiting)) {
        // No room, or others were waiting for it first: this write waits its turn.
        if (!std::exchange(s->window_waiting, true)) window_waiters_.push_back(s);
      } else {
        // Taken whole while the cap has room: its bytes are already copied, and taking a
        // part would copy the rest again on the next write. The cap can so be passed by
        // at most one write per stream.
        const std::size_t take = s->buffers.push(std::move(s->write_data));
        s->write_data.clear();
        unacked_bytes_ += take;
        queue_tx(s);
        if (s->bytes.on_sent) s->bytes.on_sent(take);
        s->write_op.complete({}, take);
      }
    }
  }
  // Room: what the peer's credit for the stream allows past the bytes already queued, so
  // that a writer reads no more than the stream can send.
  if (s->room_op.armed()) {
    if (s->tx_stopped || s->closed || ended_) {
      s->room_op.complete(ended_ ? stream_error_for(*end_reason_) : asio::error::connection_reset,
                          0);
    } else if (s->fin_requested) {
      s->room_op.complete(asio::error::shut_down, 0);
    } else if (conn_ != nullptr) {
      const std::uint64_t left = ngtcp2_conn_get_max_stream_data_left(conn_, s->id);
      const std::uint64_t queued =
          s->buffers.end() - s->buffers.written_bytes() + s->write_data.size();
      if (left > queued) {
        s->room_op.complete(
            {}, static_cast<std::size_t>(std::min<std::uint64_t>(left - queued, kMaxWriteCopy)));
      }
    }
  }
  if (s->shutdown_op.armed()) {
    if (s->send_done() || s->closed) {
      s->shutdown_op.complete({});
    } else if (ended_) {
      s->shutdown_op.complete({});
    }
  }
  if (s->released && s->closed) return;
}

void QuicConnection::wake_window_waiters() {
  // In the order they began waiting, as long as there is room; a woken write that still
  // finds none stays at the front.
  while (!window_waiters_.empty() && unacked_bytes_ < transport_.send_window) {
    auto s = window_waiters_.front();
    service_stream(s);
    if (s->write_op.armed() && !s->closed && !s->tx_stopped && !ended_) break;
    window_waiters_.pop_front();
    s->window_waiting = false;
  }
}

void QuicConnection::touch(std::shared_ptr<StreamState> s) {
  // A batch of packets mostly carries one stream: it is serviced once, not per packet.
  if (touched_.empty() || touched_.back() != s) touched_.push_back(std::move(s));
}

void QuicConnection::queue_tx(const std::shared_ptr<StreamState>& s) {
  if (s->tx_queued) return;
  s->tx_queued = true;
  tx_ready_.push_back(s);
}

void QuicConnection::complete_opens() {
  while (!open_ops_.empty()) {
    if (ended_) {
      open_ops_.front()->complete({}, std::unexpected(*end_reason_));
      open_ops_.pop_front();
      continue;
    }
    if (!handshake_done_) return;
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;  // wait for MAX_STREAMS
    auto s = std::make_shared<StreamState>(id);
    streams_.emplace(id, s);
    open_ops_.front()->complete({}, s);
    open_ops_.pop_front();
  }
}

// --- operations from the application ---------------------------------------------------

void QuicConnection::start_accept(PendingOp<StreamResult>::Handler handler) {
  asio::post(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
    auto op = std::make_unique<PendingOp<StreamResult>>();
    auto* raw = op.get();
    raw->arm(std::move(h), self->strand_, [self = self.get(), raw] {
      if (self->accept_op_.get() != raw) return;
      auto mine = std::move(self->accept_op_);
      mine->complete(asio::error::operation_aborted, std::unexpected(QuicConnectionError{}));
    });
    if (self->accept_op_) {
      op->complete(asio::error::in_progress, std::unexpected(QuicConnectionError{}));
      return;
    }
    self->accept_op_ = std::move(op);
    if (!self->accepting_) {
      auto mine = std::move(self->accept_op_);
      mine->complete(asio::error::operation_aborted, std::unexpected(QuicConnectionError{}));
      return;
    }
    if (self->ended_) {
      auto mine = std::move(self->accept_op_);
      mine->complete({}, std::unexpected(*self->end_reason_));
      return;
    }
    self->after_io();
  });
}

void QuicConnection::stop_accepting() {
  asio::post(strand_, [self = shared_from_this()] {
    self->accepting_ = false;
    if (auto mine = std::move(self->accept_op_)) {
      mine->complete(asio::error::operation_aborted, std::unexpected(QuicConnectionError{}));
    }
  });
}

void QuicConnection::start_open(PendingOp<StreamResult>::Handler handler) {
  asio::post(strand_, [self = shared_from_this(), h = std::move(handler)]() mutable {
    auto op = std::make_unique<PendingOp<StreamResult>>();
    auto* raw = op.get();
    raw->arm(std::move(h), self->strand_, [self = self.get(), raw] {
      auto it = std::find_if(self->open_ops_.begin(), self->open_ops_.end(),
                             [raw](const auto& p) { return p.get() == raw; });
      if (it == self->open_ops_.end()) return;
      auto mine = std::move(*it);
      self->open_ops_.erase(it);
      mine->complete(asio::error::operation_aborted, std::unexpected(QuicConnectionError{}));
    });
    self->open_ops_.push_back(std::move(op));
    self->complete_opens();
    if (!self->ended_) self->after_io();
  });
}

void QuicConnection::stream_read(const std::shared_ptr<StreamState>& s) {
  service_stream(s);
  after_io_soon();
}

void QuicConnection::stream_write(const std::shared_ptr<StreamState>& s) {
  service_stream(s);
  after_io_soon();
}

void QuicConnection::stream_wait_room(const std::shared_ptr<StreamState>& s) {
  service_stream(s);
  after_io_soon();
}

void QuicConnection::stream_shutdown(const std::shared_ptr<StreamState>& s) {
  if (!s->fin_requested) {
    s->fin_requested = true;
    if (s->tx_stopped || s->closed || ended_) {
      s->shutdown_op.complete(asio::error::not_connected);
      return;
    }
    queue_tx(s);
  }
  service_stream(s);
  after_io_soon();
}

void QuicConnection::stream_cancel_read(const std::shared_ptr<StreamState>& s) {
  // A cancelled read keeps what was already placed in its buffers.
  if (const std::size_t placed = s->buffers.take_filled(); placed > 0) {
    complete_read(*s, placed);
    after_io_soon();
    return;
  }
  s->buffers.clear_read();
  s->read_op.complete(asio::error::operation_aborted, 0);
}

void QuicConnection::stream_cancel_write(const std::shared_ptr<StreamState>& s) {
  s->write_data.clear();
  s->write_op.complete(asio::error::operation_aborted, 0);
}

void QuicConnection::stream_release(const std::shared_ptr<StreamState>& s) {
  s->released = true;
  credit_back_ += s->buffers.drop_received();
  if (!s->closed && phase_ == Phase::Open) {
    // An exchange that did not run to its end: a half never finished is reset, and a
    // request side not read to its end is stopped, so that the stream closes and its
    // slot returns to the peer.
    if (!s->fin_requested) {
      ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
      unacked_bytes_ -= std::min(unacked_bytes_, s->buffers.abandon());
    }
    if (!s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
  }
  after_io_soon();
}

}  // namespace ferrun_transport::quic
