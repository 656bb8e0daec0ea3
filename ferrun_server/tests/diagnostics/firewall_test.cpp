// The firewall check on canned listings in English and German, the category answer, the
// rule command lines, and running a command for its output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/diagnostics/firewall.hpp"
#include "ferrun_server/diagnostics/platform/commands.hpp"

namespace ferrun_server::diagnostics::firewall_test {

namespace dg = ferrun_server::diagnostics;
using dg::NetworkCategory;
using dg::RuleProtocol;
using dg::RuleStatus;
using ferrun_core::testing::ThreadedRuntime;

namespace {

namespace asio = boost::asio;

// Feeds rule listings and a network category through a provider to the firewall check, then
// compares the status it gives for TCP, UDP and Bonjour. The canned provider covers how rules are
// judged; a fake command runner covers which tools are asked and in what order; shell scripts
// cover how a command's output is captured. The parsers and the generated rule commands are also
// tested directly. This path is the one that program-bound rules are compared with.
const std::string kOwnExe = R"(C:\Program Files\Quorvel\QuorvelServer.exe)";

// One rule block as netsh writes it in English.
std::string english_rule(const std::string& name, const std::string& fields) {
  // The block opens with a line break and the rule's name line, so blocks can be joined by plain
  // concatenation to form a longer listing.
  return "\r\nRule Name:                            " + name +
         "\r\n----------------------------------------------------------------------\r\n" + fields;
}

// The port equals the default of check, so this rule answers for TCP and leaves UDP and Bonjour
// missing. It covers private and domain networks but not public ones. The empty Grouping value and
// the closing "Ok." must not upset the parser.
const std::string kEnglishTcp =
    english_rule("Quorvel Server (LAN streaming) (TCP)",
                 "Enabled:                              Yes\r\n"
                 "Direction:                            In\r\n"
                 "Profiles:                             Private,Domain\r\n"
                 "Grouping:                             \r\n"
                 "LocalIP:                              Any\r\n"
                 "RemoteIP:                             Any\r\n"
                 "Protocol:                             TCP\r\n"
                 "LocalPort:                            47800\r\n"
                 "RemotePort:                           Any\r\n"
                 "Edge traversal:                       No\r\n"
                 "Action:                               Allow\r\n") +
    "Ok.\r\n\r\n";

// Covers UDP 5353 on private networks only, so it counts for the Bonjour status and not for the
// UDP one, which looks at the server's own port.
const std::string kGermanBonjour =
    "\r\nRegelname:                            Quorvel Server (LAN streaming) (Bonjour)\r\n"
    "----------------------------------------------------------------------\r\n"
    "Aktiviert:                            Ja\r\n"
    "Richtung:                             Eingehend\r\n"
    "Profile:                              Privat\r\n"
    "Gruppierung:                          \r\n"
    "Lokale IP:                            Beliebig\r\n"
    "Remote-IP:                            Beliebig\r\n"
    "Protokoll:                            UDP\r\n"
    "Lokaler Port:                         5353\r\n"
    "Remoteport:                           Beliebig\r\n"
    "Edgeausnahme:                         Nein\r\n"
    "Aktion:                               Zulassen\r\n"
    "OK.\r\n";

// Lines end in a bare newline here, unlike the two listings above, so both line endings get
// parsed. The extra text goes in before the action and must end with its own newline.
std::string rule(const std::string& protocol, const std::string& ports, const std::string& profiles,
                 const std::string& action, const std::string& extra = "") {
  return english_rule("r", "Enabled: Yes\nDirection: In\nProfiles: " + profiles +
                               "\nProtocol: " + protocol + "\nLocalPort: " + ports + "\n" + extra +
                               "Action: " + action + "\n");
}

// Stands in for the system so a test can choose the listing, the category and the own path
// separately, with either of the first two replaced by an error.
class CannedProvider final : public dg::DiagnosticsProvider {
 public:
  CannedProvider(dg::DiagnosticsResult<std::string> listing,
                 dg::DiagnosticsResult<NetworkCategory> category, std::optional<std::string> exe)
      : listing_(std::move(listing)), category_(std::move(category)), exe_(std::move(exe)) {}
  asio::awaitable<dg::DiagnosticsResult<std::string>> firewall_listing() override {
    // Returns a copy of the stored result, so asking again would give the same answer.
    co_return listing_;
  }
  asio::awaitable<dg::DiagnosticsResult<NetworkCategory>> network_category() override {
    co_return category_;
  }
  // An empty optional means that the own path is not known, in which case a rule bound to a
  // program cannot be matched.
  std::optional<std::string> current_exe() override { return exe_; }

