// The shared widgets.
#include "ferrun_gui/widgets/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace ferrun_gui {

namespace {

// Draws the shared widgets in immediate mode, taking colours and fonts from the current theme.
// Text helpers push a colour, draw and pop it again, and the larger widgets build on them. A card
// spans two calls: card_begin puts its saved layout on a stack and card_end takes it off, so the
// calls must pair up and nest. Pills measure and cut their text in the font that draws it, then
// reserve their space before painting.
constexpr float kCardMargin = 12;
constexpr float kCardGap = 8;
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// What card_end needs to finish a card. The splitter lives on the heap, so moving the card as the
// stack grows or shrinks leaves its channels untouched.
struct OpenCard {
  ImVec2 start;
  float width = 0;
  float saved_work_max = 0;
  float saved_content_max = 0;
  std::unique_ptr<ImDrawListSplitter> splitter;
  ImDrawList* draw_list = nullptr;
};

// The innermost open card is at the back, which is what lets cards contain cards.
std::vector<OpenCard>& open_cards() {
  static std::vector<OpenCard> cards;
  return cards;
}

// The ellipsis the current font can draw: the character when it has it, else three dots.
std::string_view ellipsis_text() {
  const ImFont* font = ImGui::GetFont();
  // The lookup without fallback returns null for a missing glyph; the ordinary one would hand back
  // a substitute and hide the gap.
  if (font != nullptr && font->FindGlyphNoFallback(0x2026) != nullptr) return kEllipsis;
  return "...";
}

// Breaks the lines itself because each one needs its own starting x; ImGui's wrapping would begin
// them all at the same left edge.
void centred_wrapped(std::string_view text, float width) {
  ImFont* font = ImGui::GetFont();
  // The wrap function expects a scale relative to the loaded size: drawing at 17 with a font
  // loaded at 34 gives 0.5.
  const float scale = ImGui::GetFontSize() / font->FontSize;
  const float left = ImGui::GetCursorPosX();
  const char* s = text.data();
  const char* end = text.data() + text.size();
  // Empty text still takes up a line.
  if (s == end) {
    ImGui::NewLine();
    return;
  }
  while (s < end) {
    const char* line_end = font->CalcWordWrapPositionA(scale, s, end, width);
    // When not even one character fits, the wrap position is the start itself; without this step
    // the loop would never end.
    if (line_end == s) line_end = s + 1;
    const float w = ImGui::CalcTextSize(s, line_end).x;
    ImGui::SetCursorPosX(left + (width > w ? (width - w) / 2 : 0));
    ImGui::TextUnformatted(s, line_end);
    // Blanks and line breaks at the cut are dropped, as leading spaces would be measured and push
    // the next line off centre.
    s = line_end;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  }
}

}  // namespace

// Passing the end pointer means the view needs no terminating zero, and a percent sign is drawn as
// it is.
void text_colored(Rgb color, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(color));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void text_wrapped_colored(Rgb color, std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(color));
  // Zero wraps at the right edge of the window's work area, which card_begin narrows, so text in a
  // card stops at its margin.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

void text_muted(std::string_view text) {
  text_colored(current_palette().text_muted, text);
}

void page_title(std::string_view title) {
  ScopedTextStyle heading(TextStyle::Heading);
  text_colored(current_palette().text, title);
}

bool title_row_button(std::string_view label, bool enabled) {
  const std::string text(label);
  // The same width Button will compute, needed beforehand to place it.
  const float width = ImGui::CalcTextSize(text.c_str()).x + ImGui::GetStyle().FramePadding.x * 2;
  ImGui::SameLine();
  const float right = ImGui::GetWindowContentRegionMax().x;
  // With the right edge at 600 and a button 80 wide, x is 520. If a long title already reaches
  // 540, the button stays there and does not cover it.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::Button(text.c_str());
  ImGui::EndDisabled();
  return clicked && enabled;
}

void card_title(std::string_view text) {
  {
    ScopedTextStyle size(current_theme().body, 15);
    text_wrapped_colored(current_palette().text, text);
  }
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
}

// The frame has to lie behind contents whose height is known only at the end. Contents therefore
// go to draw channel 1, and card_end paints the frame into channel 0.
void card_begin(std::string_view title) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  OpenCard card;
  card.start = ImGui::GetCursorScreenPos();
  card.width = ImGui::GetContentRegionAvail().x;
  card.draw_list = ImGui::GetWindowDrawList();
  card.splitter = std::make_unique<ImDrawListSplitter>();
  card.splitter->Split(card.draw_list, 2);
  card.splitter->SetCurrentChannel(card.draw_list, 1);
  card.saved_work_max = window->WorkRect.Max.x;
  card.saved_content_max = window->ContentRegionRect.Max.x;
  // A card starting at 10 and 300 wide has its inner right edge at 298. Both window rectangles are
  // narrowed to it so that widgets inside size themselves to the card; card_end restores them.
  const float inner_right = card.start.x + card.width - kCardMargin;
  window->WorkRect.Max.x = inner_right;
  window->ContentRegionRect.Max.x = inner_right;
  ImGui::SetCursorScreenPos(ImVec2(card.start.x + kCardMargin, card.start.y + kCardMargin));
  ImGui::BeginGroup();
  // Wrap positions are relative to the window, while inner_right is in screen coordinates.
  ImGui::PushTextWrapPos(inner_right - window->Pos.x);
  // Computed before the card is moved onto the stack, after which the local one must not be used.
  const float inner_width = card.width - 2 * kCardMargin;
  open_cards().push_back(std::move(card));
  // The contents take the whole width at least.
  ImGui::Dummy(ImVec2(inner_width, 0));
  if (!title.empty()) card_title(title);
}

