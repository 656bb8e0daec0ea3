// The per-connection record that every request carries (ConnectionContext) and the
// counters behind it: byte totals that add up to the server-wide root, the server-wide
// stream and connection totals, and the per-connection counters and client name. The
// counters are atomics updated from many tasks without the registry's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_transport/quic/stats.hpp"

namespace ferrun_transport {

using ferrun_core::TransportKind;

// A peer's socket address; a QUIC peer's UDP address is held in the same form.
using PeerAddress = boost::asio::ip::tcp::endpoint;

// "1.2.3.4:5" or "[::1]:5".
std::string peer_address_text(const PeerAddress& peer);

class ByteCounter {
 public:
  explicit ByteCounter(std::shared_ptr<ByteCounter> parent = nullptr)
      : parent_(std::move(parent)) {}

  // Adds to this counter and every ancestor.
  void add_sent(std::uint64_t n);
  void add_received(std::uint64_t n);
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }
  std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }
  const std::shared_ptr<ByteCounter>& parent() const { return parent_; }

 private:
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
  std::shared_ptr<ByteCounter> parent_;
};

// Server-wide counters since start.
struct RegistryTotals {
  std::shared_ptr<ByteCounter> bytes = std::make_shared<ByteCounter>();
  std::atomic<std::uint64_t> open_streams{0};
  std::atomic<std::uint64_t> streams_total{0};
  std::atomic<std::uint64_t> streams_failed{0};
  // Indexed by TransportKind: QUIC first, then TCP.
  std::atomic<std::uint64_t> connections[2]{};
  std::atomic<std::uint64_t> refused{0};
};

// What the QUIC stack reports of one connection's path, read on demand: the connection's
// own statistics record.
using QuicPathStats = quic::QuicStats;

// The QUIC connection as the registry sees it. Implementations take the connection's own
// lock inside stats(), so the lock order is registry, then connection.
class QuicConnectionHandle {
 public:
  virtual ~QuicConnectionHandle() = default;
  virtual QuicPathStats stats() const = 0;
};

// The TCP socket behind a connection, for the bytes still in its send queue: counted as
// sent but not yet acknowledged by the peer. The descriptor is only asked under the lock,
// and the connection detaches it before closing the socket, so a number that another file
// takes after the close is never asked.
class TcpSendQueue {
 public:
  void attach(int fd);
  void detach();
  // 0 when detached or when the system cannot tell.
  std::uint64_t queued() const;

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
};

struct ConnectionShared {
  explicit ConnectionShared(std::shared_ptr<RegistryTotals> t) : totals(std::move(t)) {}

  std::shared_ptr<RegistryTotals> totals;
  std::atomic<std::uint64_t> streams_total{0};
  std::atomic<std::uint64_t> streams_failed{0};
  std::atomic<std::uint64_t> requests{0};
  // Bumped by every request, stream start and stream end; only its changes matter.
  std::atomic<std::uint64_t> activity{0};
  // Written by the sampler under the registry lock.
  std::atomic<double> send_rate_bps{0.0};
  std::atomic<std::int64_t> min_window{-1};
  std::atomic<bool> window_collapsed{false};
  std::atomic<std::uint32_t> open_streams{0};
  TcpSendQueue tcp_send_queue;

  std::optional<std::string> client_name() const;
  void set_client_name(std::string name);

 private:
  mutable std::mutex name_mutex_;
  std::optional<std::string> client_name_;  // at most 64 characters
};

// Cheap to copy; every request carries one.
struct ConnectionContext {
  PeerAddress peer;  // as accepted, IPv4-mapped addresses not folded
  std::shared_ptr<ByteCounter> bytes;
  std::shared_ptr<ConnectionShared> shared;
  std::uint64_t id = 0;
  std::int64_t connected_at_ms = 0;
  std::shared_ptr<QuicConnectionHandle> quic;  // null for TCP
  TransportKind kind = TransportKind::Tcp;
};

// Counts one request and, when a name is given, replaces the stored client name with it
// trimmed of white space and cut to 64 characters; an empty result keeps the old name.
void connection_note_request(const ConnectionContext& context,
                             const std::optional<std::string>& client_name);
// Around each unit of work: a QUIC bidirectional stream, or one TCP request.
void connection_stream_started(const ConnectionContext& context);
void connection_stream_finished(const ConnectionContext& context, bool failed);

// Calls connection_stream_finished once when dropped, unless released.
class StreamGuard {
 public:
  explicit StreamGuard(ConnectionContext context);
  StreamGuard(StreamGuard&& other) noexcept;
  StreamGuard& operator=(StreamGuard&&) = delete;
  StreamGuard(const StreamGuard&) = delete;
  ~StreamGuard();
  void set_failed() { failed_ = true; }

 private:
  std::optional<ConnectionContext> context_;
  bool failed_ = false;
};

// Attaches a TCP connection's socket to its send-queue reading for as long as it lives.
class TcpSendQueueWatch {
 public:
  TcpSendQueueWatch(std::shared_ptr<ConnectionShared> shared, int fd);
  TcpSendQueueWatch(const TcpSendQueueWatch&) = delete;
  TcpSendQueueWatch& operator=(const TcpSendQueueWatch&) = delete;
  ~TcpSendQueueWatch();

 private:
  std::shared_ptr<ConnectionShared> shared_;
};

// The QUIC figures reported when a QUIC connection closes; none for TCP.
struct QuicWindowReport {
  std::optional<std::uint64_t> min_cwnd_after_warmup;
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  bool collapsed = false;
  bool operator==(const QuicWindowReport&) const = default;
};
std::optional<QuicWindowReport> connection_quic_window_report(const ConnectionContext& context);

}  // namespace ferrun_transport
