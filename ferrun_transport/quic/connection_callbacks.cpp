// QuicConnection: the stack's callbacks. They only note what happened (bytes in, bytes
// acknowledged, streams opened and closed, connection ids); the round after the input
// (after_io) acts on it.
#include <algorithm>
#include <utility>

#include <ngtcp2/ngtcp2_crypto.h>

#include "ferrun_transport/quic/connection.hpp"
#include "ferrun_transport/quic/endpoint.hpp"

namespace ferrun_transport::quic {
namespace {

// Records what ngtcp2 reports while it handles input, without completing any application
// operation. Each callback that needs the connection gets it back from the user pointer, and
// stream callbacks then look the id up in streams_. They change flags, buffers and byte counts,
// and put a changed stream on touched_. Later after_io services those streams and passes
// credit_back_ and streams_back_ on to the stack.
QuicConnection* self_of(void* user) {
  return static_cast<QuicConnection*>(user);
}

}  // namespace

int QuicConnection::on_handshake_completed(ngtcp2_conn*, void* user) {
  self_of(user)->handshake_done_ = true;
  return 0;
}

std::shared_ptr<StreamState> QuicConnection::stream_for(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int QuicConnection::on_stream_open(ngtcp2_conn* conn, std::int64_t id, void* user) {
  auto* self = self_of(user);
  // Only bidirectional streams opened by the peer get a state here; complete_opens enters our own
  // into streams_.
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  self->streams_.emplace(id, s);
  // incoming_ shares ownership, so a stream that closes before it is accepted can still be handed
  // to the application.
  self->incoming_.push_back(s);
  return 0;
}

int QuicConnection::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                        std::uint64_t, const std::uint8_t* data, std::size_t len,
                                        void* user, void*) {
  auto* self = self_of(user);
  auto s = self->stream_for(id);
  if (!s) return 0;
  if (s->released || s->rx_reset) {
    // Nobody will read it: hand the credit straight back.
    self->credit_back_ += len;
  } else if (len > 0) {
    // A read already waiting takes the bytes straight from the packet; only the rest
    // is buffered, so most data is copied once on its way to the application.
    if (s->read_op.armed() && s->buffers.kept() == 0) {
      // Only allowed while nothing is buffered, or new bytes would overtake older ones. With 1000
      // bytes of room in the read and 1200 arriving, 1000 go there and 200 are appended below.
      const std::size_t n = s->buffers.fill_read(data, len);
      data += n;
      len -= n;
    }
    if (len > 0) s->buffers.append_received(data, len);
  }
  // Outside the data branches because a FIN may come with no bytes. service_stream reports eof
  // only once the buffer is empty.
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
  // The read is completed in after_io, so several packets of one batch can fill it first.
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                         std::uint64_t len, void* user, void*) {
  auto* self = self_of(user);
  auto s = self->stream_for(id);
  if (!s) return 0;
  const std::uint64_t acknowledged = s->buffers.acknowledged(offset, len);
  // The counter is unsigned, so the subtraction is capped: 500 acknowledged against 300 counted
  // leaves 0 instead of wrapping.
  self->unacked_bytes_ -= std::min(self->unacked_bytes_, acknowledged);
  self->acked_stream_bytes_ += acknowledged;
  while (auto chunk = s->buffers.pop_acknowledged()) self->spare_chunks_.give(std::move(*chunk));
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id,
                                    std::uint64_t, void* user, void*) {
  auto* self = self_of(user);
  self->lost_closed_streams_ += ngtcp2_conn_get_stream_loss_count(conn, id);
  // Counted before the lookup, so the peer gets its slot back even when no state is found.
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ++self->streams_back_;
  auto s = self->stream_for(id);
  if (!s) return 0;
  s->closed = true;
  // What we sent and the peer never acknowledged no longer holds room under the cap.
  self->unacked_bytes_ -= std::min(self->unacked_bytes_, s->buffers.unacknowledged());
  // A send half cut short counts as stopped with code 0, unless the peer's stop already left a
  // code.
  if (!s->send_done() && !s->fin_written) s->tx_stopped = s->tx_stopped.value_or(0);
  // The local pointer keeps the state alive past the erase, and touch hands it to the round that
  // ends its waiting operations.
  self->streams_.erase(id);
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                    std::uint64_t app_error_code, void* user, void*) {
  auto* self = self_of(user);
  auto s = self->stream_for(id);
  if (!s) return 0;
  s->rx_reset = app_error_code;
  // Dropped bytes will never reach complete_read, so their connection credit is returned here.
  self->credit_back_ += s->buffers.drop_received();
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t id,
                                           std::uint64_t app_error_code, void* user, void*) {
  auto* self = self_of(user);
  auto s = self->stream_for(id);
  if (!s) return 0;
  s->tx_stopped = app_error_code;
  self->unacked_bytes_ -= std::min(self->unacked_bytes_, s->buffers.stop());
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                              void* user, void*) {
  auto* self = self_of(user);
  if (auto s = self->stream_for(id)) {
    // Clears the mark that makes next_sender pass over the stream.
    s->tx_blocked_pass = 0;
    // New credit may satisfy a writer waiting for room: with 5000 bytes left and 2000 queued it is
    // offered 3000, or kMaxWriteCopy if that is less.
    if (s->room_op.armed()) self->touch(std::move(s));
  }
  return 0;
}

int QuicConnection::on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void*) {
  return 0;  // open waiters are retried after every round
}

int QuicConnection::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user) {
  auto* self = self_of(user);
  // Length and bytes must be set first, since the reset token is derived from the finished id.
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->endpoint_->reset_secret().data(),
                                                   self->endpoint_->reset_secret().size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Kept so that finish can take the remaining ids out of the endpoint.
  self->own_cids_.push_back(*cid);
  self->endpoint_->add_cid(cid->data, cid->datalen, self->weak_from_this());
  return 0;
}

int QuicConnection::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* self = self_of(user);
  self->endpoint_->remove_cid(cid->data, cid->datalen);
  std::erase_if(self->own_cids_, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

int QuicConnection::on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*,
                                            void* user) {
  // Set before the stack's read returns: handle_error fills in a peer close only when no reason is
  // pending.
  self_of(user)->pending_reason_ = QuicConnectionError{QuicCloseKind::Reset, 0, {}};
  return 0;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

}  // namespace ferrun_transport::quic
