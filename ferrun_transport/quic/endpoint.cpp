// The QUIC endpoint: socket, connection-id map, receive loop and connection set.
#include "ferrun_transport/quic/endpoint.hpp"

#include <chrono>
#include <cstring>
#include <optional>

#include <netinet/in.h>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_transport::quic {

namespace {

// Runs a UDP socket for many QUIC connections: a read wait on the strand fills batches, each
// datagram is matched to a connection by its destination id, and the batch goes to the matched
// connections as lists of indices. Datagrams that match nothing may get a stateless reply or start
// a server connection, which is queued for accept. Socket waits and the writable waiters belong to
// the strand, while the maps, batch pool and handshake counts are under one mutex that is not
// recursive, so calls into connections are made with it released. Connections are held weakly
// here, and pending waits hold the core until they complete or are cancelled.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Connections that may wait for accept at one time; past this a new one is dropped and its client
// has to try again.
constexpr std::size_t kIncomingQueue = 256;
// Bounds one turn on the strand, so that a steady flood of datagrams cannot starve write waits and
// the cancel posted at shutdown.
constexpr std::size_t kBatchesPerWake = 16;
// Batches kept for reuse; with coalescing on, each holds a megabyte.
constexpr std::size_t kPooledBatches = 16;

}  // namespace

// The initializers rely on the order of the members in the class: strand_ reads ex_, not the
// moved-from parameter, and sender_ and gro_ take the descriptor from socket_, which must be built
// before them.
EndpointCore::EndpointCore(asio::ip::udp::socket socket, asio::any_io_executor ex)
    : ex_(std::move(ex)),
      strand_(asio::make_strand(ex_)),
      socket_(std::move(socket)),
      sender_(socket_.native_handle()),
      gro_(udp_enable_gro(socket_.native_handle())) {
  // Kept as a copy so that other threads can ask for the address without touching the socket.
  local_endpoint_ = socket_.local_endpoint();
  local_len_ = static_cast<socklen_t>(local_endpoint_.size());
  std::memcpy(&local_, local_endpoint_.data(), local_len_);
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret_.data(), reset_secret_.size());
}

// A connection may be entered under several ids, and adding an id again replaces its entry. The
// pointer is weak so that the map does not keep a connection alive.
void EndpointCore::add_cid(const std::uint8_t* data, std::size_t len,
                           std::weak_ptr<QuicConnection> conn) {
  std::lock_guard lock(mutex_);
  cids_[cid_key(data, len)] = std::move(conn);
}

void EndpointCore::remove_cid(const std::uint8_t* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  cids_.erase(cid_key(data, len));
}

// Returns null both for an id that was never added and for one whose connection is already gone,
// so callers treat a late datagram for a freed connection as unknown.
std::shared_ptr<QuicConnection> EndpointCore::find(const std::uint8_t* data, std::size_t len) {
  std::lock_guard lock(mutex_);
  auto it = cids_.find(cid_key(data, len));
  return it == cids_.end() ? nullptr : it->second.lock();
}

void EndpointCore::connection_started() {
  connections_.increment();
}

void EndpointCore::connection_ended() {
  // True only once close has sealed the count and this was the last connection; before that,
  // reaching zero leaves the loop running for connections to come.
  if (connections_.decrement()) {
    // Stopped, and nobody is left to receive for: end the receive loop.
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.cancel(ec);
    });
  }
}

std::size_t EndpointCore::connection_count() const {
  return connections_.value();
}

// The local pointer lives in the coroutine frame and keeps the count valid while this is
// suspended, even if the caller drops the endpoint.
asio::awaitable<void> EndpointCore::wait_idle() {
  auto self = shared_from_this();
  co_await self->connections_.wait_zero();
}

// May be called from any thread: the waiter list and the armed flag are not under the mutex but
// are touched only on the strand, hence the post.
void EndpointCore::wait_writable(std::function<void()> ready) {
  asio::post(strand_, [self = shared_from_this(), ready = std::move(ready)]() mutable {
    self->writable_waiters_.push_back(std::move(ready));
    self->start_write_wait();
  });
}

