// QuicConnection: set-up of the stack's connection (settings, transport parameters,
// connection ids, TLS), the reuse of send chunks and the published statistics. The
// callbacks, the streams, packet output and the ends live in connection_*.cpp.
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

// Builds server and client connections in the same order: a strand and the object, the network
// path, settings and transport parameters, the stack's connection, then adopt, which ties in TLS
// and the send queue. Connection ids are registered with the endpoint after adopt succeeds, so
// failed set-up leaves no routes behind. The destructor undoes the registrations and counts. The
// rest lends out reused send chunks and copies the stack's counters into a snapshot for other
// threads.
constexpr std::size_t kSpareChunks = 4;
constexpr std::size_t kSpareChunkMax = kMaxWriteCopy;

// Copies the raw address into the endpoint's own storage. The length is capped at its capacity
// because resize throws on anything larger; an IPv4 sockaddr_in, for instance, copies 16 bytes.
asio::ip::udp::endpoint to_endpoint(const sockaddr* sa, socklen_t len) {
  asio::ip::udp::endpoint ep;
  const std::size_t n = std::min<std::size_t>(len, ep.capacity());
  std::memcpy(ep.data(), sa, n);
  ep.resize(n);
  return ep;
}

}  // namespace

// The stack wants nanosecond timestamps that don't run backwards, hence the steady clock and not
// wall time.
std::uint64_t QuicConnection::now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void QuicConnection::random_bytes(std::uint8_t* dest, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

ngtcp2_cid QuicConnection::random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  random_bytes(cid.data, cid.datalen);
  return cid;
}

QuicConnection::QuicConnection(Key, std::shared_ptr<EndpointCore> endpoint, Strand strand,
                               QuicTransportConfig transport, bool server)
    : endpoint_(std::move(endpoint)),
      strand_(std::move(strand)),
      transport_(transport),
      server_(server),
      timer_(strand_),
      spare_chunks_(kSpareChunks, kSpareChunkMax) {
  // TLS sessions get a pointer to conn_ref_, through which the crypto helpers find this object.
  // The object must therefore stay at one address, which holding it by shared_ptr ensures.
  conn_ref_.get_conn = &QuicConnection::get_conn;
  conn_ref_.user_data = this;
}

QuicConnection::~QuicConnection() {
  end_handshake_count();
  // conn_ is null when adopt failed, and then connection_started was not called either, so there
  // is no count to give back. Deleting conn_ in the body also puts it before tls_, which is
  // destroyed with the members afterwards.
  if (conn_ != nullptr) {
    ngtcp2_conn_del(conn_);
    if (phase_ != Phase::Ended) endpoint_->connection_ended();
  }
  for (const auto& cid : own_cids_) endpoint_->remove_cid(cid.data, cid.datalen);
}

// Reads conn_ at call time, so a TLS session may be created with this reference before adopt has
// set conn_.
ngtcp2_conn* QuicConnection::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(ref->user_data)->conn_;
}

// The handshake starts differently by role: a server derives the initial keys from the client's
// first packet, a client makes its own and may be sent a Retry. Packet protection and key updates
// go to the ngtcp2 GnuTLS helpers, while stream, connection id and reset events come to this
// class.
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
  // Must come from the same clock as the timestamps passed to the stack later, since it measures
  // elapsed time from here.
  s.initial_ts = now;
  s.initial_rtt = t.initial_rtt_ns;
  // Any value other than Cubic selects BBR.
  s.cc_algo = t.congestion == Congestion::Cubic ? NGTCP2_CC_ALGO_CUBIC : NGTCP2_CC_ALGO_BBR;
  // The stack starts every path at 1200 bytes and probes upwards to its own ceiling.
  // It has no other first size: a larger configured one is taken as the size the path
  // carries, sent from the start, and with it the search above it ends.
  if (t.mtu > NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
    // With t.mtu at 1400, packets may be 1400 bytes at once; at 1200 or less this branch is
    // skipped and the stack's defaults hold.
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
  // Local and remote are seen from this side, so a bidirectional stream gets the same receive
  // window whichever end opened it.
  p.initial_max_stream_data_bidi_local = t.stream_window;
  p.initial_max_stream_data_bidi_remote = t.stream_window;
  p.initial_max_stream_data_uni = t.stream_window;
  p.initial_max_data = t.connection_window;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  // Configured in milliseconds, held by the stack in nanoseconds: 30,000 becomes 30,000,000,000.
  // Zero turns the idle timeout off.
  p.max_idle_timeout = t.idle_timeout_ms * NGTCP2_MILLISECONDS;
  // Tells the peer the largest datagram to send, matched to a receive slot so that a packet within
  // the limit fits in one.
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
  // Set for server connections alone; make_client keeps the stack's default.
  settings.handshake_timeout = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(endpoint->limits().handshake_timeout)
          .count());
  auto params = base_params(config.transport());
  if (retried_odcid != nullptr) {
    // The client's address is proven: the stack lifts its limit on what it may send
    // before the handshake, and the client checks both ids against what it saw.
    params.original_dcid = *retried_odcid;
    // After a Retry the client addresses its new Initial to the id the Retry gave it, so this
    // packet's dcid is the Retry's source id.
    params.retry_scid = initial.dcid;
    params.retry_scid_present = 1;
    settings.token = initial.token;
  } else {
    // Without a Retry, the id in this packet is the one the client first chose.
    params.original_dcid = initial.dcid;
  }
  const ngtcp2_cid scid = random_cid();
  params.stateless_reset_token_present = 1;
  // Derived from the secret and scid, so the same token can be computed again from the id alone,
  // with no connection state.
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                               endpoint->reset_secret().data(),
                                               endpoint->reset_secret().size(), &scid);
  auto cb = callbacks(true);
  ngtcp2_conn* conn = nullptr;
  const int rv =
      ngtcp2_conn_server_new(&conn, &initial.scid, &scid, &self->path_.path, initial.version, &cb,
                             &settings, &params, nullptr, self.get());
  // The session is created even when rv reports an error; adopt sorts out both results. On failure
  // self is dropped with conn_ still null and no ids recorded.
  if (auto ok = self->adopt(rv, conn, config.new_session(&self->conn_ref_)); !ok) {
    return std::unexpected(ok.error());
  }
  // Counted after adopt, so a failed creation takes no handshake slot. The slot is kept in the
  // object so that the peer and proven flag are still at hand when the count ends.
  self->in_handshake_ = true;
  self->handshake_slot_ = {handshake_peer(remote, remote_len), retried_odcid != nullptr};
  endpoint->handshake_started(self->handshake_slot_);
  self->own_cids_.push_back(scid);
  // The client keeps sending to the id it chose until it has learned scid from our reply, so both
  // must lead to this connection. The destructor removes whatever own_cids_ still lists.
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
  // A provisional id for the server, used until the server's first reply supplies its own.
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
  // Incoming packets carry our scid as their destination; dcid names the server's end and needs no
  // route here.
  endpoint->add_cid(scid.data, scid.datalen, self);
  // The first flight is sent from the strand, since the caller may be on another thread. Capturing
  // self keeps the connection alive until that runs.
  asio::post(self->strand_, [self] { self->after_io(); });
  return self;
}

