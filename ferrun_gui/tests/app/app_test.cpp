// The App without a window: construction, the snapshot merge, the frame logic's visibility
// rules and the dispatch of the frame's actions.
#include "ferrun_gui/app/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/fake_host_link.hpp"

namespace ferrun_gui::app::app_test {
namespace {

using ferrun_core::settings::Settings;
using ferrun_core::settings::ThemePreference;
using testing::FakeDialogs;
using testing::FakeHostLink;
using testing::FakeWindowSystem;
using testing::running_snapshot;

// Drives the App's frame logic with a fake window, backend, tray, dialogs and clock, and checks
// what reaches each of them. Harness hands the fakes to app_new and keeps raw pointers for looking
// into them. A test then sets backend->next, moves the clock or queues a tray command, and calls
// app_logic or apply_frame_actions itself, so each step of a frame happens when the test says so.
// The pickers and the show-request file take real time instead, so their tests poll against a
// deadline.
class FakeIcon final : public tray::TrayIconHandle {
 public:
  const std::vector<std::string>& item_ids() const override { return ids; }
  // Only the pause entry has a check mark; any other id reads as unchecked, and set_checked
  // ignores it.
  bool checked(std::string_view id) const override { return id == "pause" && paused_mark; }
  void set_checked(std::string_view id, bool on) override {
    if (id == "pause") paused_mark = on;
  }
  std::expected<void, std::string> set_tooltip(std::string_view text) override {
    // Each text is kept in order, so a test can look at the last one with back().
    tooltips.emplace_back(text);
    return {};
  }
  std::vector<std::string> ids{"show", "pause", "quit"};
  bool paused_mark = false;
  std::vector<std::string> tooltips;
};

// Cuts the debug text at its first parenthesis, which leaves the kind without its values. A text
// with no parenthesis is kept whole, because find then gives npos.
std::string kind_of(const HostAction& action) {
  const auto debug = ui_action_debug(action);
  return debug.substr(0, debug.find('('));
}

// Measures real time, not the Harness clock. The condition is tested before the deadline, so one
// that already holds returns true without sleeping.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The lambdas given to the services capture `this`, so a Harness must stay where it was built.
// `app` is declared last and is therefore destroyed first, while the window and the clock value it
// uses still exist.
struct Harness {
  FakeWindowSystem window;
  // The objects behind these three pointers are handed over to the App's services, so the pointers
  // are good only as long as their new owner keeps them. `icon` stays null in a harness without a
  // tray.
  FakeHostLink* backend = nullptr;
  FakeDialogs* dialogs = nullptr;
  FakeIcon* icon = nullptr;
  std::optional<tray::TraySender> tray_sender;
  // The App's time moves only through advance(), which makes refresh periods exact however slowly
  // the test runs.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  std::unique_ptr<App> app;

  struct Options {
    bool tray = true;
    bool minimized = false;
    HostSnapshot first = running_snapshot();
    std::optional<std::filesystem::path> show_request_folder = std::nullopt;
  };

  explicit Harness(Options options) {
    AppServices services;
    services.clock = [this] { return now; };
    if (options.tray) {
      services.make_tray = [this](tray::RepaintFn) -> std::expected<tray::Tray, std::string> {
        // The App gets the receiving end and the test keeps the sender, through which tray_click
        // plays the user.
        auto [sender, receiver] = tray::tray_channel();
        tray_sender.emplace(std::move(sender));
        auto made = std::make_unique<FakeIcon>();
        icon = made.get();
        return tray::Tray{
            .commands = std::move(receiver), .icon = std::move(made), .pause_id = "pause"};
      };
    } else {
      services.make_tray = [](tray::RepaintFn) -> std::expected<tray::Tray, std::string> {
        return std::unexpected(std::string("no tray host"));
      };
    }
    // The link sits in a unique_ptr behind a shared_ptr, which keeps the lambda copyable. The call
    // moves the link out, so a second call would return null.
    auto fake = std::make_unique<FakeHostLink>(std::move(options.first));
    backend = fake.get();
    services.start_backend = [fake =
                                  std::make_shared<std::unique_ptr<FakeHostLink>>(std::move(fake))](
                                 RepaintFn) -> std::expected<std::unique_ptr<HostLink>, GuiError> {
      return std::unique_ptr<HostLink>(std::move(*fake));
    };
    auto picker = std::make_unique<FakeDialogs>();
    dialogs = picker.get();
    services.dialogs = std::move(picker);
    services.repaint = [] {};
    // A short period keeps the show-request test from waiting long in real time.
    services.show_request_period = std::chrono::milliseconds(10);
    app = app_new(window, std::move(services), options.show_request_folder, options.minimized);
  }

