// The self-test's rows on tables of inputs: the server's state and listeners, the
// answers to the two requests, the folders, the probe file, the tools, the firewall and
// the summary line.
#include "ferrun_gui/shell/selftest/checks.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_gui::selftest::checks_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using ferrun_core::ServerStatus;
using ferrun_core::settings::Settings;
using ferrun_core::testing::TempDir;
using ferrun_core::watch::FolderWatchStatus;
using ferrun_server::diagnostics::FirewallReport;
using ferrun_server::diagnostics::RuleStatus;
using S = CheckStatus;

// Checks the functions that turn what the program knows into self-test rows, each a title, a
// detail text and a status of passed, failed or skipped. Inputs are made by hand: server snapshots
// such as the one built here, HTTP answers, tool lookups and firewall reports. Only the write
// probe touches the disk, in a temporary folder. The recurring rule is that something turned off
// or not yet known is skipped, while something known to be wrong fails. The summary then counts
// the finished rows.
ferrun_server::ServerStatusSnapshot running_on(std::string_view tcp_ip, std::string_view udp_ip) {
  ferrun_server::ServerStatusSnapshot s;
  s.status = ServerStatus::Running{};
  s.tcp_address = tcp::endpoint(asio::ip::make_address(tcp_ip), 47800);
  s.quic_address = udp::endpoint(asio::ip::make_address(udp_ip), 47800);
  s.advertising = true;
  return s;
}

TEST(SelfTestServerChecks, StateListenersAndAdvertisementInOrder) {
  // The default settings are relied on to have QUIC and Bonjour turned on, and the second object
  // differs in just those two.
  Settings on;
  Settings off;
  off.network.enable_quic = false;
  off.network.advertise_bonjour = false;

  // The two listeners use different address families on purpose, as an IPv6 address must be shown
  // in brackets before its port.
  const auto up = selftest_server_checks(running_on("0.0.0.0", "::"), on);
  EXPECT_EQ(up, (std::vector<SelfTestCheck>{
                    {"Server is running", "started", S::Passed},
                    {"Listening on TCP", "0.0.0.0:47800", S::Passed},
                    {"Listening on UDP (QUIC Turbo)", "[::]:47800", S::Passed},
                    {"Bonjour advertisement", "the headset can find this PC", S::Passed},
                }));

  // No address is set on this snapshot, which is what the listener rows report as having no
  // listener. The failure's own text becomes the detail of the first row.
  ferrun_server::ServerStatusSnapshot down;
  down.status = ServerStatus::failed("port 47800 is in use");
  const auto failed = selftest_server_checks(down, on);
  EXPECT_EQ(failed, (std::vector<SelfTestCheck>{
                        {"Server is running", "port 47800 is in use", S::Failed},
                        {"Listening on TCP", "no TCP listener", S::Failed},
                        {"Listening on UDP (QUIC Turbo)",
                         "no QUIC listener; the headset falls back to TCP", S::Failed},
                        {"Bonjour advertisement", "not advertised", S::Failed},
                    }));
  // The same stopped server with other settings: a missing QUIC listener or advertisement is no
  // failure when the user turned it off. The indexes rely on the fixed row order, with QUIC third
  // and Bonjour fourth.
  const auto turned_off = selftest_server_checks(down, off);
  EXPECT_EQ(turned_off[2],
            (SelfTestCheck{"Listening on UDP (QUIC Turbo)", "turned off in Settings", S::Skipped}));
  EXPECT_EQ(turned_off[3],
            (SelfTestCheck{"Bonjour advertisement", "turned off in Settings", S::Skipped}));

  const std::pair<ServerStatus, std::string> states[] = {
      {ServerStatus::Stopped{}, "state: Stopped"},
      {ServerStatus::Starting{}, "state: Starting"},
      {ServerStatus::Stopping{}, "state: Stopping"},
  };
  for (const auto& [state, text] : states) {
    // Only the state changes between rounds, so only the first row is compared. A server that is
    // still starting counts as failed too.
    down.status = state;
    EXPECT_EQ(selftest_server_checks(down, on)[0],
              (SelfTestCheck{"Server is running", text, S::Failed}));
  }
}

