// The Library page in the real window under Xvfb: titles with thumbnails read from JPEG
// files, an opened title's parts and the details pane of the selected title, in the dark
// theme. The picture is kept as <build>/screenshots/library_page.png.
#include <imgui.h>
#include <imgui_internal.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace ferrun_gui::panels::library_screenshot_test {
namespace {

using ferrun_core::ItemId;
using ferrun_core::library::ItemThumbnail;
using ferrun_core::library::LibraryItem;
using ferrun_core::library::LibraryPart;

// Checks the drawn page by sampling single pixels, which works because every thumbnail is one flat
// colour. Six titles are built by hand, with a thumbnail map keyed by item id, and handed to the
// window in a snapshot. A first draw fills the view's rows; only then is the first title opened
// and selected, and the page drawn again. The table and the details pane are then found among
// ImGui's windows, and sample points are worked out from their rectangles and the fixed row
// heights.
std::string solid_jpeg(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle handle = tjInitCompress();
  // With a null buffer TurboJPEG allocates the output itself, so it must go back through tjFree,
  // after the bytes are copied out.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows. Full chroma and quality 95 keep the decoded colour close to
  // the one asked for.
  tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// Only the last digit varies, so ids are distinct for n below 32. The highest used here is 20, the
// part of title 5.
ItemId item_id(std::size_t n) {
  std::string base32(16, 'a');
  base32[15] = ferrun_core::kBase32Alphabet[n % 32];
  return *ItemId::from_base32(base32);
}

TEST(LibraryScreenshot, RowsThumbnailsAndDetails) {
  ferrun_core::testing::TempDir tmp;
  const std::string green = (tmp.path() / "green.jpg").string();
  const std::string blue = (tmp.path() / "blue.jpg").string();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // window reads it.
  std::ofstream(green, std::ios::binary) << solid_jpeg(320, 180, 40, 200, 90);
  std::ofstream(blue, std::ios::binary) << solid_jpeg(400, 200, 40, 90, 230);

  std::vector<LibraryItem> items;
  std::unordered_map<ItemId, ItemThumbnail> thumbs;
  const char* const titles[] = {"Alpine Lakes", "Cr\u00E8me br\u00FBl\u00E9e masterclass",
                                "Deep Sea 360", "Harbour at Night",
                                "Promo",        "Night Market"};
  for (std::size_t n = 0; n < 6; ++n) {
    LibraryItem item{.id = item_id(n)};
    item.title = titles[n];
    // Each title is a day older than the one before, so newest first is also the order built here.
    // Ordering by title would swap the last two, and the samples below need title 5 in the last
    // row.
    item.added_ms = 1'700'000'000'000 - static_cast<std::int64_t>(n) * 86'400'000;
    item.total_bytes = 1'500'000'000 + n * 100'000'000;
    item.duration_sec = 1800.0 + static_cast<double>(n) * 60;
    item.stereo.projection =
        n == 2 ? ferrun_core::Projection::Equirect360 : ferrun_core::Projection::Equirect180;
    item.stereo.layout = ferrun_core::StereoLayout::SbsFull;
    item.stereo.source = ferrun_core::StereoSource::Filename;
    item.stereo.projection_source = ferrun_core::StereoSource::Filename;
    item.state = n == 3 ? ferrun_core::ItemState::Processing : ferrun_core::ItemState::Ready;
    if (n == 3) item.state_detail = "Remuxing 40%";
    const std::size_t parts = n == 0 ? 3 : 1;
    for (std::size_t p = 0; p < parts; ++p) {
      // substr(2) drops the id's prefix and leaves the 16 digits. Four numbers per title leave
      // room for three parts without a clash.
      LibraryPart part{.id = *ferrun_core::PartId::from_base32(
                           std::string(item_id(n * 4 + p).as_str().substr(2)))};
      part.index = static_cast<std::uint32_t>(p);
      part.file_name = std::string(titles[n]) + " part " + std::to_string(p + 1) + ".mp4";
      part.original_bytes = item.total_bytes / parts;
      part.playable.mode = ferrun_core::ServingMode::Direct;
      item.parts.push_back(std::move(part));
    }
    // Title 5 gets no entry, which gives the placeholder its row; even titles are green and odd
    // ones blue.
    if (n != 5) {
      thumbs.emplace(item.id, ItemThumbnail{n % 2 == 0 ? green : blue, 0,
                                            "\"t" + std::to_string(n) + "\"", "image/jpeg"});
    }
    // The item is moved away here, so its id has to be read for the thumbnail map before this.
    items.push_back(std::move(item));
  }
  HostSnapshot first = testing::running_snapshot();
  first.library = ferrun_core::library::library_snapshot_from_items(2, 0, std::move(items), {},
                                                                    std::move(thumbs));
  auto h = testing::WindowHarness::open(first);
  ASSERT_TRUE(h) << h.error();
  (*h)->set_dark(true);
  (*h)->app().panel = app::Panel::Library;
  (*h)->draw();
  ASSERT_EQ((*h)->app().library.view.rows.size(), 6U);
  (*h)->app().library.view.expanded.insert(item_id(0));
  model::library_view_select((*h)->app().library.view, item_id(0));
  const app::Screenshot& shot = (*h)->draw(4);  // thumbnails load within the first frame
  (*h)->save("library_page");

  ImRect table, details;
  // Child window names carry their parent's name and an id, hence the search for a part of the
  // name. A rectangle not found keeps zero width and fails the asserts below.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
    const std::string name = w->Name;
    if (!w->Active) continue;
    if (name.find("library-table_") != std::string::npos) table = w->InnerRect;
    if (name.find("/library-details_") != std::string::npos) details = w->Rect();
  }
  ASSERT_GT(table.GetWidth(), 0);
  ASSERT_GT(details.GetWidth(), 0);
  // ImGui lays out in points and the screenshot is in pixels, so every sample point is scaled.
  const float scale = static_cast<float>(shot.width) / ImGui::GetIO().DisplaySize.x;
  auto at = [&](float x, float y) {
    return testing::rgb_at(shot, static_cast<int>(x * scale), static_cast<int>(y * scale));
  };
  // The tolerance absorbs JPEG loss, yet green and blue lie 110 apart in one channel and 140 in
  // another, so they cannot be confused.
  auto near = [](Rgb p, Rgb want) {
    return std::abs(p.r - want.r) < 24 && std::abs(p.g - want.g) < 24 &&
           std::abs(p.b - want.b) < 24;
  };
  // Title rows are 44 points high with 3 above and below, under the 26-point header; the
  // 64 x 36 thumbnail follows the 22-point arrow column and the cell's padding.
  const float first_row = table.Min.y + 26 + 3;
  // Half of the 64-point width is added to reach the picture's centre, which shows its colour
  // however a 16:9 or 2:1 image is fitted.
  const float thumb_x = table.Min.x + 22 + 8 + 4 + 32;
  // Steps include the spacing: 44 + 6 for a title and 26 + 6 for a part. row_middle(1, 3) lies 50
  // + 96 + 22 = 168 points below first_row.
  auto row_middle = [&](int title_rows, int part_rows) {
    return first_row + static_cast<float>(title_rows) * 50 + static_cast<float>(part_rows) * 32 +
           22;
  };
  const Rgb green_px{40, 200, 90}, blue_px{40, 90, 230};
  const Rgb p0 = at(thumb_x, row_middle(0, 0));
  // The unary plus makes the channels print as numbers instead of characters.
  EXPECT_TRUE(near(p0, green_px)) << +p0.r << "," << +p0.g << "," << +p0.b;
  // Three part rows under the opened first title, then the second title's blue picture.
  const Rgb p1 = at(thumb_x, row_middle(1, 3));
  EXPECT_TRUE(near(p1, blue_px)) << +p1.r << "," << +p1.g << "," << +p1.b;
  // The last title has no thumbnail: the placeholder in the border colour.
  const Rgb p5 = at(thumb_x - 20, row_middle(5, 3) - 8);
  EXPECT_TRUE(near(p5, dark_palette().border)) << +p5.r << "," << +p5.g << "," << +p5.b;
  // The details pane: its surface just inside the border.
  const Rgb surface = at(details.Min.x + 6, details.Max.y - 6);
  EXPECT_TRUE(near(surface, dark_palette().surface))
      << +surface.r << "," << +surface.g << "," << +surface.b;
}

}  // namespace
}  // namespace ferrun_gui::panels::library_screenshot_test
