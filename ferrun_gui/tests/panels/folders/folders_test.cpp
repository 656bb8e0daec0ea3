// What the Folders page says of each folder: the server's record found by path, and the
// Status cell built from it; the page's actions in ImGui frames; and the page in the real
// window under Xvfb.
#include "ferrun_gui/panels/folders/page.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/pages.hpp"
#include "ferrun_gui/testing/imgui_frame.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace ferrun_gui::panels::folders_test {
namespace {

using ferrun_core::settings::LibraryFolder;
using Look = FolderStatusCell::Look;
using Status = FolderWatchStatus;

constexpr std::int64_t kNow = 1'750'000'000'000;

Status scanned(std::filesystem::path path, std::uint32_t files,
               std::optional<std::int64_t> at = std::nullopt) {
  return {.scanned_ms = at, .path = std::move(path), .state = Status::Listed{}, .files = files};
}

TEST(FolderStatus, TheFirstRecordOfTheSamePathIsFound) {
  const std::vector<Status> statuses = {
      scanned("/srv/Videos", 1),
      scanned("/srv/videos//", 2),
      scanned("/srv/videos", 3),
      scanned("/srv/videos/more", 4),
  };
  struct Case {
    const char* path;
    std::optional<std::uint32_t> files;  // of the record found
  };
  const std::vector<Case> cases = {
      {"/srv/videos", 2},  // a trailing and a repeated separator do not count
      {"/srv//videos/", 2},
      {"/srv/Videos", 1},  // letter case does
      {"/srv/VIDEOS", std::nullopt},
      {"/srv/videos/more", 4},
      {"/srv", std::nullopt},  // a parent is another folder
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Status* found = folder_status_of(statuses, c.path);
    ASSERT_EQ(found != nullptr, c.files.has_value());
    if (found) {
      EXPECT_EQ(found->files, *c.files);
    }
  }
  EXPECT_EQ(folder_status_of({}, "/srv/videos"), nullptr);
}

TEST(FolderStatus, TheStatusCellOfEachState) {
  const std::filesystem::path path = "/srv/videos";
  struct Case {
    const char* what;
    bool enabled;
    std::vector<Status> statuses;
    FolderStatusCell cell;
  };
  const std::vector<Case> cases = {
      {"unknown to the server", true, {scanned("/srv/other", 3)}, {}},
      {"not watched, whatever the server says",
       false,
       {{.path = path, .state = Status::Unreadable{"denied"}}},
       {.look = Look::NotWatched, .text = "Not watched"}},
      {"scanning",
       true,
       {{.path = path, .state = Status::Scanning{}}},
       {.look = Look::Pill, .text = "Scanning...", .tone = Tone::Info}},
      {"unreadable",
       true,
       {{.path = path, .state = Status::Unreadable{"Permission denied"}}},
       {.look = Look::Pill, .text = "Cannot be read: Permission denied", .tone = Tone::Warn}},
      {"one file, never timed",
       true,
       {scanned(path, 1)},
       {.look = Look::Pill, .text = "1 file", .tone = Tone::Good}},
      {"no files",
       true,
       {scanned(path, 0)},
       {.look = Look::Pill, .text = "0 files", .tone = Tone::Good}},
      {"scanned five minutes ago",
       true,
       {scanned(path, 24, kNow - 5 * 60'000)},
       {.look = Look::Pill, .text = "24 files, scanned 5 min ago", .tone = Tone::Good}},
      {"scanned just now",
       true,
       {scanned(path, 2, kNow)},
       {.look = Look::Pill, .text = "2 files, scanned just now", .tone = Tone::Good}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const LibraryFolder folder{.path = path, .enabled = c.enabled};
    EXPECT_EQ(folder_status_cell(folder, c.statuses, kNow), c.cell);
  }
}

HostSnapshot three_folders() {
  auto s = testing::running_snapshot();
  ferrun_core::settings::Settings settings;
  settings.folders = {{"/srv/videos", true}, {"/srv/old", false}, {"/mnt/share", true}};
  s.settings = std::make_shared<const ferrun_core::settings::Settings>(settings);
  s.server.folder_statuses = {
      scanned("/srv/videos", 24, s.taken_ms - 5 * 60'000),
      {.path = "/srv/old", .state = Status::Unreadable{"gone"}},
      {.path = "/mnt/share", .state = Status::Scanning{}},
  };
  return s;
}

// `color` laid at `alpha` over `under`, as the window blends it.
Rgb blended(Rgb color, Rgb under) {
  const auto mix = [&](std::uint8_t c, std::uint8_t u) {
    return static_cast<std::uint8_t>((c * color.a + u * (255 - color.a) + 127) / 255);
  };
  return {mix(color.r, under.r), mix(color.g, under.g), mix(color.b, under.b)};
}

bool near(Rgb a, Rgb b) {
  const auto close = [](int x, int y) { return x - y <= 2 && y - x <= 2; };
  return close(a.r, b.r) && close(a.g, b.g) && close(a.b, b.b);
}

// Whether a pixel of the band [top, bottom) right of `left` is near `color` laid over any
// of `unders` (the page and the striped rows).
bool band_has(const app::Screenshot& shot, int left, int top, int bottom, Rgb color,
              const std::vector<Rgb>& unders) {
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < shot.width; ++x) {
      const Rgb seen = testing::rgb_at(shot, x, y);
      for (const Rgb& under : unders) {
        if (near(seen, blended(color, under))) return true;
      }
    }
  }
  return false;
}

// The middles of the runs of rows, within [top, bottom), in which the columns [left, right)
// hold something drawn: a pixel unlike the blank one at `blank_x` of the same row (the
// stripes change the background from row to row).
std::vector<float> ink_middles(const app::Screenshot& shot, int left, int right, int top,
                               int bottom, int blank_x) {
  const auto inked = [&](int y) {
    const Rgb blank = testing::rgb_at(shot, blank_x, y);
    for (int x = left; x < right; ++x) {
      const Rgb seen = testing::rgb_at(shot, x, y);
      if (std::abs(seen.r - blank.r) + std::abs(seen.g - blank.g) + std::abs(seen.b - blank.b) >
          60) {
        return true;
      }
    }
    return false;
  };
  // Runs a few blank rows apart are one item (a faint letter's thin strokes).
  std::vector<std::pair<int, int>> runs;
  for (int y = top; y < bottom; ++y) {
    if (!inked(y)) continue;
    if (!runs.empty() && y - runs.back().second <= 4) {
      runs.back().second = y;
    } else {
      runs.emplace_back(y, y);
    }
  }
  std::vector<float> middles;
  for (const auto& [first, last] : runs) middles.push_back(static_cast<float>(first + last) / 2);
  return middles;
}

TEST(FoldersPage, TheWatchSwitchAndRemoveQueueOneActionPerClick) {
  app::App app;
  app_merge_snapshot(app, three_folders());
  testing::HeadlessFrame ui;
  app::Actions out;
  const auto page = [&] { folders_page(page_context(app), out); };
  ui.run(page);
  ASSERT_TRUE(out.empty());
  // The table's rows lie below the title, the hint and the header; the first row's
  // check box is at the table's left edge. Find it by clicking down the left edge.
  std::optional<float> first_row;
  for (float y = 40; y < 200 && !first_row; y += 2) {
    ui.click(20, y, page);
    if (!out.empty()) first_row = y;
  }
  ASSERT_TRUE(first_row) << "no Watch check box found";
  ASSERT_EQ(out.size(), 1u);
  const auto* toggled = std::get_if<UiAction::SetFolderEnabled>(&out[0].value);
  ASSERT_NE(toggled, nullptr);
  EXPECT_EQ(toggled->path, "/srv/videos");
  EXPECT_FALSE(toggled->enabled);
  out.clear();
  // The second row's box, below the first, turns watching on; the box itself follows the
  // settings only.
  std::optional<float> second_row;
  for (float y = *first_row + 28; y < *first_row + 70 && !second_row; y += 2) {
    ui.click(20, y, page);
    if (!out.empty()) second_row = y;
  }
  ASSERT_TRUE(second_row);
  ASSERT_EQ(out.size(), 1u);
  toggled = std::get_if<UiAction::SetFolderEnabled>(&out[0].value);
  ASSERT_NE(toggled, nullptr);
  EXPECT_EQ(toggled->path, "/srv/old");
  EXPECT_TRUE(toggled->enabled);
  out.clear();

  // "Remove" at the right end of the third row.
  // Halfway down the row, where the small button lies.
  const float third_row = *second_row + (*second_row - *first_row) + 13;
  std::optional<float> remove_x;
  for (float x = 1170; x > 900 && !remove_x; x -= 4) {
    ui.click(x, third_row, page);
    if (!out.empty()) remove_x = x;
  }
  ASSERT_TRUE(remove_x) << "no Remove button found";
  ASSERT_EQ(out.size(), 1u);
  const auto* removed = std::get_if<UiAction::RemoveFolder>(&out[0].value);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->path, "/mnt/share");
}

TEST(FoldersPage, Screenshots) {
  auto harness = testing::WindowHarness::open(three_folders());
  ASSERT_TRUE(harness) << harness.error();
  auto& h = **harness;
  h.app().panel = app::Panel::Folders;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const Palette& p = palette_for(dark);
    h.set_dark(dark);
    const auto& shot = h.draw();
    h.save(dark ? "folders_dark" : "folders_light");
    EXPECT_EQ(testing::rgb_at(shot, 700, 600), p.bg) << "below the table";
    const std::vector<Rgb> unders = {p.bg, p.surface, dark ? Rgb{24, 27, 39} : Rgb{240, 237, 228}};
    // The pills of the table's rows, right of the navigation and above 300: "24 files,
    // scanned 5 min ago" on the good fill, "Scanning..." on the info fill; the unwatched
    // folder's unreadable state is not shown, so no warning fill.
    EXPECT_TRUE(band_has(shot, 200, 60, 300, soft_fill(p, p.good), unders));
    EXPECT_TRUE(band_has(shot, 200, 60, 300, soft_fill(p, p.info), unders));
    EXPECT_FALSE(band_has(shot, 200, 60, 300, soft_fill(p, p.warn), unders));
    // Each row's path sits level with its "Remove" button (the table lowers the text of
    // cells after the checkbox to the checkbox's baseline).
    const auto paths = ink_middles(shot, 266, 400, 140, 230, 700);
    const auto buttons = ink_middles(shot, 1084, 1144, 140, 230, 700);
    ASSERT_EQ(paths.size(), 3u) << ::testing::PrintToString(paths);
    ASSERT_EQ(buttons.size(), 3u) << ::testing::PrintToString(buttons);
    for (std::size_t row = 0; row < 3; ++row) {
      EXPECT_NEAR(paths[row], buttons[row], 2.5F) << "row " << row;
    }
  }

  // Without folders: the empty state, and still the "Add folder…" button.
  auto empty = testing::running_snapshot();
  h.backend().next = empty;
  h.refresh();
  h.set_dark(false);
  const auto& shot = h.draw();
  h.save("folders_empty");
  const Palette& p = light_palette();
  EXPECT_EQ(testing::rgb_at(shot, 700, 600), p.bg);
  EXPECT_FALSE(band_has(shot, 200, 60, 300, soft_fill(p, p.good), {p.bg, p.surface}))
      << "no table rows";
}

}  // namespace
}  // namespace ferrun_gui::panels::folders_test
