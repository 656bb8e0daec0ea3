// Firewall and network-category diagnostics: whether inbound rules let in the server's TCP
// port, its QUIC UDP port and UDP 5353 for DNS-SD under the network category in force,
// read from the firewall listing and the category query in English or German, and the
// command lines that add the missing rules. The listing and the category come through a
// provider, so that the check runs the same on canned output; it changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_server/diagnostics/firewall_report.hpp"

namespace ferrun_server::diagnostics {

enum class RuleProtocol : std::uint8_t { Any = 0, Tcp = 1, Udp = 2, Other = 3 };

// Profile bits.
inline constexpr std::uint8_t kProfileDomain = 1;
inline constexpr std::uint8_t kProfilePrivate = 2;
inline constexpr std::uint8_t kProfilePublic = 4;
inline constexpr std::uint8_t kProfileAll = 7;

struct PortRange {
  std::uint16_t low = 0;
  std::uint16_t high = 0;
  bool operator==(const PortRange&) const = default;
};

// One enabled inbound rule of the listing.
struct FirewallRule {
  std::optional<std::string> program;                 // none: any program
  std::optional<std::vector<PortRange>> local_ports;  // none: any port
  bool allow = false;
  RuleProtocol protocol = RuleProtocol::Other;
  std::uint8_t profiles = 0;
  bool operator==(const FirewallRule&) const = default;
};

struct DiagnosticsError {
  std::string text;
  std::string message() const { return text; }
};

template <class T>
using DiagnosticsResult = std::expected<T, DiagnosticsError>;

// Where the check's inputs come from.
class DiagnosticsProvider {
 public:
  virtual ~DiagnosticsProvider() = default;
  virtual boost::asio::awaitable<DiagnosticsResult<std::string>> firewall_listing() = 0;
  virtual boost::asio::awaitable<DiagnosticsResult<NetworkCategory>> network_category() = 0;
  // The running program's path, when known.
  virtual std::optional<std::string> current_exe() = 0;
};

// The category query's answer, one category per connected network.
NetworkCategory network_category_parse(std::string_view output);

std::expected<std::vector<FirewallRule>, std::string> firewall_rules_parse(
    std::string_view listing);

// `protocol` is Tcp or Udp.
RuleStatus firewall_rule_match(const std::vector<FirewallRule>& rules, RuleProtocol protocol,
                               std::uint16_t port, NetworkCategory category,
                               const std::optional<std::string>& own_program);

boost::asio::awaitable<FirewallReport> diagnostics_firewall_check(
    std::shared_ptr<DiagnosticsProvider> provider, std::uint16_t port);

// The provider of this platform.
std::shared_ptr<DiagnosticsProvider> system_diagnostics_provider();

}  // namespace ferrun_server::diagnostics
