// Every page of the real window under Xvfb, as a user meets it at the smallest and at a
// large window size, in both themes, with every scrolling area scrolled through: no
// control is squeezed below a usable width and no text, picture or pill is cut off
// without an ellipsis. The layout probe watches what ImGui really lays out in the frame.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ferrun_gui/testing/layout_probe.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace ferrun_gui::app::layout_check_test {
namespace {

namespace ip = boost::asio::ip;
using ferrun_core::ItemId;
using ferrun_core::library::LibraryItem;
using ferrun_core::library::LibraryPart;
using ferrun_server::diagnostics::NetworkCategory;
using ferrun_server::diagnostics::RuleStatus;

// A fixed clock in milliseconds, equal to 2023-11-14 22:13:20 UTC, the time in the log line below.
// Times in the snapshot are offsets from it.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Builds a valid id from fifteen 'a' and one digit taken from n. Numbers 32 apart give the same
// id, so callers must stay below 32 to get distinct ones.
ItemId item_id(std::size_t n) {
  std::string base32(16, 'a');
  base32[15] = ferrun_core::kBase32Alphabet[n % 32];
  return *ItemId::from_base32(base32);
}

// Titles in the states whose texts are longest, one of them long itself and in parts.
std::vector<LibraryItem> titles() {
  struct Row {
    const char* title;
    ferrun_core::ItemState state;
    const char* detail;
    std::size_t parts;
  };
  const Row rows[] = {
      {"Alpine Lakes", ferrun_core::ItemState::Ready, nullptr, 1},
      {"Harbour at Night", ferrun_core::ItemState::Settling,
       "Waiting for the file to finish copying", 1},
      {"A very long title of a concert recorded in a cathedral with four cameras",
       ferrun_core::ItemState::Processing, "Remuxing 40%", 3},
      {"Deep Sea 360", ferrun_core::ItemState::Ready, nullptr, 1},
  };
  std::vector<LibraryItem> items;
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    LibraryItem item{.id = item_id(n)};
    item.title = rows[n].title;
    // 86'400'000 ms is one day, so title n was added n days before kNow and all dates differ.
    item.added_ms = kNow - static_cast<std::int64_t>(n) * 86'400'000;
    item.total_bytes = 1'500'000'000 + n * 100'000'000;
    item.duration_sec = 1800.0 + static_cast<double>(n) * 60;
    item.stereo.projection = ferrun_core::Projection::Equirect180;
    item.stereo.layout = ferrun_core::StereoLayout::SbsFull;
    item.stereo.source = ferrun_core::StereoSource::Filename;
    item.stereo.projection_source = ferrun_core::StereoSource::Filename;
    item.state = rows[n].state;
    if (rows[n].detail != nullptr) item.state_detail = rows[n].detail;
    for (std::size_t p = 0; p < rows[n].parts; ++p) {
      // Each title gets a block of four numbers for its parts: the third title, n = 2, uses 8, 9
      // and 10. More than four parts would run into the next title's block. The substr(2) drops
      // the id's two-character prefix, since from_base32 takes the bare digits.
      LibraryPart part{.id = *ferrun_core::PartId::from_base32(
                           std::string(item_id(n * 4 + p).as_str().substr(2)))};
      part.index = static_cast<std::uint32_t>(p);
      part.file_name = std::string(rows[n].title) + " part " + std::to_string(p + 1) + ".mp4";
      // Whole-number division: the third title's 1'700'000'000 bytes in three parts give
      // 566'666'666 each, so the parts add up to 2 bytes less than the total.
      part.original_bytes = item.total_bytes / rows[n].parts;
      part.playable.mode = ferrun_core::ServingMode::Direct;
      item.parts.push_back(std::move(part));
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<ferrun_transport::ConnectionSnapshot> clients() {
  ferrun_transport::ConnectionSnapshot headset;
  headset.ip = ip::make_address("192.168.1.40");
  headset.client_name = "Living room";
  // Ten minutes before kNow.
  headset.first_seen_ms = kNow - 600'000;
  headset.last_seen_ms = kNow;
  headset.requests = 42;
  ferrun_transport::ConnectionRow quic;
  quic.id = 4;
  quic.kind = ferrun_transport::TransportKind::Quic;
  quic.peer = {headset.ip, 52101};
  quic.sent = 80'000'000;
  quic.send_rate_bps = 40'000'000;
  quic.open_streams = 2;
  quic.streams_total = 9;
  // The statistics are optional, so an empty set has to be put in place before the fields below
  // are written through it.
  quic.quic_stats = ferrun_transport::QuicPathStats{};
  quic.quic_stats->rtt_ms = 4.2;
  quic.quic_stats->min_rtt_ms = 1.9;
  quic.quic_stats->cwnd = 900'000;
  quic.quic_stats->mtu = 1350;
  headset.rows = {quic};
  return {headset};
}

// Starts from the harness's running server and fills in what the pages show, because an empty list
// or a missing report would leave little for the layout probe to judge.
HostSnapshot full_snapshot() {
  HostSnapshot s = testing::running_snapshot();
  s.library = ferrun_core::library::library_snapshot_from_items(2, kNow, titles(), {}, {});
  // Filled while still held through a pointer to non-const, then handed to the snapshot.
  auto settings = std::make_shared<ferrun_core::settings::Settings>();
  settings->folders = {{"/home/user/Videos/VR", true}, {"/media/nas/Films in 3D", false}};
  s.settings = settings;
  s.connections = clients();
  s.server.tcp_address = ip::tcp::endpoint(ip::make_address("0.0.0.0"), 47800);
  s.server.quic_address = ip::udp::endpoint(ip::make_address("0.0.0.0"), 47800);
  s.server.udp_buffers = ferrun_server::UdpBufferReport{4 << 20, 416 << 10, 8 << 20};
  s.firewall = ferrun_server::diagnostics::FirewallReport{
      RuleStatus::Missing, RuleStatus::Allowed, RuleStatus::Allowed, NetworkCategory::Private};
  using compose::CheckStatus;
  // The long ffmpeg version line matters here: it is the kind of text that gets cut off in a
  // narrow window.
  s.selftest = compose::SelfTestReport{
      {{"Server is running", "started", CheckStatus::Passed},
       {"Answers a request on this PC", "Quorvel Server answered in 20 ms", CheckStatus::Passed},
       {"ffmpeg",
        "/usr/bin/ffmpeg (ffmpeg version 5.1.9-0+deb12u1 Copyright (c) 2000-2026 the FFmpeg "
        "developers)",
        CheckStatus::Passed},
       {"Windows Firewall lets the headset in",
        "the Windows Firewall is not available on this system", CheckStatus::Skipped}},
      kNow};
  // The ULL suffix is needed, since 20 GiB does not fit in a 32-bit int.
  s.cache = ferrun_jobs::CacheUsage{.limit_bytes = 20ULL << 30, .total_bytes = 3ULL << 30};
  s.log_tail = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"2023-11-14 22:13:20 INFO library: 4 titles in 2 folders"});
  return s;
}

// Draws the page, then again with each scrolling area moved down by most of its height,
// until every one has reached its end.
void scroll_through(testing::WindowHarness& h) {
  h.draw();
  // A view 400 high with 700 left to scroll stops at 280, 560 and 700. Moving by 0.7 of the height
  // leaves an overlap, so something cut by one edge of the view comes up whole in another step.
  // The limit of 40 keeps an area that grows while it is scrolled from looping forever.
  for (int step = 0; step < 40; ++step) {
    bool moved = false;
    // ImGui keeps child windows in this list too, which is how nested scrolling areas are reached.
    // Windows not drawn in the last frame stay in it as well and are skipped.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (!w->Active || w->ScrollMax.y <= 0 || w->Scroll.y >= w->ScrollMax.y) continue;
      // This sets a target that ImGui applies when the window next begins, so the new position
      // shows only after the draw below.
      ImGui::SetScrollY(w, std::min(w->ScrollMax.y, w->Scroll.y + w->InnerRect.GetHeight() * 0.7f));
      moved = true;
    }
    if (!moved) return;
    h.draw(2);
  }
}

