// The texts and marks of the frame around the pages: the status line, the pages'
// attention badges and the notices shown above every page.
#include "ferrun_gui/app/frame.hpp"

#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "ferrun_gui/testing/imgui_frame.hpp"

namespace ferrun_gui::app::frame_test {
namespace {

using compose::Notice;
using compose::NoticeKind;
using ferrun_core::ServerStatus;
using ferrun_core::watch::FolderWatchStatus;
using ferrun_server::diagnostics::FirewallReport;
using ferrun_server::diagnostics::RuleStatus;

// A successful lookup. The path is listed as tried as well as found, and the version is a fixed
// filler.
ferrun_jobs::ToolLookup found(const char* path) {
  return {.found = ferrun_jobs::FoundTool{.path = path, .version = "5.1"}, .tried = {path}};
}
// An empty lookup: no tool found and no path tried.
ferrun_jobs::ToolLookup missing() {
  return {};
}

// A record with nothing but its two ids set, since the tests here care about how many jobs there
// are. The parse results are dereferenced unchecked, so the literals must remain well-formed ids.
ferrun_core::library::JobRecord job() {
  return {.part_id = *ferrun_core::PartId::parse("p_aaaaaaaaaaaaaaaa"),
          .item_id = *ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa")};
}

std::vector<std::string> texts(const std::vector<Notice>& notices) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(n.text);
  return out;
}

TEST(StatusLine, PartsInOrderWithPlurals) {
  App app;
  app.snapshot.server.status = ServerStatus::Running{};
  app.snapshot.server.tcp_address =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), 47800);
  app.snapshot.server.quic_address =
      boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 47800);
  // One default connection is enough: the line counts connections, and a count of one must give
  // the singular "1 client".
  app.snapshot.connections.resize(1);
  app.library_rows.summary.titles = 12;
  app.snapshot.jobs.running.assign(2, job());
  app.snapshot.jobs.queued_total = 5;
  app.snapshot.jobs.paused = true;
  EXPECT_EQ(status_line(app),
            "Running  \xC2\xB7  TCP 47800  \xC2\xB7  QUIC 47800  \xC2\xB7  1 client  \xC2\xB7  "
            "12 titles  \xC2\xB7  2 running, 5 queued (paused)");
}

TEST(StatusLine, StatesCountsAndTheJobsPart) {
  struct Case {
    ServerStatus status;
    std::size_t clients;
    std::uint32_t titles;
    std::size_t running;
    std::uint32_t queued;
    bool paused;
    // The expected line with '|' in place of the separator, which the loop below puts back.
    const char* line;
  };
  const char* sep = "  \xC2\xB7  ";
  // The jobs part appears once either count is above zero: "0 running, 1 queued" and "1 running, 0
  // queued" are both written out in full. With both at zero it is left out, even when the queue is
  // paused, as the first case shows.
  const std::vector<Case> cases = {
      {ServerStatus::Stopped{}, 0, 0, 0, 0, true, "Stopped|0 clients|0 titles"},
      {ServerStatus::Starting{}, 2, 1, 0, 0, false, "Starting...|2 clients|1 title"},
      {ServerStatus::Stopping{}, 0, 0, 0, 1, true,
       "Stopping...|0 clients|0 titles|0 running, 1 queued (paused)"},
      {ServerStatus::failed("port in use"), 0, 0, 1, 0, false,
       "Failed: port in use|0 clients|0 titles|1 running, 0 queued"},
  };
  for (const auto& c : cases) {
    App app;
    app.snapshot.server.status = c.status;
    app.snapshot.connections.resize(c.clients);
    app.library_rows.summary.titles = c.titles;
    app.snapshot.jobs.running.assign(c.running, job());
    app.snapshot.jobs.queued_total = c.queued;
    app.snapshot.jobs.paused = c.paused;
    std::string want = c.line;
    // Each pass replaces one '|'. The loop ends because the separator contains no '|' itself.
    for (std::size_t at; (at = want.find('|')) != std::string::npos;) want.replace(at, 1, sep);
    EXPECT_EQ(status_line(app), want);
  }
}

