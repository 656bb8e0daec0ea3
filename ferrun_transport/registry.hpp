// The connection registry: every live TCP and QUIC connection, grouped by the device
// (canonical peer IP) it comes from, with the devices that left recently, the server-wide
// totals, per-connection send rates and the QUIC congestion-window collapse detector.
// One mutex guards the maps and the id counter; it is held for map work only. Clock
// readings are taken before locking; events are emitted after unlocking.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/events.hpp"
#include "ferrun_transport/connection_context.hpp"

namespace ferrun_transport {

// A device leaves the list this long after its last activity once it has no connection.
inline constexpr std::int64_t kPeerForgetMs = 60'000;
inline constexpr std::size_t kMaxIdlePeers = 64;
// The collapse detector ignores a connection's first seconds.
inline constexpr std::int64_t kWindowWarmupMs = 3'000;
inline constexpr std::int64_t kCollapseAfterMs = 3'000;
inline constexpr std::uint64_t kCollapseWindowBytes = 65'535;
inline constexpr double kCollapseRateBps = 8'000'000.0;
// The send rate shown is what the peer received over about this long. A peer that reads
// more slowly than the network carries takes bytes in lumps, each time its system opens its
// receive window again (several MB every few seconds for a 4 Mbit/s reader on a fast link):
// over a single second that reads as a peak and then nothing.
inline constexpr std::int64_t kSendRateWindowMs = 10'000;

struct ConnectionRow {
  std::optional<QuicPathStats> quic_stats;
  PeerAddress peer;
  std::uint64_t id = 0;
  std::int64_t connected_at_ms = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double send_rate_bps = 0.0;
  std::uint64_t streams_total = 0;
  std::uint64_t streams_failed = 0;
  std::uint32_t open_streams = 0;
  TransportKind kind = TransportKind::Tcp;
  bool operator==(const ConnectionRow&) const = default;
};

// One device.
struct ConnectionSnapshot {
  std::vector<ConnectionRow> rows;  // by connected_at_ms, then id
  std::optional<std::string> client_name;
  std::int64_t first_seen_ms = 0;
  std::int64_t last_seen_ms = 0;
  std::uint64_t requests = 0;
  // Sent to the device since it was first seen, on its open connections and those that
  // ended: it never goes down while the device is listed.
  std::uint64_t bytes_sent = 0;
  boost::asio::ip::address ip;  // canonical
  bool operator==(const ConnectionSnapshot&) const = default;
};

struct WindowCollapse {
  std::uint64_t connection = 0;
  std::optional<std::uint64_t> min_cwnd_after_warmup;
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  bool collapsed = true;
  bool operator==(const WindowCollapse&) const = default;
};

// A collapse that has just begun.
struct QuicWindowWarning {
  std::uint64_t connection = 0;
  PeerAddress peer;
  std::uint64_t cwnd_bytes = 0;
  double send_rate_bps = 0.0;
  double loss_ratio = 0.0;
  bool operator==(const QuicWindowWarning&) const = default;
};

struct RegistryTotalsView {
  std::uint64_t open_streams = 0;
  std::uint64_t streams_total = 0;
  std::uint64_t streams_failed = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t tcp_connections = 0;
  std::uint64_t quic_connections = 0;
  std::uint64_t refused = 0;
  bool operator==(const RegistryTotalsView&) const = default;
};

class ConnectionRegistry;

// Holds a connection in the registry; dropping it unregisters the connection. It holds
// the registry only weakly, so a registration that outlives the registry does nothing.
class ConnectionRegistration {
 public:
  ConnectionRegistration(ConnectionContext context, std::weak_ptr<ConnectionRegistry> registry);
  ConnectionRegistration(ConnectionRegistration&& other) noexcept;
  ConnectionRegistration& operator=(ConnectionRegistration&& other) noexcept;
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;
  ~ConnectionRegistration();

  const ConnectionContext& context() const { return context_; }

 private:
  void release();
  ConnectionContext context_;
  std::weak_ptr<ConnectionRegistry> registry_;
  bool live_ = true;
};

class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  ConnectionRegistry(std::shared_ptr<const ferrun_core::Clock> clock,
                     std::shared_ptr<ferrun_core::EventSink> events);
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  ConnectionRegistration register_connection(TransportKind kind, const PeerAddress& peer,
                                             std::shared_ptr<QuicConnectionHandle> quic);
  void note_refused();
  RegistryTotalsView totals() const;
  const std::shared_ptr<RegistryTotals>& shared_totals() const { return totals_; }
  // Devices by last activity, newest first.
  std::vector<ConnectionSnapshot> snapshot();
  std::vector<WindowCollapse> window_collapses() const;
  // Once per second: updates send rates (of the bytes the peer has acknowledged, not
  // those still queued in the socket or the QUIC stream) and the collapse detector;
  // returns the collapses that began at this sample.
  std::vector<QuicWindowWarning> sample_quic_windows();

 private:
  friend class ConnectionRegistration;

  struct Entry {
    ConnectionContext context;
    boost::asio::ip::address ip;  // canonical
    std::optional<std::uint64_t> min_window;
    std::int64_t collapse_ms = 0;
    bool collapsed = false;
    std::int64_t warmup_start_mono_ms = 0;
    std::int64_t last_sample_mono_ms = 0;
    // What the peer had received at each sample of the last kSendRateWindowMs, oldest
    // first; the front is the first at or before the window's start.
    struct Delivered {
      std::int64_t mono_ms = 0;
      std::uint64_t bytes = 0;
    };
    std::deque<Delivered> delivered;
    std::uint64_t seen_activity = 0;
    std::uint64_t seen_bytes = 0;
    std::int64_t last_activity_ms = 0;
  };
  struct PeerRecord {
    std::optional<std::string> client_name;
    std::int64_t first_seen_ms = 0;
    std::int64_t last_seen_ms = 0;
    std::uint64_t finished_requests = 0;
    std::uint64_t finished_sent = 0;
    std::uint32_t active = 0;
  };
  struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& a) const;
  };

  void unregister(std::uint64_t id);
  // Under mutex_.
  static void refresh_activity(Entry& entry, std::int64_t now_ms);
  // Records what the peer has received by now; the rates, in bit/s, since the last sample
  // (what the collapse detector judges) and over the window (what is shown).
  struct Rates {
    double since_last = 0.0;
    double over_window = 0.0;
  };
  static Rates sample_delivered(Entry& entry, std::int64_t mono_ms,
                                const std::optional<QuicPathStats>& quic);
  void prune_peers(std::int64_t now_ms);

  std::shared_ptr<const ferrun_core::Clock> clock_;
  std::shared_ptr<ferrun_core::EventSink> events_;
  std::shared_ptr<RegistryTotals> totals_;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::unordered_map<boost::asio::ip::address, PeerRecord, AddressHash> peers_;
  std::uint64_t next_id_ = 0;
};

std::shared_ptr<ConnectionRegistry> connection_registry_new(
    std::shared_ptr<const ferrun_core::Clock> clock,
    std::shared_ptr<ferrun_core::EventSink> events);

// IPv4 before IPv6, then byte by byte.
bool peer_ip_less(const boost::asio::ip::address& a, const boost::asio::ip::address& b);

}  // namespace ferrun_transport
