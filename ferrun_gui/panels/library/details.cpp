// The selected title's details: the header with its commands, the delete question, the
// format choices at the left and the title's summary with the split or join offer at the
// right.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ferrun_gui/panels/library/draw.hpp"
#include "ferrun_gui/panels/library/format_choices.hpp"
#include "ferrun_gui/panels/library/parts.hpp"
#include "ferrun_gui/panels/library/text.hpp"
#include "ferrun_gui/widgets/theme.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace {

// Draws the pane for the selected title and edits the view's draft as the user makes choices. The
// controls change only the draft or the view's flags; Apply, the confirmed delete and the split or
// join button queue actions instead. title_details_pane lays out the header first, measuring the
// buttons to see what is left for the title and its state, then the delete question, then a
// scrolling body with format_choices_ui and the summary side by side or stacked. Closing is
// remembered and done last.
float details_button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
}

// Shows `closed` as the preview and stores a picked choice in `value` at once, or leaves the
// storing to `write` when one is given. The title's id is part of the ImGui ID, so each title has
// combos of its own, and the leading "##" keeps the label from being drawn.
template <class T>
void combo(const char* word, const model::ItemId& id, float width, std::string closed,
           std::span<const Choice<T>> choices, std::optional<T>& value,
           void (*write)(std::optional<T>&, const std::optional<T>&) = nullptr) {
  const std::string label = fmt::format("##{}-{}", word, id.as_str());
  ImGui::SetNextItemWidth(width);
  if (!ImGui::BeginCombo(label.c_str(), closed.c_str())) return;
  for (const Choice<T>& choice : choices) {
    const bool current = choice.value == value;
    if (ImGui::Selectable(choice.label, current)) {
      if (write) {
        write(value, choice.value);
      } else {
        value = choice.value;
      }
    }
    // Opens the list with the keyboard focus on the choice in force.
    if (current) ImGui::SetItemDefaultFocus();
  }
  ImGui::EndCombo();
}

void details_grid_label(const char* text) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
}

constexpr float kWideCombo = 190;
constexpr float kNarrowCombo = 130;
constexpr float kGridPadX = 5;

}  // namespace

// The width the grid needs at most: the widest label of each label column, the two combo widths,
// and eight paddings for both sides of four columns, so 190 + 130 + 8 * 5 = 360 plus the labels.
// "Field of view" counts even while its row is hidden, so choosing Fisheye does not change the
// pane's layout.
float format_choices_width() {
  const auto widest = [](std::initializer_list<const char*> labels) {
    float w = 0;
    for (const char* l : labels) w = std::max(w, ImGui::CalcTextSize(l).x);
    return w;
  };
  return widest({"Layout", "Eyes", "Field of view"}) + kWideCombo +
         widest({"Projection", "Title"}) + kNarrowCombo + 8 * kGridPadX;
}

namespace {}  // namespace

