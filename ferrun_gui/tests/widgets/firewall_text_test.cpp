// The firewall card's rows, port and hint.
#include "ferrun_gui/widgets/firewall_text.hpp"

#include <gtest/gtest.h>

namespace ferrun_gui::panels::firewall_text_test {
namespace {

namespace diag = ferrun_server::diagnostics;
using diag::NetworkCategory;
using diag::RuleStatus;

// Checks the firewall card's text and choice functions against hand-built reports, so no real
// firewall is queried. The tests go from one rule's row to the four-row list, then to the
// all-allowed check and the card parts that depend on it, and last to the port that the texts
// name. A rule check holds either a status or an error string, and both forms are fed in, because
// a rule that could not be read must not count as allowed.
TEST(FirewallRows, StatesReadWithTheirLook) {
  struct Case {
    diag::RuleCheck rule;
    const char* text;
    RuleLook look;
  };
  const std::vector<Case> cases = {
      {RuleStatus::Allowed, "allowed", RuleLook::Good},
      {RuleStatus::OtherProfilesOnly, "allowed for another network type, not for this network",
       RuleLook::Warn},
      {RuleStatus::Missing, "no allow rule: the headset cannot connect", RuleLook::Warn},
      {RuleStatus::Blocked, "blocked by a firewall rule", RuleLook::Bad},
      {std::unexpected(std::string("netsh is not available")), "unknown (netsh is not available)",
       RuleLook::Muted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto row = firewall_rule_row("x", c.rule);
    EXPECT_EQ(row.value, c.text);
    EXPECT_EQ(row.look, c.look);
    // A rule's row stays a pill even when the check failed; the network type row is the one
    // without.
    EXPECT_TRUE(row.pill);
  }
}

TEST(FirewallRows, FourRowsForThePort) {
  // The order is TCP, UDP, Bonjour, then the network category. Three different statuses make
  // swapped rows show up as a failure.
  const diag::FirewallReport report{RuleStatus::Missing, RuleStatus::Allowed, RuleStatus::Blocked,
                                    NetworkCategory::Unknown};
  const auto rows = firewall_rows(report, 51000);
  EXPECT_EQ(rows[0].label, "Network type");
  EXPECT_EQ(rows[0].value, "unknown");
  EXPECT_FALSE(rows[0].pill);
  EXPECT_EQ(rows[1].label, "TCP 51000 inbound");
  EXPECT_EQ(rows[1].value, "no allow rule: the headset cannot connect");
  EXPECT_EQ(rows[2].label, "UDP 51000 inbound");
  EXPECT_EQ(rows[2].look, RuleLook::Good);
  // The Bonjour port is fixed at 5353, while the two rows above follow the port argument.
  EXPECT_EQ(rows[3].label, "UDP 5353 inbound (Bonjour)");
  EXPECT_EQ(rows[3].look, RuleLook::Bad);

  EXPECT_EQ(firewall_category_text(NetworkCategory::Domain), "Domain");
  EXPECT_EQ(firewall_category_text(NetworkCategory::Private), "Private");
  EXPECT_EQ(firewall_category_text(NetworkCategory::Public), "Public");
}

TEST(FirewallRows, FixOfferedUnlessAllThreeAreAllowed) {
  // The network is Public and the check still passes: the category plays no part in it.
  diag::FirewallReport report{RuleStatus::Allowed, RuleStatus::Allowed, RuleStatus::Allowed,
                              NetworkCategory::Public};
  EXPECT_TRUE(firewall_all_allowed(report));
  // One unreadable rule is enough to make the answer false, just as a missing one would.
  report.bonjour = std::unexpected(std::string("unreadable"));
  EXPECT_FALSE(firewall_all_allowed(report));
  // Bonjour is put back first, so that only the UDP rule can cause the next false.
  report.bonjour = RuleStatus::Allowed;
  report.udp = RuleStatus::OtherProfilesOnly;
  EXPECT_FALSE(firewall_all_allowed(report));
}

TEST(FirewallCard, OffersOnlyWhatCanWorkOnThisSystem) {
  const diag::RuleCheck unavailable = std::unexpected(std::string("no firewall here"));
  // Parts left out of an expected value are false, so the all-allowed case wants the rows and
  // nothing else. That case is also on a Public network, which shows that the category alone does
  // not bring up make_private.
  const struct {
    const char* name;
    diag::FirewallReport report;
    bool system_firewall;
    FirewallCardParts parts;
  } cases[] = {
      {"no such firewall: nothing but the line",
       {unavailable, unavailable, unavailable, NetworkCategory::Unknown},
       false,
       {}},
      {"no such firewall, whatever the rows would say",
       {RuleStatus::Missing, RuleStatus::Allowed, RuleStatus::Allowed, NetworkCategory::Public},
       false,
       {}},
      {"a missing rule",
       {RuleStatus::Missing, RuleStatus::Allowed, RuleStatus::Allowed, NetworkCategory::Private},
       true,
       {.rows = true, .fix_button = true, .commands = true, .make_private = false}},
      {"a missing rule on a Public network",
       {RuleStatus::Allowed, RuleStatus::Blocked, RuleStatus::Allowed, NetworkCategory::Public},
       true,
       {.rows = true, .fix_button = true, .commands = true, .make_private = true}},
      {"all allowed",
       {RuleStatus::Allowed, RuleStatus::Allowed, RuleStatus::Allowed, NetworkCategory::Public},
       true,
       {.rows = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With system_firewall false the report is ignored: a missing rule then gives the same empty
    // parts as three failed checks.
    const auto parts = firewall_card_parts(c.report, c.system_firewall);
    EXPECT_EQ(parts.rows, c.parts.rows);
    EXPECT_EQ(parts.fix_button, c.parts.fix_button);
    EXPECT_EQ(parts.commands, c.parts.commands);
    EXPECT_EQ(parts.make_private, c.parts.make_private);
  }
  EXPECT_EQ(firewall_unavailable_text(47800),
            "Not available on this system: there is no Windows Firewall to check or change. If a "
            "firewall runs on this PC, let in TCP 47800, UDP 47800 and UDP 5353 (Bonjour).");
}

TEST(FirewallRows, PortOfTheBoundListenerElseTheSavedOne) {
  ferrun_core::settings::Settings saved;
  saved.network.port = 47801;
  ferrun_server::ServerStatusSnapshot server;
  // No listener address is set yet, so the saved 47801 is the answer.
  EXPECT_EQ(firewall_port(server, saved), 47801);
  server.tcp_address =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("0.0.0.0"), 47999);
  // The bound listener wins: 47999 is returned although the saved port is still 47801.
  EXPECT_EQ(firewall_port(server, saved), 47999);
  EXPECT_EQ(firewall_fix_hint(47999),
            "Windows asks you to confirm as administrator. It then adds three rules for private "
            "networks only: TCP 47999, UDP 47999 and UDP 5353 (Bonjour).");
}

}  // namespace
}  // namespace ferrun_gui::panels::firewall_text_test