TEST(SelfTestTarget, AnUnspecifiedAddressIsAskedOnTheLoopbackOfItsFamily) {
  // An unspecified address means every interface when listening but names no host to connect to,
  // so it is replaced by the loopback address. A concrete address is kept as it is, and the port
  // is kept in each case.
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0", "127.0.0.1:47800"},
      {"::", "[::1]:47800"},
      {"192.168.1.20", "192.168.1.20:47800"},
      {"::1", "[::1]:47800"},
  };
  for (const auto& [bound, asked] : cases) {
    EXPECT_EQ(
        socket_address_text(selftest_target(tcp::endpoint(asio::ip::make_address(bound), 47800))),
        asked);
  }
}

// One answer is given to both judges, so each row shows what either makes of the same bytes. The
// error side of R stands for a request that got no answer, as opposed to an answer with a bad
// status.
TEST(SelfTestHttpRows, JudgeTheHelloAndLibraryAnswers) {
  using R = std::expected<HttpAnswer, std::string>;
  const auto answer = [](std::uint16_t status, std::string body) -> R {
    return HttpAnswer{status, std::move(body)};
  };
  // The time is passed as a function, so a fixed 12 ms makes the text of the passing row
  // predictable.
  const auto elapsed = [] { return std::int64_t{12}; };
  const std::string hello = "Answers a request on this PC";
  const std::string library = "Serves the library";
  // The reasons have an order: no answer, then the HTTP status, then JSON that does not parse,
  // then the wrong shape. So 404 with the valid body {} reports the status. A hello needs app to
  // be a string, hence 7 fails. A library needs revision to be present, though null will do: the
  // second case passes with one title, while the fourth, with items alone, fails. Blanks around
  // the JSON are accepted, other trailing text is not.
  const struct {
    R answer;
    SelfTestCheck hello_row;
    SelfTestCheck library_row;
  } cases[] = {
      {answer(200, " {\"app\": \"Quorvel Server\", \"revision\": 1, \"items\": [1, 2]}\n"),
       {hello, "Quorvel Server answered in 12 ms", S::Passed},
       {library, "2 titles", S::Passed}},
      {answer(200, "{\"revision\": null, \"items\": [{}]}"),
       {hello, "the answer is not a hello message", S::Failed},
       {library, "1 title", S::Passed}},
      {answer(200, "{\"app\": 7, \"revision\": 0, \"items\": []}"),
       {hello, "the answer is not a hello message", S::Failed},
       {library, "0 titles", S::Passed}},
      {answer(200, "{\"items\": []}"),
       {hello, "the answer is not a hello message", S::Failed},
       {library, "the answer is not a library", S::Failed}},
      {answer(200, "[\"app\"]"),
       {hello, "the answer is not a hello message", S::Failed},
       {library, "the answer is not a library", S::Failed}},
      {answer(200, "{\"app\": \"x\"} trailing"),
       {hello, "the answer is not JSON", S::Failed},
       {library, "the answer is not JSON", S::Failed}},
      {answer(404, "{}"),
       {hello, "the server answered HTTP 404", S::Failed},
       {library, "the server answered HTTP 404", S::Failed}},
      {R(std::unexpect, "no answer within 5 s"),
       {hello, "no answer within 5 s", S::Failed},
       {library, "no answer within 5 s", S::Failed}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hello_check(c.answer, elapsed), c.hello_row);
    EXPECT_EQ(library_check(c.answer), c.library_row);
  }
}

TEST(SelfTestHttpRows, WithoutATcpListenerBothAreSkippedUnasked) {
  ferrun_core::testing::ThreadedRuntime runtime(1);
  // An empty target stands for a server without a TCP listener. Both rows are still returned, so
  // the table keeps its length, and they are skipped because the missing listener is already
  // reported as a failure elsewhere.
  const auto rows = runtime.block_on(selftest_http_checks(std::nullopt));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows,
            (std::vector<SelfTestCheck>{
                {"Answers a request on this PC", "there is no TCP listener to ask", S::Skipped},
                {"Serves the library", "there is no TCP listener to ask", S::Skipped},
            }));
}