// One wait on the socket serves all waiters; those that join while it is pending are woken by the
// same completion.
void EndpointCore::start_write_wait() {
  if (write_wait_armed_) return;
  write_wait_armed_ = true;
  socket_.async_wait(asio::socket_base::wait_write,
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code) {
                       // Disarmed before the callbacks run, so that a waiter added later arms a
                       // new wait. The error is ignored, so a cancelled wait also wakes the
                       // waiters instead of leaving them hanging.
                       self->write_wait_armed_ = false;
                       // Taken out of the member first, so the loop walks a list that nothing else
                       // can change.
                       auto waiters = std::move(self->writable_waiters_);
                       self->writable_waiters_.clear();
                       for (auto& ready : waiters) ready();
                     }));
}

// Hands out a pooled batch, or a new one if the pool is empty. The deleter brings it back when the
// last connection using it lets go, on whatever thread that is. Because the deleter locks mutex_,
// the last reference to a batch must not be dropped while that mutex is held.
std::shared_ptr<UdpReceiveBatch> EndpointCore::take_batch() {
  std::unique_ptr<UdpReceiveBatch> batch;
  {
    std::lock_guard lock(mutex_);
    if (!free_batches_.empty()) {
      batch = std::move(free_batches_.back());
      free_batches_.pop_back();
    }
  }
  if (!batch) batch = std::make_unique<UdpReceiveBatch>(gro_);
  // Weak, so that a batch still held by a connection does not keep the endpoint alive; if the
  // endpoint is gone, the batch is simply freed.
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  return std::shared_ptr<UdpReceiveBatch>(batch.release(), [weak](UdpReceiveBatch* b) {
    std::unique_ptr<UdpReceiveBatch> owned(b);
    // self is declared outside the lock's scope: should it be the last reference, the mutex is
    // unlocked before the core that contains it is destroyed.
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      // With 16 already pooled, owned keeps the batch and frees it on return, so a burst does not
      // pin its peak memory.
      if (self->free_batches_.size() < kPooledBatches) {
        self->free_batches_.push_back(std::move(owned));
      }
    }
  });
}

// Arms a single wait, and on_readable arms the next. The handler holds the core, so an idle
// endpoint stays alive until the wait is cancelled.
void EndpointCore::start_receive() {
  socket_.async_wait(asio::socket_base::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](error_code ec) {
                       if (ec) return;  // cancelled: the endpoint is done
                       self->on_readable();
                     }));
}

void EndpointCore::on_readable() {
  for (std::size_t i = 0; i < kBatchesPerWake; ++i) {
    auto batch = take_batch();
    const int n = batch->receive(fd());
    if (n <= 0) break;
    dispatch(batch);
    // A batch that did not fill suggests the socket is drained, so the extra receive call that
    // would find nothing is saved.
    if (!batch->full()) break;
  }
  // Reached after an empty or failed receive too. If the batch limit ended the loop with data
  // still queued, the new wait completes at once, after other work on the strand has had its turn.
  start_receive();
}

void EndpointCore::dispatch(const std::shared_ptr<UdpReceiveBatch>& batch) {
  // Datagrams of one connection travel to its strand together.
  std::vector<std::pair<std::shared_ptr<QuicConnection>, std::vector<DatagramRef>>> groups;
  std::shared_ptr<QuicConnection> last;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> last_cid{};
  std::size_t last_len = NGTCP2_MAX_CIDLEN + 1;
  for (std::uint32_t i = 0; i < batch->size(); ++i) {
    auto data = batch->datagram(i);
    ngtcp2_version_cid vc{};
    // A short header does not carry the length of its connection id, so it is passed in: the ids
    // this endpoint gives out must be kCidLen bytes long.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      handle_unknown(batch, i, vc, groups);
      continue;
    }
    // Not parseable as QUIC: dropped without a reply.
    if (rv != 0) continue;
    // A long header of any version but v1 (the stack also knows drafts it must not
    // speak here) never reaches a connection; version 0 is a Version Negotiation packet,
    // which only a client's connection takes.
    if ((data[0] & 0x80) != 0 && vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1) {
      handle_unknown(batch, i, vc, groups);
      continue;
    }
    // A coalesced run is one connection's: look its id up once, not per datagram.
    if (vc.dcidlen != last_len || std::memcmp(vc.dcid, last_cid.data(), vc.dcidlen) != 0) {
      last = find(vc.dcid, vc.dcidlen);
      last_len = vc.dcidlen;
      std::memcpy(last_cid.data(), vc.dcid, vc.dcidlen);
    }
    auto conn = last;
    if (!conn) {
      handle_unknown(batch, i, vc, groups);
      last_len = NGTCP2_MAX_CIDLEN + 1;  // it may have made a connection for this id
      continue;
    }
    // Looked up afresh for each datagram, since handle_unknown and the push below may reallocate
    // groups. A linear search will do, as a batch seldom holds many connections.
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == conn; });
    if (it == groups.end()) {
      groups.push_back({conn, {}});
      it = std::prev(groups.end());
    }
    // Only the index is stored; the bytes stay in the batch, which the receivers share.
    it->second.push_back({i});
  }
  // Delivered after the whole batch is sorted, so a connection gets one call with its datagrams in
  // the order they arrived. For datagrams of A, B, A the calls are A with 0 and 2, then B with 1.
  for (auto& [conn, refs] : groups) conn->deliver(batch, std::move(refs));
}