TEST(PanelAttention, EachPagesRule) {
  struct Case {
    const char* name;
    // Turns a fresh App into the case's state, so everything not mentioned keeps its default.
    std::function<void(App&)> setup;
    Panel panel;
    Attention attention;
  };
  const std::vector<Case> cases = {
      {"idle library", [](App&) {}, Panel::Library, Attention::None},
      {"unreadable folder",
       [](App& a) {
         a.snapshot.server.folder_statuses.push_back(
             {.path = "/srv/v", .state = FolderWatchStatus::Unreadable{"gone"}});
       },
       Panel::Folders, Attention::Warning},
      {"scanning folder",
       [](App& a) { a.snapshot.server.folder_statuses.push_back({.path = "/srv/v"}); },
       Panel::Folders, Attention::None},
      {"problems without a firewall result",
       [](App& a) { a.snapshot.server.messages.push_back("UDP buffers are small."); },
       Panel::Transport, Attention::Warning},
      {"a collapsed window", [](App& a) { a.snapshot.collapsed_connections = {7}; },
       Panel::Transport, Attention::Warning},
      {"rule missing",
       [](App& a) {
         // One missing rule among allowed ones is enough for the warning.
         a.snapshot.firewall =
             FirewallReport{RuleStatus::Allowed, RuleStatus::Missing, RuleStatus::Allowed};
       },
       Panel::Transport, Attention::Warning},
      {"rule state unknown",
       [](App& a) {
         // An error in place of a rule status means that the state could not be found out. That
         // must not raise a badge, unlike a rule known to be missing.
         a.snapshot.firewall = FirewallReport{std::unexpected(std::string("no netsh")),
                                              RuleStatus::Allowed, RuleStatus::Allowed};
       },
       Panel::Transport, Attention::None},
      {"draft edited", [](App& a) { a.settings.draft_settings.jobs.max_probe = 5; },
       Panel::Settings, Attention::Unsaved},
      {"only ffmpeg missing",
       [](App& a) {
         // ffmpeg comes first and ffprobe second. The badge is an error here, although the notice
         // for the same state, tested further down, is a mere warning.
         a.snapshot.tools = ferrun_jobs::ToolsFound{missing(), found("/usr/bin/ffprobe")};
       },
       Panel::Diagnostics, Attention::Error},
      {"a failed self-test check",
       [](App& a) {
         // The failed check is combined with a failed job on purpose. A failed job alone gives a
         // warning, as the next case shows, so the expected error proves that the more serious
         // mark wins.
         a.snapshot.selftest = compose::SelfTestReport{
             {{.title = "t", .detail = "", .status = compose::CheckStatus::Failed}}, 0};
         a.snapshot.jobs.failures.assign(1, job());
       },
       Panel::Diagnostics, Attention::Error},
      {"recent job failures", [](App& a) { a.snapshot.jobs.failures.assign(1, job()); },
       Panel::Diagnostics, Attention::Warning},
      {"tools found",
       [](App& a) {
         a.snapshot.tools =
             ferrun_jobs::ToolsFound{found("/usr/bin/ffmpeg"), found("/usr/bin/ffprobe")};
       },
       Panel::Diagnostics, Attention::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new App for each case, so no state leaks from one rule into the next.
    App app;
    c.setup(app);
    EXPECT_EQ(panel_attention(app, c.panel), c.attention);
  }
}

TEST(Notices, HostsFirstThenDerivedInOrder) {
  App app;
  // The host's own notice is set first and must stay in front, although it is the least serious
  // one. The order follows the source of a notice, not its kind.
  app.snapshot.notices = {{"Saved.", NoticeKind::Info}};
  app.snapshot.server.status = ServerStatus::failed("port 47800 is in use");
  app.snapshot.server.library_message = "disk full";
  // Only the unreadable folder yields a notice; the listed one must add nothing to the result.
  app.snapshot.server.folder_statuses = {
      {.path = "/srv/a", .state = FolderWatchStatus::Unreadable{"permission denied"}},
      {.path = "/srv/b", .state = FolderWatchStatus::Listed{}},
  };
  // Both tools are missing, yet a single notice is expected, the one about ffprobe. The ffmpeg
  // notice would add nothing while no file can be read at all.
  app.snapshot.tools = ferrun_jobs::ToolsFound{missing(), missing()};
  const auto shown = notices_to_show(app);
  EXPECT_EQ(texts(shown),
            (std::vector<std::string>{
                "Saved.",
                "The server could not start: port 47800 is in use",
                "The library state could not be saved (disk full). What the app learned since "
                "the last good save is lost if it closes now.",
                "/srv/a cannot be read: permission denied. Its titles stay in the library and "
                "refresh when the folder is reachable again.",
                "ffprobe was not found, so no file can be read and every title will show an "
                "error. Install ffmpeg or set its path in Settings.",
            }));
  // Checked apart from the texts, in the same order, so a wrong kind shows up even when the
  // wording is right.
  std::vector<NoticeKind> kinds;
  for (const auto& n : shown) kinds.push_back(n.kind);
  EXPECT_EQ(kinds, (std::vector{NoticeKind::Info, NoticeKind::Error, NoticeKind::Error,
                                NoticeKind::Warning, NoticeKind::Error}));
}

TEST(Notices, FfmpegAloneMissingIsAWarningAndAllFoundShowsNothing) {
  App app;
  app.snapshot.tools = ferrun_jobs::ToolsFound{missing(), found("/usr/bin/ffprobe")};
  const auto shown = notices_to_show(app);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, NoticeKind::Warning);
  EXPECT_TRUE(shown[0].text.starts_with("ffmpeg was not found: "));
  // The same App is reused, so this also shows that the notices are derived anew from the snapshot
  // on every call.
  app.snapshot.tools = ferrun_jobs::ToolsFound{found("/usr/bin/ffmpeg"), found("/usr/bin/ffprobe")};
  EXPECT_TRUE(notices_to_show(app).empty());
}