TEST(SelfTestFoldersCheck, CountsFoldersOrListsEveryUnreadableOne) {
  ferrun_server::ServerStatusSnapshot s;
  // Having no folders is a normal first state, so it is skipped and not failed.
  EXPECT_EQ(selftest_folders_check(s),
            (SelfTestCheck{"Library folders can be read", "no folders added yet", S::Skipped}));
  s.folder_statuses = {{.path = "/srv/a", .state = FolderWatchStatus::Listed{}}};
  EXPECT_EQ(selftest_folders_check(s),
            (SelfTestCheck{"Library folders can be read", "1 folders", S::Passed}));
  // One unreadable folder is enough to fail the row. The folder still being scanned is neither a
  // failure nor named in the text, so /srv/b is absent from the list.
  s.folder_statuses = {
      {.path = "/srv/a", .state = FolderWatchStatus::Unreadable{"the folder is missing"}},
      {.path = "/srv/b", .state = FolderWatchStatus::Scanning{}},
      {.path = "/srv/c", .state = FolderWatchStatus::Unreadable{"Permission denied"}},
  };
  EXPECT_EQ(selftest_folders_check(s),
            (SelfTestCheck{"Library folders can be read",
                           "/srv/a: the folder is missing; /srv/c: Permission denied", S::Failed}));
}

TEST(SelfTestWriteProbe, CreatesTheFolderLeavesNothingAndReportsTheSystemsText) {
  TempDir tmp;
  // Neither new nor data exists yet, so the probe has to create more than one level.
  const auto folder = tmp / "new" / "data";
  ASSERT_TRUE(selftest_write_probe(folder));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the probe file is deleted";
  EXPECT_TRUE(probe_file_name().starts_with(".selftest-"));
  // The process id in the name keeps two running programs from probing with the same file.
  EXPECT_EQ(probe_file_name(), ".selftest-" + std::to_string(::getpid()));

  // A folder below a file cannot be made, not even by root.
  std::ofstream(tmp / "file") << "x";
  const auto blocked = tmp / "file" / "cache";
  const auto refused = selftest_write_probe(blocked);
  ASSERT_FALSE(refused);
  // The expected text is taken from the standard error code and not written out, as its wording
  // belongs to the system.
  EXPECT_EQ(refused.error(), std::make_error_code(std::errc::not_a_directory).message());

  ferrun_core::testing::ThreadedRuntime runtime(1);
  // The row's function takes an executor for the folder work, separate from the runtime that
  // awaits the result.
  asio::thread_pool pool(1);
  auto row = runtime.block_on(
      selftest_folder_writable("Cache folder is writable", blocked, pool.get_executor()));
  ASSERT_TRUE(row);
  // A failing row gives the path and then the reason, while the passing row below gives the path
  // alone.
  EXPECT_EQ(*row, (SelfTestCheck{"Cache folder is writable",
                                 blocked.string() + ": " + refused.error(), S::Failed}));
  row = runtime.block_on(
      selftest_folder_writable("Data folder is writable", folder, pool.get_executor()));
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (SelfTestCheck{"Data folder is writable", folder.string(), S::Passed}));
  // Waits for the pool's work to end before the temporary folder is removed.
  pool.join();
}

TEST(SelfTestToolCheck, NotLookedForNotFoundOrFoundWithItsVersion) {
  // An empty optional means that nobody has searched yet, which is skipped. A lookup that holds no
  // tool, as in the next check, means that the search ran and failed.
  EXPECT_EQ(selftest_tool_check("ffmpeg", std::nullopt),
            (SelfTestCheck{"ffmpeg", "not looked for yet", S::Skipped}));
  EXPECT_EQ(selftest_tool_check("ffprobe", ferrun_jobs::ToolLookup{}),
            (SelfTestCheck{"ffprobe", "not found: install ffmpeg or set its path in Settings",
                           S::Failed}));
  const ferrun_jobs::ToolLookup found{
      .found = ferrun_jobs::FoundTool{"/usr/bin/ffmpeg", "ffmpeg version 5.1.6"}, .tried = {}};
  EXPECT_EQ(selftest_tool_check("ffmpeg", found),
            (SelfTestCheck{"ffmpeg", "/usr/bin/ffmpeg (ffmpeg version 5.1.6)", S::Passed}));
}

