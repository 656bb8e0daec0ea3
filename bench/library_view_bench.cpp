// The Library page at 20,000 titles (--titles N to change): the merge that rebuilds the
// rows from a new library revision (every record new, with or without East Asian text, or
// all but one shared with the revision before), one filter keystroke (the visible rows computed
// from the typed text), and one frame of the page drawn by ImGui without a renderer, with the
// table, the thumbnails' placeholders and an open details pane.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/model/library.hpp"
#include "ferrun_gui/panels/library/draw.hpp"
#include "ferrun_gui/panels/library/thumbs.hpp"

namespace {

namespace model = ferrun_gui::model;
using ferrun_core::ItemId;
using ferrun_core::PartId;
using ferrun_core::library::ItemThumbnail;
using ferrun_core::library::LibraryItem;
using ferrun_core::library::LibraryPart;
using ferrun_core::library::SharedSnapshot;

std::size_t g_titles = 20'000;

template <class Id>
Id id_of(std::size_t n) {
  std::string base32(16, 'a');
  for (std::size_t i = 0; i < 16 && n > 0; ++i, n /= 32) {
    base32[15 - i] = ferrun_core::kBase32Alphabet[n % 32];
  }
  return *Id::from_base32(base32);
}

// Titles in several scripts (East Asian ones left out when asked), some of several parts,
// some short clips, each with a thumbnail and a few with overrides.
SharedSnapshot make_library(std::size_t titles, std::uint64_t revision, bool east_asian = true) {
  const char* const kWords[] = {"Alpine Lakes",
                                "Crème brûlée",
                                "Οδύσσεια",
                                "Жар-птица",
                                east_asian ? "東京の夜" : "Tokyo Night",
                                "Deep Sea"};
  std::vector<LibraryItem> items;
  std::unordered_map<ItemId, ItemThumbnail> thumbs;
  items.reserve(titles);
  for (std::size_t n = 0; n < titles; ++n) {
    LibraryItem item{.id = id_of<ItemId>(n)};
    item.title = fmt::format("{} {} ({})", kWords[n % 6], n, 1950 + n % 70);
    item.added_ms = 1'700'000'000'000 - static_cast<std::int64_t>(n) * 3'600'000;
    item.duration_sec = 600.0 + static_cast<double>(n % 5000);
    item.total_bytes = 2'000'000'000 + n;
    item.short_clip = n % 50 == 0;
    item.stereo.projection =
        n % 3 == 0 ? ferrun_core::Projection::Equirect180 : ferrun_core::Projection::Flat;
    item.stereo.layout = ferrun_core::StereoLayout::SbsHalf;
    item.video = ferrun_core::media::VideoSummary{.width = 3840, .height = 1920};
    if (n % 7 == 0) item.overrides = ferrun_core::Overrides{.swap_eyes = true};
    const std::size_t parts = n % 10 == 0 ? 3 : 1;
    for (std::size_t p = 0; p < parts; ++p) {
      LibraryPart part{.id = id_of<PartId>(n * 4 + p)};
      part.index = static_cast<std::uint32_t>(p);
      part.file_name = fmt::format("{} part {}.mkv", item.title, p + 1);
      part.original_bytes = item.total_bytes / parts;
      part.playable.mode = ferrun_core::ServingMode::Direct;
      item.parts.push_back(std::move(part));
    }
    thumbs.emplace(item.id, ItemThumbnail{fmt::format("/cache/thumbs/{}.jpg", n), 1000,
                                          fmt::format("\"t{}\"", n), "image/jpeg"});
    items.push_back(std::move(item));
  }
  return ferrun_core::library::library_snapshot_from_items(revision, 0, std::move(items), {},
                                                           std::move(thumbs));
}

// What the window does with a host snapshot that carries the library.
void merge_library(ferrun_gui::app::App& app, const SharedSnapshot& library) {
  ferrun_gui::HostSnapshot s;
  s.library = library;
  s.taken_ms = 1'700'000'000'000;
  ferrun_gui::app::app_merge_snapshot(app, std::move(s));
}

// The window's whole merge of a snapshot whose library has a new revision.
void merge_rebuilds_rows(benchmark::State& state, bool east_asian) {
  const auto a = make_library(g_titles, 1, east_asian);
  const auto b = make_library(g_titles, 2, east_asian);
  ferrun_gui::app::App app;
  const auto merge = [&](const SharedSnapshot& library) { merge_library(app, library); };
  merge(a);
  model::library_view_select(app.library.view, a->items[5].id);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    merge(flip ? b : a);
  }
  state.counters["titles"] = static_cast<double>(app.library.view.rows.size());
}

