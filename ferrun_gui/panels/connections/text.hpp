// The Connections page's texts, apart from its drawing: the congestion line, each client
// card's header, totals and facts, and the cells of its connection grid.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_transport/registry.hpp"

namespace ferrun_gui::panels {

inline constexpr std::string_view kUnnamedDevice = "unnamed device";
inline constexpr std::string_view kNoOpenConnection = "No open connection right now.";
inline constexpr std::string_view kNoClientsTitle = "No headset has connected yet";
inline constexpr std::string_view kWindowCollapsed = "Window collapsed";
inline constexpr std::string_view kWindowCollapsedHelp =
    "The congestion window stayed tiny while the headset was reading, a known BBR behaviour: "
    "the headset reconnects, then falls back to TCP.";

inline constexpr std::array<std::string_view, 10> kConnectionColumns = {
    "Transport",  "Port",   "Goodput",      "Sent", "Received", "Streams (open / all / failed)",
    "Round trip", "Window", "Lost packets", "MTU"};

// The saved congestion control and what it applies to.
std::string connections_congestion_line(const ferrun_core::settings::Settings& saved);
std::string connections_empty_message();

// Dotted quad, or the compressed version-6 form.
std::string client_address_text(const boost::asio::ip::address& address);
std::string client_name_text(const std::optional<std::string>& name);

struct ClientTotals {
  std::string rate;  // the sum of the send rates
  std::string sent;  // the sum of the bytes sent, then " sent"
};
ClientTotals client_totals(const ferrun_transport::ConnectionSnapshot& client);

struct ClientFact {
  std::string_view label;
  std::string value;
};
std::array<ClientFact, 4> client_facts(const ferrun_transport::ConnectionSnapshot& client,
                                       std::int64_t now_ms);

// One row of the connection grid; the QUIC figures are none when the connection carries no
// QUIC statistics (a dash is shown), whatever its kind.
struct ConnectionCells {
  bool tcp = false;
  std::string transport;
  std::string port;
  std::string goodput;
  std::string sent;
  std::string received;
  std::string streams;
  std::optional<std::string> round_trip;
  std::optional<std::string> window;
  std::optional<std::string> lost_packets;
  std::optional<std::string> mtu;
  bool collapsed = false;
};
ConnectionCells connection_cells(const ferrun_transport::ConnectionRow& row,
                                 std::span<const std::uint64_t> collapsed_ids);

}  // namespace ferrun_gui::panels