void card_end() {
  auto& cards = open_cards();
  IM_ASSERT(!cards.empty());
  OpenCard card = std::move(cards.back());
  cards.pop_back();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  window->WorkRect.Max.x = card.saved_work_max;
  window->ContentRegionRect.Max.x = card.saved_content_max;
  // Valid only straight after EndGroup, which makes the whole group the last item.
  const float bottom = ImGui::GetItemRectMax().y + kCardMargin;
  const ImVec2 max(card.start.x + card.width, bottom);
  // Channel 0 is merged first, so the frame ends up beneath the contents although it is drawn
  // last.
  card.splitter->SetCurrentChannel(card.draw_list, 0);
  const auto& palette = current_palette();
  card.draw_list->AddRectFilled(card.start, max, to_u32(palette.surface), 8.0f);
  card.draw_list->AddRect(card.start, max, to_u32(palette.border), 8.0f, 0, 1.0f);
  card.splitter->Merge(card.draw_list);
  card.splitter->ClearFreeMemory();
  // Going back to the start and declaring one item of the card's full size makes the surrounding
  // layout, or an outer card, count the margins too.
  ImGui::SetCursorScreenPos(card.start);
  // ItemSize adds the item spacing by itself: with a spacing of 6 only 2 more are needed for the
  // gap of 8, and from 8 upwards nothing is added.
  const float gap = kCardGap - ImGui::GetStyle().ItemSpacing.y;
  ImGui::ItemSize(ImVec2(card.width, bottom - card.start.y + (gap > 0 ? gap : 0)));
}

void empty_state(std::string_view title, std::string_view message) {
  ImGui::Dummy(ImVec2(0, 24));
  const float width = ImGui::GetContentRegionAvail().x;
  const auto& palette = current_palette();
  {
    ScopedTextStyle size(current_theme().body, 17);
    ImGui::PushStyleColor(ImGuiCol_Text, to_u32(palette.text));
    centred_wrapped(title, width);
    ImGui::PopStyleColor();
  }
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(palette.text_muted));
  centred_wrapped(message, width);
  ImGui::PopStyleColor();
}

void hint_text(std::string_view text) {
  ScopedTextStyle small(TextStyle::Small);
  text_wrapped_colored(current_palette().text_muted, text);
}

Response accent_button(bool enabled, std::string_view text) {
  const auto& palette = current_palette();
  // The accent is light in the dark theme and dark in the light one, so the label takes the
  // opposite.
  const Rgb label = palette.dark ? Rgb{26, 18, 0} : Rgb{255, 255, 255};
  const std::string caption(text);
  ImGui::BeginDisabled(!enabled);
  ImGui::PushStyleColor(ImGuiCol_Button, to_u32(palette.accent));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_u32(palette.accent));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_u32(palette.accent));
  ImGui::PushStyleColor(ImGuiCol_Text, to_u32(label));
  Response response;
  response.clicked = ImGui::Button(caption.c_str());
  // ImGui reports no hover on disabled items unless asked, and callers may want to explain why the
  // button is off.
  response.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  ImGui::PopStyleColor(4);
  ImGui::EndDisabled();
  if (!enabled) response.clicked = false;
  return response;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): a two-byte letter adds one.
// Input is not validated.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool table_pill_has_tooltip(std::string_view text) {
  return utf8_length(text) > 3;
}

// Measures in the font active at the call, so the drawing style must be set first, as status_pill
// does.
std::string pill_text(std::string_view text, float max_width) {
  return fit_with_ellipsis(text, max_width, ellipsis_text(), [](std::string_view s) {
    return ImGui::CalcTextSize(s.data(), s.data() + s.size()).x;
  });
}

Response status_pill(std::string_view text, Tone tone, float max_text_width) {
  const auto& palette = current_palette();
  const Rgb color = tone_color(palette, tone);
  ScopedTextStyle small(TextStyle::Small);
  const std::string shown = pill_text(text, max_text_width);
  const ImVec2 text_size = ImGui::CalcTextSize(shown.c_str());
  const ImVec2 size(text_size.x + kPillPadX, text_size.y + kPillPadY);
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Reserves the space and provides the item for the hover test. This happens even when the pill
  // is scrolled out of view, so the layout stays the same while painting is skipped.
  ImGui::Dummy(size);
  Response response;
  response.hovered = ImGui::IsItemHovered();
  const ImVec2 max(pos.x + size.x, pos.y + size.y);
  if (ImGui::IsRectVisible(pos, max)) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, max, to_u32(soft_fill(palette, color)), 9.0f);
    // The offsets 8 and 2 are half of kPillPadX and kPillPadY and centre the text in the pill.
    dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(pos.x + 8, pos.y + 2), to_u32(color),
                shown.c_str());
  }
  return response;
}

Response table_pill(std::string_view text, Tone tone) {
  // A cell with 100 available leaves 84 for text; one with 30 would leave 14 and is raised to the
  // minimum of 24.
  const float room = table_pill_text_width(ImGui::GetContentRegionAvail().x);
  Response response = status_pill(text, tone, room);
  if (response.hovered && table_pill_has_tooltip(text)) {
    const std::string whole(text);
    // The fixed format keeps percent signs in the text from being read as format codes.
    ImGui::SetTooltip("%s", whole.c_str());
  }
  return response;
}

}  // namespace ferrun_gui
