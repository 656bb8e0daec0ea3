// The Diagnostics page's buttons clicked in ImGui frames without a window (each card
// alone, then the page around the App), and the page in the real window under Xvfb over a
// fake backend with jobs, cache figures, a self-test report, problems and tools.
#include "ferrun_gui/panels/diagnostics/page.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/pages.hpp"
#include "ferrun_gui/testing/imgui_frame.hpp"
#include "ferrun_gui/testing/job_record.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace ferrun_gui::panels::diagnostics_test {
namespace {

using ferrun_core::library::JobQueueStatus;
using ferrun_core::library::JobRecord;
using ferrun_core::library::JobRecordState;
using ferrun_core::library::PipelineStage;
using testing::rgb_at;

using ferrun_gui::testing::job_record;

// The id `label` gets in the first active window whose name holds `window` (child windows
// are named after their parent and id).
ImGuiID id_in(std::string_view window, const char* label) {
  // Windows stay in the context's list after they are no longer drawn, so the Active test keeps a
  // page left earlier from matching. A frame must have run before this is called.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->Active && std::string_view(w->Name).find(window) != std::string_view::npos) {
      // Seeding the hash with the window's id gives the id of a widget made directly in that
      // window; one made under a PushID has another id and is not found this way.
      return ImHashStr(label, 0, w->ID);
    }
  }
  // Fails the test and carries on. 0 is ImGui's value for "no item".
  ADD_FAILURE() << "no window " << window;
  return 0;
}

// Draws one card per frame and clicks its buttons by their captions.
class Card {
 public:
  // frame_ captures `this`, so a Card must stay where it was built: a copy or a move would leave
  // the lambda pointing at the old object.
  explicit Card(std::function<void(app::Actions&)> draw)
      : draw_(std::move(draw)), frame_([this] { draw_(out); }) {
    // The first frame creates the window that id_in looks for.
    ui_.run(frame_);
  }

  // Whether a button of that caption is drawn.
  bool has(const char* label) { return where(label).has_value(); }
  // Clicks it; false when it is not there.
  bool click(const char* label) {
    // Looked up anew for each click, since a click can change the card's layout or a button's
    // caption.
    const auto at = where(label);
    if (!at) return false;
    // Two pixels on from the point found, so the click does not land on the button's very edge.
    ui_.click(at->x + 2, at->y + 2, frame_);
    return true;
  }

  // Collects the actions of every frame drawn and is not cleared between clicks, so a test can
  // check the whole sequence at its end. An action sent without a click would show up here too.
  app::Actions out;

 private:
  std::optional<ImVec2> where(const char* label) {
    // A click may have changed the caller's state, so the card is drawn once more before its
    // buttons are searched.
    ui_.run(frame_);
    return ui_.find(id_in("test", label), frame_, false, ImVec2(8, 4), ImVec2(1, 1),
                    ImVec2(0, 400));
  }

  testing::HeadlessFrame ui_;
  std::function<void(app::Actions&)> draw_;
  std::function<void()> frame_;
};

// Each action ends in a semicolon, so one string comparison checks the kinds, the number and the
// order; no actions give "".
std::string debug(const app::Actions& actions) {
  std::string text;
  for (const auto& a : actions) text += ui_action_debug(a) + ";";
  return text;
}

