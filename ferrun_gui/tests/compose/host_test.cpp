// race check: it runs a whole backend on a runtime of its own and stops it from two threads.
// The backend host over a real composed backend on a folder of the test's own (loopback
// only, no DNS-SD): what snapshots show while starting, running and after a failed start,
// settings and folder changes through the applier in order, notices, the event watcher,
// the one-time shutdown, and the runtime's named threads.
#include "ferrun_gui/compose/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/settings/store.hpp"
#include "ferrun_core/settings/validate.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"

namespace ferrun_gui::compose::host_test {
namespace {

namespace settings = ferrun_core::settings;
using ferrun_core::ServerStatus;
using ferrun_core::testing::TempDir;
using settings::Settings;
using std::chrono::seconds;
using testing::wait_long;

// Holds the start back until the gate is triggered, then composes for real. The parameters are
// taken by value because a coroutine keeps its own copies in its frame; references could dangle
// across the wait.
asio::awaitable<std::expected<ComposedBackend, ComposeError>> gated_compose(
    ferrun_core::sync::ShutdownSignal gate, BackendConfig config,
    ferrun_core::sync::BlockingExecutor pool) {
  co_await gate.wait();
  co_return co_await compose_backend(std::move(config), pool);
}

// Fails the start without touching disk or network, for tests that need a host but no running
// backend.
asio::awaitable<std::expected<ComposedBackend, ComposeError>> refused_compose(
    BackendConfig, ferrun_core::sync::BlockingExecutor) {
  co_return std::unexpected(ComposeError::core(ferrun_core::CoreError::state("no backend here")));
}

// Reads in binary, so two results can be compared byte for byte; a file that cannot be opened
// gives an empty string.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_running(const HostSnapshot& s) {
  return std::holds_alternative<ServerStatus::Running>(s.server.status.value);
}

struct HostFixture {
  // Declared first because the initialisers of videos and dirs use it. Members are destroyed in
  // reverse order, so the folder is also the last to go.
  TempDir tmp;
  std::filesystem::path videos = tmp / "videos";
  settings::AppDirs dirs = testing::dirs_under(tmp / "app");
  // Shared with the repaint callback, which holds its own reference and so does not depend on the
  // fixture's lifetime. Atomic because the test reads it while the host's threads may still be
  // counting.
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);

  HostFixture() { std::filesystem::create_directories(videos); }

  HostConfig config(Settings s) const {
    HostConfig c;
    c.backend.dirs = dirs;
    c.backend.settings = std::move(s);
    c.backend.default_device_name = "Test PC";
    c.backend.listen_address = boost::asio::ip::make_address("127.0.0.1");
    c.repaint = [counter = repaints] { counter->fetch_add(1); };
    return c;
  }
  HostConfig config() const { return config(testing::loopback_settings(videos)); }

  // Each host gets a runtime of its own and takes ownership of it, so stopping one host cannot
  // disturb another test.
  static std::unique_ptr<HostRuntime> runtime() {
    return std::make_unique<HostRuntime>(
        RuntimeOptions{.workers = 2, .blocking_threads = 4, .thread_name = "server-rt"});
  }

  std::filesystem::path settings_file() const { return settings::settings_file_path(dirs); }

  // The running host, once its checks at start are done.
  std::unique_ptr<BackendHost> running_host() const {
    auto host = std::make_unique<BackendHost>(config(), runtime());
    // Running alone is not enough: the checks at start go on after that, and a test that begins
    // earlier could see their report arrive in the middle of its own steps.
    const bool up = wait_long([&] {
      const auto s = host->snapshot();
      return is_running(s) && s.firewall && !s.checks_running;
    });
    // A fatal assertion cannot be used in a function that returns a value, so a timeout is
    // recorded as a failure and the host is still returned.
    EXPECT_TRUE(up) << "the backend did not come up";
    return host;
  }
};

std::vector<Notice> notices_of(const BackendHost& host) {
  return host.snapshot().notices;
}

// Meant for polling: it looks at one copy of the list, and an empty list counts as no match.
bool last_notice_is(const BackendHost& host, const std::string& text) {
  const auto notices = notices_of(host);
  return !notices.empty() && notices.back().text == text;
}

