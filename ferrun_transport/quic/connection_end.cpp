// QuicConnection: input from the endpoint, the timers (the stack's expiry and the
// pacer's), and the ways a connection ends: closing, draining, ended.
#include <algorithm>
#include <chrono>
#include <utility>

#include "ferrun_transport/quic/connection.hpp"
#include "ferrun_transport/quic/endpoint.hpp"

namespace ferrun_transport::quic {

// --- input ----------------------------------------------------------------------------

void QuicConnection::deliver(std::shared_ptr<UdpReceiveBatch> batch,
                             std::vector<DatagramRef> datagrams) {
  asio::post(strand_, [self = shared_from_this(), batch = std::move(batch),
                       datagrams = std::move(datagrams)] {
    for (const auto& d : datagrams) {
      auto data = batch->datagram(d.index);
      self->received_bytes_ += data.size();
      if (self->phase_ == Phase::Ended || self->phase_ == Phase::Draining) break;
      if (self->phase_ == Phase::Closing) {
        // Answer a peer that keeps sending with our close again, ever more sparingly.
        if (++self->close_received_ >= (1ull << self->close_replies_)) {
          ++self->close_replies_;
          self->hand_over(self->close_packet_, self->close_packet_.size(),
                          self->close_packet_.size());
        }
        continue;
      }
      ngtcp2_path path = self->path_.path;
      path.remote.addr = const_cast<sockaddr*>(batch->from(d.index));
      path.remote.addrlen = batch->from_len(d.index);
      ngtcp2_pkt_info pi{};
      const int rv =
          ngtcp2_conn_read_pkt(self->conn_, &path, &pi, data.data(), data.size(), now_ns());
      if (rv != 0) {
        self->handle_error(rv);
        break;
      }
    }
    self->after_io();
  });
}

void QuicConnection::handle_error(int rv) {
  if (phase_ != Phase::Open) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (!pending_reason_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        QuicConnectionError e;
        e.kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                     ? QuicCloseKind::PeerApplicationClose
                     : QuicCloseKind::PeerTransportClose;
        e.code = ccerr.error_code;
        e.reason.assign(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        pending_reason_ = std::move(e);
      }
      enter_draining();
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      finish({QuicCloseKind::VersionMismatch, 0, {}});
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish({QuicCloseKind::IdleTimeout, 0, {}});
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish({QuicCloseKind::TransportError, 0, "dropped"});
      return;
    case NGTCP2_ERR_CLOSING:
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  enter_closing(ccerr, {QuicCloseKind::TransportError, ccerr.error_code, ngtcp2_strerror(rv)});
}

void QuicConnection::close(std::uint64_t app_error_code, std::string reason) {
  asio::post(strand_, [self = shared_from_this(), app_error_code, reason = std::move(reason)] {
    if (self->phase_ != Phase::Open) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, app_error_code, reinterpret_cast<const std::uint8_t*>(reason.data()),
        reason.size());
    self->enter_closing(ccerr, {QuicCloseKind::LocallyClosed, app_error_code, reason});
  });
}

void QuicConnection::enter_closing(const ngtcp2_connection_close_error& ccerr,
                                   QuicConnectionError reason) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  close_packet_.resize(1500);
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                    close_packet_.size(), &ccerr, now_ns());
  if (n <= 0) {
    // Nothing can be sent in this state (e.g. no keys yet): just go.
    finish(std::move(reason));
    return;
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  // Queued behind the packets sealed before it, so the peer gets them first.
  hand_over(close_packet_, close_packet_.size(), close_packet_.size());
  phase_ = Phase::Closing;
  pending_reason_ = std::move(reason);
  end_reason_ = pending_reason_;
  // The streams learn now; the connection ids stay ours to absorb what the peer still
  // sends.
  end_operations(false);
  linger();
}

void QuicConnection::enter_draining() {
  phase_ = Phase::Draining;
  end_reason_ = pending_reason_;
  end_operations(false);
  linger();
}

void QuicConnection::linger() {
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->finish(*self->pending_reason_);
  });
}