std::expected<void, TransportError> QuicConnection::adopt(
    int rv, ngtcp2_conn* conn, std::expected<TlsSession, TransportError> tls) {
  // On an error the stack has created no connection, so there is nothing to delete, and tls cleans
  // up after itself.
  if (rv != 0) return std::unexpected(TransportError::quic_crypto(ngtcp2_strerror(rv)));
  if (!tls) {
    // conn_ doesn't hold the pointer yet, so the destructor would not free it.
    ngtcp2_conn_del(conn);
    return std::unexpected(tls.error());
  }
  conn_ = conn;
  tls_ = std::move(*tls);
  // The stack stores the raw handle, so the session must already be in tls_, where it outlives
  // conn_.
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  if (transport_.keep_alive_ns > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, transport_.keep_alive_ns);
  }
  // The queue belongs to this connection, and a strong reference in its callback would form a
  // cycle that kept both alive. The callback posts to the strand before touching any state, and
  // does nothing once the connection is gone.
  send_queue_ = std::make_shared<UdpSendQueue>(endpoint_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [self] {
      // Cleared before after_io, which would otherwise still see the queue as full.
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

// Send chunks are reused once acknowledged: fresh megabytes cost a page fault per page
// on every write, which took as long as copying the data in.
std::vector<std::uint8_t> QuicConnection::spare_chunk(std::size_t bytes) {
  // The pool returns a buffer with its old size and bytes. Clearing it keeps the capacity, so a 64
  // KiB chunk serves a 10,000-byte request without allocating; a chunk that is too small is
  // reallocated with no old bytes to copy.
  std::vector<std::uint8_t> chunk = spare_chunks_.take();
  chunk.clear();
  chunk.reserve(bytes);
  return chunk;
}

void QuicConnection::publish_stats() {
  // Leaves the last published snapshot in place when there is no stack connection to ask.
  if (conn_ == nullptr) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  QuicStats st;
  // Nanoseconds to milliseconds: 25,000,000 gives 25.0.
  st.rtt_ms = static_cast<double>(cs.smoothed_rtt != 0 ? cs.smoothed_rtt : cs.latest_rtt) / 1e6;
  // Until a first sample is recorded, smoothed_rtt is just the configured initial guess, so a
  // measured latest_rtt takes its place.
  if (cs.first_rtt_sample_ts == UINT64_MAX && cs.latest_rtt != 0) {
    st.rtt_ms = static_cast<double>(cs.latest_rtt) / 1e6;
  }
  // UINT64_MAX means nothing has been measured; min_rtt_ms then keeps its default.
  if (cs.min_rtt != UINT64_MAX) st.min_rtt_ms = static_cast<double>(cs.min_rtt) / 1e6;
  st.cwnd = cs.cwnd;
  st.bytes_in_flight = cs.bytes_in_flight;
  st.acked_stream_bytes = acked_stream_bytes_;
  st.sent_packets = sent_packets_;
  // The stack is asked about streams still in streams_, so the running total for closed ones is
  // added. The cost grows with the number of open streams.
  std::uint64_t lost = lost_closed_streams_;
  for (const auto& [id, s] : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  st.lost_packets = lost;
  st.sent_bytes = sent_bytes_;
  st.received_bytes = received_bytes_;
  // What the path has been shown to carry, not the configured ceiling.
  st.mtu = static_cast<std::uint16_t>(
      std::min<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 65535));
  st.pto_count = cs.pto_count;
  // The stack's rate is in bytes per nanosecond: 0.125 becomes 125,000,000 bytes per second.
  st.pacing_rate_bytes_per_sec = cs.pacing_rate * 1e9;
  // Stored in one go after all fields are filled in, as stats() may be called from any thread.
  stats_.store(st);
}

}  // namespace ferrun_transport::quic
