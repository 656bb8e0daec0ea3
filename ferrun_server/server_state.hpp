// ServerStatusSnapshot: what the server publishes about itself on its state watch channel
// whenever something changes (bound addresses, status, library and connection figures).
// The engine writes it; the API, the window and the console program read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/watch/folder_status.hpp"

namespace ferrun_server {

using ferrun_core::ServerStatus;

// The QUIC listener's UDP buffers as granted when it was bound.
struct UdpBufferReport {
  std::uint64_t requested = 0;
  std::uint64_t granted_receive = 0;
  std::uint64_t granted_send = 0;
  bool operator==(const UdpBufferReport&) const = default;
};

// The part of the state that only the engine writes.
struct EngineStatus {
  ServerStatus status = ServerStatus(ServerStatus::Starting{});
  std::optional<boost::asio::ip::tcp::endpoint> tcp_address;
  std::optional<boost::asio::ip::udp::endpoint> quic_address;
  bool advertising = false;
  std::optional<UdpBufferReport> udp_buffers;
  std::vector<std::string> messages;
  std::optional<std::int64_t> started_at_ms;
  bool operator==(const EngineStatus&) const = default;
};

// The engine's part, then the library's and the registry's figures.
struct ServerStatusSnapshot : EngineStatus {
  std::vector<ferrun_core::watch::FolderWatchStatus> folder_statuses;
  std::optional<std::string> library_message;
  std::uint64_t library_revision = 0;
  std::uint32_t items = 0;
  std::uint32_t parts = 0;
  std::uint32_t settling = 0;
  std::uint32_t processing = 0;
  std::uint32_t unsupported = 0;
  std::uint32_t errors = 0;
  std::uint32_t short_clips = 0;

  std::uint64_t open_streams = 0;
  std::uint64_t streams_total = 0;
  std::uint64_t streams_failed = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t quic_connections = 0;
  std::uint64_t tcp_connections = 0;
  std::uint64_t refused = 0;

  bool operator==(const ServerStatusSnapshot&) const = default;
};

// "Stopped", "Starting", "Running", "Stopping", or "Failed" with its text quoted in
// parentheses: what the diagnostics print after "state: ".
std::string server_status_debug(const ServerStatus& status);

// Equal addresses down to what the endpoint type leaves out of its own comparison: the
// IPv6 flow information (scope ids are compared by both).
bool same_socket_address(const std::optional<boost::asio::ip::tcp::endpoint>& a,
                         const std::optional<boost::asio::ip::tcp::endpoint>& b);
bool same_socket_address(const std::optional<boost::asio::ip::udp::endpoint>& a,
                         const std::optional<boost::asio::ip::udp::endpoint>& b);

// Every field equal, the addresses by same_socket_address.
bool server_state_equal(const ServerStatusSnapshot& a, const ServerStatusSnapshot& b);

}  // namespace ferrun_server