void format_choices_ui(const model::TitleRow& row, model::OverridesDraft& draft,
                       LibraryPageContext& ctx) {
  const LibraryColors& colors = draw::colors_of(ctx);
  ImGui::AlignTextToFramePadding();
  draw::strong_text("Format", colors.text);
  ImGui::SameLine();
  if (row.stereo().needs_choice) {
    ImGui::TextUnformatted(row.format_label().c_str());
    ImGui::SameLine();
    draw::pill("The headset will ask which layout this is", Tone::Warn, colors,
               ImGui::GetFrameHeight() - 4);
  } else {
    const std::string line =
        fmt::format("{}  ({})", row.format_label(), model::stereo_source_label(row.stereo()));
    ImGui::TextUnformatted(line.c_str());
  }

  Overrides& edited = draft.edited;
  // Pushed before the table begins, and popped outside the `if` so that the style stack stays
  // balanced when the table is not drawn.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(kGridPadX, 3));
  const std::string grid_id = fmt::format("format-grid-{}", row.id.as_str());
  if (ImGui::BeginTable(grid_id.c_str(), 4, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    details_grid_label("Layout");
    ImGui::TableNextColumn();
    combo<StereoLayout>("layout", row.id, kWideCombo, layout_choice_text(edited.layout),
                        layout_choices(), edited.layout);
    ImGui::TableNextColumn();
    details_grid_label("Projection");
    ImGui::TableNextColumn();
    // The combo works on a copy, and the result goes through choose_projection instead of straight
    // into the draft. That call runs each time the grid is drawn, also when nothing was picked, so
    // it has to accept an unchanged value.
    std::optional<Projection> projection = edited.projection;
    combo<Projection>("projection", row.id, kNarrowCombo, projection_choice_text(edited.projection),
                      projection_choices(), projection);
    choose_projection(edited, projection);

    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    details_grid_label("Eyes");
    ImGui::TableNextColumn();
    combo<bool>("eyes", row.id, kWideCombo, eyes_choice_text(edited.swap_eyes), eyes_choices(),
                edited.swap_eyes);
    ImGui::TableNextColumn();
    details_grid_label("Title");
    ImGui::TableNextColumn();
    // ImGui edits a copy too, and the draft takes it over through its setter only when the text
    // changed. An empty field shows the item's title as its hint.
    std::string text = draft.title_text;
    ImGui::SetNextItemWidth(kNarrowCombo);
    const std::string title_id = fmt::format("##title-{}", row.id.as_str());
    if (ImGui::InputTextWithHint(title_id.c_str(), row.item().title.c_str(), &text)) {
      model::overrides_draft_set_title_text(draft, std::move(text));
    }

    // Asked after the projection was stored above, so the row appears in the same frame in which
    // Fisheye is chosen. The draft's choice is weighed together with the title's own projection.
    if (effective_projection(edited, row.stereo().projection) == Projection::Fisheye) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      details_grid_label("Field of view");
      ImGui::TableNextColumn();
      combo<std::uint16_t>("fov", row.id, kWideCombo, fov_choice_text(edited.fov_deg),
                           fov_choices(), edited.fov_deg);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();

  // Only a stored true ticks the box, and the draft is written only on a click, so merely showing
  // the pane does not make it dirty.
  bool convert = edited.force_remux == true;
  if (ImGui::Checkbox("Convert this title for playback", &convert)) {
    set_force_remux(edited, convert);
  }
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("Use when the headset refuses a file that looks playable");
  }
}

// Returns how far the body can still scroll, in pixels: 0 when everything fits, and also when no
// title is selected or there is no draft, in which case nothing is drawn.
float title_details_pane(model::LibraryView& view, LibraryPageContext& ctx,
                         std::vector<UiAction>& out) {
  const model::TitleRow* found = model::library_view_selected_row(view);
  if (!found || !view.draft) return 0;
  float hidden = 0;
  const model::TitleRow& row = *found;
  model::OverridesDraft& draft = *view.draft;
  const LibraryColors& colors = draw::colors_of(ctx);
  const ImGuiStyle& style = ImGui::GetStyle();
  // Passed as begin and end, so the id need not end in a null. It keeps the widget states of
  // different titles apart.
  ImGui::PushID(row.id.as_str().data(), row.id.as_str().data() + row.id.as_str().size());

  // Header: the title and its state at the left, the commands at the right edge.
  const float avail = ImGui::GetContentRegionAvail().x;
  // Used for measuring only. The labels must match the buttons drawn below, or the group no longer
  // ends at the right edge.
  const char* const buttons[] = {"Apply", "Undo changes", "Automatic format", "Delete from disk...",
                                 "Close"};
  // The 8 is the extra gap drawn before "Delete from disk...".
  float buttons_w = 8;
  for (const char* b : buttons) buttons_w += details_button_width(b) + style.ItemSpacing.x;
  // With button widths adding up to 500 and a spacing of 8, buttons_w is 8 + 500 + 5 * 8 = 548,
  // and a pane 900 wide leaves 900 - 548 - 8 = 344 for title and state.
  const float left_w = std::max(0.0F, avail - buttons_w - style.ItemSpacing.x);
  float pill_natural = 0;
  float pill_h = 0;
  {
    ScopedTextStyle small(TextStyle::Small);
    pill_natural = draw::pill_width(row.state_label());
    pill_h = ImGui::GetTextLineHeight() + kPillPadY;
  }
  // The state gets its natural width first and the title the rest: of 344, a pill of 100 leaves
  // 344 - 100 - 8 = 236. When the pill alone is too wide the title shrinks to 0.
  const float title_w = std::max(0.0F, left_w - pill_natural - style.ItemSpacing.x);
  const float line_top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(line_top + (ImGui::GetFrameHeight() - ImGui::GetTextLineHeight()) / 2);
  draw::ellipsis_text(row.title(), title_w, colors.text);
  ImGui::SameLine();
  ImGui::SetCursorPosY(line_top + (ImGui::GetFrameHeight() - pill_h) / 2);
  // Where even the state does not fit beside the buttons it is cut, never drawn under them.
  const float pill_room = table_pill_text_width(left_w - title_w - style.ItemSpacing.x);
  // The tooltip is needed only when the label was cut, that is when its natural width without the
  // pill's padding exceeds the room.
  if (status_pill(row.state_label(), row.state_tone(), pill_room).hovered &&
      pill_natural - kPillPadX > pill_room) {
    const std::string whole(row.state_label());
    ImGui::SetTooltip("%s", whole.c_str());
  }
  // buttons_w counts a spacing after the last button that is never drawn; adding it back makes
  // "Close" end exactly at the right edge.
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(),
                           ImGui::GetWindowContentRegionMax().x - buttons_w + style.ItemSpacing.x));
  // The pill was moved down to centre it, so the buttons go back to the top of the line.
  ImGui::SetCursorPosY(line_top);

  const bool dirty = model::overrides_draft_is_dirty(draft);
  if (accent_button(dirty, "Apply").clicked) out.push_back(model::overrides_save_action(draft));
  ImGui::SameLine();
  if (draw::plain_button("Undo changes", dirty)) model::overrides_draft_revert(draft);
  ImGui::SameLine();
  if (draw::plain_button("Automatic format", has_format_choice(draft.edited))) {
    clear_format_choices(draft.edited);
  }
  // The hint also has to show while the button is disabled, which ImGui leaves out by default.
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Forget the layout, projection and eye choices");
  }
  ImGui::SameLine(0, style.ItemSpacing.x + 8);
  // Only opens the question below, in this same frame; the delete is not queued before "Yes,
  // delete".
  if (draw::plain_button("Delete from disk...", !view.confirm_delete)) view.confirm_delete = true;
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("Delete the video files of this title from this PC");
  }
  ImGui::SameLine();
  const bool close = draw::plain_button("Close");

  if (view.confirm_delete) {
    ImGui::AlignTextToFramePadding();
    draw::strong_text(delete_question_text(row), colors.bad);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", delete_question_files(row).c_str());
    ImGui::SameLine();
    if (draw::plain_button("Yes, delete")) {
      view.confirm_delete = false;
      out.push_back(UiAction{UiAction::DeleteTitle{row.id}});
    }
    ImGui::SameLine();
    if (draw::plain_button("Cancel")) view.confirm_delete = false;
  }
  ImGui::Dummy(ImVec2(0, 4));

  // ImGui wants EndChild whatever BeginChild returned, so that call stands after this block.
  if (ImGui::BeginChild("library-details-scroll", ImVec2(0, 0), false)) {
    const float body_w = ImGui::GetContentRegionAvail().x;
    const float left = body_w * 0.55F;
    const auto summary = [&] {
      // The position is read before the Dummy moves the cursor; the Dummy only reserves the 192 by
      // 108 area that the thumbnail is then painted over.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy(ImVec2(192, 108));
      gui_thumbnail_texture(ImGui::GetWindowDrawList(), at, ImVec2(at.x + 192, at.y + 108),
                            row.thumb().get(), true, ctx.thumbs,
                            ThumbnailColors{colors.border, colors.text_muted});
      // This height and the item spacing after it add up to 6, whatever spacing the theme sets.
      ImGui::Dummy(ImVec2(0, 6 - style.ItemSpacing.y));
      draw::strong_text("This title", colors.text);
      ImGui::TextUnformatted(title_summary_text(row).c_str());
      if (!row.missing_parts().empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, draw::to_vec(colors.warn));
        // Wraps at the right edge of the column or window, so a long list of missing parts is not
        // cut off.
        ImGui::PushTextWrapPos(0.0F);
        ImGui::TextUnformatted(missing_parts_text(row).c_str());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
      }
      const SplitOffer offer = split_offer(row);
      if (offer != SplitOffer::None) {
        ImGui::Dummy(ImVec2(0, 6 - style.ItemSpacing.y));
        draw::hint_text(split_offer_hint(offer), colors);
        if (draw::plain_button(split_offer_button(offer))) {
          // From what the title has stored, as the pane shows it: an applied choice is sent
          // along even while the draft still holds the copy from before it was applied.
          out.push_back(
              model::overrides_split_action(row.id, row.overrides(), offer == SplitOffer::Split));
        }
      }
    };
    // The choices get 55% of the width if they fit in it. If they need 540, a body of 1000 offers
    // 550 and goes side by side, while one of 900 offers 495 and is stacked.
    if (left >= format_choices_width()) {
      if (ImGui::BeginTable("details-body", 2, ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("left", ImGuiTableColumnFlags_WidthFixed, left);
        ImGui::TableSetupColumn("right", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        format_choices_ui(row, draft, ctx);
        ImGui::TableNextColumn();
        summary();
        ImGui::EndTable();
      }
    } else {
      // Too narrow for the choices beside the summary: the summary follows below them.
      format_choices_ui(row, draft, ctx);
      ImGui::Dummy(ImVec2(0, 6 - style.ItemSpacing.y));
      summary();
    }
    // Has to be read inside the child, since outside it would describe the surrounding window.
    hidden = ImGui::GetScrollMaxY();
  }
  ImGui::EndChild();
  ImGui::PopID();
  // Done last because `row` and `draft` refer into the view, and changing the selection may
  // replace what they refer to.
  if (close) model::library_view_select(view, std::nullopt);
  return hidden;
}

}  // namespace ferrun_gui::panels