TEST(BackendHost, SnapshotsFollowTheStartFromStartingToRunning) {
  HostFixture f;
  const ferrun_core::sync::ShutdownSignal gate;
  auto config = f.config();
  // The lambda is not a coroutine itself. It passes its copy of the gate on to gated_compose,
  // whose frame keeps it alive during the wait; triggering the test's own gate releases that copy.
  config.compose = [gate](BackendConfig c, ferrun_core::sync::BlockingExecutor pool) {
    return gated_compose(gate, std::move(c), pool);
  };
  BackendHost host(std::move(config), HostFixture::runtime());

  // The gate is still closed here, so the host cannot leave the starting state while these values
  // are checked, however slow the machine is.
  const auto starting = host.snapshot();
  EXPECT_EQ(starting.server.status, ServerStatus(ServerStatus::Starting{}));
  EXPECT_FALSE(starting.server.tcp_address);
  EXPECT_EQ(starting.library->revision, 0u);
  EXPECT_TRUE(starting.library->items.empty());
  EXPECT_EQ(starting.settings, host.shared()->initial_settings);
  EXPECT_FALSE(starting.cache);
  EXPECT_FALSE(starting.tools);
  EXPECT_TRUE(starting.jobs.running.empty());
  EXPECT_FALSE(starting.firewall_fix_available) << "no firewall of its kind here";
  EXPECT_GT(starting.taken_ms, 0);
  ASSERT_NE(starting.log_tail, nullptr);
  EXPECT_TRUE(starting.log_tail->empty());
  // Before the backend runs there is nothing to apply a command, so sending reports false instead
  // of queueing it.
  EXPECT_FALSE(host_send_settings(*host.shared(), {SettingsCommand::AddFolder{"/x"}}));

  gate.trigger();
  ASSERT_TRUE(wait_long([&] { return is_running(host.snapshot()); }));
  const auto running = host.snapshot();
  ASSERT_TRUE(running.server.tcp_address);
  EXPECT_EQ(running.server.tcp_address->address(), boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_NE(running.server.tcp_address->port(), 0);
  EXPECT_TRUE(running.cache);
  ASSERT_TRUE(running.tools) << "the tools found at start are shown at once";
  EXPECT_EQ(running.tools->ffprobe, host_running(*host.shared())->backend.ffprobe);
  EXPECT_EQ(running.settings->folders, host.shared()->initial_settings->folders);
  EXPECT_EQ(running.settings, host_running(*host.shared())->settings->current());
  // The checks at the end of the start leave a firewall report (undetermined here).
  ASSERT_TRUE(wait_long([&] {
    const auto s = host.snapshot();
    return s.firewall && !s.checks_running;
  }));
  EXPECT_GT(f.repaints->load(), 0);
}

TEST(BackendHost, AFailedStartStaysFailedWithItsReasonAndNoNotice) {
  HostFixture f;
  Settings bad = testing::loopback_settings(f.videos);
  // Appending an empty path adds a trailing separator: "/t/videos" becomes "/t/videos/". The text
  // differs but the folder is the same, which validation has to notice.
  bad.folders.push_back({f.videos / "", true});  // the same folder twice
  // The expected reason is taken from the validator itself, so the test follows any change in its
  // wording.
  const auto invalid = settings::validate_settings(bad);
  ASSERT_FALSE(invalid);
  // Set up before the host, since the start may fail and log before the constructor has returned.
  ferrun_core::testing::LogCapture logs;
  BackendHost host(f.config(bad), HostFixture::runtime());
  ASSERT_TRUE(wait_long(
      [&] { return !std::holds_alternative<BackendState::Starting>(host.state().value); }));
  // Taken twice to show that reading a snapshot neither uses up the failure nor turns it into a
  // notice.
  for (int i = 0; i < 2; ++i) {
    const auto s = host.snapshot();
    EXPECT_EQ(s.server.status, ServerStatus::failed(invalid.error().message()));
    EXPECT_TRUE(s.notices.empty());
    EXPECT_EQ(s.settings, host.shared()->initial_settings);
    EXPECT_FALSE(s.cache);
  }
  EXPECT_EQ(host_running(*host.shared()), nullptr);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("error ferrun_gui::host: the backend did not start");
  }));
  // Settings that failed to start a backend must not reach the disk.
  EXPECT_FALSE(std::filesystem::exists(f.settings_file()));
}