TEST(JobsCard, PauseOrResumeFollowTheQueueAndRetryShowsOnlyWithFailures) {
  struct Case {
    const char* what;
    bool paused;
    bool failed;
    const char* button;   // the pause button shown
    const char* absent;   // and the one not shown
    const char* clicked;  // the actions of a click on each shown button, in order
  };
  // The value in PauseJobs is the state asked for, not the current one: the running queue sends
  // true, the paused one false. With failures the retry click adds a second action.
  const Case cases[] = {
      {"running, nothing failed", false, false, "Pause all", "Resume", "PauseJobs(true);"},
      {"paused with failures", true, true, "Resume", "Pause all",
       "PauseJobs(false);RetryFailedJobs;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobQueueStatus jobs;
    jobs.paused = c.paused;
    jobs.running = {job_record(PipelineStage::Remux, "a.mkv", JobRecordState::Running, 0.5F)};
    if (c.failed)
      jobs.failures = {job_record(PipelineStage::Thumb, "b.mp4", JobRecordState::Failed)};
    // The card refers to `jobs`, which is declared before it in the loop and so outlives it.
    Card card([&](app::Actions& out) { jobs_card(jobs, out); });
    EXPECT_FALSE(card.has(c.absent));
    EXPECT_EQ(card.has("Retry failed jobs"), c.failed);
    ASSERT_TRUE(card.click(c.button));
    if (c.failed) {
      ASSERT_TRUE(card.click("Retry failed jobs"));
    }
    EXPECT_EQ(debug(card.out), c.clicked);
  }
}

TEST(CacheCard, ClearingAsksFirstAndOnlyTheYesSendsIt) {
  // The buttons must work the same when there are no usage figures to show.
  for (const bool figures : {true, false}) {
    SCOPED_TRACE(figures ? "with figures" : "backend not running");
    std::optional<ferrun_jobs::CacheUsage> cache;
    if (figures) {
      cache.emplace();
      cache->total_bytes = 3 << 20;
      cache->limit_bytes = 6 << 20;
    }
    // The question's state belongs to the caller and is passed by reference, which lets it last
    // from one frame to the next.
    bool confirm = false;
    Card card([&](app::Actions& out) { cache_card(cache, confirm, out); });
    EXPECT_FALSE(card.has("Yes, clear the cache"));
    ASSERT_TRUE(card.click("Clear cache"));
    EXPECT_TRUE(confirm);
    EXPECT_TRUE(card.out.empty()) << "the question sends nothing";
    // The question takes the place of the button, so a second click on the same caption cannot
    // answer it.
    EXPECT_FALSE(card.has("Clear cache"));
    // Cancel must bring back the first button, which the next click needs.
    ASSERT_TRUE(card.click("Cancel"));
    EXPECT_FALSE(confirm);
    ASSERT_TRUE(card.click("Clear cache"));
    ASSERT_TRUE(card.click("Yes, clear the cache"));
    EXPECT_FALSE(confirm);
    ASSERT_TRUE(card.click("Open cache folder"));
    // Five clicks, two actions: the two on "Clear cache" and the one on "Cancel" send nothing.
    EXPECT_EQ(debug(card.out), "ClearCache;OpenCacheFolder;");
  }
}

TEST(SelfTestCard, TheButtonIsBusyWhileATestRuns) {
  const compose::SelfTestReport report{{{"Server answers", "200 OK", compose::CheckStatus::Passed}},
                                       1};
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "idle");
    Card card([&](app::Actions& out) { selftest_card(report, running, out); });
    EXPECT_EQ(card.has("Run the self-test"), !running);
    // While a test runs, the click finds the button under its other caption, so the empty action
    // list below means that it is drawn but does not react.
    ASSERT_TRUE(card.click(running ? "Testing..." : "Run the self-test"));
    EXPECT_EQ(debug(card.out), running ? "" : "RunSelfTest;");
  }
}

TEST(DiagnosticsTitle, CheckAgainUnlessTheChecksRun) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "idle");
    Card card([&](app::Actions& out) { diagnostics_title_row(running, out); });
    EXPECT_EQ(card.has("Check again"), !running);
    // As in the self-test card, the busy button is still found and clicked, and the click must
    // send nothing.
    ASSERT_TRUE(card.click(running ? "Checking..." : "Check again"));
    EXPECT_EQ(debug(card.out), running ? "" : "RunDiagnostics;");
  }
}

TEST(LogCard, CopyLogCopiesTheLinesJoined) {
  struct Case {
    std::vector<std::string> lines;
    std::string copied;
  };
  // An empty log still sends a copy action, with an empty text.
  const Case cases[] = {{{}, ""}, {{"first", "second"}, "first\nsecond"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copied);
    Card card([&](app::Actions& out) { log_card(c.lines, out); });
    ASSERT_TRUE(card.click("Copy log"));
    // Checked before the first element is read below.
    ASSERT_EQ(card.out.size(), 1u);
    const auto* copy = std::get_if<UiAction::CopyText>(&card.out[0].value);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text, c.copied);
  }
}

// The question's flag is kept in the App's diagnostics state and not in the page, so drawing
// another page in between leaves it set.
TEST(DiagnosticsPage, TheClearCacheQuestionOutlivesAPageChange) {
  app::App app;
  app_merge_snapshot(app, testing::running_snapshot());
  // Tall enough for the cache card to be reached without scrolling.
  testing::HeadlessFrame ui(false, ImVec2(1180, 1400));
  testing::FakeWindowSystem window;
  app::Actions out;
  const auto page = [&] {
    // What the page asks for is collected and not applied, so a click changes the App only through
    // what the page writes to it directly.
    auto queued = show_page(app.panel, app);
    for (auto& a : queued) out.push_back(std::move(a));
  };
  const auto go_to = [&](app::Panel panel) {
    // The page is changed by the ShowPanel action. The frame after it makes the new page's windows
    // active, which id_in needs.
    app::apply_frame_actions(app, window, {UiAction{UiAction::ShowPanel{panel}}});
    ui.run(page);
  };
  go_to(app::Panel::Diagnostics);
  // The cache card's buttons lie at the cards' left edge, far down the page.
  const auto clear = ui.find(id_in("diagnostics-scroll", "Clear cache"), page, false, ImVec2(12, 6),
                             ImVec2(1, 1), ImVec2(400, 0));
  ASSERT_TRUE(clear);
  ui.click(clear->x + 2, clear->y + 2, page);
  ASSERT_TRUE(app.diagnostics.confirm_clear_cache);
  go_to(app::Panel::Folders);
  go_to(app::Panel::Diagnostics);
  EXPECT_TRUE(app.diagnostics.confirm_clear_cache);
  // The answer takes about the place of the button clicked before, so the search is narrowed to
  // the rows around it.
  const auto yes = ui.find(id_in("diagnostics-scroll", "Yes, clear the cache"), page, false,
                           ImVec2(12, 6), ImVec2(1, clear->y - 12), ImVec2(0, clear->y + 24));
  EXPECT_TRUE(yes) << "the question is shown again";
  // The question was asked but not answered, so neither the click nor the page changes may have
  // sent anything.
  EXPECT_TRUE(out.empty());
}

