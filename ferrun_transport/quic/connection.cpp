// QuicConnection: set-up, the stack's callbacks, reading, writing with pacing and
// batched sends, timers, and the ways a connection ends.
#include "ferrun_transport/quic/connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "ferrun_transport/quic/endpoint.hpp"

namespace ferrun_transport::quic {
namespace {

constexpr std::size_t kMaxBatchPackets = 64;
constexpr std::size_t kHandshakeBatchPackets = 4;
constexpr std::size_t kMaxVecs = 16;
constexpr std::size_t kRxBlockMin = 4096;
constexpr std::size_t kSpareChunks = 4;
constexpr std::size_t kSpareChunkMax = kMaxWriteCopy;
constexpr std::size_t kRxBlockMax = 64 * 1024;

QuicConnection* self_of(void* user) {
  return static_cast<QuicConnection*>(user);
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Packets are gathered into blocks: one allocation per packet cost more than the rest
// of the receive path. Blocks grow from small (a request) to kRxBlockMax (a long upload).
void append_rx(StreamState& s, const std::uint8_t* data, std::size_t len) {
  if (s.rx_chunks.empty() || s.rx_chunks.back().capacity() - s.rx_chunks.back().size() < len) {
    s.rx_block = std::clamp<std::size_t>(s.rx_block * 2, kRxBlockMin, kRxBlockMax);
    std::vector<std::uint8_t> block;
    block.reserve(std::max(len, s.rx_block));
    s.rx_chunks.push_back(std::move(block));
  }
  auto& back = s.rx_chunks.back();
  back.insert(back.end(), data, data + len);
  s.rx_buffered += len;
}

// Copies into the parked read's buffers after what they already hold; how much fitted.
std::size_t fill_read(StreamState& s, const std::uint8_t* data, std::size_t len) {
  std::size_t done = 0;
  std::size_t skip = s.read_filled;
  for (const auto& b : s.read_buffers) {
    if (done == len) break;
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    const std::size_t n = std::min(b.size() - skip, len - done);
    std::memcpy(static_cast<std::uint8_t*>(b.data()) + skip, data + done, n);
    done += n;
    skip = 0;
  }
  s.read_filled += done;
  return done;
}

ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  random_bytes(cid.data, cid.datalen);
  return cid;
}

asio::ip::udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
  asio::ip::udp::endpoint ep;
  const std::size_t n = std::min<std::size_t>(len, ep.capacity());
  std::memcpy(ep.data(), sa, n);
  ep.resize(n);
  return ep;
}

}  // namespace

std::uint64_t QuicConnection::now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

QuicConnection::QuicConnection(Key, std::shared_ptr<EndpointCore> endpoint, Strand strand,
                               QuicTransportConfig transport, bool server)
    : endpoint_(std::move(endpoint)),
      strand_(std::move(strand)),
      transport_(transport),
      server_(server),
      timer_(strand_),
      spare_chunks_(kSpareChunks, kSpareChunkMax) {
  conn_ref_.get_conn = &QuicConnection::get_conn;
  conn_ref_.user_data = this;
}

QuicConnection::~QuicConnection() {
  end_handshake_count();
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    if (phase_ != Phase::Ended) endpoint_->connection_ended();
  }
  for (const auto& cid : own_cids_) endpoint_->remove_cid(cid.data, cid.datalen);
}

ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

ngtcp2_callbacks QuicConnection::callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = &QuicConnection::on_handshake_completed;
  cb.recv_stream_data = &QuicConnection::on_recv_stream_data;
  cb.acked_stream_data_offset = &QuicConnection::on_acked_stream_data;
  cb.stream_open = &QuicConnection::on_stream_open;
  cb.stream_close = &QuicConnection::on_stream_close;
  cb.stream_reset = &QuicConnection::on_stream_reset;
  cb.stream_stop_sending = &QuicConnection::on_stream_stop_sending;
  cb.extend_max_stream_data = &QuicConnection::on_extend_max_stream_data;
  cb.extend_max_local_streams_bidi = &QuicConnection::on_extend_max_local_bidi;
  cb.rand = &QuicConnection::on_rand;
  cb.get_new_connection_id = &QuicConnection::on_get_new_cid;
  cb.remove_connection_id = &QuicConnection::on_remove_cid;
  cb.recv_stateless_reset = &QuicConnection::on_recv_stateless_reset;
  return cb;
}

