// The QUIC endpoint: one UDP socket, the map from connection ids to connections, the
// receive loop that hands each batch of datagrams to the connections' strands, new
// server connections (version negotiation for every version but QUIC v1, Retry and caps
// while many handshakes are under way, in all and from one address), the queue of
// incoming connections, and closing every connection at shutdown.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "ferrun_core/sync/awaitable_count.hpp"
#include "ferrun_transport/error.hpp"
#include "ferrun_transport/quic/connection.hpp"
#include "ferrun_transport/quic/retry_token.hpp"
#include "ferrun_transport/quic/tls.hpp"
#include "ferrun_transport/quic/udp.hpp"

namespace ferrun_transport::quic {

inline constexpr std::size_t kCidLen = 16;

// Handshakes one address may have under way, of each kind (see HandshakeLimits): a client
// opens one connection at a time, or a few.
inline constexpr std::size_t kMaxHandshakesPerAddress = 8;

// What a server endpoint lets clients that have not finished their handshake cost it.
// Each such connection holds TLS and stack state, and a client can start one with a
// single datagram from any address, its own or not.
struct HandshakeLimits {
  // Past this many handshakes under way, a new client first proves its address with a
  // Retry round trip; a sender of forged addresses never gets that far.
  std::size_t retry_threshold = 64;
  // At this many, new clients' Initials are dropped until some finish or time out (the
  // clients send them again).
  std::size_t max_handshakes = 256;
  // Of those, one address may have this many begun before its address was proven, and
  // as many after a Retry proved it; past the first its clients are sent a Retry, past
  // the second their Initials are dropped. So one peer cannot hold every slot, and
  // handshakes sent from a forged address cannot crowd out those of the address's owner.
  std::size_t max_per_address = kMaxHandshakesPerAddress;
  // A handshake not complete by then is given up and its connection freed.
  std::chrono::milliseconds handshake_timeout{10'000};
  // How long a Retry token stays good.
  std::chrono::milliseconds token_lifetime{10'000};
};

// What connections share of their endpoint.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::ip::udp::socket socket, asio::any_io_executor ex);

  asio::any_io_executor executor() const { return ex_; }
  int fd() { return socket_.native_handle(); }
  const sockaddr* local_addr() const { return reinterpret_cast<const sockaddr*>(&local_); }
  socklen_t local_len() const { return local_len_; }
  asio::ip::udp::endpoint local_endpoint() const { return local_endpoint_; }
  UdpSender& sender() { return sender_; }
  const std::array<std::uint8_t, 32>& reset_secret() const { return reset_secret_; }

  void add_cid(const std::uint8_t* data, std::size_t len, std::weak_ptr<QuicConnection> conn);
  void remove_cid(const std::uint8_t* data, std::size_t len);
  std::shared_ptr<QuicConnection> find(const std::uint8_t* data, std::size_t len);

  void connection_started();
  void connection_ended();
  std::size_t connection_count() const;
  // A server connection's handshake began, and ended (done, failed or timed out).
  void handshake_started(const HandshakeSlot& slot);
  void handshake_ended(const HandshakeSlot& slot);
  std::size_t handshakes_in_progress() const;
  const HandshakeLimits& limits() const { return limits_; }
  asio::awaitable<void> wait_idle();

  // Calls `ready` (on the endpoint's strand) once the socket takes data again.
  void wait_writable(std::function<void()> ready);

 private:
  friend class QuicEndpoint;
  void start_receive();
  void on_readable();
  void dispatch(const std::shared_ptr<UdpReceiveBatch>& batch);
  void handle_unknown(
      const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
      const ngtcp2_version_cid& vc,
      std::vector<std::pair<std::shared_ptr<QuicConnection>, std::vector<DatagramRef>>>& groups);
  void send_version_negotiation(const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
                                const ngtcp2_version_cid& vc);
  void send_retry(const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
                  const ngtcp2_pkt_hd& hd);
  void send_invalid_token(const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
                          const ngtcp2_pkt_hd& hd);
  void send_to(const std::shared_ptr<UdpReceiveBatch>& batch, std::uint32_t index,
               std::span<const std::uint8_t> packet);
  std::shared_ptr<UdpReceiveBatch> take_batch();
  void start_write_wait();

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket socket_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  asio::ip::udp::endpoint local_endpoint_;
  UdpSender sender_;
  bool gro_;  // the socket hands over coalesced runs of datagrams
  std::array<std::uint8_t, 32> reset_secret_{};

  mutable std::mutex mutex_;  // guards the maps, the pool, the server side and the handshakes
  std::unordered_map<std::string, std::weak_ptr<QuicConnection>> cids_;
  std::vector<std::unique_ptr<UdpReceiveBatch>> free_batches_;
  std::vector<std::function<void()>> writable_waiters_;
  bool write_wait_armed_ = false;
  std::vector<std::weak_ptr<QuicConnection>> all_;  // for closing them all
  std::size_t all_pruned_ = 0;                      // size of all_ after its last pruning

  // Server side: handshakes under way, and what they may cost.
  HandshakeLimits limits_;
  RetryTokenKey retry_key_;
  std::size_t handshakes_ = 0;
  struct PeerHandshakes {
    std::size_t unproven = 0;
    std::size_t proven = 0;
  };
  std::unordered_map<std::string, PeerHandshakes> peer_handshakes_;  // none at 0 and 0

  // Server side.
  std::shared_ptr<const QuicServerConfig> server_config_;
  bool accepting_ = false;
  std::unique_ptr<
      asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<QuicConnection>)>>
      incoming_;
  // Open connections; sealed at the stop, so that the last end (or the stop itself, when
  // none is left) ends the receive loop.
  ferrun_core::sync::AwaitableCount connections_;
};

// The address of `addr` without its port, an IPv4-mapped IPv6 one as the IPv4 address:
// what handshakes are counted by.
std::string handshake_peer(const sockaddr* addr, socklen_t len);

struct UdpSocketInfo {
  asio::ip::udp::endpoint local_addr;
  std::uint64_t requested_bytes = 0;
  std::uint64_t recv_bytes = 0;
  std::uint64_t send_bytes = 0;
};

class QuicEndpoint {
 public:
  // A server endpoint on `address`, accepting under `config`.
  static std::expected<std::pair<std::shared_ptr<QuicEndpoint>, UdpSocketInfo>, TransportError>
  create_server(const asio::any_io_executor& ex, const asio::ip::udp::endpoint& address,
                std::shared_ptr<const QuicServerConfig> config, std::uint64_t buffer_bytes,
                HandshakeLimits limits = {});
  // A client endpoint bound to an ephemeral port of `address`.
  static std::expected<std::shared_ptr<QuicEndpoint>, TransportError> create_client(
      const asio::any_io_executor& ex, const asio::ip::udp::endpoint& address,
      std::uint64_t buffer_bytes);

  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~QuicEndpoint();

  asio::ip::udp::endpoint local_address() const { return core_->local_endpoint(); }
  // New connections are accepted under the new configuration; open ones keep theirs.
  void set_server_config(std::shared_ptr<const QuicServerConfig> config);

  // The next incoming connection (its handshake may still be running), or nullptr
  // once the endpoint no longer accepts.
  asio::awaitable<std::shared_ptr<QuicConnection>> accept();

  std::expected<std::shared_ptr<QuicConnection>, TransportError> connect(
      const asio::ip::udp::endpoint& remote, const QuicClientConfig& config);

  // Stops accepting and closes every connection with the code and reason.
  void close(std::uint64_t app_error_code, const std::string& reason);
  std::size_t connection_count() const { return core_->connection_count(); }
  std::size_t handshakes_in_progress() const { return core_->handshakes_in_progress(); }
  asio::awaitable<void> wait_idle() { return core_->wait_idle(); }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace ferrun_transport::quic