void EndpointCore::handle_unknown(
    const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
    const ngtcp2_version_cid& vc,
    std::vector<std::pair<std::shared_ptr<QuicConnection>, std::vector<DatagramRef>>>& groups) {
  std::shared_ptr<const QuicServerConfig> config;
  std::size_t handshakes = 0;
  {
    // Copied under the lock because close and set_server_config change these from other threads.
    // The shared pointer keeps the old configuration alive if it is replaced meanwhile.
    std::lock_guard lock(mutex_);
    // Also the way out for client endpoints, which never set accepting_.
    if (!accepting_) return;
    config = server_config_;
    handshakes = handshakes_;
  }
  auto data = batch->datagram(index);
  // A client's first datagram is at least 1200 bytes; anything smaller for an unknown
  // connection is dropped without an answer (RFC 9000, 14.1).
  if (data.size() < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  // Neither a short header nor a Version Negotiation packet can open a connection, and answering
  // the latter with another could set two endpoints replying to each other.
  if ((data[0] & 0x80) == 0 || vc.version == 0) return;
  if (vc.version != NGTCP2_PROTO_VER_V1) {
    // Every version but v1 is answered before any state is made: the stack would take
    // the drafts it knows and then fail on them.
    send_version_negotiation(batch, index, vc);
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  // Must be the clock send_retry stamps its tokens with, or their age could not be judged.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0) {
    const std::span<const std::uint8_t> token(hd.token.base, hd.token.len);
    // A result means that the address is proven, and it holds the destination id the client used
    // before the Retry. A token that fails here and does not look like ours is treated as if none
    // had been sent.
    odcid = retry_key_.check(token, batch->from(index), batch->from_len(index), hd.dcid, now,
                             limits_.token_lifetime);
    if (!odcid && RetryTokenKey::looks_like_ours(token)) {
      // Expired or not for this address: the client has had its Retry and will not take
      // another, so tell it at once rather than let it time out.
      send_invalid_token(batch, index, hd);
      return;
    }
  }
  const auto peer = handshake_peer(batch->from(index), batch->from_len(index));
  PeerHandshakes of_peer;
  {
    std::lock_guard lock(mutex_);
    if (auto it = peer_handshakes_.find(peer); it != peer_handshakes_.end()) of_peer = it->second;
  }
  // With the default limits, a client without a good token is sent a Retry once 64 handshakes are
  // under way in all, or 8 unproven ones from its address: the eighth still starts directly, the
  // ninth does not.
  if (!odcid &&
      (handshakes >= limits_.retry_threshold || of_peer.unproven >= limits_.max_per_address)) {
    send_retry(batch, index, hd);
    return;
  }
  // Dropped rather than refused: the client sends its Initial again, and one that opened
  // a few connections at once gets in as soon as its first handshakes are done.
  if (odcid && of_peer.proven >= limits_.max_per_address) return;
  // With the default limits only clients back from a Retry can be stopped here, since at 256 the
  // others have already been turned away above.
  if (handshakes >= limits_.max_handshakes) return;
  // Called with mutex_ free, because the endpoint methods a connection uses, such as add_cid, lock
  // it. After a Retry the server has to repeat the client's original destination id in its
  // transport parameters, so that id is passed along.
  auto conn =
      QuicConnection::make_server(shared_from_this(), *config, hd, odcid ? &*odcid : nullptr,
                                  batch->from(index), batch->from_len(index));
  if (!conn) return;
  if (!incoming_->try_send(error_code{}, *conn)) return;  // queue full: the client retries
  {
    std::lock_guard lock(mutex_);
    // Pruned when it has doubled: pruning on every new connection costs a pass over all
    // of them each time, quadratic under a burst.
    if (all_.size() >= 2 * all_pruned_ + 16) {
      std::erase_if(all_, [](const auto& w) { return w.expired(); });
      all_pruned_ = all_.size();
    }
    all_.push_back(*conn);
  }
  // The Initial that made the connection is delivered with the rest of the batch, and later
  // datagrams for it join this group.
  groups.push_back({*conn, {DatagramRef{index}}});
}

// The outcome is ignored: these replies have no connection behind them to resend from, and a
// client that gets none sends its packet again, which prompts another.
void EndpointCore::send_to(const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
                           std::span<const std::uint8_t> packet) {
  std::size_t sent = 0;
  sender_.send(batch->from(index), batch->from_len(index), packet, packet.size(), sent);
}

void EndpointCore::send_version_negotiation(const std::shared_ptr<UdpReceiveBatch>& batch,
                                            std::uint32_t index, const ngtcp2_version_cid& vc) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  // The client's ids go back swapped, its source as our destination, so that it can match the
  // reply to its attempt.
  const auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid,
                                                      vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send_to(batch, index, {out.data(), static_cast<std::size_t>(n)});
}