void QuicConnection::end_operations(bool last) {
  ended_ = true;
  // Its slot is free before anyone waiting on the handshake hears of the end.
  end_handshake_count();
  for (auto& [id, s] : streams_) fail_stream_ops(*s, stream_error_for(*end_reason_));
  if (last) {
    for (auto& s : incoming_) fail_stream_ops(*s, stream_error_for(*end_reason_));
  }
  complete_waits(handshake_ops_);
  if (last) complete_waits(closed_ops_);
  if (accept_op_) accept_op_->complete({}, std::unexpected(*end_reason_));
  accept_op_.reset();
  complete_opens();
}

void QuicConnection::finish(QuicConnectionError reason) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  if (!end_reason_) end_reason_ = std::move(reason);
  timer_.cancel();
  end_operations(true);
  publish_stats();
  for (const auto& cid : own_cids_) endpoint_->remove_cid(cid.data, cid.datalen);
  own_cids_.clear();
  window_waiters_.clear();
  // What an ended connection holds goes now, not when its last owner lets go: under a
  // burst of handshakes that never finish, that may be much later.
  tx_buf_ = {};
  send_queue_->release_buffers();
  spare_chunks_.clear();
  endpoint_->connection_ended();
}

void QuicConnection::end_handshake_count() {
  if (!std::exchange(in_handshake_, false)) return;
  endpoint_->handshake_ended(handshake_slot_);
}

void QuicConnection::complete_waits(std::vector<std::unique_ptr<WaitOp>>& ops) {
  for (auto& op : ops) op->complete({}, end_reason_);
  ops.clear();
}

void QuicConnection::fail_stream_ops(StreamState& s, error_code ec) {
  // Data already here stays readable; a reader finds the error after it.
  if (s.read_op.armed()) {
    // Bytes already placed in the read's buffers are delivered, not lost.
    if (const std::size_t placed = s.buffers.take_filled(); placed > 0) {
      complete_read(s, placed);
    } else if (s.buffers.kept() == 0) {
      s.read_op.complete(ec, 0);
    }
  }
  s.write_op.complete(ec, 0);
  s.room_op.complete(ec, 0);
  s.shutdown_op.complete(s.send_done() ? error_code{} : ec);
}

// --- timers ---------------------------------------------------------------------------

void QuicConnection::arm_timer(bool budget_limited) {
  if (phase_ != Phase::Open) return;
  std::uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  pace_until_ = 0;
  if (budget_limited) {
    // More is ready to go than one pacing quantum: come back when the pacer allows.
    const auto now = now_ns();
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    pace_until_ = now;
    if (cs.pacing_rate > 0) {
      const auto gap = static_cast<std::uint64_t>(
          static_cast<double>(ngtcp2_conn_get_send_quantum(conn_)) / cs.pacing_rate);
      pace_until_ += std::min<std::uint64_t>(gap, 1'000'000);
    }
    expiry = std::min(expiry, pace_until_);
  }
  // A wait armed for no later stays: moving it costs a cancelled handler and a kernel
  // timer update on almost every round, and on_timer re-arms when it fires early.
  if (timer_armed_ && armed_expiry_ <= expiry) return;
  arm_at(expiry);
}

void QuicConnection::arm_at(std::uint64_t expiry) {
  if (expiry == UINT64_MAX) {
    if (timer_armed_) timer_.cancel();
    timer_armed_ = false;
    return;
  }
  armed_expiry_ = expiry;
  timer_armed_ = true;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([self = shared_from_this(), expiry](error_code ec) {
    if (ec || !self->timer_armed_ || self->armed_expiry_ != expiry) return;
    self->timer_armed_ = false;
    self->on_timer();
  });
}

void QuicConnection::on_timer() {
  if (phase_ != Phase::Open) return;
  const auto now = now_ns();
  const auto due = ngtcp2_conn_get_expiry(conn_);
  if (due <= now) {
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
      handle_error(rv);
      return;
    }
  } else if (pace_until_ == 0 || now < pace_until_) {
    // Early for the stack and for the pacer: what it was armed for has moved on.
    arm_at(pace_until_ == 0 ? due : std::min(due, pace_until_));
    return;
  }
  after_io();
}

}  // namespace ferrun_transport::quic