// Each part feeds a check of the screenshot test: the running job gives the info pill, the checks
// and tools the red and green ones, the message the warning text, and the cache figures a bar
// filled by half.
HostSnapshot busy_snapshot() {
  auto s = testing::running_snapshot();
  s.jobs.running = {
      job_record(PipelineStage::Remux, "Harbour VR180 SBS.mkv", JobRecordState::Running, 0.423F)};
  s.jobs.queued = {job_record(PipelineStage::Thumb, "City Flat 2D.mp4", JobRecordState::Queued),
                   job_record(PipelineStage::Probe, "Concert 3D HSBS.mp4", JobRecordState::Queued)};
  // More than the two jobs listed: the total is a figure of its own and not the length of the
  // list.
  s.jobs.queued_total = 15;
  s.jobs.failures = {job_record(PipelineStage::Audio, "Orbit Part2.mkv", JobRecordState::Failed, 0,
                                "ffmpeg exited with code 1")};
  s.cache = ferrun_jobs::CacheUsage{};
  s.cache->total_bytes = 5ULL << 30;
  s.cache->limit_bytes = 10ULL << 30;
  // One check of each status, so that all three pills are drawn.
  s.selftest = compose::SelfTestReport{
      {{"Server answers on the loopback address", "200 in 3 ms", compose::CheckStatus::Passed},
       {"Cache folder is writable", "cannot write: permission denied",
        compose::CheckStatus::Failed},
       {"QUIC answers", "QUIC is off in the settings", compose::CheckStatus::Skipped}},
      s.taken_ms};
  s.server.messages = {"The QUIC port is in use by another program."};
  ferrun_jobs::ToolsFound tools;
  tools.ffmpeg.found = ferrun_jobs::FoundTool{"/usr/bin/ffmpeg", "ffmpeg version 5.1.6-0+deb12u1"};
  tools.ffmpeg.tried = {"/usr/bin/ffmpeg"};
  // Paths were tried but `found` stays empty, which makes ffprobe the missing tool.
  tools.ffprobe.tried = {"/usr/local/bin/ffprobe", "/usr/bin/ffprobe"};
  s.tools = tools;
  s.log_tail = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"INFO backend started", "WARN ffprobe not found"});
  return s;
}

// Counts the pixels of one colour within a rectangle of the picture.
int count_rgb(const app::Screenshot& shot, Rgb color, int x0, int y0, int x1, int y1) {
  // The match is exact, so flat fills count and the blended edges of text do not. x1 and y1 lie
  // outside the rectangle.
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += rgb_at(shot, x, y) == color ? 1 : 0;
  }
  return n;
}

// `color` at its alpha laid over `under`, as the window blends it.
Rgb over(Rgb color, Rgb under) {
  // Adding 127 before the division rounds to the nearest value. With c = 200, u = 101 and alpha
  // 128 the sum is 38427, or 150.69 times 255; with the 127 added the division gives 151.
  const auto mix = [&](std::uint8_t c, std::uint8_t u) {
    return static_cast<std::uint8_t>((c * color.a + u * (255 - color.a) + 127) / 255);
  };
  return {mix(color.r, under.r), mix(color.g, under.g), mix(color.b, under.b)};
}

int count_near(const app::Screenshot& shot, Rgb color, int y0, int y1) {
  int n = 0;
  // Two steps per channel allow for the window's blending rounding differently from over().
  const auto close = [](int a, int b) { return a - b <= 2 && b - a <= 2; };
  for (int y = y0; y < y1; ++y) {
    for (int x = 200; x < shot.width; ++x) {
      const Rgb seen = rgb_at(shot, x, y);
      n += close(seen.r, color.r) && close(seen.g, color.g) && close(seen.b, color.b) ? 1 : 0;
    }
  }
  return n;
}