ngtcp2_settings QuicConnection::base_settings(const QuicTransportConfig& t, std::uint64_t now) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now;
  s.initial_rtt = t.initial_rtt_ns;
  s.cc_algo = t.congestion == Congestion::Cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  // The stack starts every path at 1200 bytes and probes upwards to its own ceiling.
  // It has no other first size: a larger configured one is taken as the size the path
  // carries, sent from the start, and with it the search above it ends.
  if (t.mtu > NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
    s.max_tx_udp_payload_size = t.mtu;
    s.no_tx_udp_payload_size_shaping = 1;
  }
  // Receive windows stay where they are configured: no auto-tuning beyond them.
  s.max_window = t.connection_window;
  s.max_stream_window = t.stream_window;
  return s;
}

ngtcp2_transport_params QuicConnection::base_params(const QuicTransportConfig& t) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = t.stream_window;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  p.max_idle_timeout = t.idle_timeout_ms * NGTCP2_MILLISECONDS;
  p.max_udp_payload_size = UdpReceiveBatch::kSlotBytes;
  p.active_connection_id_limit = 4;
  return p;
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> QuicConnection::make_server(
    std::shared_ptr<EndpointCore> endpoint, const QuicServerConfig& config,
    const ngtcp2_pkt_hd& initial, const ngtcp2_cid* retried_odcid, const sockaddr* remote,
    socklen_t remote_len) {
  auto strand = asio::make_strand(endpoint->executor());
  auto self = std::make_shared<QuicConnection>(Key{}, endpoint, std::move(strand),
                                               config.transport(), true);
  ngtcp2_path_storage_init(&self->path_, endpoint->local_addr(), endpoint->local_len(), remote,
                           remote_len, nullptr);
  self->remote_endpoint_ = to_endpoint(remote, remote_len);

  auto settings = base_settings(config.transport(), now_ns());
  settings.handshake_timeout = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(endpoint->limits().handshake_timeout)
          .count());
  auto params = base_params(config.transport());
  if (retried_odcid != nullptr) {
    // The client's address is proven: the stack lifts its limit on what it may send
    // before the handshake, and the client checks both ids against what it saw.
    params.original_dcid = *retried_odcid;
    params.retry_scid = initial.dcid;
    params.retry_scid_present = 1;
    settings.token = initial.token;
  } else {
    params.original_dcid = initial.dcid;
  }
  const ngtcp2_cid scid = random_cid();
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                               endpoint->reset_secret().data(),
                                               endpoint->reset_secret().size(), &scid);
  auto cb = callbacks(true);
  ngtcp2_conn* conn = nullptr;
  const int rv =
      ngtcp2_conn_server_new(&conn, &initial.scid, &scid, &self->path_.path, initial.version, &cb,
                             &settings, &params, nullptr, self.get());
  if (auto ok = self->adopt(rv, conn, config.new_session(&self->conn_ref_)); !ok) {
    return std::unexpected(ok.error());
  }
  self->in_handshake_ = true;
  endpoint->handshake_started();
  self->own_cids_.push_back(scid);
  self->own_cids_.push_back(initial.dcid);
  endpoint->add_cid(scid.data, scid.datalen, self);
  endpoint->add_cid(initial.dcid.data, initial.dcid.datalen, self);
  return self;
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> QuicConnection::make_client(
    std::shared_ptr<EndpointCore> endpoint, const QuicClientConfig& config,
    const asio::ip::udp::endpoint& remote) {
  auto strand = asio::make_strand(endpoint->executor());
  auto self = std::make_shared<QuicConnection>(Key{}, endpoint, std::move(strand),
                                               config.transport(), false);
  ngtcp2_path_storage_init(&self->path_, endpoint->local_addr(), endpoint->local_len(),
                           remote.data(), static_cast<socklen_t>(remote.size()), nullptr);
  self->remote_endpoint_ = remote;
  auto settings = base_settings(config.transport(), now_ns());
  auto params = base_params(config.transport());
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  auto cb = callbacks(false);
  ngtcp2_conn* conn = nullptr;
  const int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &self->path_.path, NGTCP2_PROTO_VER_V1,
                                        &cb, &settings, &params, nullptr, self.get());
  if (auto ok = self->adopt(rv, conn, config.new_session(&self->conn_ref_)); !ok) {
    return std::unexpected(ok.error());
  }
  self->own_cids_.push_back(scid);
  endpoint->add_cid(scid.data, scid.datalen, self);
  asio::post(self->strand_, [self] { self->after_io(); });
  return self;
}

