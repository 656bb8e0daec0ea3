// The Diagnostics page.
#include "ferrun_gui/panels/diagnostics/page.hpp"

#include <imgui.h>

#include <algorithm>

#include "ferrun_gui/compose/snapshot.hpp"
#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/panels/diagnostics/text.hpp"
#include "ferrun_gui/panels/firewall_card.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace {

// Draws the Diagnostics page as a column of cards from the last host snapshot, and works out the
// page's attention level from that same snapshot. The cards do no work of their own: a pressed
// button appends a UiAction to `out`, while progress and results are read from the snapshot's
// flags and reports. The one thing these cards keep between frames is the pending question about
// clearing the cache. Column widths are measured from the rows before a grid opens, so the
// measuring helpers have to use the same text style and the same cut as the drawing ones.
constexpr float kLogMaxHeight = 220;
constexpr float kCacheBarWidth = 360;

// A pill whose text is cut to `max_text_width`, the whole text on hover when cut.
void diag_pill(const Pill& p, float max_text_width = 1e6F) {
  // The pill is drawn in every case; only the work for the tooltip is left out when it is not
  // hovered.
  if (!status_pill(p.text, p.tone, max_text_width).hovered) return;
  // The cut is worked out again in the small style. The lambda ends that style before the tooltip
  // is drawn.
  const bool cut = [&] {
    ScopedTextStyle small(TextStyle::Small);
    return pill_text(p.text, max_text_width) != p.text;
  }();
  if (cut) ImGui::SetTooltip("%s", p.text.c_str());
}

// Moves the next item of a row down so that an item `height` high sits centred on a
// widget's frame height.
void diag_centre_on_frame(float row_top, float height) {
  const float frame = ImGui::GetFrameHeight();
  // A frame of 22 and an item of 16 give an offset of 3; an item taller than the frame stays at
  // the row's top rather than moving above it.
  ImGui::SetCursorPosY(row_top + (frame > height ? (frame - height) / 2 : 0));
}

float diag_pill_height() {
  ScopedTextStyle small(TextStyle::Small);
  return ImGui::GetTextLineHeight() + kPillPadY;
}

// A row's next item, after the last one, `ItemSpacing.x` to its right.
void diag_next_in_row(float row_top) {
  ImGui::SameLine();
  // SameLine returns to the last item's height, which diag_centre_on_frame may have lowered, so
  // the row's top is set again.
  ImGui::SetCursorPosY(row_top);
}

// A single-line label cut short with an ellipsis when wider than the room left; the
// whole text on hover when cut.
void diag_cut_label(const std::string& text) {
  const float room = ImGui::GetContentRegionAvail().x;
  const std::string shown = pill_text(text, room);
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(current_palette().text));
  ImGui::TextUnformatted(shown.c_str());
  ImGui::PopStyleColor();
  if (shown != text && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text.c_str());
}

// Fixed columns get their widths from the rows they will hold: a grid that appears in a
// later frame would otherwise take its first frame's guess.
float diag_text_width(const std::string& text) {
  return ImGui::CalcTextSize(text.c_str()).x;
}

// Gives the whole pill's width, padding included. Pass the same limit that diag_pill will get, or
// the column and the pill will not match.
float diag_pill_width(const std::string& text, float max_text_width = 1e6F) {
  ScopedTextStyle small(TextStyle::Small);
  return ImGui::CalcTextSize(pill_text(text, max_text_width).c_str()).x + kPillPadX;
}

// Opens a grid of exactly three columns; the caller sets them up and calls EndTable only when this
// returns true.
bool diag_grid(const char* id, ImVec2 spacing, bool striped) {
  // The padding counts on both sides of a cell, so half of it is set: a horizontal spacing of 12
  // becomes 6 from each neighbour.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(spacing.x / 2, spacing.y / 2));
  const ImGuiTableFlags flags =
      ImGuiTableFlags_SizingFixedFit | (striped ? ImGuiTableFlags_RowBg : ImGuiTableFlags_None);
  const bool open = ImGui::BeginTable(id, 3, flags);
  ImGui::PopStyleVar();
  return open;
}

}  // namespace