// The text of an undetermined check is passed on as the row's detail, so the TCP and UDP errors
// are worded differently to show which one was used.
TEST(SelfTestFirewallCheck, UndeterminedSkipsAMissingRuleFails) {
  using ferrun_server::diagnostics::RuleCheck;
  const RuleCheck allowed = RuleStatus::Allowed;
  const RuleCheck other = RuleStatus::OtherProfilesOnly;
  const RuleCheck missing = RuleStatus::Missing;
  const RuleCheck blocked = RuleStatus::Blocked;
  const RuleCheck unknown_tcp = std::unexpected(std::string("no firewall listing on this system"));
  const RuleCheck unknown_udp = std::unexpected(std::string("udp unknown"));
  const auto report = [](RuleCheck tcp, RuleCheck udp, RuleCheck bonjour) {
    return FirewallReport{
        .tcp = std::move(tcp), .udp = std::move(udp), .bonjour = std::move(bonjour)};
  };
  const std::string title = "Windows Firewall lets the headset in";
  const std::string rule_missing = "a rule is missing: see Transport";
  // An unknown TCP or UDP result is looked at before any missing rule: in the third case Bonjour
  // is missing, yet the row is skipped with UDP's text. When both are unknown, TCP's text is used.
  // An unknown Bonjour result alone does not stop the row from passing. A rule for other profiles
  // only, or one that blocks, counts the same as a missing one.
  const struct {
    std::optional<FirewallReport> report;
    SelfTestCheck row;
  } cases[] = {
      {std::nullopt, {title, "not checked yet", S::Skipped}},
      {report(unknown_tcp, unknown_udp, unknown_tcp),
       {title, "no firewall listing on this system", S::Skipped}},
      {report(allowed, unknown_udp, missing), {title, "udp unknown", S::Skipped}},
      {report(allowed, allowed, allowed), {title, "TCP, UDP and Bonjour are allowed", S::Passed}},
      {report(allowed, allowed, unknown_tcp),
       {title, "TCP, UDP and Bonjour are allowed", S::Passed}},
      {report(other, allowed, allowed), {title, rule_missing, S::Failed}},
      {report(allowed, blocked, allowed), {title, rule_missing, S::Failed}},
      {report(allowed, allowed, other), {title, rule_missing, S::Failed}},
      {report(allowed, allowed, missing), {title, rule_missing, S::Failed}},
      {report(allowed, allowed, blocked), {title, rule_missing, S::Failed}},
  };
  for (const auto& c : cases) EXPECT_EQ(selftest_firewall_check(c.report), c.row);
}

TEST(SelfTestSummary, CountsPassedAndFailedRowsOnly) {
  // Builds a list with the given number of rows of each status; titles and details are fillers, as
  // only the statuses are counted.
  const auto rows = [](int passed, int failed, int skipped) {
    std::vector<SelfTestCheck> out;
    for (int i = 0; i < passed; ++i) out.push_back(check_passed("p", ""));
    for (int i = 0; i < failed; ++i) out.push_back(check_failed("f", ""));
    for (int i = 0; i < skipped; ++i) out.push_back(check_skipped("s", ""));
    return out;
  };
  // Skipped rows are left out of the total: 9 passed, 1 failed and 2 skipped gives "1 of 10", not
  // 12. With no failure only the passed rows are named, so three skipped rows read the same as an
  // empty list. The singular "check" is used for exactly one passed row, and zero takes the
  // plural.
  const struct {
    std::vector<SelfTestCheck> checks;
    std::string text;
  } cases[] = {
      {rows(1, 0, 1), "1 check passed"},       {rows(9, 1, 2), "1 of 10 checks failed"},
      {rows(0, 2, 0), "2 of 2 checks failed"}, {rows(11, 0, 1), "11 checks passed"},
      {rows(0, 0, 3), "0 checks passed"},      {{}, "0 checks passed"},
  };
  for (const auto& c : cases) EXPECT_EQ(selftest_summary(c.checks), c.text);
}

}  // namespace
}  // namespace ferrun_gui::selftest::checks_test