std::expected<void, TransportError> QuicConnection::adopt(
    int rv, ngtcp2_conn* conn, std::expected<TlsSession, TransportError> tls) {
  if (rv != 0) return std::unexpected(TransportError::quic_crypto(ngtcp2_strerror(rv)));
  if (!tls) {
    ngtcp2_conn_del(conn);
    return std::unexpected(tls.error());
  }
  conn_ = conn;
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (transport_.keep_alive_ns > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, transport_.keep_alive_ns);
  }
  send_queue_ = std::make_shared<UdpSendQueue>(endpoint_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self] {
      self->tx_stalled_ = false;
      self->after_io();
    });
  });
  // The send buffer grows with the first pass that needs more: a connection that never
  // finishes its handshake keeps to a few packets' worth.
  endpoint_->connection_started();
  return {};
}

std::string QuicConnection::negotiated_alpn() const {
  return tls_.get() != nullptr ? tls_selected_alpn(tls_.get()) : std::string();
}

// --- stack callbacks ------------------------------------------------------------------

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
  if (!ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn, id)) return 0;
  auto s = std::make_shared<StreamState>(id);
  self->streams_.emplace(id, s);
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
    if (s->read_op.armed() && s->rx_buffered == 0) {
      const std::size_t n = fill_read(*s, data, len);
      data += n;
      len -= n;
    }
    if (len > 0) append_rx(*s, data, len);
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                         std::uint64_t len, void* user, void*) {
  auto* self = self_of(user);
  auto s = self->stream_for(id);
  if (!s) return 0;
  const std::uint64_t end = offset + len;
  if (end > s->tx_acked) {
    self->unacked_bytes_ -= std::min(self->unacked_bytes_, end - s->tx_acked);
    s->tx_acked = end;
  }
  while (!s->tx_chunks.empty() && s->tx_base + s->tx_chunks.front().size() <= s->tx_acked) {
    s->tx_base += s->tx_chunks.front().size();
    self->spare_chunks_.give(std::move(s->tx_chunks.front()));
    s->tx_chunks.pop_front();
    if (s->tx_cursor > 0) {
      --s->tx_cursor;
    } else {
      s->tx_cursor_off = s->tx_base;
    }
  }
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id,
                                    std::uint64_t, void* user, void*) {
  auto* self = self_of(user);
  self->lost_closed_streams_ += ngtcp2_conn_get_stream_loss_count(conn, id);
  if (ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn, id)) ++self->streams_back_;
  auto s = self->stream_for(id);
  if (!s) return 0;
  s->closed = true;
  // Whatever the peer sent but we did not take is gone with the stream.
  self->unacked_bytes_ -= std::min(self->unacked_bytes_, s->tx_end - s->tx_acked);
  if (!s->send_done() && !s->fin_written) s->tx_stopped = s->tx_stopped.value_or(0);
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
  self->credit_back_ += s->rx_buffered;
  s->rx_chunks.clear();
  s->rx_buffered = 0;
  s->rx_front_used = 0;
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_stream_stop_sending(ngtcp2_conn*, std::int64_t id,
                                           std::uint64_t app_error_code, void* user, void*) {
  auto* self = self_of(user);
  auto s = self->stream_for(id);
  if (!s) return 0;
  s->tx_stopped = app_error_code;
  self->unacked_bytes_ -= std::min(self->unacked_bytes_, s->tx_end - s->tx_acked);
  s->tx_acked = s->tx_end;
  s->tx_chunks.clear();
  s->tx_base = s->tx_cursor_off = s->tx_end;
  s->tx_cursor = 0;
  self->touch(std::move(s));
  return 0;
}