// Pixels of text drawn in `color` over `under`: mostly `color`, the rest `under`, as the
// glyphs' edges blend them.
int count_tinted(const app::Screenshot& shot, Rgb color, Rgb under) {
  // Takes each pixel as an offset from `under` and projects it on the line towards `color`: t is 0
  // at `under` and 1 at `color`. From black to (200, 100, 0), a pixel (150, 75, 0) has t = 37500 /
  // 50000 = 0.75 and lies on the line, so it counts.
  const double dr = color.r - under.r, dg = color.g - under.g, db = color.b - under.b;
  // The squared distance, as the projection needs it. The two colours must differ, or the division
  // by it has no meaning.
  const double length = dr * dr + dg * dg + db * db;
  int n = 0;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 200; x < shot.width; ++x) {
      const Rgb c = rgb_at(shot, x, y);
      const double pr = c.r - under.r, pg = c.g - under.g, pb = c.b - under.b;
      const double t = (pr * dr + pg * dg + pb * db) / length;
      const double er = pr - t * dr, eg = pg - t * dg, eb = pb - t * db;
      // Above 0.6 the pixel is mostly text colour. The second part is the squared distance from
      // the line: less than 6 away, which rejects other hues of a similar brightness.
      n += t > 0.6 && er * er + eg * eg + eb * eb < 36 ? 1 : 0;
    }
  }
  return n;
}

// The longest horizontal run of `color` in any row of the band.
int longest_run(const app::Screenshot& shot, Rgb color, int y0, int y1) {
  int best = 0;
  for (int y = y0; y < y1; ++y) {
    // Reset on each row, so a run cannot go on from the end of one row into the next.
    int run = 0;
    for (int x = 200; x < shot.width; ++x) {
      run = rgb_at(shot, x, y) == color ? run + 1 : 0;
      best = std::max(best, run);
    }
  }
  return best;
}

// Null when the page is not being drawn. The window belongs to ImGui's context and outlives the
// frame, so the test can go on using the pointer after further draws.
ImGuiWindow* scroll_area() {
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    if (w->Active &&
        std::string_view(w->Name).find("diagnostics-scroll") != std::string_view::npos) {
      return w;
    }
  }
  return nullptr;
}

TEST(DiagnosticsPage, ScreenshotsWithJobsCacheSelfTestAndProblems) {
  auto harness = testing::WindowHarness::open(busy_snapshot());
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = app::Panel::Diagnostics;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Palette& p = palette_for(dark);
    h.set_dark(dark);
    // A reference to the harness's picture, so all checks on it come before the next draw.
    const auto& top = h.draw();
    h.save(dark ? "diagnostics_top_dark" : "diagnostics_top_light");
    const int w = top.width, ht = top.height;
    // Six pixels from the right edge, at half height, is outside the cards.
    EXPECT_EQ(rgb_at(top, w - 6, ht / 2), p.bg) << "page background beside the cards";
    EXPECT_GT(count_rgb(top, p.surface, 200, 0, w, ht), 20'000) << "cards";
    // The missing ffprobe and the failed check: red pills; the found ffmpeg and the
    // passed check: green ones; the problem's text in the warning colour.
    EXPECT_GT(count_near(top, over(soft_fill(p, p.bad), p.surface), 0, ht), 300);
    EXPECT_GT(count_near(top, over(soft_fill(p, p.good), p.surface), 0, ht), 300);
    EXPECT_GT(count_tinted(top, p.warn, p.surface), 40) << "problem text";

    ImGuiWindow* scroll = scroll_area();
    ASSERT_NE(scroll, nullptr);
    // Without a range to scroll, the second picture would show the same part of the page as the
    // first.
    ASSERT_GT(scroll->ScrollMax.y, 0) << "the cards are taller than the page";
    // ImGui applies the new position when the window is next begun, that is in the draw that
    // follows.
    ImGui::SetScrollY(scroll, scroll->ScrollMax.y);
    const auto& bottom = h.draw();
    h.save(dark ? "diagnostics_bottom_dark" : "diagnostics_bottom_light");
    // Half of the 10 GiB limit is in use: the bar (360 points, its frame inside) is
    // filled in the accent colour about halfway.
    const int filled = longest_run(bottom, p.accent, 0, ht);
    // Half of 360 is 180, less a little for the frame. The bounds leave a few pixels for rounding,
    // while an empty or a full bar falls far outside them.
    EXPECT_GE(filled, 170);
    EXPECT_LE(filled, 182);
    EXPECT_GT(count_near(bottom, over(soft_fill(p, p.info), p.surface), 0, ht), 300)
        << "the running job's pill";
    // The window is shared by both rounds, so the dark one must start from the top again, where
    // its first checks look.
    ImGui::SetScrollY(scroll, 0);
  }
  // Drawing and scrolling in both themes must not send the backend anything.
  EXPECT_TRUE(h.backend().sent.empty());
}

}  // namespace
}  // namespace ferrun_gui::panels::diagnostics_test