// Keeps nothing about the client: what is needed later travels in the token, which is made from
// its address, its original destination id, the new id and the time. The client sends its next
// Initial to the new id, which is why the check is given that packet's destination id.
void EndpointCore::send_retry(const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
                              const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid{};
  scid.datalen = kCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const auto token =
      retry_key_.make(batch->from(index), batch->from_len(index), hd.dcid, scid, now);
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid,
                                           &hd.dcid, token.data(), token.size());
  if (n > 0) send_to(batch, index, {out.data(), static_cast<std::size_t>(n)});
}

void EndpointCore::send_invalid_token(const std::shared_ptr<UdpReceiveBatch>& batch,
                                      std::uint32_t index, const ngtcp2_pkt_hd& hd) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> out{};
  // No connection exists to supply a source id, so the id the client sent to is used as ours.
  const auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid,
                                                      &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send_to(batch, index, {out.data(), static_cast<std::size_t>(n)});
}

// The same slot must be given to handshake_ended, since its peer and proven values select the
// counter to lower again.
void EndpointCore::handshake_started(const HandshakeSlot& slot) {
  std::lock_guard lock(mutex_);
  ++handshakes_;
  auto& of_peer = peer_handshakes_[slot.peer];
  ++(slot.proven ? of_peer.proven : of_peer.unproven);
}

void EndpointCore::handshake_ended(const HandshakeSlot& slot) {
  std::lock_guard lock(mutex_);
  // Unsigned, so a decrement at zero would wrap to a huge count and block new handshakes.
  if (handshakes_ > 0) --handshakes_;
  auto it = peer_handshakes_.find(slot.peer);
  if (it == peer_handshakes_.end()) return;
  auto& count = slot.proven ? it->second.proven : it->second.unproven;
  if (count > 0) --count;
  // Dropped at zero so that the map holds only peers with handshakes under way and does not grow
  // with every address ever seen.
  if (it->second.proven == 0 && it->second.unproven == 0) peer_handshakes_.erase(it);
}

// The key is the raw address, 4 or 16 bytes, so it is not printable text. Other families, or a
// length too short for the family, give an empty key and are counted together.
std::string handshake_peer(const sockaddr* addr, socklen_t len) {
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    // A dual-stack socket sees IPv4 clients so; one client is one address either way.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string(bytes + 12, 4);
    return std::string(bytes, sizeof in6->sin6_addr);
  }
  return {};
}

std::size_t EndpointCore::handshakes_in_progress() const {
  std::lock_guard lock(mutex_);
  return handshakes_;
}