int QuicConnection::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t,
                                              void* user, void*) {
  auto* self = self_of(user);
  if (auto s = self->stream_for(id)) s->tx_blocked_pass = 0;
  return 0;
}

int QuicConnection::on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void*) {
  return 0;  // open waiters are retried after every round
}

int QuicConnection::on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                   std::size_t cidlen, void* user) {
  auto* self = self_of(user);
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, self->endpoint_->reset_secret().data(),
                                                   self->endpoint_->reset_secret().size(),
                                                   cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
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
  self_of(user)->pending_reason_ = QuicConnectionError{QuicCloseKind::Reset, 0, {}};
  return 0;
}

void QuicConnection::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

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
  // The streams learn now; the connection ids stay ours for three PTOs to absorb what
  // the peer still sends.
  for (auto& [id, s] : streams_) fail_stream_ops(*s, stream_error_for(*pending_reason_));
  end_reason_ = pending_reason_;
  ended_ = true;
  end_handshake_count();
  complete_waits(handshake_ops_);
  if (accept_op_) accept_op_->complete({}, std::unexpected(*end_reason_));
  accept_op_.reset();
  complete_opens();
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->finish(*self->pending_reason_);
  });
}

void QuicConnection::enter_draining() {
  phase_ = Phase::Draining;
  end_reason_ = pending_reason_;
  ended_ = true;
  end_handshake_count();
  for (auto& [id, s] : streams_) fail_stream_ops(*s, stream_error_for(*end_reason_));
  complete_waits(handshake_ops_);
  if (accept_op_) accept_op_->complete({}, std::unexpected(*end_reason_));
  accept_op_.reset();
  complete_opens();
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->finish(*self->pending_reason_);
  });
}

void QuicConnection::finish(QuicConnectionError reason) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  if (!end_reason_) end_reason_ = std::move(reason);
  ended_ = true;
  timer_.cancel();
  // Its slot is free before anyone waiting on the handshake hears of the end.
  end_handshake_count();
  for (auto& [id, s] : streams_) fail_stream_ops(*s, stream_error_for(*end_reason_));
  for (auto& s : incoming_) fail_stream_ops(*s, stream_error_for(*end_reason_));
  complete_waits(handshake_ops_);
  complete_waits(closed_ops_);
  if (accept_op_) accept_op_->complete({}, std::unexpected(*end_reason_));
  accept_op_.reset();
  complete_opens();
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
  endpoint_->handshake_ended();
}

void QuicConnection::complete_waits(std::vector<std::unique_ptr<WaitOp>>& ops) {
  for (auto& op : ops) op->complete({}, end_reason_);
  ops.clear();
}

void QuicConnection::fail_stream_ops(StreamState& s, error_code ec) {
  // Data already here stays readable; a reader finds the error after it.
  if (s.read_op.armed()) {
    // Bytes already placed in the read's buffers are delivered, not lost.
    if (const std::size_t placed = std::exchange(s.read_filled, 0); placed > 0) {
      complete_read(s, placed);
    } else if (s.rx_buffered == 0) {
      s.read_op.complete(ec, 0);
    }
  }
  s.write_op.complete(ec, 0);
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

// --- the round after input ----------------------------------------------------------

void QuicConnection::after_io() {
  if (pending_reason_ && phase_ == Phase::Open && pending_reason_->kind == QuicCloseKind::Reset) {
    finish(*pending_reason_);
  }
  if (handshake_done_) {
    end_handshake_count();
    if (!handshake_ops_.empty()) complete_waits(handshake_ops_);
  }
  if (phase_ == Phase::Ended) return;

  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& s : touched) service_stream(s);
  wake_window_waiters();
  while (accept_op_ && !incoming_.empty() && handshake_done_) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    auto op = std::move(accept_op_);
    op->complete({}, s);
  }
  complete_opens();

  if (phase_ == Phase::Open) {
    if (credit_back_ > 0) {
      ngtcp2_conn_extend_max_offset(conn_, credit_back_);
      credit_back_ = 0;
    }
    if (streams_back_ > 0) {
      // A closed stream makes room for a new one: without this the peer stalls once it
      // has used the initial stream limit.
      ngtcp2_conn_extend_max_streams_bidi(conn_, streams_back_);
      streams_back_ = 0;
    }
    write_pass();
  }
  publish_stats();
}