 private:
  dg::DiagnosticsResult<std::string> listing_;
  dg::DiagnosticsResult<NetworkCategory> category_;
  std::optional<std::string> exe_;
};

// Runs the coroutine to its end on a one-thread runtime, so tests can stay synchronous. If no
// report comes back, a default one is returned and the caller's comparisons judge that.
dg::FirewallReport check(std::shared_ptr<dg::DiagnosticsProvider> provider,
                         std::uint16_t port = 47800) {
  ThreadedRuntime rt(1);
  auto report = rt.block_on(dg::diagnostics_firewall_check(std::move(provider), port));
  return report.value_or(dg::FirewallReport{});
}

// Turns a status or an error into one string, so the two kinds compare directly and a failing test
// prints readable text.
std::string show(const dg::RuleCheck& c) {
  return c ? std::string(dg::rule_status_name(*c)) : "error: " + c.error();
}

}  // namespace

TEST(FirewallCheck, CannedListingsGiveTheirStatuses) {
  struct Case {
    const char* name;
    std::string listing;
    NetworkCategory category;
    // The path the check takes as its own program; std::nullopt covers the case where it can't be
    // found.
    std::optional<std::string> exe;
    dg::RuleCheck tcp, udp, bonjour;
  };
  const RuleStatus A = RuleStatus::Allowed, O = RuleStatus::OtherProfilesOnly,
                   M = RuleStatus::Missing, B = RuleStatus::Blocked;
  // A listing in a language the parser doesn't know is an error for all three checks, not Missing,
  // which would wrongly say that no rule exists. An empty listing or a "no rules" answer does give
  // Missing.
  const dg::RuleCheck unreadable = std::unexpected(std::string(dg::kUnreadableListing));
  // The statuses in a row are TCP, UDP and Bonjour. UDP 47000-48000 holds 47800 but not 5353, so
  // only UDP is allowed; with port Any, Bonjour is too. Protocol Any counts for all three even
  // with port 1. On a domain network the joined listings give Allowed for TCP and
  // OtherProfilesOnly for Bonjour, whose rule names the private profile alone. The German word for
  // public is split into two literals because a hex escape would otherwise swallow the f that
  // follows it.
  const std::vector<Case> cases = {
      {"english tcp rule, private network", kEnglishTcp, NetworkCategory::Private, kOwnExe, A, M,
       M},
      {"english tcp rule, public network", kEnglishTcp, NetworkCategory::Public, kOwnExe, O, M, M},
      {"german bonjour rule", kGermanBonjour, NetworkCategory::Private, kOwnExe, M, M, A},
      {"german rule on a public network", kGermanBonjour, NetworkCategory::Public, kOwnExe, M, M,
       O},
      {"both languages' rules together", kEnglishTcp + kGermanBonjour, NetworkCategory::Domain,
       kOwnExe, A, M, O},
      {"a range holds the port", rule("UDP", "47000-48000", "Private", "Allow"),
       NetworkCategory::Private, kOwnExe, M, A, M},
      {"a list of ports and ranges", rule("UDP", "80, 443,47799 - 47801", "Private", "Allow"),
       NetworkCategory::Private, kOwnExe, M, A, M},
      {"any port", rule("UDP", "Any", "Private", "Allow"), NetworkCategory::Private, kOwnExe, M, A,
       A},
      {"protocol any covers every port", rule("Any", "1", "Private", "Allow"),
       NetworkCategory::Private, kOwnExe, A, A, A},
      {"protocol numbers",
       rule("6", "47800", "Public", "Allow") + rule("17", "5353", "Public", "Allow"),
       NetworkCategory::Public, kOwnExe, A, M, A},
      {"a blocking rule wins over an allowing one",
       kEnglishTcp + rule("TCP", "47800", "Private", "Block"), NetworkCategory::Private, kOwnExe, B,
       M, M},
      {"a block on another profile does not count",
       kEnglishTcp + rule("TCP", "47800", "Public", "Block"), NetworkCategory::Private, kOwnExe, A,
       M, M},
      {"unknown category checks all three profiles", rule("TCP", "47800", "Public", "Allow"),
       NetworkCategory::Unknown, kOwnExe, A, M, M},
      {"german public profile",
       rule("TCP", "47800",
            "\xC3\x96"
            "ffentlich",
            "Zulassen"),
       NetworkCategory::Public, kOwnExe, A, M, M},
      {"profile all", rule("TCP", "47800", "Alle", "Erlauben"), NetworkCategory::Domain, kOwnExe, A,
       M, M},
      {"bypass allows", rule("TCP", "47800", "Domain", "Bypass"), NetworkCategory::Domain, kOwnExe,
       A, M, M},
      {"a rule for another program does not count",
       rule("TCP", "47800", "Private", "Allow", "Program: C:\\Other\\other.exe\n"),
       NetworkCategory::Private, kOwnExe, M, M, M},
      {"the own program written with slashes and in other case",
       rule("TCP", "47800", "Private", "Allow",
            "Program: \\\\?\\c:/PROGRAM FILES/quorvel/QuorvelServer.EXE\n"),
       NetworkCategory::Private, kOwnExe, A, M, M},
      {"program rules never match when the own path is unknown",
       rule("TCP", "47800", "Private", "Allow", "Program: " + kOwnExe + "\n"),
       NetworkCategory::Private, std::nullopt, M, M, M},
      {"program any", rule("TCP", "47800", "Private", "Allow", "Program: Any\n"),
       NetworkCategory::Private, std::nullopt, A, M, M},
      {"a disabled rule is dropped",
       english_rule("r",
                    "Enabled: No\nDirection: In\nProfiles: Private\nProtocol: TCP\nLocalPort: "
                    "47800\nAction: Allow\n"),
       NetworkCategory::Private, kOwnExe, M, M, M},
      {"an outbound rule is dropped",
       english_rule("r",
                    "Enabled: Yes\nDirection: Out\nProfiles: Private\nProtocol: TCP\nLocalPort: "
                    "47800\nAction: Allow\n"),
       NetworkCategory::Private, kOwnExe, M, M, M},
      {"only the first action counts",
       english_rule("r",
                    "Enabled: Yes\nDirection: In\nProfiles: Private\nProtocol: TCP\nLocalPort: "
                    "47800\nAction: Block\nAction: Allow\n"),
       NetworkCategory::Private, kOwnExe, B, M, M},
      {"no rules, in any letter case", "\r\nNO RULES match the specified criteria.\r\n",
       NetworkCategory::Private, kOwnExe, M, M, M},
      {"keine regeln", "Es wurden keine Regeln gefunden.\n", NetworkCategory::Private, kOwnExe, M,
       M, M},
      {"an empty listing", "  \r\n", NetworkCategory::Private, kOwnExe, M, M, M},
      {"a listing in French", "Nom de la r\xC3\xA8gle: Quorvel\nActiv\xC3\xA9: Oui\n",
       NetworkCategory::Private, kOwnExe, unreadable, unreadable, unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = check(std::make_shared<CannedProvider>(c.listing, c.category, c.exe));
    EXPECT_EQ(show(report.tcp), show(c.tcp));
    EXPECT_EQ(show(report.udp), show(c.udp));
    EXPECT_EQ(show(report.bonjour), show(c.bonjour));
    // The category must come back unchanged, since the statuses can't be interpreted without
    // knowing which network they were judged for.
    EXPECT_EQ(report.category, c.category);
  }
}

// Checks the parser on its own, for details that a status would hide, such as which entries of a
// port list survive.
TEST(FirewallCheck, ParsedRulesCarryTheirFields) {
  // The first line belongs to no rule and must not create one. Rule a repeats its Program line and
  // mixes good and bad ports; rule b leaves out its ports and its action.
  const std::string listing =
      "Ignored: before any rule\n" +
      english_rule(
          "a",
          "Enabled: Yes\nDirection: In\nProfiles: Domain,Public\nLocalPort: +80,x,70000,10-12\n"
          "Program: C:\\a.exe\nProgram: C:\\b.exe\nAction: Allow\n") +
      english_rule("b", "Enabled: Yes\nDirection: In\nProtocol: ICMPv4\nProfiles: Private\n");
  const auto rules = dg::firewall_rules_parse(listing);
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 2u);
  const auto& a = (*rules)[0];
  // No protocol line: a protocol the check does not count.
  EXPECT_EQ(a.protocol, RuleProtocol::Other);
  // Profiles are bit flags, so the two names in the list combine into one value.
  EXPECT_EQ(a.profiles, dg::kProfileDomain | dg::kProfilePublic);
  // From "+80,x,70000,10-12" the plus sign is tolerated, x is not a number and 70000 is above the
  // highest port, 65535. The bad entries are skipped without losing the rule, and a single port
  // becomes a range with equal ends.
  EXPECT_EQ(a.local_ports, (std::vector<dg::PortRange>{{80, 80}, {10, 12}}));
  // The first Program line wins and the later one is ignored, as with a repeated action.
  EXPECT_EQ(a.program, std::optional<std::string>("C:\\a.exe"));
  EXPECT_TRUE(a.allow);
  const auto& b = (*rules)[1];
  EXPECT_EQ(b.protocol, RuleProtocol::Other);
  EXPECT_FALSE(b.local_ports.has_value());  // not given: any port
  EXPECT_FALSE(b.allow);                    // no action line
}

TEST(FirewallCheck, ErrorsOfTheListingAndTheCategory) {
  // The category cannot be read: Unknown, which checks all three profiles.
  auto report = check(std::make_shared<CannedProvider>(
      rule("TCP", "47800", "Public", "Allow"),
      std::unexpected(dg::DiagnosticsError{"no powershell"}), kOwnExe));
  EXPECT_EQ(report.category, NetworkCategory::Unknown);
  // The rule covers the public profile only, so Allowed shows that an unknown category takes a
  // rule on another profile as a match instead of giving OtherProfilesOnly.
  EXPECT_EQ(show(report.tcp), "Allowed");

  // A failed listing leaves nothing to judge, so its message is passed on to all three checks. The
  // category was read separately and is still reported.
  report = check(std::make_shared<CannedProvider>(
      std::unexpected(dg::DiagnosticsError{"netsh exited with exit code: 1"}),
      NetworkCategory::Private, kOwnExe));
  for (const auto* c : {&report.tcp, &report.udp, &report.bonjour}) {
    EXPECT_EQ(show(*c), "error: netsh exited with exit code: 1");
  }
  EXPECT_EQ(report.category, NetworkCategory::Private);
}

// Holds on a platform where the system provider can't ask a firewall. Its checks must carry an
// error, because Missing would claim that the rules had been looked up.
TEST(FirewallCheck, ThisPlatformReportsTheStateUndetermined) {
  const auto report = check(dg::system_diagnostics_provider());
  EXPECT_EQ(report.category, NetworkCategory::Unknown);
  for (const auto* c : {&report.tcp, &report.udp, &report.bonjour}) {
    EXPECT_EQ(show(*c), "error: " + std::string(dg::kFirewallUnavailable));
  }
}

TEST(NetworkCategory, AnswerLinesGiveTheCategory) {
  // Lines are trimmed and compared without regard to case, and unknown ones such as the warning
  // are skipped. Repeated lines that agree give their category, but Private next to Public is
  // ambiguous and gives Unknown. The German "Privat" isn't accepted here, although the rule parser
  // does read German profile names.
  const std::vector<std::pair<std::string, NetworkCategory>> cases = {
      {"Private\r\n", NetworkCategory::Private},
      {"Public\n", NetworkCategory::Public},
      {"DomainAuthenticated\r\n", NetworkCategory::Domain},
      {"Domain\n", NetworkCategory::Domain},
      {"  private  \r\nPrivate\r\n", NetworkCategory::Private},
      {"Private\r\nPublic\r\n", NetworkCategory::Unknown},
      {"WARNING: something\r\nPublic\r\n", NetworkCategory::Public},
      {"", NetworkCategory::Unknown},
      {"Privat\n", NetworkCategory::Unknown},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dg::network_category_parse(text), expected);
  }
}