void BM_MergeRebuildsRows(benchmark::State& state) {
  merge_rebuilds_rows(state, true);
}

// No title or file name whose text asks for the East Asian font: no early end to looking.
void BM_MergeRebuildsRowsWithoutEastAsianText(benchmark::State& state) {
  merge_rebuilds_rows(state, false);
}

// A new revision in which one title changed: the snapshot shares every other record.
void BM_MergeOneTitleChanged(benchmark::State& state) {
  const auto a = make_library(g_titles, 1);
  std::vector<ferrun_core::library::SharedItem> records = a->items.records();
  const std::size_t changed = records.size() / 2;
  LibraryItem item = records[changed]->item;
  item.title += " (director's cut)";
  records[changed] =
      ferrun_core::library::snapshot_item_make(std::move(item), {}, records[changed]->thumb);
  const auto b = ferrun_core::library::library_snapshot_from_records(2, 0, std::move(records));
  ferrun_gui::app::App app;
  const auto merge = [&](const SharedSnapshot& library) { merge_library(app, library); };
  merge(a);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    merge(flip ? b : a);
  }
  state.counters["titles"] = static_cast<double>(app.library.view.rows.size());
}

void BM_FilterKeystroke(benchmark::State& state) {
  const auto snapshot = make_library(g_titles, 1);
  model::LibraryView view;
  model::library_view_rebuild(view, *snapshot, 0);
  // A query that matches some titles of every script, typed one more letter each time.
  const std::vector<std::string> typed = {"Ο", "ΟΔ", "ΟΔΎ", "ΟΔΎΣ", "1", "12", "123"};
  std::size_t i = 0;
  std::size_t visible = 0;
  for (auto _ : state) {
    view.filter = typed[i++ % typed.size()];
    auto rows = model::library_visible_rows(view);
    visible = rows.size();
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["visible_last"] = static_cast<double>(visible);
}

// Textures that exist only as numbers: the frame draws, nothing is uploaded.
class NoTextures final : public ferrun_gui::ThumbnailUploader {
 public:
  std::optional<std::string> read_file(const std::string&) override { return std::nullopt; }
  std::uintptr_t create_texture(const std::string&, const ferrun_gui::RgbaImage&) override {
    return ++next_;
  }
  void free_texture(std::uintptr_t) override {}
  void request_frame() override {}

 private:
  std::uintptr_t next_ = 0;
};

void BM_LibraryPageFrame(benchmark::State& state) {
  const auto snapshot = make_library(g_titles, 1);
  model::LibraryView view;
  model::library_view_rebuild(view, *snapshot, 0);
  model::library_view_select(view, snapshot->items[3].id);
  view.expanded.insert(snapshot->items[0].id);

  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1180, 720);
  io.DeltaTime = 1.0F / 60;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  NoTextures textures;
  ferrun_gui::panels::LibraryPageInput input{view, snapshot->item_count, snapshot->part_count};
  ferrun_gui::panels::LibraryPageContext page{textures, nullptr, false};
  std::vector<ferrun_gui::UiAction> actions;
  auto frame = [&] {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration);
    actions.clear();
    ferrun_gui::panels::library_page_ui(input, page, actions);
    ImGui::End();
    ImGui::Render();
  };
  // The thumbnails in view load over the first frames (the fake decodes nothing, so they
  // stay placeholders: what is measured is the table and the pane, not the decoding).
  for (int i = 0; i < 4; ++i) frame();
  for (auto _ : state) frame();
  state.counters["draw_vertices"] = ImGui::GetDrawData()->TotalVtxCount;
  ImGui::DestroyContext(ctx);
}

}  // namespace

BENCHMARK(BM_MergeRebuildsRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeRebuildsRowsWithoutEastAsianText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeOneTitleChanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterKeystroke)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryPageFrame)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--titles") == 0) {
      g_titles = std::strtoul(argv[i + 1], nullptr, 10);
      std::memmove(argv + i, argv + i + 2, sizeof(char*) * (argc - i - 2));
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
