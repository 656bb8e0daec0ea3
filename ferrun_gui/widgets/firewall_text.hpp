// The firewall card's texts, apart from its drawing: which port it talks about, its four
// rows, the fix's hint and the commands a user may run instead.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_server/diagnostics/firewall_report.hpp"
#include "ferrun_server/server_state.hpp"

namespace ferrun_gui::panels {

inline constexpr std::string_view kFirewallTitle = "Windows Firewall";
// The card's title and its only line on a system without that firewall (Linux).
inline constexpr std::string_view kFirewallTitleElsewhere = "Firewall";
inline constexpr std::string_view kFirewallNotChecked = "Not checked yet.";
inline constexpr std::string_view kFirewallAllow = "Allow in Windows Firewall";
inline constexpr std::string_view kFirewallWaiting = "Waiting for Windows...";
inline constexpr std::string_view kFirewallCommandsHeader = "Commands to run yourself";
inline constexpr std::string_view kFirewallCommandsHint =
    "In a command prompt started as administrator (these are the same rules):";
inline constexpr std::string_view kFirewallCopy = "Copy command";
inline constexpr std::string_view kFirewallPublicText =
    "This PC is on a Public network, which these rules do not cover. Set the network to "
    "Private (Settings > Network > the connection > Network profile), or run in PowerShell as "
    "administrator:";
inline constexpr std::string_view kFirewallMakePrivate =
    "Get-NetConnectionProfile | Where-Object NetworkCategory -eq Public | "
    "Set-NetConnectionProfile -NetworkCategory Private";

// How a rule state reads; the drawing maps each to its tone.
enum class RuleLook : std::uint8_t { Good, Warn, Bad, Muted };

struct FirewallRow {
  std::string label;
  std::string value;
  RuleLook look = RuleLook::Muted;
  bool pill = false;  // the network type is plain text, rule states are pills
};

// The bound TCP listener's port, or the saved one while none is bound.
std::uint16_t firewall_port(const ferrun_server::ServerStatusSnapshot& server,
                            const ferrun_core::settings::Settings& saved);

std::string_view firewall_category_text(ferrun_server::diagnostics::NetworkCategory category);
FirewallRow firewall_rule_row(std::string label, const ferrun_server::diagnostics::RuleCheck& rule);
std::array<FirewallRow, 4> firewall_rows(const ferrun_server::diagnostics::FirewallReport& report,
                                         std::uint16_t port);

// Whether all three rules let the headset in, so that the card offers no fix.
bool firewall_all_allowed(const ferrun_server::diagnostics::FirewallReport& report);
std::string firewall_fix_hint(std::uint16_t port);
// What a system without Windows Firewall shows in place of the rows and the fix.
std::string firewall_unavailable_text(std::uint16_t port);

// What the card offers, from what it knows: the check's rows, the fix button and the
// commands to run by hand, or only the line that the check is not available here.
struct FirewallCardParts {
  bool rows = false;
  bool fix_button = false;
  bool commands = false;
  bool make_private = false;  // the Public network's command, among the commands
};
FirewallCardParts firewall_card_parts(const ferrun_server::diagnostics::FirewallReport& report,
                                      bool system_firewall);

}  // namespace ferrun_gui::panels
