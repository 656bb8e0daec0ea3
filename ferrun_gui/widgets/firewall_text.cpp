// The firewall card's texts.
#include "ferrun_gui/widgets/firewall_text.hpp"

#include <utility>

namespace ferrun_gui::panels {

namespace diag = ferrun_server::diagnostics;

// Turns a firewall report and the server's state into the card's rows, hints and visible parts.
// The functions work on their arguments alone and share no state, so they can be called in any
// order. The port chosen first here is the kind of value the row, hint and unavailable texts take,
// and the all-allowed check decides whether the card offers a fix. A rule check that holds an
// error gives an "unknown" row and counts as not allowed.
std::uint16_t firewall_port(const ferrun_server::ServerStatusSnapshot& server,
                            const ferrun_core::settings::Settings& saved) {
  // The saved port can differ from the one in use: bound to 47999 with 47801 saved, the rules have
  // to name 47999.
  return server.tcp_address ? server.tcp_address->port() : saved.network.port;
}

std::string_view firewall_category_text(diag::NetworkCategory category) {
  // There is no default, so compilers that warn about unhandled enumerators can point out a new
  // category. Unknown leaves the switch for the return at the end.
  switch (category) {
    case diag::NetworkCategory::Domain:
      return "Domain";
    case diag::NetworkCategory::Private:
      return "Private";
    case diag::NetworkCategory::Public:
      return "Public";
    case diag::NetworkCategory::Unknown:
      break;
  }
  return "unknown";
}

FirewallRow firewall_rule_row(std::string label, const diag::RuleCheck& rule) {
  // Muted is the look an unread rule keeps; the cases below replace it.
  FirewallRow row{std::move(label), {}, RuleLook::Muted, true};
  // Has to come before the switch, since dereferencing a result that holds an error is undefined.
  if (!rule) {
    row.value = "unknown (" + rule.error() + ")";
    return row;
  }
  switch (*rule) {
    case diag::RuleStatus::Allowed:
      row.value = "allowed";
      row.look = RuleLook::Good;
      break;
    case diag::RuleStatus::OtherProfilesOnly:
      row.value = "allowed for another network type, not for this network";
      row.look = RuleLook::Warn;
      break;
    case diag::RuleStatus::Missing:
      row.value = "no allow rule: the headset cannot connect";
      row.look = RuleLook::Warn;
      break;
    case diag::RuleStatus::Blocked:
      row.value = "blocked by a firewall rule";
      row.look = RuleLook::Bad;
      break;
  }
  return row;
}

std::array<FirewallRow, 4> firewall_rows(const diag::FirewallReport& report, std::uint16_t port) {
  const auto p = std::to_string(port);
  // The order is fixed, as callers can pick rows by index. The category text is a view and needs
  // the explicit conversion to a string.
  return {FirewallRow{"Network type", std::string(firewall_category_text(report.category)),
                      RuleLook::Muted, false},
          firewall_rule_row("TCP " + p + " inbound", report.tcp),
          firewall_rule_row("UDP " + p + " inbound", report.udp),
          firewall_rule_row("UDP 5353 inbound (Bonjour)", report.bonjour)};
}

bool firewall_all_allowed(const diag::FirewallReport& report) {
  const auto allowed = [](const diag::RuleCheck& r) {
    // The first test guards the dereference and makes an unreadable rule count as not allowed.
    return r && *r == diag::RuleStatus::Allowed;
  };
  return allowed(report.tcp) && allowed(report.udp) && allowed(report.bonjour);
}

std::string firewall_fix_hint(std::uint16_t port) {
  const auto p = std::to_string(port);
  return "Windows asks you to confirm as administrator. It then adds three rules for private "
         "networks only: TCP " +
         p + ", UDP " + p + " and UDP 5353 (Bonjour).";
}

std::string firewall_unavailable_text(std::uint16_t port) {
  const auto p = std::to_string(port);
  return "Not available on this system: there is no Windows Firewall to check or change. If "
         "a firewall runs on this PC, let in TCP " +
         p + ", UDP " + p + " and UDP 5353 (Bonjour).";
}

FirewallCardParts firewall_card_parts(const diag::FirewallReport& report, bool system_firewall) {
  // netsh and PowerShell only exist beside Windows Firewall: without it neither the button
  // nor the commands could work, and the rows would only repeat that nothing was read.
  if (!system_firewall) return {};
  // True also when a rule could not be read, so the fix is offered then too, not just for missing
  // or blocked rules.
  const bool fix = !firewall_all_allowed(report);
  // On a Public network with one rule missing all four parts are set. With all three rules allowed
  // only the rows are, whatever the category.
  return {.rows = true,
          .fix_button = fix,
          .commands = fix,
          .make_private = fix && report.category == diag::NetworkCategory::Public};
}

}  // namespace ferrun_gui::panels
