// The Library page drawn by ImGui without a renderer: the table lays out only the rows in
// view while its scroll range still covers every row, the details pane is there only for a
// selected title with a draft, and clicks on the table select and expand titles.
#include "ferrun_gui/panels/library/draw.hpp"
#include "ferrun_gui/widgets/theme.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrun_gui::panels::library_page_test {
namespace {

using ferrun_core::ItemId;
using ferrun_core::library::LibraryItem;
using ferrun_core::library::LibraryPart;

ItemId item_id(std::size_t n) {
  std::string base32(16, 'a');
  for (std::size_t i = 0; i < 16 && n > 0; ++i, n /= 32) {
    base32[15 - i] = ferrun_core::kBase32Alphabet[n % 32];
  }
  return *ItemId::from_base32(base32);
}

ferrun_core::library::SharedSnapshot library(std::size_t titles, std::size_t parts_every = 0) {
  std::vector<LibraryItem> items;
  for (std::size_t n = 0; n < titles; ++n) {
    LibraryItem item{.id = item_id(n)};
    item.title = "Title " + std::to_string(n);
    const std::size_t parts = parts_every && n % parts_every == 0 ? 3 : 1;
    for (std::size_t p = 0; p < parts; ++p) {
      LibraryPart part{.id = *ferrun_core::PartId::from_base32(
                           std::string(item_id(n * 4 + p).as_str().substr(2)))};
      part.index = static_cast<std::uint32_t>(p);
      part.file_name = item.title + " " + std::to_string(p) + ".mp4";
      item.parts.push_back(std::move(part));
    }
    items.push_back(std::move(item));
  }
  return ferrun_core::library::library_snapshot_from_items(1, 0, std::move(items), {}, {});
}

class NoFiles final : public ThumbnailUploader {
 public:
  std::optional<std::string> read_file(const std::string&) override { return std::nullopt; }
  std::uintptr_t create_texture(const std::string&, const RgbaImage&) override { return 1; }
  void free_texture(std::uintptr_t) override {}
  void request_frame() override {}
};

// A headless ImGui context drawing the page in a full-size window, frame after frame.
class Page {
 public:
  explicit Page(model::LibraryView& view) : view_(view) {
    ctx_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1180, 720);
    io.DeltaTime = 1.0F / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // The pills are drawn in the theme's text sizes.
    apply_theme(style_, dark_palette(), false);
    set_current_theme(FrameTheme{.palette = &dark_palette(), .style = &style_});
  }
  ~Page() {
    set_current_theme(FrameTheme{});
    thumbnail_cache_drop(ctx_, thumbs_);
    ImGui::DestroyContext(ctx_);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  std::vector<UiAction> frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration);
    std::vector<UiAction> out;
    LibraryPageInput input{view_, static_cast<std::uint32_t>(view_.rows.size()), 0};
    LibraryPageContext ctx{thumbs_, nullptr, false};
    library_page_ui(input, ctx, out);
    ImGui::End();
    ImGui::Render();
    return out;
  }

  // A primary click at a point: pressed in one frame, released in the next.
  void click(ImVec2 at) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  // The first window whose name holds `part` (ImGui names child windows after their ids).
  static ImGuiWindow* window_named(const char* part) {
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
      if (std::string(window->Name).find(part) != std::string::npos && window->Active) {
        return window;
      }
    }
    return nullptr;
  }

 private:
  ThemeStyle style_;
  model::LibraryView& view_;
  ImGuiContext* ctx_ = nullptr;
  NoFiles thumbs_;
};

int vertices() {
  return ImGui::GetDrawData()->TotalVtxCount;
}

TEST(LibraryPage, LaysOutOnlyTheRowsInView) {
  model::LibraryView small, large;
  model::library_view_rebuild(small, *library(100), 0);
  model::library_view_rebuild(large, *library(20'000), 0);
  int small_vertices = 0;
  {
    Page page(small);
    page.frame();
    page.frame();
    small_vertices = vertices();
  }
  Page page(large);
  page.frame();
  page.frame();
  EXPECT_GT(small_vertices, 1000);
  // The same rows are in view; only the counts' label is longer ("20000 titles").
  EXPECT_NEAR(vertices(), small_vertices, 40);
}

// The height of the table's scrolled content with these rows, before and after scrolling
// to the end.
std::pair<float, float> content_heights(std::size_t titles, std::size_t parts_every) {
  model::LibraryView view;
  model::library_view_rebuild(view, *library(titles, parts_every), 0);
  for (std::size_t n = 0; n < titles; n += parts_every) view.expanded.insert(item_id(n));
  Page page(view);
  page.frame();
  page.frame();
  ImGuiWindow* table = Page::window_named("library-table_");
  if (table == nullptr) return {0, 0};
  const float top = table->ContentSize.y;
  ImGui::SetScrollY(table, table->ScrollMax.y);
  page.frame();
  page.frame();
  EXPECT_GT(vertices(), 1000);  // rows are drawn down there too
  return {top, table->ContentSize.y};
}

TEST(LibraryPage, ScrollRangeCoversEveryRow) {
  // Every tenth title opened with its three parts; a title row takes 44 points and a part
  // row 26, each with 6 points of spacing. Rows outside the view count by these heights
  // alone, so the scrolled range grows by exactly theirs, wherever the view is.
  const auto [small_top, small_end] = content_heights(1000, 10);
  const auto [large_top, large_end] = content_heights(2000, 10);
  const float added = 1000 * (44 + 6) + 300 * (26 + 6);
  EXPECT_NEAR(large_top - small_top, added, 1.0F);
  EXPECT_NEAR(small_end, small_top, 4.0F);
  EXPECT_NEAR(large_end, large_top, 4.0F);
}

TEST(LibraryPage, DetailsOnlyForASelectedTitleWithADraft) {
  model::LibraryView view;
  model::library_view_rebuild(view, *library(5, 1), 0);
  Page page(view);
  page.frame();
  EXPECT_EQ(Page::window_named("library-details"), nullptr);
  model::library_view_select(view, item_id(2));
  page.frame();
  EXPECT_NE(Page::window_named("library-details"), nullptr);
  // A selection whose row is gone: the table alone.
  view.draft.reset();
  page.frame();
  EXPECT_EQ(Page::window_named("library-details"), nullptr);
}

TEST(LibraryPage, ClicksSelectAndExpand) {
  model::LibraryView view;
  model::library_view_rebuild(view, *library(5, 2), 0);  // titles 0, 2 and 4 have three parts
  Page page(view);
  page.frame();
  page.frame();
  ImGuiWindow* table = Page::window_named("library-table_");
  ASSERT_NE(table, nullptr);
  // The first body row starts under the header; its middle is 22 points further down.
  const float row0 = table->InnerRect.Min.y + 26 + 3 + 22;
  const float x_title = table->InnerRect.Min.x + 300;
  page.click(ImVec2(x_title, row0 + 50));  // the second title row
  ASSERT_TRUE(view.selected_id.has_value());
  EXPECT_EQ(*view.selected_id, item_id(1));
  ASSERT_TRUE(view.draft.has_value());
  // The arrow of the first title opens its parts; the selection stays.
  page.click(ImVec2(table->InnerRect.Min.x + 4 + 9, row0));
  EXPECT_TRUE(view.expanded.contains(item_id(0)));
  EXPECT_EQ(*view.selected_id, item_id(1));
  // A part row (now right under the first title) selects nothing.
  page.click(ImVec2(x_title, row0 + 22 + 3 + 3 + 13));
  EXPECT_EQ(*view.selected_id, item_id(1));
}

}  // namespace
}  // namespace ferrun_gui::panels::library_page_test