void diagnostics_title_row(bool checks_running, app::Actions& out) {
  page_title("Diagnostics");
  if (title_row_button(checks_running ? "Checking..." : "Check again", !checks_running)) {
    out.push_back(UiAction{UiAction::RunDiagnostics{}});
  }
}

void tools_card(const std::optional<ferrun_jobs::ToolsFound>& tools) {
  card_begin("Tools");
  // No value means that no check has reported yet, which differs from a tool found missing. This
  // early way out needs its own card_end.
  if (!tools) {
    text_muted(kToolsNotChecked);
    card_end();
    return;
  }
  // Pushed before the table and popped after the if, so the style stack balances even when the
  // table does not open.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 3));
  if (ImGui::BeginTable("tools", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("found", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& row : tool_rows(*tools)) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text_muted(row.name);
      ImGui::TableNextColumn();
      // A missing tool shows only the red pill, as it has no version to put underneath.
      if (!row.path) {
        diag_pill({std::string(selftest::kToolMissing), Tone::Bad});
        continue;
      }
      ImGui::BeginGroup();
      // The limit covers the text alone, so the pill's padding is taken off the room left in the
      // column.
      diag_pill({*row.path, Tone::Good}, ImGui::GetContentRegionAvail().x - kPillPadX);
      hint_text(row.version);
      ImGui::EndGroup();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  if (ImGui::CollapsingHeader("Where it looked")) {
    for (const auto& path : tools_searched(*tools)) {
      // A negative wrap position turns wrapping off, which keeps each path on one line.
      ImGui::PushTextWrapPos(-1.0F);
      ImGui::TextUnformatted(path.c_str());
      ImGui::PopTextWrapPos();
    }
  }
  card_end();
}

void problems_card(const std::vector<std::string>& problems) {
  card_begin("Problems");
  for (const auto& problem : problems) text_wrapped_colored(current_palette().warn, problem);
  card_end();
}

void selftest_card(const std::optional<compose::SelfTestReport>& report, bool running,
                   app::Actions& out) {
  card_begin("Self-test");
  const float row_top = ImGui::GetCursorPosY();
  ImGui::BeginDisabled(running);
  // The disabled block already stops clicks; testing `running` again keeps the rule in the
  // condition itself, so no second run is queued while one is under way.
  if (ImGui::Button(running ? "Testing..." : "Run the self-test") && !running) {
    out.push_back(UiAction{UiAction::RunSelfTest{}});
  }
  ImGui::EndDisabled();
  // The report and `running` are separate inputs: a report that is present is shown during a new
  // run as well.
  if (report) {
    diag_next_in_row(row_top);
    diag_centre_on_frame(row_top, diag_pill_height());
    diag_pill(selftest_summary_pill(*report));
  }
  // The centred pill may have left the cursor higher than the button's end. With a row top of 40
  // and a frame height with spacing of 26, the hint starts at 66 or lower.
  ImGui::SetCursorPosY(
      std::max(ImGui::GetCursorPosY(), row_top + ImGui::GetFrameHeightWithSpacing()));
  hint_text(kSelfTestHint);
  if (report) {
    // Takes back the spacing ImGui added after the hint and puts 4 pixels there instead.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 4);
    float outcome_w = 0, name_w = 0;
    // Both fixed columns take the widest entry over all checks, the outcome measured as a pill and
    // the title as plain text.
    for (const auto& check : report->checks) {
      outcome_w = std::max(outcome_w, diag_pill_width(check_pill(check.status).text));
      name_w = std::max(name_w, diag_text_width(check.title));
    }
    if (diag_grid("self-test", ImVec2(12, 5), true)) {
      ImGui::TableSetupColumn("outcome", ImGuiTableColumnFlags_WidthFixed, outcome_w);
      ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthFixed, name_w);
      ImGui::TableSetupColumn("detail", ImGuiTableColumnFlags_WidthStretch);
      for (const auto& check : report->checks) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        diag_pill(check_pill(check.status));
        ImGui::TableNextColumn();
        // The column was sized for the whole title, so wrapping is off and rounding cannot break
        // the line.
        ImGui::PushTextWrapPos(-1.0F);
        text_colored(current_palette().text, check.title);
        ImGui::PopTextWrapPos();
        ImGui::TableNextColumn();
        text_wrapped_colored(current_palette().text_muted, check.detail);
      }
      ImGui::EndTable();
    }
  }
  card_end();
}