// The server fields are filled without the lock, which works only because the receive loop is
// posted last: until then no other thread knows the core.
std::expected<std::pair<std::shared_ptr<QuicEndpoint>, UdpSocketInfo>, TransportError>
QuicEndpoint::create_server(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& address,
                            std::shared_ptr<const QuicServerConfig> config,
                            std::uint64_t buffer_bytes, HandshakeLimits limits) {
  auto bound = udp_socket_bind(ex, address, buffer_bytes);
  if (!bound) return std::unexpected(TransportError::io(bound.error()));
  UdpSocketInfo info{{}, bound->requested_bytes, bound->recv_bytes, bound->send_bytes};
  auto core = std::make_shared<EndpointCore>(std::move(bound->socket), ex);
  info.local_addr = core->local_endpoint();
  core->server_config_ = std::move(config);
  core->limits_ = limits;
  core->accepting_ = true;
  core->incoming_ = std::make_unique<
      asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<QuicConnection>)>>(
      ex, kIncomingQueue);
  // Not done in the constructor, since shared_from_this needs an owning shared pointer to exist
  // first.
  asio::post(core->strand_, [core] { core->start_receive(); });
  return std::pair{std::make_shared<QuicEndpoint>(core), info};
}

// Leaves accepting_ false and incoming_ null, so datagrams for unknown ids are dropped and accept
// returns null at once.
std::expected<std::shared_ptr<QuicEndpoint>, TransportError> QuicEndpoint::create_client(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& address,
    std::uint64_t buffer_bytes) {
  auto bound = udp_socket_bind(ex, address, buffer_bytes);
  if (!bound) return std::unexpected(TransportError::io(bound.error()));
  auto core = std::make_shared<EndpointCore>(std::move(bound->socket), ex);
  asio::post(core->strand_, [core] { core->start_receive(); });
  return std::make_shared<QuicEndpoint>(core);
}

// The core can outlive this object through connections and pending waits, so they are told to
// close here rather than left to run on.
QuicEndpoint::~QuicEndpoint() {
  close(0, "");
}

void QuicEndpoint::set_server_config(std::shared_ptr<const QuicServerConfig> config) {
  std::lock_guard lock(core_->mutex_);
  core_->server_config_ = std::move(config);
}

asio::awaitable<std::shared_ptr<QuicConnection>> QuicEndpoint::accept() {
  // Holds the core, and with it the channel, across the suspension, even if this endpoint is
  // destroyed meanwhile.
  auto core = core_;
  if (!core->incoming_) co_return nullptr;
  auto [ec, conn] = co_await core->incoming_->async_receive(asio::as_tuple(asio::use_awaitable));
  // The channel was closed, so there will be no more connections.
  if (ec) co_return nullptr;
  co_return conn;
}

std::expected<std::shared_ptr<QuicConnection>, TransportError> QuicEndpoint::connect(
    const asio::ip::udp::endpoint& remote, const QuicClientConfig& config) {
  auto conn = QuicConnection::make_client(core_, config, remote);
  if (!conn) return conn;
  // Locked only after make_client has returned, as a connection calls back into methods that take
  // this mutex. The list entry is what lets close find the connection.
  std::lock_guard lock(core_->mutex_);
  if (core_->all_.size() >= 2 * core_->all_pruned_ + 16) {
    std::erase_if(core_->all_, [](const auto& w) { return w.expired(); });
    core_->all_pruned_ = core_->all_.size();
  }
  core_->all_.push_back(*conn);
  return conn;
}

void QuicEndpoint::close(std::uint64_t app_error_code, const std::string& reason) {
  // Copied so that the connections are closed after the mutex is released: closing one may lead
  // back to remove_cid or handshake_ended, which lock it.
  std::vector<std::weak_ptr<QuicConnection>> all;
  {
    std::lock_guard lock(core_->mutex_);
    core_->accepting_ = false;
    all = core_->all_;
    // True when no connection is open, so nothing would later end the receive loop and it is
    // cancelled here; otherwise the last connection_ended does so.
    if (core_->connections_.seal()) {
      asio::post(core_->strand_, [core = core_] {
        boost::system::error_code ec;
        core->socket_.cancel(ec);
      });
    }
  }
  if (core_->incoming_) {
    // Connections nobody accepted go too; the queue would otherwise keep them (and,
    // through them, this endpoint) alive.
    while (core_->incoming_->try_receive([&](error_code, std::shared_ptr<QuicConnection> c) {
      if (c) c->close(app_error_code, reason);
    })) {
    }
    // Wakes a pending accept with an error, which it turns into null.
    core_->incoming_->close();
  }
  for (auto& w : all) {
    if (auto c = w.lock()) c->close(app_error_code, reason);
  }
}

}  // namespace ferrun_transport::quic