std::string listed(const std::vector<testing::LayoutFault>& faults) {
  std::string out;
  for (const auto& f : faults) out += "\n  " + f.describe();
  return out;
}

struct PageCase {
  Panel panel;
  const char* name;
  // The Library page with a title open in its details pane.
  bool details = false;
};

// GoogleTest finds this through the argument's type, so it must stay in the namespace of PageCase.
// Without it a failing case is printed as raw bytes.
void PrintTo(const PageCase& page, std::ostream* out) {
  *out << page.name;
}

class LayoutCheck : public ::testing::TestWithParam<PageCase> {};

TEST_P(LayoutCheck, NothingSqueezedOrCutAtEitherSizeInEitherTheme) {
  const PageCase& page = GetParam();
  auto harness = testing::WindowHarness::open(full_snapshot());
  ASSERT_TRUE(harness) << harness.error();
  // The first star unwraps the result and the second the harness it holds. h is a reference into
  // harness, which therefore has to outlive it.
  auto& h = **harness;
  h.app().panel = page.panel;
  // The library view gets its rows from a drawn frame, so one is needed before a title can be
  // selected.
  h.draw();
  if (page.details) {
    ASSERT_FALSE(h.app().library.view.rows.empty());
    // Opens the parts of the title that has three, and selects another one whose state carries a
    // detail text, so both kinds of content are on the page together.
    h.app().library.view.expanded.insert(item_id(2));
    model::library_view_select(h.app().library.view, item_id(1));
  }
  for (const auto& [width, height] : {std::pair{860, 520}, std::pair{1600, 1000}}) {
    ASSERT_TRUE(h.resize(width, height)) << width << " x " << height;
    for (const bool dark : {false, true}) {
      SCOPED_TRACE(fmt::format("{} x {}, {}", width, height, dark ? "dark" : "light"));
      h.set_dark(dark);
      h.draw();
      // Page, size and theme are all in the name, for example layout_Folders_860x520_dark, so no
      // picture overwrites another.
      h.save(fmt::format("layout_{}_{}x{}_{}", page.name, width, height, dark ? "dark" : "light"));
      // A new probe for every size and theme, so its faults belong to the combination named in the
      // trace. It has to exist before scroll_through draws, as those are the frames to be judged.
      testing::LayoutProbe probe;
      scroll_through(h);
      // A page that drew nothing would have no faults either, so the check for faults means
      // something only together with this one.
      EXPECT_GT(probe.items_seen(), 20) << "the probe saw the page";
      EXPECT_TRUE(probe.faults().empty()) << listed(probe.faults());
    }
  }
}