void jobs_card(const ferrun_core::library::JobQueueStatus& jobs, app::Actions& out) {
  card_begin("Background jobs");
  const float row_top = ImGui::GetCursorPosY();
  if (ImGui::Button(jobs.paused ? "Resume" : "Pause all")) {
    // The label and the request come from the same flag: while jobs run, "Pause all" sends true;
    // while paused, "Resume" sends false.
    out.push_back(UiAction{UiAction::PauseJobs{!jobs.paused}});
  }
  if (!jobs.failures.empty()) {
    diag_next_in_row(row_top);
    if (ImGui::Button("Retry failed jobs")) out.push_back(UiAction{UiAction::RetryFailedJobs{}});
  }
  diag_next_in_row(row_top);
  ImGui::AlignTextToFramePadding();
  text_muted(job_counts_text(jobs));

  // The file's name takes the room the stage and the pill leave; a failure's text may
  // take up to half of the card.
  const float pill_room = ImGui::GetContentRegionAvail().x / 2 - kPillPadX;
  const auto rows = job_rows(jobs);
  float stage_w = 0, state_w = 0;
  for (const auto& row : rows) {
    stage_w = std::max(stage_w, diag_text_width(row.stage));
    // Uses the same `pill_room` as the drawing below, so a long failure text widens the column
    // only up to its cut form.
    state_w = std::max(state_w, diag_pill_width(row.pill.text, pill_room));
  }
  if (diag_grid("jobs", ImVec2(14, 5), true)) {
    ImGui::TableSetupColumn("stage", ImGuiTableColumnFlags_WidthFixed, stage_w);
    ImGui::TableSetupColumn("file", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("state", ImGuiTableColumnFlags_WidthFixed, state_w);
    int index = 0;
    for (const auto& row : rows) {
      // Different jobs may show the same stage and file, so the row's index keeps their IDs apart.
      ImGui::PushID(index++);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      text_colored(current_palette().text, row.stage);
      ImGui::TableNextColumn();
      diag_cut_label(row.file);
      ImGui::TableNextColumn();
      diag_pill(row.pill, pill_room);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  card_end();
}

void cache_card(const std::optional<ferrun_jobs::CacheUsage>& cache, bool& confirm_clear_cache,
                app::Actions& out) {
  card_begin("Cache");
  // Without usage figures only the bar and its hint are left out; the buttons stay usable.
  if (cache) {
    const std::string text = cache_fill_text(*cache);
    ImGui::ProgressBar(cache_fill(*cache), ImVec2(kCacheBarWidth, 0), text.c_str());
    hint_text(kCacheHint);
  }
  const float row_top = ImGui::GetCursorPosY();
  if (ImGui::Button("Open cache folder")) out.push_back(UiAction{UiAction::OpenCacheFolder{}});
  diag_next_in_row(row_top);
  // Clearing takes two clicks. The first only sets the flag, which lives in the page's state and
  // so brings up the question from the next frame on; ClearCache is queued by the second button
  // alone.
  if (!confirm_clear_cache) {
    if (ImGui::Button("Clear cache")) confirm_clear_cache = true;
  } else {
    ImGui::AlignTextToFramePadding();
    text_colored(current_palette().text, kClearCacheQuestion);
    diag_next_in_row(row_top);
    if (ImGui::Button("Yes, clear the cache")) {
      // Without this reset the question would still stand after the answer.
      confirm_clear_cache = false;
      out.push_back(UiAction{UiAction::ClearCache{}});
    }
    diag_next_in_row(row_top);
    if (ImGui::Button("Cancel")) confirm_clear_cache = false;
  }
  card_end();
}

void log_card(const std::vector<std::string>& lines, app::Actions& out) {
  card_begin({});
  const float row_top = ImGui::GetCursorPosY();
  {
    // Measured in a style that ends with the lambda, so it does not reach the title or the button
    // drawn afterwards.
    const float title_h = [] {
      ScopedTextStyle size(current_theme().body, 15);
      return ImGui::GetTextLineHeight();
    }();
    ImGui::SetCursorPosY(row_top + std::max(0.0F, (ImGui::GetFrameHeight() - title_h) / 2));
    card_title("Log");
  }
  ImGui::SameLine();
  {
    ScopedTextStyle small(TextStyle::Small);
    const float width = ImGui::CalcTextSize("Copy log").x + ImGui::GetStyle().FramePadding.x * 2;
    // Right-aligned by hand: an edge at 500, a text of 52 and paddings of 4 put the button at 440.
    // A SmallButton has no vertical padding, so the height of a text line is enough to centre it.
    ImGui::SetCursorPos(
        ImVec2(ImGui::GetContentRegionMax().x - width,
               row_top + (ImGui::GetFrameHeight() - ImGui::GetTextLineHeight()) / 2));
    if (ImGui::SmallButton("Copy log")) {
      // Copies every line passed in, not just those scrolled into view.
      out.push_back(UiAction{UiAction::CopyText{copy_log_text(lines)}});
    }
  }
  ImGui::SetCursorPosY(
      std::max(ImGui::GetCursorPosY(), row_top + ImGui::GetFrameHeightWithSpacing()));
  if (lines.empty()) text_muted(kNothingLogged);

  // As high as the wrapped lines, at most kLogMaxHeight; it follows new lines while
  // scrolled to its end.
  ScopedTextStyle small(TextStyle::Small);
  const float width = ImGui::GetContentRegionAvail().x;
  // Room for the scrollbar is kept even when none shows; otherwise its appearance would change the
  // wrapping and with it the height just measured.
  const float wrap = width - ImGui::GetStyle().ScrollbarSize;
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  float content = 0;
  for (const auto& line : lines) {
    // Must use the same wrap width and text style as the drawing below, or the box will not fit
    // its lines.
    content += ImGui::CalcTextSize(line.c_str(), nullptr, false, wrap).y + spacing;
  }
  // Ten lines of 18 with spacing give a box of 180; twenty would need 360, so the box stops at 220
  // and scrolls.
  const float height = std::min(kLogMaxHeight, content);
  // A height of 0 would tell ImGui to fill the remaining space, so an empty log asks for 1 pixel.
  if (ImGui::BeginChild("log-scroll", ImVec2(width, std::max(height, 1.0F)))) {
    ImGui::PushTextWrapPos(wrap);
    for (const auto& line : lines) text_colored(current_palette().text, line);
    ImGui::PopTextWrapPos();
    // The maximum still reflects the contents of the previous frame, so a reader who was at the
    // end is carried on to new lines, while one who scrolled up stays put.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0F);
  }
  ImGui::EndChild();
  card_end();
}

// The gravest finding wins: a missing ffprobe or ffmpeg or a failed check gives Error, and job
// failures alone give Warning. Tools or a self-test that have not reported count as no finding.
app::Attention diagnostics_attention(const model::PageContext& page) {
  const auto& snapshot = page.snapshot;
  if (snapshot.tools && (!snapshot.tools->ffprobe.found || !snapshot.tools->ffmpeg.found)) {
    return app::Attention::Error;
  }
  if (snapshot.selftest) {
    for (const auto& check : snapshot.selftest->checks) {
      if (check.status == compose::CheckStatus::Failed) return app::Attention::Error;
    }
  }
  return snapshot.jobs.failures.empty() ? app::Attention::None : app::Attention::Warning;
}

void diagnostics_page(const model::PageContext& page, DiagnosticsPageState& state,
                      app::Actions& out) {
  const auto& snapshot = page.snapshot;
  diagnostics_title_row(snapshot.checks_running, out);
  // The title row stays outside the child, so "Check again" remains in view while the cards
  // scroll; a size of 0 by 0 takes all the room left.
  if (ImGui::BeginChild("diagnostics-scroll", ImVec2(0, 0))) {
    tools_card(snapshot.tools);
    firewall_card(page, out);
    if (!snapshot.server.messages.empty()) problems_card(snapshot.server.messages);
    selftest_card(snapshot.selftest, snapshot.selftest_running, out);
    jobs_card(snapshot.jobs, out);
    cache_card(snapshot.cache, state.confirm_clear_cache, out);
    // The tail is dereferenced here, so it has to be set even when nothing was logged; log_card
    // handles an empty list.
    log_card(*snapshot.log_tail, out);
  }
  ImGui::EndChild();
}

}  // namespace ferrun_gui::panels