TEST(BackendHost, SettingsAreSavedThroughTheApplierAndARefusalIsShown) {
  HostFixture f;
  auto host = f.running_host();
  ASSERT_TRUE(host);
  Settings edited = *host->snapshot().settings;
  edited.library.hide_short_clips_under_sec = 7;
  edited.folders.clear();  // a page saved from an older copy keeps the folders in force
  ASSERT_TRUE(host_send_settings(
      *host->shared(), {SettingsCommand::Save{std::make_shared<const Settings>(edited)}}));
  ASSERT_TRUE(wait_long(
      [&] { return host->snapshot().settings->library.hide_short_clips_under_sec == 7; }));
  const ferrun_core::fs::RealFileSystem fs;
  auto saved = settings::load_settings(fs, f.settings_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->library.hide_short_clips_under_sec, 7u);
  EXPECT_EQ(saved->folders, host->snapshot().settings->folders);
  EXPECT_EQ(saved->folders.size(), 1u);

  // Kept from after the good save, to prove later that the refused one left the file byte for byte
  // the same.
  const std::string written = file_text(f.settings_file());
  Settings refused = *host->snapshot().settings;
  refused.library.hide_short_clips_under_sec = 90'000;
  const auto why = settings::validate_settings(refused);
  ASSERT_FALSE(why);
  // These three are stored notices, while the refusal is shown after them as a separate entry. The
  // list is therefore n0, n1, n2, refusal, with the refusal at index 3.
  for (int i = 0; i < 3; ++i) host_push_notice(*host->shared(), {"n" + std::to_string(i)});
  ASSERT_TRUE(host_send_settings(
      *host->shared(), {SettingsCommand::Save{std::make_shared<const Settings>(refused)}}));
  const std::string shown = std::string(kSettingsNotAppliedPrefix) + why.error().message();
  ASSERT_TRUE(wait_long([&] { return last_notice_is(*host, shown); }));
  const auto notices = notices_of(*host);
  ASSERT_EQ(notices.size(), 4u) << "three stored, then the refusal";
  EXPECT_EQ(notices[0].text, "n0");
  EXPECT_EQ(notices[3].kind, NoticeKind::Error);
  EXPECT_EQ(file_text(f.settings_file()), written) << "nothing is written for a refusal";
  EXPECT_EQ(host->snapshot().settings->library.hide_short_clips_under_sec, 7u);

  // A command without effect clears the refusal; dismissing clears the rest.
  ASSERT_TRUE(host_send_settings(*host->shared(), {SettingsCommand::RemoveFolder{"/nowhere"}}));
  // Removing an unknown folder changes nothing but still counts as applied, so the refusal goes
  // and the three stored notices stay.
  ASSERT_TRUE(wait_long([&] { return notices_of(*host).size() == 3; }));
  host_dismiss_notices(*host->shared());
  EXPECT_TRUE(notices_of(*host).empty());
}

TEST(BackendHost, FolderChangesApplyInTheOrderSent) {
  HostFixture f;
  const auto a = f.tmp / "a";
  const auto b = f.tmp / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  auto host = f.running_host();
  ASSERT_TRUE(host);
  const auto& shared = *host->shared();
  // A fatal assertion inside a lambda leaves the lambda and not the test, so a failed send is
  // recorded and the next one is still tried.
  auto send = [&](SettingsCommand::Variant c) {
    ASSERT_TRUE(host_send_settings(*host->shared(), SettingsCommand{std::move(c)}));
  };
  // Starting from [videos], the two additions give [videos, a, b], the removal leaves [a, b], and
  // the switch turns b off. The removal spells the folder with a trailing slash and must match all
  // the same.
  send(SettingsCommand::AddFolder{a});
  send(SettingsCommand::AddFolder{b});
  send(SettingsCommand::RemoveFolder{f.videos.string() + "/"});
  send(SettingsCommand::SetFolderEnabled{b, false});
  // Refused as a duplicate despite its slash. Being the last command sent, it also marks the end:
  // once its notice shows, the four before it have been applied.
  send(SettingsCommand::AddFolder{a.string() + "/"});
  const std::string refusal =
      std::string(kSettingsNotAppliedPrefix) + a.string() + "/ is already in the list.";
  ASSERT_TRUE(wait_long([&] { return last_notice_is(*host, refusal); }));

  const std::vector<settings::LibraryFolder> expected{{a, true}, {b, false}};
  EXPECT_EQ(host->snapshot().settings->folders, expected);
  // Checks the server's own settings too, because a change could reach the snapshot and the file
  // without reaching the running server.
  EXPECT_EQ(host_running(shared)->backend.server.running_settings()->folders, expected);
  const ferrun_core::fs::RealFileSystem fs;
  auto saved = settings::load_settings(fs, f.settings_file());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->folders, expected);
}

