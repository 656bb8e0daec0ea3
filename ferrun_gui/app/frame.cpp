// The navigation panel, the status bar, the notices and the frame's drawing.
#include "ferrun_gui/app/frame.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ferrun_core/overloaded.hpp"
#include "ferrun_gui/app/pages.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::app {

namespace {

using compose::Notice;
using compose::NoticeKind;

constexpr std::string_view kFfprobeMissing =
    "ffprobe was not found, so no file can be read and every title will show an error. "
    "Install ffmpeg or set its path in Settings.";
constexpr std::string_view kFfmpegMissing =
    "ffmpeg was not found: converting and thumbnails are unavailable. Install ffmpeg or set "
    "its path in Settings.";

std::string plural(std::uint64_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

ImU32 u32(Rgb c) {
  return to_u32(c);
}

// The brand mark, in the same colours in both themes.
void brand_mark(ImDrawList* dl, ImVec2 pos) {
  dl->AddRectFilled(pos, ImVec2(pos.x + 28, pos.y + 28), IM_COL32(29, 34, 68, 255), 7.0f);
  const ImVec2 centre(pos.x + 14, pos.y + 28 - 9);
  ImVec2 points[25];
  for (int i = 0; i <= 24; ++i) {
    const float angle = static_cast<float>(M_PI) * static_cast<float>(i) / 24.0f;
    points[i] = ImVec2(centre.x + 9 * std::cos(angle), centre.y - 9 * std::sin(angle));
  }
  dl->AddConvexPolyFilled(points, 25, IM_COL32(242, 169, 59, 255));
  dl->AddLine(ImVec2(centre.x - 12, centre.y + 0.5f), ImVec2(centre.x + 12, centre.y + 0.5f),
              IM_COL32(255, 234, 184, 255), 1.2f);
}

void nav_entry(App& app, const panels::Page& page, Actions& actions) {
  const auto& palette = current_palette();
  const bool selected = app.panel == page.panel;
  const Attention attention = page.attention(app);
  const std::string label(page.label);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size(ImGui::GetContentRegionAvail().x, kNavEntryHeight);
  const bool clicked = ImGui::InvisibleButton(("nav-" + label).c_str(), size);
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 max(pos.x + size.x, pos.y + size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (selected) {
    dl->AddRectFilled(pos, max, u32(palette.accent_soft), 6.0f);
    dl->AddRectFilled(ImVec2(pos.x, pos.y + 5), ImVec2(pos.x + 3, max.y - 5), u32(palette.accent),
                      2.0f);
  } else if (hovered) {
    dl->AddRectFilled(pos, max, u32(palette.surface), 6.0f);
  }
  const float text_h = ImGui::GetFontSize();
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
              ImVec2(pos.x + 14, pos.y + (size.y - text_h) / 2),
              u32(selected ? palette.text : palette.text_muted), label.c_str());
  if (const auto color = attention_color(palette, attention)) {
    dl->AddCircleFilled(ImVec2(max.x - 14, pos.y + size.y / 2), 4.0f, u32(*color));
    if (hovered) ImGui::SetTooltip("Needs your attention");
  }
  if (clicked) actions.push_back(UiAction{UiAction::ShowPanel{page.panel}});
}

}  // namespace

std::string_view panel_label(Panel panel) {
  return panels::page_of(panel).label;
}

Attention panel_attention(const App& app, Panel panel) {
  return panels::page_of(panel).attention(app);
}

std::optional<Rgb> attention_color(const Palette& palette, Attention attention) {
  switch (attention) {
    case Attention::None:
      return std::nullopt;
    case Attention::Unsaved:
      return palette.info;
    case Attention::Warning:
      return palette.warn;
    case Attention::Error:
      break;
  }
  return palette.bad;
}

Tone server_status_tone(const ferrun_core::ServerStatus& status) {
  using S = ferrun_core::ServerStatus;
  return std::visit(ferrun_core::Overloaded{
                        [](const S::Stopped&) { return Tone::Warn; },
                        [](const S::Starting&) { return Tone::Info; },
                        [](const S::Running&) { return Tone::Good; },
                        [](const S::Stopping&) { return Tone::Info; },
                        [](const S::Failed&) { return Tone::Bad; },
                    },
                    status.value);
}

std::string status_line(const App& app) {
  using S = ferrun_core::ServerStatus;
  std::vector<std::string> parts;
  parts.push_back(std::visit(ferrun_core::Overloaded{
                                 [](const S::Stopped&) { return std::string("Stopped"); },
                                 [](const S::Starting&) { return std::string("Starting..."); },
                                 [](const S::Running&) { return std::string("Running"); },
                                 [](const S::Stopping&) { return std::string("Stopping..."); },
                                 [](const S::Failed& f) { return "Failed: " + f.text; },
                             },
                             app.snapshot.server.status.value));
  if (app.snapshot.server.tcp_address)
    parts.push_back(fmt::format("TCP {}", app.snapshot.server.tcp_address->port()));
  if (app.snapshot.server.quic_address) {
    parts.push_back(fmt::format("QUIC {}", app.snapshot.server.quic_address->port()));
  }
  parts.push_back(plural(app.snapshot.connections.size(), "client"));
  parts.push_back(plural(app.library_rows.summary.titles, "title"));
  if (!app.snapshot.jobs.running.empty() || app.snapshot.jobs.queued_total != 0) {
    parts.push_back(fmt::format("{} running, {} queued{}", app.snapshot.jobs.running.size(),
                                app.snapshot.jobs.queued_total,
                                app.snapshot.jobs.paused ? " (paused)" : ""));
  }
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += kStatusSeparator;
    line += parts[i];
  }
  return line;
}