// Compares whole strings, because a user or a shell takes the command as it stands and a changed
// quote or space could alter the rule.
TEST(FirewallCommands, RuleCommandLinesAreExact) {
  const auto lines = dg::firewall_allow_rule_command(47800);
  // The order is TCP, UDP, Bonjour. The profile list leaves out public, so after running these
  // commands a public network would still show OtherProfilesOnly.
  EXPECT_EQ(
      lines[0],
      "netsh advfirewall firewall add rule name=\"Quorvel Server (LAN streaming) (TCP)\" dir=in "
      "action=allow protocol=TCP localport=47800 profile=private,domain");
  EXPECT_EQ(
      lines[1],
      "netsh advfirewall firewall add rule name=\"Quorvel Server (LAN streaming) (UDP)\" dir=in "
      "action=allow protocol=UDP localport=47800 profile=private,domain");
  // Bonjour keeps port 5353, the standard multicast DNS port, whatever port the server uses.
  EXPECT_EQ(lines[2],
            "netsh advfirewall firewall add rule name=\"Quorvel Server (LAN streaming) (Bonjour)\" "
            "dir=in "
            "action=allow protocol=UDP localport=5353 profile=private,domain");
  // A second port shows that the number is filled in from the argument and not fixed in the text.
  EXPECT_TRUE(dg::firewall_allow_rule_command(9)[1].ends_with(
      " protocol=UDP localport=9 profile=private,domain"));
}

