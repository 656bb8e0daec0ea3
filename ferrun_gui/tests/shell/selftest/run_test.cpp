// race check: the self-test runs on the host runtime of a real composed backend.
// The self-test against a real backend on 127.0.0.1 with Bonjour off, started as the
// window starts it. On this Linux machine rows 1-3 and 5-11 pass (the server runs on its
// TCP and QUIC listeners, answers both requests, the one folder and both app folders are
// fine, ffmpeg and ffprobe are installed), row 4 is skipped (Bonjour is turned off for the
// test) and row 12 is skipped with the reason the firewall rules are undetermined: there
// is no Windows Firewall to read. Then an unreadable folder fails row 7 and a missing
// ffprobe row 11, and a listener that never answers fails rows 5 and 6.
#include "ferrun_gui/shell/selftest/run.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_gui/shell/selftest/checks.hpp"
#include "ferrun_gui/tests/shell/selftest/canned_server.hpp"
#include "ferrun_gui/tests/support/running_host.hpp"

namespace ferrun_gui::selftest::run_test {
namespace {

using S = CheckStatus;
using ferrun_gui::testing::RunningHost;

// Sends the action and waits for the report it stores.
SelfTestReport run_once(RunningHost& rig) {
  rig.backend->send({UiAction::RunSelfTest{}});
  EXPECT_TRUE(rig.host()->selftest_running.load()) << "claimed at once, on the caller's thread";
  const bool done = compose::testing::wait_long([&] {
    const auto s = rig.snapshot();
    return !s.selftest_running && s.selftest;
  });
  EXPECT_TRUE(done);
  return rig.snapshot().selftest.value_or(SelfTestReport{});
}

std::vector<std::string> titles(const SelfTestReport& report) {
  std::vector<std::string> out;
  for (const auto& check : report.checks) out.push_back(check.title);
  return out;
}

TEST(SelfTestRun, OnLinuxWithAHealthyBackendEveryRowPassesButBonjourAndTheFirewall) {
  RunningHost rig;
  const auto before = rig.host()->clock->now_unix_ms();
  const SelfTestReport report = run_once(rig);
  ASSERT_EQ(report.checks.size(), 12u);
  EXPECT_GE(report.ran_at_ms, before);
  EXPECT_EQ(
      titles(report),
      (std::vector<std::string>{
          "Server is running", "Listening on TCP", "Listening on UDP (QUIC Turbo)",
          "Bonjour advertisement", "Answers a request on this PC", "Serves the library",
          "Library folders can be read", "Data folder is writable", "Cache folder is writable",
          "ffmpeg", "ffprobe", "Windows Firewall lets the headset in"}));

  const auto snap = rig.snapshot();
  const auto& rows = report.checks;
  EXPECT_EQ(rows[0], (SelfTestCheck{"Server is running", "started", S::Passed}));
  ASSERT_TRUE(snap.server.tcp_address);
  EXPECT_EQ(rows[1].detail, socket_address_text(*snap.server.tcp_address));
  EXPECT_TRUE(rows[1].detail.starts_with("127.0.0.1:")) << rows[1].detail;
  EXPECT_EQ(rows[1].status, S::Passed);
  ASSERT_TRUE(snap.server.quic_address);
  EXPECT_EQ(rows[2].status, S::Passed) << rows[2].detail;
  EXPECT_EQ(rows[3],
            (SelfTestCheck{"Bonjour advertisement", "turned off in Settings", S::Skipped}));
  EXPECT_EQ(rows[4].status, S::Passed) << rows[4].detail;
  EXPECT_TRUE(rows[4].detail.starts_with("Quorvel Server answered in ")) << rows[4].detail;
  EXPECT_TRUE(rows[4].detail.ends_with(" ms")) << rows[4].detail;
  EXPECT_EQ(rows[5], (SelfTestCheck{"Serves the library", "0 titles", S::Passed}));
  EXPECT_EQ(rows[6], (SelfTestCheck{"Library folders can be read", "1 folders", S::Passed}));
  EXPECT_EQ(rows[7],
            (SelfTestCheck{"Data folder is writable", rig.dirs.data_dir.string(), S::Passed}));
  EXPECT_EQ(rows[8],
            (SelfTestCheck{"Cache folder is writable",
                           rig.stack()->backend.cache->dir_current().string(), S::Passed}));
  EXPECT_FALSE(std::filesystem::exists(rig.dirs.data_dir / probe_file_name()));
  ASSERT_TRUE(snap.tools && snap.tools->ffmpeg.found && snap.tools->ffprobe.found);
  EXPECT_EQ(rows[9], selftest_tool_check("ffmpeg", snap.tools->ffmpeg));
  EXPECT_EQ(rows[9].status, S::Passed);
  EXPECT_EQ(rows[10].status, S::Passed) << rows[10].detail;
  ASSERT_TRUE(snap.firewall);
  ASSERT_FALSE(snap.firewall->tcp) << "no firewall to read on Linux";
  EXPECT_EQ(rows[11], (SelfTestCheck{"Windows Firewall lets the headset in",
                                     snap.firewall->tcp.error(), S::Skipped}));
  EXPECT_EQ(selftest_summary(report.checks), "10 checks passed");
}

TEST(SelfTestRun, AnUnreadableFolderAndAMissingToolFailTheirOwnRows) {
  const auto missing = std::filesystem::temp_directory_path() / "ferrun-selftest-never-made";
  RunningHost rig({}, [&](ferrun_core::settings::Settings& s) {
    s.folders.push_back({missing, true});
  });
  ASSERT_TRUE(compose::testing::wait_long([&] {
    const auto& folders = rig.snapshot().server.folder_statuses;
    return folders.size() == 2 &&
           std::holds_alternative<ferrun_core::watch::FolderWatchStatus::Unreadable>(
               folders[1].state);
  }));
  // The checks refresh would leave this once ffprobe went missing.
  {
    std::lock_guard lock(rig.host()->diagnostics_mutex);
    rig.host()->diagnostics.tools->ffprobe = ferrun_jobs::ToolLookup{};
  }
  const auto report = run_once(rig);
  ASSERT_EQ(report.checks.size(), 12u);
  const auto snap = rig.snapshot();
  const auto& folder = std::get<ferrun_core::watch::FolderWatchStatus::Unreadable>(
      snap.server.folder_statuses[1].state);
  EXPECT_EQ(report.checks[6], (SelfTestCheck{"Library folders can be read",
                                             missing.string() + ": " + folder.message, S::Failed}));
  EXPECT_EQ(report.checks[9].status, S::Passed);
  EXPECT_EQ(report.checks[10],
            (SelfTestCheck{"ffprobe", "not found: install ffmpeg or set its path in Settings",
                           S::Failed}));
  EXPECT_EQ(selftest_summary(report.checks), "2 of 10 checks failed");
}

TEST(SelfTestRun, ASecondRequestWhileOneRunsIsIgnored) {
  RunningHost rig;
  rig.host()->selftest_running.store(true);  // a run under way
  const auto tasks = rig.host()->tasks.size();
  rig.backend->send({UiAction::RunSelfTest{}});
  EXPECT_EQ(rig.host()->tasks.size(), tasks) << "nothing was started";
  EXPECT_FALSE(rig.snapshot().selftest);
  rig.host()->selftest_running.store(false);
  EXPECT_EQ(run_once(rig).checks.size(), 12u);
}

TEST(SelfTestHttpChecks, AListenerThatNeverAnswersFailsBothRowsOnTheDeadline) {
  testing::CannedServer silent("", testing::CannedServer::Mode::Silent);
  ferrun_core::testing::ThreadedRuntime runtime(2);
  const auto rows = runtime.block_on(
      selftest_http_checks(silent.endpoint(), {.deadline = std::chrono::milliseconds(200)}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<SelfTestCheck>{
                       {"Answers a request on this PC", "no answer within 0.2 s", S::Failed},
                       {"Serves the library", "no answer within 0.2 s", S::Failed},
                   }));
}

}  // namespace
}  // namespace ferrun_gui::selftest::run_test