std::vector<Notice> notices_to_show(const App& app) {
  std::vector<Notice> out = app.snapshot.notices;
  if (const auto* failed =
          std::get_if<ferrun_core::ServerStatus::Failed>(&app.snapshot.server.status.value)) {
    out.push_back({std::string(kFailedBackendPrefix) + failed->text, NoticeKind::Error});
  }
  if (app.snapshot.server.library_message) {
    out.push_back({"The library state could not be saved (" + *app.snapshot.server.library_message +
                       "). What the app learned since the last good save is lost if it closes "
                       "now.",
                   NoticeKind::Error});
  }
  for (const auto& folder : app.snapshot.server.folder_statuses) {
    if (const auto* bad =
            std::get_if<ferrun_core::watch::FolderWatchStatus::Unreadable>(&folder.state)) {
      out.push_back({folder.path.string() + " cannot be read: " + bad->message +
                         ". Its titles stay in the library and refresh when the folder is "
                         "reachable again.",
                     NoticeKind::Warning});
    }
  }
  if (app.snapshot.tools) {
    if (!app.snapshot.tools->ffprobe.found) {
      out.push_back({std::string(kFfprobeMissing), NoticeKind::Error});
    } else if (!app.snapshot.tools->ffmpeg.found) {
      out.push_back({std::string(kFfmpegMissing), NoticeKind::Warning});
    }
  }
  return out;
}

Rgb notice_color(const Palette& palette, NoticeKind kind) {
  switch (kind) {
    case NoticeKind::Info:
      return palette.info;
    case NoticeKind::Warning:
      return palette.warn;
    case NoticeKind::Error:
      break;
  }
  return palette.bad;
}

void nav_panel(App& app, Actions& actions) {
  const auto& palette = current_palette();
  const auto& theme = current_theme();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  brand_mark(ImGui::GetWindowDrawList(), pos);
  ImGui::Dummy(ImVec2(28, 28));
  ImGui::SameLine(0, 4);
  ImGui::BeginGroup();
  {
    ScopedTextStyle strong(
        theme.style != nullptr && theme.style->heading_family ? theme.heading : theme.body, 17);
    text_colored(palette.text, "Quorvel");
  }
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  {
    ScopedTextStyle weak(theme.body, 12);
    text_colored(palette.text_muted, "Server");
  }
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(0, 14 - ImGui::GetStyle().ItemSpacing.y));

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
  for (const panels::Page& page : panels::pages()) nav_entry(app, page, actions);
  ImGui::PopStyleVar();

  const float button_h = ImGui::GetFrameHeight();
  const float bottom = ImGui::GetWindowHeight() - ImGui::GetStyle().WindowPadding.y - button_h;
  if (ImGui::GetCursorPosY() < bottom) ImGui::SetCursorPosY(bottom);
  if (ImGui::Button("Quit")) actions.push_back(UiAction{UiAction::Quit{}});
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("Stop the server and close the app");
}