TEST(BackendHost, NoticesKeepTheNewestFiveWithoutARepeatOfTheLast) {
  HostFixture f;
  auto config = f.config();
  // With the start refused, no backend can add messages of its own, and a failed start leaves no
  // notice. The list then holds just what the test pushes.
  config.compose = refused_compose;
  BackendHost host(std::move(config), HostFixture::runtime());
  auto& shared = *host.shared();
  using K = NoticeKind;
  struct Case {
    const char* name;
    std::vector<Notice> pushed;
    std::vector<Notice> kept;
  };
  const std::vector<Case> cases{
      {"six different",
       {{"1"}, {"2"}, {"3"}, {"4"}, {"5"}, {"6"}},
       {{"2"}, {"3"}, {"4"}, {"5"}, {"6"}}},
      {"the same twice in a row", {{"a", K::Error}, {"a", K::Error}}, {{"a", K::Error}}},
      {"the same text in another kind",
       {{"a", K::Error}, {"a", K::Warning}},
       {{"a", K::Error}, {"a", K::Warning}}},
      {"a repeat that is not the last", {{"a"}, {"b"}, {"a"}}, {{"a"}, {"b"}, {"a"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one host, so what the previous case left has to be cleared first.
    host_dismiss_notices(shared);
    for (const auto& n : c.pushed) host_push_notice(shared, n);
    EXPECT_EQ(host.snapshot().notices, c.kept);
  }
  // Five stored and the settings error make six, the error last.
  host_dismiss_notices(shared);
  // The settings error is kept apart from the stored notices and does not count towards their
  // limit of five: "0" to "4" all stay and the error becomes the sixth.
  for (int i = 0; i < 5; ++i) host_push_notice(shared, {std::to_string(i)});
  host_set_settings_error(shared, "server: busy");
  const auto notices = host.snapshot().notices;
  ASSERT_EQ(notices.size(), 6u);
  EXPECT_EQ(notices.back(),
            (Notice{std::string(kSettingsNotAppliedPrefix) + "server: busy", K::Error}));
}

TEST(BackendHost, MessagesFromTheBackendBecomeErrorNotices) {
  HostFixture f;
  auto host = f.running_host();
  ASSERT_TRUE(host);
  const auto stack = host_running(*host->shared());
  host_dismiss_notices(*host->shared());
  stack->backend.events->emit(ferrun_core::LibraryEvent::Warning{"The cache folder is gone."});
  stack->backend.events->emit(ferrun_core::LibraryEvent::Warning{"The cache folder is gone."});
  // Events are handled in order on another thread, so once this one is shown the two equal
  // warnings have been dealt with. They leave one notice, since the second repeats the last.
  stack->backend.events->emit(ferrun_core::LibraryEvent::Warning{"Another one."});
  ASSERT_TRUE(wait_long([&] { return last_notice_is(*host, "Another one."); }));
  EXPECT_EQ(notices_of(*host),
            (std::vector<Notice>{{"The cache folder is gone.", NoticeKind::Error},
                                 {"Another one.", NoticeKind::Error}}));
}

TEST(BackendHost, ShutdownAskedTwiceRunsOnceAndTheSecondCallerWaits) {
  HostFixture f;
  ferrun_core::testing::LogCapture logs;
  auto host = f.running_host();
  ASSERT_TRUE(host);
  // This reference keeps the backend alive past the shutdown, so that both threads can still ask
  // its server whether the stop has finished.
  auto stack = host_running(*host->shared());
  std::atomic<int> finished_before_return{0};
  auto stop = [&] {
    host_shutdown_once_blocking(host->shared());
    // Checked right after the call returns: a second caller that came back early, while the first
    // was still stopping the server, would leave the count at 1.
    if (stack->backend.server.stop_finished()) finished_before_return.fetch_add(1);
  };
  std::thread first(stop);
  std::thread second(stop);
  first.join();
  second.join();
  EXPECT_EQ(finished_before_return.load(), 2) << "each caller returns after the stop";
  stack.reset();  // the backend's parts go with the host, before its runtime
  host.reset();   // the drop finds the shutdown done
  // Read after the host is gone, so a second stop run by its destructor would show up here as
  // well.
  const auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "info ferrun_gui::compose: backend stopped"), 1);
}

// A firewall that answers only when let go, counting the listings asked for.
class HeldFirewall final : public ferrun_server::diagnostics::DiagnosticsProvider {
 public:
  std::atomic<int> listings{0};
  std::atomic<bool> hold{false};
  ferrun_core::sync::ShutdownSignal release;

  asio::awaitable<ferrun_server::diagnostics::DiagnosticsResult<std::string>> firewall_listing()
      override {
    // Counted before the wait, so a test can see that a check has reached the firewall while it is
    // still held there.
    listings.fetch_add(1);
    if (hold.load()) co_await release.wait();
    // An error is still an answer: the host makes an undetermined report of it, which is what the
    // tests wait for at start.
    co_return std::unexpected(ferrun_server::diagnostics::DiagnosticsError{"no firewall here"});
  }
  asio::awaitable<
      ferrun_server::diagnostics::DiagnosticsResult<ferrun_server::diagnostics::NetworkCategory>>
  network_category() override {
    co_return std::unexpected(ferrun_server::diagnostics::DiagnosticsError{"no category here"});
  }
  std::optional<std::string> current_exe() override { return std::nullopt; }
};

TEST(BackendHost, ARefreshWhileOneRunsReturnsAtOnceAndAToolThatAppearedIsNoticedOnce) {
  HostFixture f;
  auto firewall = std::make_shared<HeldFirewall>();
  auto config = f.config();
  config.firewall = firewall;
  BackendHost host(std::move(config), HostFixture::runtime());
  const auto& shared = host.shared();
  ASSERT_TRUE(wait_long([&] {
    const auto s = host.snapshot();
    return is_running(s) && s.firewall && !s.checks_running;
  }));
  // The check at start accounts for one listing; the later counts of 2 and 3 build on it.
  ASSERT_EQ(firewall->listings.load(), 1);
  {
    // As if ffprobe had been missing when last looked for.
    std::lock_guard lock(shared->diagnostics_mutex);
    // A notice needs a change from missing to found, so the earlier find is erased. The block ends
    // the lock before the next refresh, which may need the same mutex.
    shared->diagnostics.tools->ffprobe.found.reset();
  }

  firewall->hold = true;
  asio::co_spawn(shared->executors.runtime, host_refresh_checks(shared), asio::detached);
  // The second refresh must not begin until the first is held inside the firewall, or the two
  // might not overlap and the test would prove nothing.
  ASSERT_TRUE(wait_long([&] { return firewall->listings.load() == 2; }));
  EXPECT_TRUE(host.snapshot().checks_running);
  auto second =
      asio::co_spawn(shared->executors.runtime, host_refresh_checks(shared), asio::use_future);
  // A timed wait turns a refresh that blocks behind the first into a failed assertion instead of a
  // test that hangs.
  ASSERT_EQ(second.wait_for(seconds(30)), std::future_status::ready) << "it waits for nothing";
  EXPECT_EQ(firewall->listings.load(), 2) << "no second check starts";
  EXPECT_TRUE(host.snapshot().checks_running);

  // Cleared before the release so that the third refresh, further down, goes straight through
  // without waiting on the signal.
  firewall->hold = false;
  firewall->release.trigger();
  ASSERT_TRUE(wait_long([&] { return !host.snapshot().checks_running; }));
  const std::vector<Notice> noticed{{std::string(kToolAppearedNotice), NoticeKind::Info}};
  EXPECT_EQ(host.snapshot().notices, noticed);
  ASSERT_TRUE(host.snapshot().tools);
  EXPECT_TRUE(host.snapshot().tools->ffprobe.found);

  auto again =
      asio::co_spawn(shared->executors.runtime, host_refresh_checks(shared), asio::use_future);
  ASSERT_EQ(again.wait_for(seconds(120)), std::future_status::ready);
  // The count shows that this refresh really did a new check, so the unchanged notices come from
  // ffprobe having been found before and not from a skipped run.
  EXPECT_EQ(firewall->listings.load(), 3);
  EXPECT_EQ(host.snapshot().notices, noticed) << "found again: nothing new to say";
}

// Linux lists each thread of the process as a folder under /proc/self/task, with its name and a
// newline in "comm". The kernel keeps at most 15 characters of a name, so a longer one would never
// match.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    // A thread that ends meanwhile cannot be read any more; it is not counted.
    std::string comm;
    // The stream's buffer is read directly, so a failed read can surface as an exception here. A
    // file that no longer opens gives an empty text instead, which matches no name.
    try {
      comm = file_text(task.path() / "comm");
    } catch (const std::exception&) {
      continue;
    }
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++count;
  }
  return count;
}

TEST(HostRuntime, TheWindowsRuntimeNamesEveryThreadAndStopsWithinItsBound) {
  const std::string name = "server-rt";
  // Taken as a baseline, so threads of the same name that already exist do not upset the sums:
  // from 0, the runtime has to bring the count to 36.
  const std::size_t before = threads_named(name);
  auto runtime = std::make_unique<HostRuntime>(window_runtime_options());
  // Polled because a thread may exist for a moment before it carries its name.
  EXPECT_TRUE(wait_long([&] { return threads_named(name) == before + 4 + 32; }, seconds(30)))
      << threads_named(name);
  EXPECT_TRUE(runtime->shutdown(kRuntimeShutdownLimit));
  // Counted once, without polling: the threads have to be gone by the time shutdown returns true.
  EXPECT_EQ(threads_named(name), before);
}

}  // namespace
}  // namespace ferrun_gui::compose::host_test