void QuicConnection::complete_read(StreamState& s, std::size_t n) {
  // The application has the bytes: the credit goes back.
  credit_back_ += n;
  if (!s.closed && phase_ == Phase::Open) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  s.read_buffers.clear();
  if (s.bytes.on_received) s.bytes.on_received(n);
  s.read_op.complete({}, n);
}

void QuicConnection::service_stream(const std::shared_ptr<StreamState>& s) {
  // Reads: copy out what is buffered, then give the credit back.
  if (s->read_op.armed()) {
    std::size_t from_blocks = 0;
    while (!s->rx_chunks.empty()) {
      auto& front = s->rx_chunks.front();
      const std::size_t n =
          fill_read(*s, front.data() + s->rx_front_used, front.size() - s->rx_front_used);
      if (n == 0) break;  // the read is full, or only the emptied last block is left
      from_blocks += n;
      s->rx_front_used += n;
      if (s->rx_front_used == front.size()) {
        // The last block is kept, emptied, for the packets still to come.
        if (s->rx_chunks.size() == 1) {
          front.clear();
        } else {
          s->rx_chunks.pop_front();
        }
        s->rx_front_used = 0;
      }
    }
    s->rx_buffered -= from_blocks;
    const std::size_t copied = std::exchange(s->read_filled, 0);
    const std::size_t total = asio::buffer_size(s->read_buffers);
    if (copied > 0) {
      complete_read(*s, copied);
    } else if (total == 0) {
      s->read_buffers.clear();
      s->read_op.complete({}, 0);
    } else if (s->rx_reset) {
      s->read_op.complete(asio::error::connection_reset, 0);
    } else if (s->rx_fin && s->rx_buffered == 0) {
      s->read_op.complete(asio::error::eof, 0);
    } else if (ended_) {
      s->read_op.complete(stream_error_for(*end_reason_), 0);
    }
  }
  // Writes: take what fits under the connection's cap on unacknowledged bytes.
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
        const std::size_t take = want;
        s->tx_chunks.push_back(std::move(s->write_data));
        s->write_data.clear();
        s->tx_end += take;
        unacked_bytes_ += take;
        queue_tx(s);
        if (s->bytes.on_sent) s->bytes.on_sent(take);
        s->write_op.complete({}, take);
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

// Send chunks are reused once acknowledged: fresh megabytes cost a page fault per page
// on every write, which took as long as copying the data in.
std::vector<std::uint8_t> QuicConnection::spare_chunk(std::size_t bytes) {
  std::vector<std::uint8_t> chunk = spare_chunks_.take();
  chunk.clear();
  chunk.reserve(bytes);
  return chunk;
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
    if (self->ended_) {
      auto mine = std::move(self->accept_op_);
      mine->complete({}, std::unexpected(*self->end_reason_));
      return;
    }
    self->after_io();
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
  after_io();
}

void QuicConnection::stream_write(const std::shared_ptr<StreamState>& s) {
  service_stream(s);
  after_io();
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
  after_io();
}

void QuicConnection::stream_cancel_read(const std::shared_ptr<StreamState>& s) {
  // A cancelled read keeps what was already placed in its buffers.
  if (const std::size_t placed = std::exchange(s->read_filled, 0); placed > 0) {
    complete_read(*s, placed);
    after_io();
    return;
  }
  s->read_buffers.clear();
  s->read_op.complete(asio::error::operation_aborted, 0);
}

void QuicConnection::stream_cancel_write(const std::shared_ptr<StreamState>& s) {
  s->write_data.clear();
  s->write_op.complete(asio::error::operation_aborted, 0);
}

void QuicConnection::stream_release(const std::shared_ptr<StreamState>& s) {
  s->released = true;
  credit_back_ += s->rx_buffered;
  s->rx_chunks.clear();
  s->rx_buffered = 0;
  if (!s->closed && phase_ == Phase::Open) {
    // An exchange that did not run to its end: a half never finished is reset, and a
    // request side not read to its end is stopped, so that the stream closes and its
    // slot returns to the peer.
    if (!s->fin_requested) {
      ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
      unacked_bytes_ -= std::min(unacked_bytes_, s->tx_end - s->tx_acked);
      s->tx_chunks.clear();
      s->tx_base = s->tx_acked = s->tx_written = s->tx_cursor_off = s->tx_end;
      s->tx_cursor = 0;
    }
    if (!s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
  }
  after_io();
}

// --- output ---------------------------------------------------------------------------

// Hands the first `len` bytes over to the send queue; the `carry` bytes after them (a
// packet that starts the next batch) move to the front of the next buffer.
void QuicConnection::flush_tx(std::size_t len, std::size_t segment, std::size_t carry) {
  if (len == 0) return;
  auto data = std::exchange(tx_buf_, send_queue_->take(tx_buf_.size()));
  if (carry > 0) std::memcpy(tx_buf_.data(), data.data() + len, carry);
  hand_over(std::move(data), len, segment);
}

void QuicConnection::hand_over(std::vector<std::uint8_t> data, std::size_t len,
                               std::size_t segment) {
  UdpSendQueue::Batch batch;
  batch.data = std::move(data);
  batch.len = len;
  batch.segment = segment;
  std::memcpy(&batch.to, path_.path.remote.addr, path_.path.remote.addrlen);
  batch.to_len = path_.path.remote.addrlen;
  // Counted as they are handed over: a send that fails loses them, as the wire may.
  sent_packets_ += (len + segment - 1) / segment;
  sent_bytes_ += len;
  if (!send_queue_->push(std::move(batch))) tx_stalled_ = true;
}

void QuicConnection::write_pass() {
  if (phase_ != Phase::Open || tx_stalled_) return;
  const auto ts = now_ns();
  // Each packet gets room for the largest payload we may ever send: the stack keeps
  // ordinary packets to the size probed on the path itself, and writes a path MTU probe
  // (larger than that by nature) only where the room allows it.
  const std::size_t pkt_room = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  // One GSO send carries at most 64 segments and must fit one UDP datagram's length.
  // Before the handshake is done a flight is a few packets (the stack may send no more
  // than three times what an unproven client sent), and a buffer sized for bulk data
  // would be most of what a handshake costs.
  const std::size_t max_pkts = std::clamp<std::size_t>(
      65000 / pkt_room, 1, handshake_done_ ? kMaxBatchPackets : kHandshakeBatchPackets);
  if (tx_buf_.size() < (max_pkts + 1) * pkt_room) tx_buf_.resize((max_pkts + 1) * pkt_room);
  ++pass_id_;

  std::size_t pos = 0, segment = 0, npkts = 0, total = 0;
  bool budget_limited = false;
  for (;;) {
    std::size_t ready_scanned = 0;
    // Next stream with something to send, round robin; streams blocked in this pass wait.
    std::shared_ptr<StreamState> s;
    while (!tx_ready_.empty() && ready_scanned < tx_ready_.size()) {
      auto& cand = tx_ready_.front();
      const bool has_data = cand->tx_written < cand->tx_end;
      const bool has_fin = cand->fin_requested && !cand->fin_written;
      if (cand->closed || cand->tx_stopped || (!has_data && !has_fin)) {
        cand->tx_queued = false;
        tx_ready_.pop_front();
        continue;
      }
      if (cand->tx_blocked_pass == pass_id_) {
        tx_ready_.push_back(std::move(cand));
        tx_ready_.pop_front();
        ++ready_scanned;
        continue;
      }
      s = cand;
      break;
    }
    std::array<ngtcp2_vec, kMaxVecs> vecs{};
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    std::uint64_t offered = 0;
    if (s) {
      sid = s->id;
      // From the cursor on: the chunks before it are all with the stack already, and a
      // window of small writes can hold hundreds of them.
      std::uint64_t off = s->tx_cursor_off;
      for (std::size_t i = s->tx_cursor; i < s->tx_chunks.size() && nvec < kMaxVecs; ++i) {
        auto& chunk = s->tx_chunks[i];
        const std::size_t skip =
            static_cast<std::size_t>(s->tx_written > off ? s->tx_written - off : 0);
        vecs[nvec++] = {chunk.data() + skip, chunk.size() - skip};
        offered += chunk.size() - skip;
        off += chunk.size();
      }
      if (s->fin_requested && s->tx_written + offered == s->tx_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const auto nwrite =
        ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buf_.data() + pos, pkt_room, &ndatalen,
                                  flags, sid, nvec > 0 ? vecs.data() : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      s->tx_written += static_cast<std::uint64_t>(ndatalen);
      while (s->tx_cursor < s->tx_chunks.size() &&
             s->tx_cursor_off + s->tx_chunks[s->tx_cursor].size() <= s->tx_written) {
        s->tx_cursor_off += s->tx_chunks[s->tx_cursor].size();
        ++s->tx_cursor;
      }
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
          static_cast<std::uint64_t>(ndatalen) == offered) {
        s->fin_written = true;
      }
      // Move the stream to the back so that streams share the connection.
      if (!tx_ready_.empty() && tx_ready_.front() == s) {
        tx_ready_.push_back(std::move(tx_ready_.front()));
        tx_ready_.pop_front();
      }
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->tx_blocked_pass = pass_id_;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->tx_stopped = s->tx_stopped.value_or(0);
        continue;
      }
      flush_tx(pos, segment);
      handle_error(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    const auto n = static_cast<std::size_t>(nwrite);
    total += n;
    if (!ngtcp2_path_eq(&ps.path, &path_.path)) {
      // The stack moved to another path (the peer's address changed): what is batched
      // goes to the old one, the rest to the new one.
      if (npkts > 0) flush_tx(pos, segment, n);
      pos = npkts = segment = 0;
      ngtcp2_path_storage_init(&path_, ps.path.local.addr, ps.path.local.addrlen,
                               ps.path.remote.addr, ps.path.remote.addrlen, nullptr);
    }
    if (npkts == 0) {
      segment = n;
      pos = n;
      npkts = 1;
    } else if (n == segment) {
      pos += n;
      ++npkts;
    } else if (n < segment) {
      // A shorter packet ends a run of equal segments.
      pos += n;
      ++npkts;
      flush_tx(pos, segment);
      pos = npkts = segment = 0;
    } else {
      // A larger packet (a path MTU probe) starts a run of its own.
      flush_tx(pos, segment, n);
      pos = segment = n;
      npkts = 1;
    }
    if (total >= quantum) {
      budget_limited = true;
      break;
    }
    if (npkts >= max_pkts) {
      flush_tx(pos, segment);
      pos = npkts = segment = 0;
    }
    // The queue is full: what is sealed goes, and the pass goes on when it has room.
    if (tx_stalled_) break;
  }
  flush_tx(pos, segment);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer(budget_limited && !tx_stalled_);
}

void QuicConnection::publish_stats() {
  if (conn_ == nullptr) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  QuicStats st;
  st.rtt_ms = static_cast<double>(cs.smoothed_rtt != 0 ? cs.smoothed_rtt : cs.latest_rtt) / 1e6;
  if (cs.first_rtt_sample_ts == UINT64_MAX && cs.latest_rtt != 0) {
    st.rtt_ms = static_cast<double>(cs.latest_rtt) / 1e6;
  }
  if (cs.min_rtt != UINT64_MAX) st.min_rtt_ms = static_cast<double>(cs.min_rtt) / 1e6;
  st.cwnd = cs.cwnd;
  st.bytes_in_flight = cs.bytes_in_flight;
  st.sent_packets = sent_packets_;
  std::uint64_t lost = lost_closed_streams_;
  for (const auto& [id, s] : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  st.lost_packets = lost;
  st.sent_bytes = sent_bytes_;
  st.received_bytes = received_bytes_;
  // What the path has been shown to carry, not the configured ceiling.
  st.mtu = static_cast<std::uint16_t>(
      std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 65535));
  st.pto_count = cs.pto_count;
  st.pacing_rate_bytes_per_sec = cs.pacing_rate * 1e9;
  stats_.store(st);
}

}  // namespace ferrun_transport::quic