void status_dot(Tone tone) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(10, 10));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + 5, pos.y + 5), 4.0f,
                                              u32(tone_color(current_palette(), tone)));
}

void status_bar(const App& app) {
  const float line = ImGui::GetTextLineHeight();
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + (line - 10) / 2);
  status_dot(server_status_tone(app.snapshot.server.status));
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  const std::string text = status_line(app);
  text_colored(current_palette().text, text);
}

void notice_strip(const Notice& notice) {
  const auto& palette = current_palette();
  const Rgb level = notice_color(palette, notice.kind);
  const float width = ImGui::GetContentRegionAvail().x;
  const float wrap = width - 20;
  const ImVec2 text_size = ImGui::CalcTextSize(notice.text.c_str(), nullptr, false, wrap);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 max(pos.x + width, pos.y + text_size.y + 12);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(pos, max, u32(soft_fill(palette, level)), 6.0f);
  dl->AddRect(pos, max, u32(level), 6.0f, 0, 1.0f);
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(pos.x + 10, pos.y + 6),
              u32(palette.text), notice.text.c_str(), nullptr, wrap);
  ImGui::Dummy(ImVec2(width, max.y - pos.y));
}

void central_panel(App& app, Actions& actions) {
  for (const auto& notice : notices_to_show(app)) {
    notice_strip(notice);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4 - ImGui::GetStyle().ItemSpacing.y);
    ImGui::Dummy(ImVec2(0, 0));
  }
  if (!app.snapshot.notices.empty()) {
    const std::string label(kDismissNotices);
    const float width = ImGui::CalcTextSize(label.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - width);
    if (ImGui::Button(label.c_str())) actions.push_back(UiAction{UiAction::DismissNotices{}});
  }
  auto page = panels::show_page(app.panel, app);
  for (auto& action : page) actions.push_back(std::move(action));
}

void app_prepare_frame(App& app, WindowSystem& window) {
  app.dark_mode = window.dark_mode();
  const ThemeStyle& style = app.dark_mode ? app.dark_style : app.light_style;
  ImGuiIO& io = ImGui::GetIO();
  ImGui::GetStyle() = style.imgui;
  const auto& set = app.fonts.fonts();
  FrameTheme theme;
  theme.palette = &palette_for(app.dark_mode);
  theme.style = &style;
  theme.body = set.family(fonts::kProportional);
  theme.heading = set.family(fonts::kHeading);
  theme.monospace = set.family(fonts::kMonospace);
  if (theme.body == nullptr && !io.Fonts->Fonts.empty()) theme.body = io.Fonts->Fonts[0];
  for (ImFont* font : io.Fonts->Fonts) font->Scale = style.body_size / font->FontSize;
  io.FontDefault = theme.body;
  set_current_theme(theme);
}

void app_ui(App& app, WindowSystem& window) {
  Actions actions;
  const auto& palette = current_palette();
  const ImGuiIO& io = ImGui::GetIO();
  const ImGuiWindowFlags fixed = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings |
                                 ImGuiWindowFlags_NoBringToFrontOnFocus;
  const float width = io.DisplaySize.x;
  const float height = io.DisplaySize.y;
  const float status_h = std::max(20.0f, ImGui::GetTextLineHeight() + 12);

  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);

  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(kNavWidth, height));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(palette.bg_deep));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 14));
  if (ImGui::Begin("navigation", nullptr, fixed)) nav_panel(app, actions);
  ImGui::End();
  ImGui::PopStyleVar();

  ImGui::SetNextWindowPos(ImVec2(kNavWidth, height - status_h));
  ImGui::SetNextWindowSize(ImVec2(width - kNavWidth, status_h));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14, 6));
  if (ImGui::Begin("status", nullptr, fixed)) status_bar(app);
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  ImGui::SetNextWindowPos(ImVec2(kNavWidth, 0));
  ImGui::SetNextWindowSize(ImVec2(width - kNavWidth, height - status_h));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, u32(palette.bg));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 14));
  if (ImGui::Begin("central", nullptr, fixed & ~ImGuiWindowFlags_NoScrollbar)) {
    central_panel(app, actions);
  }
  ImGui::End();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();

  ImGui::PopStyleVar(2);
  if (app.frame_within) {
    window.request_frame_within(*app.frame_within);
    app.frame_within.reset();
  }
  apply_frame_actions(app, window, std::move(actions));
}

}  // namespace ferrun_gui::app