// At the window's first size the details pane opens tall enough for all its controls: the
// split offer of a title in parts is in view without scrolling. In the lowest window it
// gives way, so that the table above keeps its least height (and its sideways scroll bar).
TEST(LayoutCheckDetails, AllControlsInViewAtTheFirstSizeAndTheTableKeepsItsRoom) {
  auto harness = testing::WindowHarness::open(full_snapshot());
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = Panel::Library;
  h.draw();
  // The title with three parts, because the split offer appears for a title in parts and makes the
  // pane need more room.
  model::library_view_select(h.app().library.view, item_id(2));
  for (const auto& [width, height] :
       {std::pair{kWindowWidth, kWindowHeight}, std::pair{kWindowMinWidth, kWindowMinHeight}}) {
    SCOPED_TRACE(fmt::format("{} x {}", width, height));
    ASSERT_TRUE(h.resize(width, height));
    // ImGui works out content sizes and scroll ranges from the frame before, so the layout needs a
    // few frames to settle after a resize.
    h.draw(4);
    // Reset for each size, so a window found at the first size cannot stand in for one missing at
    // the second.
    const ImGuiWindow* body = nullptr;
    const ImGuiWindow* table = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      if (!w->Active) continue;
      // ImGui names a child window after its parent, a slash, its own name and an id, hence the
      // search for the middle part instead of a comparison of whole names.
      const std::string name = w->Name;
      if (name.find("/library-details-scroll_") != std::string::npos) body = w;
      if (name.find("/library-table-area_") != std::string::npos) table = w;
    }
    ASSERT_NE(body, nullptr);
    ASSERT_NE(table, nullptr);
    EXPECT_GE(table->Rect().GetHeight(), 200.0f);
    // An empty pane would have nothing to scroll and pass the check below, so its content must
    // first be shown to be there.
    EXPECT_GT(body->ContentSize.y, 108.0f) << "the summary is drawn";
    // At the smallest size the pane is allowed to scroll, so this holds for the first size alone.
    if (width == kWindowWidth) {
      EXPECT_EQ(body->ScrollMax.y, 0.0f) << "the pane hides " << body->ScrollMax.y << " points";
    }
  }
}

// The last argument names each test after its page. Names must be unique and free of spaces, which
// is why the second Library case is called LibraryDetails.
INSTANTIATE_TEST_SUITE_P(Pages, LayoutCheck,
                         ::testing::Values(PageCase{Panel::Library, "Library"},
                                           PageCase{Panel::Library, "LibraryDetails", true},
                                           PageCase{Panel::Folders, "Folders"},
                                           PageCase{Panel::Connections, "Connections"},
                                           PageCase{Panel::Transport, "Transport"},
                                           PageCase{Panel::Settings, "Settings"},
                                           PageCase{Panel::Diagnostics, "Diagnostics"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrun_gui::app::layout_check_test
