// What the firewall check found, as the window shows it: the state of each inbound rule the
// server needs under the network category in force, and the command lines that add the
// missing ones.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ferrun_server::diagnostics {

inline constexpr std::uint16_t kDnsSdPort = 5353;
inline constexpr std::string_view kRuleName = "Quorvel Server (LAN streaming)";
inline constexpr std::string_view kUnreadableListing =
    "the firewall listing is in a language this check does not read";

// Unknown: unreadable, none found, or the connected networks differ.
enum class NetworkCategory : std::uint8_t { Domain = 0, Private = 1, Public = 2, Unknown = 3 };

std::uint8_t category_profile_bits(NetworkCategory category);
std::string_view network_category_name(NetworkCategory category);

enum class RuleStatus : std::uint8_t { Allowed, OtherProfilesOnly, Missing, Blocked };

std::string_view rule_status_name(RuleStatus status);

// A status, or the text of why the listing could not be read.
using RuleCheck = std::expected<RuleStatus, std::string>;

struct FirewallReport {
  RuleCheck tcp;
  RuleCheck udp;
  RuleCheck bonjour;
  NetworkCategory category = NetworkCategory::Unknown;
  bool operator==(const FirewallReport&) const = default;
};

// The command lines that add the rules, TCP, UDP and DNS-SD in that order.
std::array<std::string, 3> firewall_allow_rule_command(std::uint16_t port);

}  // namespace ferrun_server::diagnostics