  // Only queues the command; it takes effect in the next app_logic. Needs a harness with a tray,
  // as tray_sender is empty otherwise.
  void tray_click(tray::TrayCommand command) { ASSERT_TRUE(tray_sender->send(command)); }
  void advance(std::chrono::milliseconds by) { now += by; }
  std::vector<std::string> sent_kinds() const {
    std::vector<std::string> out;
    for (const auto& a : backend->sent) out.push_back(kind_of(a));
    return out;
  }
};

// Works on its own copy of the snapshot and replaces the settings pointer, so a settings object
// shared with other snapshots is not changed.
HostSnapshot with_settings(HostSnapshot s, const Settings& settings) {
  s.settings = std::make_shared<const Settings>(settings);
  return s;
}

TEST(AppVisibility, CloseHidesToTrayOnlyWithTrayAndSettingAndNoQuit) {
  struct Case {
    const char* name;
    bool tray;
    bool close_to_tray;
    bool quit_first;
    bool hides;
  };
  // The first row meets every condition for hiding. Each of the others breaks exactly one, so a
  // failing row names the condition that is no longer honoured.
  const Case cases[] = {
      {"tray and close_to_tray", true, true, false, true},
      {"close_to_tray off", true, false, false, false},
      {"no tray", false, true, false, false},
      {"quit from the tray", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.app.close_to_tray = c.close_to_tray;
    Harness h({.tray = c.tray, .first = with_settings(running_snapshot(), settings)});
    // Queued before the close, so that one app_logic call meets both and must let the quit win.
    if (c.quit_first) h.tray_click(tray::TrayCommand::quit());
    h.window.closing = true;  // the user clicks the window's close box
    app_logic(*h.app, h.window);
    EXPECT_EQ(h.app->hidden, c.hides);
    // Hiding takes the close request back; in the other cases it is left standing and the window
    // goes on to close.
    EXPECT_EQ(h.window.closing, !c.hides);
    EXPECT_EQ(h.app->quitting, c.quit_first);
    if (c.hides) {
      EXPECT_EQ(h.backend->visibility.back(), false);
      EXPECT_TRUE(h.window.frame_requests.empty()) << "a hidden window asks for no frames";
    }
  }
}

// The action sets both quitting and closing. The app_logic after it must see quitting and not turn
// the close into a hide.
TEST(AppVisibility, QuitInTheNavigationClosesEvenWithCloseToTray) {
  Harness h({});
  apply_frame_actions(*h.app, h.window, {UiAction{UiAction::Quit{}}});
  EXPECT_TRUE(h.app->quitting);
  ASSERT_TRUE(h.window.closing);
  app_logic(*h.app, h.window);
  EXPECT_TRUE(h.window.closing) << "the close proceeds";
  EXPECT_FALSE(h.app->hidden);
}

TEST(AppVisibility, MinimizedStartsHiddenOnlyWithATray) {
  {
    Harness h({.tray = true, .minimized = true});
    EXPECT_TRUE(h.app->hidden);
    // The whole list is compared: app_new reports the visibility once, and reports it as hidden
    // from the start rather than as shown and then hidden.
    EXPECT_EQ(h.backend->visibility, std::vector<bool>{false});
    EXPECT_EQ(h.window.calls, std::vector<std::string>{"hide"});
  }
  {
    Harness h({.tray = false, .minimized = true});
    EXPECT_FALSE(h.app->hidden);
    // Without a tray the minimized option has no effect, and the window gets no call at all.
    EXPECT_EQ(h.backend->visibility, std::vector<bool>{true});
    EXPECT_TRUE(h.window.calls.empty());
  }
}

TEST(AppVisibility, HiddenTakesNoSnapshotsAndShowingRefreshesAtOnce) {
  Harness h({.tray = true, .minimized = true});
  // app_new may take snapshots of its own, so the checks below count from here.
  const int at_start = h.backend->snapshots;
  // Far longer than a refresh period: a visible window would take a snapshot in this frame.
  h.advance(std::chrono::seconds(5));
  app_logic(*h.app, h.window);
  EXPECT_EQ(h.backend->snapshots, at_start);

  h.tray_click(tray::TrayCommand::show_window());
  app_logic(*h.app, h.window);
  EXPECT_FALSE(h.app->hidden);
  EXPECT_EQ(h.backend->snapshots, at_start + 1) << "showing refreshes in that frame";
  EXPECT_EQ(h.backend->visibility.back(), true);
  EXPECT_EQ(h.window.calls.back(), "show");

  // The period counts from the refresh made on showing. At 249 ms nothing is due; one more
  // millisecond makes 250 and the snapshot is taken, so the limit itself counts as due.
  h.advance(std::chrono::milliseconds(249));
  app_logic(*h.app, h.window);
  EXPECT_EQ(h.backend->snapshots, at_start + 1);
  h.advance(std::chrono::milliseconds(1));
  app_logic(*h.app, h.window);
  EXPECT_EQ(h.backend->snapshots, at_start + 2);
  EXPECT_EQ(h.window.frame_requests.back(), kRefreshPeriod);
}

TEST(AppVisibility, AHiddenWindowHoldsNoLibraryRecordAndShowingMakesTheRowsAgain) {
  const auto id = *ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa");
  auto library_of = [&](std::uint64_t revision, std::string title) {
    ferrun_core::library::LibraryItem item{.id = id};
    item.title = std::move(title);
    return ferrun_core::library::library_snapshot_from_items(revision, 0, {std::move(item)}, {},
                                                             {});
  };
  struct Case {
    const char* name;
    bool minimized;
  };
  for (const Case& c : {Case{"closed to the tray", false}, Case{"started minimized", true}}) {
    SCOPED_TRACE(c.name);
    Settings settings;
    settings.app.close_to_tray = true;
    HostSnapshot first = with_settings(running_snapshot(), settings);
    first.library = library_of(1, "Old");
    // A weak pointer watches the record without keeping it alive; expired() below then tells
    // whether anyone still holds it.
    const std::weak_ptr<const ferrun_core::library::SnapshotItem> old_record(
        first.library->items.records().at(0));
    // `first` is moved in, so the test itself keeps no snapshot that would hold the old record.
    Harness h({.tray = true, .minimized = c.minimized, .first = std::move(first)});
    model::library_view_select(h.app->library.view, id);
    // Only a window that starts visible has rows to let go of. The one started minimized must not
    // have kept the record in the first place.
    if (!c.minimized) {
      ASSERT_EQ(h.app->library.view.rows.size(), 1u);
      h.window.closing = true;
      app_logic(*h.app, h.window);
    }
    ASSERT_TRUE(h.app->hidden);
    // The host moves on while the window is hidden: nothing but the window could still
    // hold the record it replaced.
    h.backend->next.library = library_of(2, "New");
    h.advance(std::chrono::seconds(5));
    app_logic(*h.app, h.window);
    EXPECT_TRUE(old_record.expired());

    h.tray_click(tray::TrayCommand::show_window());
    app_logic(*h.app, h.window);
    ASSERT_EQ(h.app->library.view.rows.size(), 1u);
    EXPECT_EQ(h.app->library.view.rows[0].title(), "New");
    // The selection is stored as an id, not as a record, so it outlives the dropped rows and fits
    // the new record with the same id.
    EXPECT_EQ(h.app->library.view.selected_id, id) << "the selection stays";
    EXPECT_EQ(h.app->library_rows.revision, 2u);
  }
}

TEST(AppVisibility, ShowRequestFileShowsTheHiddenWindow) {
  // Declared before the harness, so the folder outlives the App that looks into it.
  ferrun_core::testing::TempDir dir;
  Harness h({.tray = true, .minimized = true, .show_request_folder = dir.path()});
  ASSERT_TRUE(h.app->hidden);
  { std::ofstream(dir.path() / "show.request") << ""; }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Finding the file takes real time, and the App acts on it only inside app_logic, so the loop
  // both sleeps and runs frames.
  while (h.app->hidden && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app_logic(*h.app, h.window);
  }
  EXPECT_FALSE(h.app->hidden);
  EXPECT_EQ(h.backend->visibility.back(), true);
  // The request is used up: a file left behind would be there to show the window again.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "show.request"));
}

TEST(AppTray, PauseSendsTheCheckMarkAndTheTrayFollowsThePausedFlag) {
  Harness h({});
  // The mark says paused while the command below carries false. The expected PauseJobs with true
  // therefore proves that the mark decides, not the command's value.
  h.icon->paused_mark = true;  // the user ticked "Pause background work"
  h.tray_click(tray::TrayCommand::set_paused(false));
  app_logic(*h.app, h.window);
  ASSERT_EQ(h.sent_kinds(), std::vector<std::string>{"PauseJobs"});
  EXPECT_TRUE(std::get<UiAction::PauseJobs>(h.backend->sent[0].value).paused);

  // The tooltip is checked after a snapshot that reports the pause, since it follows the host's
  // state.
  auto paused = running_snapshot();
  paused.jobs.paused = true;
  h.backend->next = paused;
  h.advance(kRefreshPeriod);
  app_logic(*h.app, h.window);
  ASSERT_FALSE(h.icon->tooltips.empty());
  EXPECT_EQ(h.icon->tooltips.back(), tray::kTooltipPaused);
}

TEST(AppMerge, PortChangeSendsOneRunDiagnosticsAndTheFirstSnapshotNone) {
  Harness h({});
  EXPECT_TRUE(h.sent_kinds().empty());
  Settings moved;
  moved.network.port = 47801;
  h.backend->next = with_settings(running_snapshot(), moved);
  // Two refreshes see the same new port. Only the first is a change from the port before it, so
  // exactly one RunDiagnostics goes out.
  h.advance(kRefreshPeriod);
  app_logic(*h.app, h.window);
  h.advance(kRefreshPeriod);
  app_logic(*h.app, h.window);
  EXPECT_EQ(h.sent_kinds(), std::vector<std::string>{"RunDiagnostics"});
}

TEST(AppMerge, SavedSettingsReplaceAnUneditedDraftAndOnlyTheFoldersOfAnEditedOne) {
  Harness h({});
  Settings next;
  next.folders = {{.path = "/srv/videos", .enabled = true}};
  next.jobs.max_probe = 4;

  // The draft still equals the saved settings here, so the new ones replace it whole, max_probe 4
  // included.
  follow_saved_settings(*h.app, next);
  EXPECT_TRUE(ferrun_core::settings::settings_equal(h.app->settings.draft_settings, next));

  h.app->settings.draft_settings.library.settle_seconds = 99;  // an edit
  Settings later = next;
  later.folders.push_back({.path = "/srv/more", .enabled = false});
  // Saved goes from 4 to 8 while the draft is edited. The draft keeps the 4 it took over in the
  // first step, and only its folder list follows.
  later.jobs.max_probe = 8;
  follow_saved_settings(*h.app, later);
  const auto& draft = h.app->settings.draft_settings;
  EXPECT_EQ(draft.folders, later.folders);
  EXPECT_EQ(draft.library.settle_seconds, 99u);
  EXPECT_EQ(draft.jobs.max_probe, 4u) << "other draft values stay as edited";
  EXPECT_TRUE(ferrun_core::settings::settings_equal(h.app->settings.saved_settings, later));
}

TEST(AppMerge, RowsRebuildOnANewRevisionOrMinuteOnly) {
  Harness h({});
  ASSERT_EQ(h.app->library_rows.revision, 1u);
  const auto minute = h.app->library_rows.minute;
  auto s = running_snapshot();
  // Half a minute stays within the minute only if running_snapshot() has a time in the first half
  // of one; a change to that time can break this step.
  s.taken_ms += 30'000;  // same minute, same revision
  app_merge_snapshot(*h.app, s);
  EXPECT_EQ(h.app->library_rows.minute, minute);
  // The first millisecond of the next minute, with the revision unchanged, so the minute alone
  // causes the rebuild.
  s.taken_ms = (*minute + 1) * 60'000;
  app_merge_snapshot(*h.app, s);
  EXPECT_EQ(h.app->library_rows.minute, *minute + 1);
  // Now the time stays and the revision alone changes, from 1 to 2.
  s.library = ferrun_core::library::library_snapshot_empty(2, s.taken_ms);
  app_merge_snapshot(*h.app, s);
  EXPECT_EQ(h.app->library_rows.revision, 2u);
}

TEST(AppMerge, KeepsTheSnapshotWithoutItsLibraryAndALogEvenWhenItHasNone) {
  Harness h({});
  auto s = running_snapshot();
  s.library = ferrun_core::library::library_snapshot_empty(2, s.taken_ms);
  const std::weak_ptr library(s.library);
  s.log_tail = nullptr;
  s.notices = {{"kept"}};
  // Moved, not copied: a library pointer left in `s` would keep the library alive and the
  // expired() check would fail.
  app_merge_snapshot(*h.app, std::move(s));
  EXPECT_EQ(h.app->library_rows.revision, 2u) << "the rows follow the library";
  EXPECT_TRUE(library.expired()) << "a hidden window would keep an old library alive";
  ASSERT_NE(h.app->snapshot.log_tail, nullptr) << "the Log card reads it";
  EXPECT_TRUE(h.app->snapshot.log_tail->empty());
  ASSERT_EQ(h.app->snapshot.notices.size(), 1u);
  EXPECT_EQ(h.app->snapshot.notices[0].text, "kept");
}

TEST(AppTheme, SystemAtStartWritesNothingAndEachChangeWritesOnce) {
  Harness h({});
  // The default theme is already in force, so a frame without a change must not write it again.
  app_logic(*h.app, h.window);
  EXPECT_TRUE(h.window.themes.empty());
  Settings dark;
  dark.app.theme = ThemePreference::Dark;
  h.backend->next = with_settings(running_snapshot(), dark);
  // Three refreshes bring the same settings, and only the first differs from what was applied. The
  // same holds for the way back, which leaves two writes for six refreshes.
  for (int i = 0; i < 3; ++i) {
    h.advance(kRefreshPeriod);
    app_logic(*h.app, h.window);
  }
  h.backend->next = running_snapshot();
  for (int i = 0; i < 3; ++i) {
    h.advance(kRefreshPeriod);
    app_logic(*h.app, h.window);
  }
  EXPECT_EQ(h.window.themes, (std::vector{ThemePreference::Dark, ThemePreference::System}));
}

// Runs the frame logic until the open picker's answer has been taken.
void until_picker_closed(Harness& h) {
  // The picker stays busy until app_logic takes its answer, so waiting without running frames
  // would never end it. The App's clock stands still meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (h.app->picker->busy() && std::chrono::steady_clock::now() < deadline) {
    app_logic(*h.app, h.window);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(h.app->picker->busy()) << "the picker's answer was not taken";
}

TEST(AppActions, TheWindowsOwnKindsStayAndTheRestGoToTheBackend) {
  Harness h({});
  // One answer for each picker, in the order they open: a folder, a cancel, then a file.
  h.dialogs->answers = {std::filesystem::path("/srv/new"), std::nullopt,
                        std::filesystem::path("/opt/ffmpeg")};
  Actions actions;
  actions.push_back(UiAction{UiAction::ShowPanel{Panel::Settings}});
  actions.push_back(UiAction{UiAction::PickFolder{}});  // chosen
  actions.push_back(UiAction{UiAction::CopyText{"log"}});
  actions.push_back(UiAction{UiAction::Rescan{}});
  actions.push_back(UiAction{UiAction::DismissNotices{}});
  actions.push_back(UiAction{UiAction::RunSelfTest{}});
  apply_frame_actions(*h.app, h.window, std::move(actions));
  until_picker_closed(h);
  apply_frame_actions(*h.app, h.window, {UiAction{UiAction::PickFolder{}}});  // cancelled
  until_picker_closed(h);
  apply_frame_actions(*h.app, h.window, {UiAction{UiAction::PickPath{PathTarget::Ffmpeg}}});
  until_picker_closed(h);

  EXPECT_EQ(h.app->panel, Panel::Settings);
  // AddFolder comes last although PickFolder was the second action: it is sent only once the
  // picker has answered, after the rest of that batch. The cancelled picker adds nothing.
  EXPECT_EQ(h.sent_kinds(),
            (std::vector<std::string>{"Rescan", "DismissNotices", "RunSelfTest", "AddFolder"}));
  EXPECT_EQ(std::get<UiAction::AddFolder>(h.backend->sent[3].value).path, "/srv/new");
  EXPECT_EQ(h.dialogs->shown,
            (std::vector<std::string>{"folder: Add a library folder",
                                      "folder: Add a library folder", "file: Choose ffmpeg"}));
  // The chosen path goes into the draft only; nothing is sent for it.
  EXPECT_EQ(h.app->settings.draft_settings.tools.ffmpeg_path, "/opt/ffmpeg");
  EXPECT_FALSE(h.app->settings.saved_settings.tools.ffmpeg_path) << "saved settings untouched";
  EXPECT_EQ(h.window.copied, std::vector<std::string>{"log"});
  EXPECT_FALSE(h.app->quitting);
}

TEST(AppActions, PickPathTargetsTheirFieldAndCancelChangesNothing) {
  struct Case {
    PathTarget target;
    const char* shown;
  };
  const Case cases[] = {{PathTarget::CacheDir, "folder: Choose the cache folder"},
                        {PathTarget::Ffmpeg, "file: Choose ffmpeg"},
                        {PathTarget::Ffprobe, "file: Choose ffprobe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    Harness h({});
    // The first picker chooses a path, the second is cancelled.
    h.dialogs->answers = {std::filesystem::path("/chosen"), std::nullopt};
    apply_frame_actions(*h.app, h.window, {UiAction{UiAction::PickPath{c.target}}});
    until_picker_closed(h);
    const auto& d = h.app->settings.draft_settings;
    const auto field = c.target == PathTarget::CacheDir ? d.cache.dir
                       : c.target == PathTarget::Ffmpeg ? d.tools.ffmpeg_path
                                                        : d.tools.ffprobe_path;
    EXPECT_EQ(field, std::filesystem::path("/chosen"));
    // Taken after the first choice, so a cancel that cleared the field would show as a difference.
    const Settings before = h.app->settings.draft_settings;
    apply_frame_actions(*h.app, h.window, {UiAction{UiAction::PickPath{c.target}}});
    until_picker_closed(h);
    EXPECT_TRUE(ferrun_core::settings::settings_equal(h.app->settings.draft_settings, before));
    EXPECT_EQ(h.dialogs->shown, (std::vector<std::string>{c.shown, c.shown}));
    EXPECT_TRUE(h.backend->sent.empty());
  }
}

TEST(AppActions, AnOpenPickerLeavesTheFrameLoopRunningAndIsTheOnlyOne) {
  Harness h({});
  h.dialogs->answers = {std::filesystem::path("/srv/new")};
  // Keeps the dialog open until release(), which makes the overlap with the frames below certain
  // and not a matter of timing.
  h.dialogs->hold();
  apply_frame_actions(*h.app, h.window, {UiAction{UiAction::PickFolder{}}});
  // The dialog opens on the picker's own thread, so it may not be open yet when
  // apply_frame_actions returns.
  ASSERT_TRUE(wait_until([&] { return h.dialogs->open(); }));

  // While the user chooses, frames go on: the snapshot is merged, actions are applied,
  // and a second picker is not stacked on the first.
  h.backend->next = running_snapshot();
  // A different time makes the new snapshot distinguishable from the one merged at the start.
  h.backend->next.taken_ms += 60'000;
  h.advance(kRefreshPeriod);
  app_logic(*h.app, h.window);
  EXPECT_EQ(h.app->snapshot.taken_ms, h.backend->next.taken_ms);
  apply_frame_actions(*h.app, h.window,
                      {UiAction{UiAction::PickPath{PathTarget::Ffprobe}},
                       UiAction{UiAction::PickFolder{}}, UiAction{UiAction::Rescan{}}});
  // Both picker requests are dropped while one is open, but the Rescan in the same batch still
  // goes out.
  EXPECT_EQ(h.sent_kinds(), std::vector<std::string>{"Rescan"});
  EXPECT_TRUE(h.app->picker->busy());

  h.dialogs->release();
  until_picker_closed(h);
  EXPECT_EQ(h.sent_kinds(), (std::vector<std::string>{"Rescan", "AddFolder"}));
  // The dropped requests were not queued either: no second dialog follows once the first has
  // closed.
  EXPECT_EQ(h.dialogs->shown, std::vector<std::string>{"folder: Add a library folder"});
  EXPECT_FALSE(h.app->settings.draft_settings.tools.ffprobe_path);
}

TEST(AppActions, ThePickersAnswerWakesTheFrameLoop) {
  FakeDialogs dialogs;
  dialogs.answers = {std::filesystem::path("/srv/x")};
  // Atomic, because the wake-up can come from the picker's thread while the test reads the count.
  // The picker is declared after it and the dialogs, so it is gone before either.
  std::atomic<int> wakes{0};
  PickerThread picker(dialogs, [&] { wakes.fetch_add(1); });
  ASSERT_TRUE(picker.open({PathTarget::CacheDir}, "Choose the cache folder"));
  ASSERT_TRUE(wait_until([&] { return wakes.load() > 0; }));
  // Taken right after the wake-up without another wait: the answer must be stored before the
  // wake-up is given, or a woken frame would find nothing.
  const auto done = picker.take();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->what, PickFor{PathTarget::CacheDir});
  EXPECT_EQ(done->chosen, std::filesystem::path("/srv/x"));
  EXPECT_FALSE(picker.take()) << "taken once";
}

TEST(AppActions, ClosingTheWindowClosesAnOpenPicker) {
  FakeDialogs dialogs;
  // With the dialog held and never released, only a cancel can end it; a picker that did not
  // cancel would hang the test here.
  dialogs.hold();
  {
    PickerThread picker(dialogs, [] {});
    ASSERT_TRUE(picker.open({PickFor::NewFolder{}}, "Add a library folder"));
    // Makes sure the destructor meets a dialog that is really open, not one still about to start.
    ASSERT_TRUE(wait_until([&] { return dialogs.open(); }));
  }  // waits for the picker's thread, which ends only when the picker is closed
  EXPECT_TRUE(dialogs.cancelled());
  EXPECT_FALSE(dialogs.open());
}

TEST(AppMerge, AnEmptyLibraryIsTheFirstRunOnlyOnceItCannotBeLoadingAnyMore) {
  using ferrun_core::watch::FolderWatchStatus;
  namespace library = ferrun_core::library;
  const auto folder = [](FolderWatchStatus::State state) {
    FolderWatchStatus status;
    status.path = "/srv/videos";
    status.state = std::move(state);
    return status;
  };
  // Only the revision and the count are set. That is enough for a library that is not empty, which
  // must not count as loading even during a scan.
  auto one_title = std::make_shared<library::LibrarySnapshot>();
  one_title->revision = 5;
  one_title->item_count = 1;
  // The second argument of library_snapshot_empty is the time it was built, and 0 means not yet.
  // Only the first two rows are loading: the server still starts, or an unbuilt library waits for
  // a running scan. Each later row takes away one such reason, by a finished or failed scan, no
  // folder, a built library, a title or a failed backend.
  const struct {
    const char* name;
    ferrun_core::ServerStatus status;
    library::SharedSnapshot library;
    std::vector<FolderWatchStatus> folders;
    bool loading;
  } cases[] = {
      {"the server starts",
       ferrun_core::ServerStatus::Starting{},
       library::library_snapshot_empty(0, 0),
       {},
       true},
      {"not built yet while the first scan runs",
       ferrun_core::ServerStatus::Running{},
       library::library_snapshot_empty(9, 0),
       {folder(FolderWatchStatus::Scanning{})},
       true},
      {"not built, and the scan found nothing",
       ferrun_core::ServerStatus::Running{},
       library::library_snapshot_empty(9, 0),
       {folder(FolderWatchStatus::Listed{})},
       false},
      {"not built, the folder cannot be read",
       ferrun_core::ServerStatus::Running{},
       library::library_snapshot_empty(9, 0),
       {folder(FolderWatchStatus::Unreadable{"gone"})},
       false},
      {"no folder at all",
       ferrun_core::ServerStatus::Running{},
       library::library_snapshot_empty(9, 0),
       {},
       false},
      {"built empty while a rescan runs",
       ferrun_core::ServerStatus::Running{},
       library::library_snapshot_empty(9, 1'700'000'000'000),
       {folder(FolderWatchStatus::Scanning{})},
       false},
      {"titles",
       ferrun_core::ServerStatus::Running{},
       one_title,
       {folder(FolderWatchStatus::Scanning{})},
       false},
      {"the backend failed",
       ferrun_core::ServerStatus::failed("no port"),
       library::library_snapshot_empty(0, 0),
       {},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = running_snapshot();
    s.server.status = c.status;
    s.server.folder_statuses = c.folders;
    s.library = c.library;
    // Checked twice: the rule by itself, then the flag app_new stores with the rows from the same
    // snapshot.
    EXPECT_EQ(library_may_be_loading(s), c.loading);
    Harness h({.first = s});
    EXPECT_EQ(h.app->library_rows.loading, c.loading);
  }
}

TEST(AppActions, RevertRestoresTheSavedValuesAndClearsTheMessages) {
  Harness h({});
  // Sets everything an unfinished edit can leave behind, and the port notice as well, which is no
  // part of the edit and must survive the revert.
  h.app->settings.draft_settings.jobs.max_remux = 7;
  h.app->settings.draft_error = "invalid settings: jobs.max_remux: 7 is outside 1..=8";
  h.app->settings.pending_rename = panels::PendingRename{.title_count = 2, .change = {}};
  h.app->settings.port_notice = 47801;
  apply_frame_actions(*h.app, h.window, {UiAction{UiAction::RevertSettings{}}});
  EXPECT_TRUE(ferrun_core::settings::settings_equal(h.app->settings.draft_settings,
                                                    h.app->settings.saved_settings));
  EXPECT_FALSE(h.app->settings.draft_error);
  EXPECT_FALSE(h.app->settings.pending_rename);
  EXPECT_TRUE(h.app->settings.port_notice) << "the port notice stays";
}

// Built without Harness, whose backend always starts. app_new must still give a working App, with
// a backend in place that answers snapshot() and takes actions.
TEST(AppStart, AFailedBackendServesItsNoticeUntilDismissed) {
  FakeWindowSystem window;
  AppServices services;
  // The clock never moves, so no refresh comes due by itself; the merge below is done by hand.
  services.clock = [] { return std::chrono::steady_clock::time_point{}; };
  services.make_tray = [](tray::RepaintFn) -> std::expected<tray::Tray, std::string> {
    return std::unexpected(std::string("no tray"));
  };
  services.start_backend = [](RepaintFn) -> std::expected<std::unique_ptr<HostLink>, GuiError> {
    return std::unexpected(GuiError::logging("disk on fire"));
  };
  services.dialogs = std::make_unique<FakeDialogs>();
  auto app = app_new(window, std::move(services), std::nullopt, false);
  ASSERT_EQ(app->snapshot.notices.size(), 1u);
  EXPECT_TRUE(app->snapshot.notices[0].text.starts_with("The server could not start: "));
  EXPECT_FALSE(app->snapshot.firewall_fix_available);
  apply_frame_actions(*app, window, {UiAction{UiAction::DismissNotices{}}});
  // A fresh snapshot from the backend shows that the dismissal arrived there. Otherwise the notice
  // would come back with this merge.
  app_merge_snapshot(*app, app->backend->snapshot());
  EXPECT_TRUE(app->snapshot.notices.empty());
}

}  // namespace
}  // namespace ferrun_gui::app::app_test