TEST(Colors, BadgesNoticesAndTheStatusDot) {
  const auto& p = light_palette();
  // No attention means no colour at all rather than a neutral one, so the result has to be tested
  // for presence.
  EXPECT_FALSE(attention_color(p, Attention::None));
  EXPECT_EQ(attention_color(p, Attention::Unsaved), p.info);
  EXPECT_EQ(attention_color(p, Attention::Warning), p.warn);
  EXPECT_EQ(attention_color(p, Attention::Error), p.bad);
  EXPECT_EQ(notice_color(p, NoticeKind::Info), p.info);
  EXPECT_EQ(notice_color(p, NoticeKind::Warning), p.warn);
  // A value outside the listed kinds falls back to the colour for bad news, so an unexpected
  // notice is not shown as harmless.
  EXPECT_EQ(notice_color(p, static_cast<NoticeKind>(7)), p.bad);
  EXPECT_EQ(server_status_tone(ServerStatus::Stopped{}), Tone::Warn);
  EXPECT_EQ(server_status_tone(ServerStatus::Starting{}), Tone::Info);
  EXPECT_EQ(server_status_tone(ServerStatus::Running{}), Tone::Good);
  EXPECT_EQ(server_status_tone(ServerStatus::Stopping{}), Tone::Info);
  EXPECT_EQ(server_status_tone(ServerStatus::failed("x")), Tone::Bad);
}

TEST(NavPanel, AClickQueuesShowPanelAndQuitQueuesQuit) {
  testing::HeadlessFrame ui;
  App app;
  Actions actions;
  // Puts the window at the origin with a fixed size, so that mouse positions and positions in the
  // window are the same numbers.
  const auto draw = [&] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kNavWidth, 720));
    ImGui::Begin("navigation", nullptr, ImGuiWindowFlags_NoDecoration);
    nav_panel(app, actions);
    ImGui::End();
  };
  // The window must have been drawn once before it can be found by name.
  ui.run(draw, true);
  // The entries follow the brand row; find Folders by its label's row.
  ImGuiWindow* nav = ImGui::FindWindowByName("navigation");
  ASSERT_NE(nav, nullptr);
  float y = 0;
  // Moves the mouse down in steps of 2 and draws a frame at each stop, until ImGui reports the
  // Folders entry as hovered. This spares the test from knowing the height of the rows above. A y
  // of 0 means not found yet, which the assertion after the loop relies on.
  for (float probe = 0; probe < 300 && y == 0; probe += 2) {
    ui.mouse_at(80, probe);
    ui.run(draw, true);
    if (ImGui::GetHoveredID() == nav->GetID("nav-Folders")) y = probe;
  }
  ASSERT_GT(y, 0) << "no Folders entry";
  // The probing frames drew the panel with the same action list, so it is emptied to leave just
  // what the click adds.
  actions.clear();
  // The probe stopped within 2 points of the entry's upper edge; 4 points further down is well
  // inside the row.
  ui.click(80, y + 4, draw, true);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<UiAction::ShowPanel>(actions[0].value).panel, Panel::Folders);
  EXPECT_EQ(app.panel, Panel::Library) << "the page changes only when the actions are applied";

  actions.clear();
  // Quit sits at the bottom of the panel, so its position is counted up from the window's height:
  // 720 - 14 - 10 = 696.
  ui.click(40, 720 - 14 - 10, draw, true);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UiAction::Quit>(actions[0].value));
}

}  // namespace
}  // namespace ferrun_gui::app::frame_test