TEST(FirewallCommands, TheProviderAsksTheWindowsTools) {
  std::vector<dg::CommandLine> asked;
  // Records each command and answers it without starting a process. The list is captured by
  // reference, so it must outlive the check, while the command line is taken by value and so lives
  // in the coroutine's own frame.
  auto runner =
      [&asked](dg::CommandLine line) -> asio::awaitable<dg::DiagnosticsResult<std::string>> {
    asked.push_back(line);
    // The answer depends on the program name alone; the arguments are compared afterwards from the
    // recorded list.
    if (line.program == "powershell.exe") co_return std::string("Public\r\n");
    co_return kEnglishTcp;
  };
  auto provider = dg::command_diagnostics_provider(runner);
  const auto report = check(provider);
  ASSERT_EQ(asked.size(), 2u);
  // The category is asked for first and the listing second. The pipeline prints one category per
  // connection, which suits the line-by-line parsing of network_category_parse.
  EXPECT_EQ(asked[0], (dg::CommandLine{
                          "powershell.exe",
                          {"-NoProfile", "-NonInteractive", "-Command",
                           "Get-NetConnectionProfile | ForEach-Object { $_.NetworkCategory }"}}));
  EXPECT_EQ(
      asked[1],
      (dg::CommandLine{
          "netsh", {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in", "verbose"}}));
  EXPECT_EQ(report.category, NetworkCategory::Public);
  // The two answers are combined: the canned TCP rule covers private and domain, the network is
  // public, so a rule exists but not for this profile.
  EXPECT_EQ(show(report.tcp), "OtherProfilesOnly");
  EXPECT_TRUE(provider->current_exe().has_value());
}

TEST(DiagnosticsCommand, OutputExitStatusAndStartFailure) {
  ferrun_core::testing::TempDir tmp;
  // Writes an executable shell script and returns its path. The stream is a temporary that closes
  // at the end of its statement, so the text is on file before the script runs; Linux refuses to
  // execute a file that is still open for writing.
  const auto script = [&](const std::string& name, const std::string& body) {
    const auto path = tmp / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  };
  // A failing exit code is an error when the command printed nothing. The script is called netsh
  // because the message names the program without its directory.
  auto failed_silent = dg::diagnostics_run_command(script("netsh", "exit 1"), {});
  ASSERT_FALSE(failed_silent.has_value());
  EXPECT_EQ(failed_silent.error().message(), "netsh exited with exit code: 1");

  // Output counts whatever the exit code; standard error is not part of it.
  auto failed_talking = dg::diagnostics_run_command(
      script("talks", "echo \"$1 $2\"; echo oops >&2; printf '\\377\\n'; exit 3"), {"a b", "c"});
  ASSERT_TRUE(failed_talking.has_value());
  // The c shows that "a b" arrived as one argument, since splitting it would have made b the
  // second. The byte 0xFF is not valid UTF-8 and becomes the replacement character U+FFFD, three
  // bytes long. The "oops" from standard error is absent, and exit code 3 doesn't turn the result
  // into an error.
  EXPECT_EQ(*failed_talking, "a b c\n\xEF\xBF\xBD\n");

  // A program that can't be started must come back as an error value and not as empty output.
  auto missing = dg::diagnostics_run_command((tmp / "absent").string(), {});
  EXPECT_FALSE(missing.has_value());
}

}  // namespace ferrun_server::diagnostics::firewall_test
