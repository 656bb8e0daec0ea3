// The Transport page's five cards: listeners, connection tips, the firewall card, the Turbo
// settings (editing the settings draft) and the counters since start.
#include "ferrun_gui/panels/transport/draw.hpp"

#include <imgui.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "ferrun_gui/panels/firewall_card.hpp"
#include "ferrun_gui/panels/transport/text.hpp"

namespace ferrun_gui::panels {

namespace {

// Draws the Transport page as a stack of cards from one view and the settings draft. Listener and
// health figures arrive as label and value rows that the cards only place in grids. The Turbo card
// writes its controls directly into the draft and does not save it, while the firewall card is the
// one that receives the action list. Each grid is filled and ended only if it began.
void listeners_card(const ferrun_server::ServerStatusSnapshot& server) {
  nw::card("Listeners", [&] {
    if (nw::begin_grid("listeners", 14.0f, 4.0f)) {
      for (const auto& row : listener_rows(server)) grid_row(row.label, row.value);
      // Without buffer figures the row is left out altogether.
      if (server.udp_buffers) {
        const auto row = udp_buffer_row(*server.udp_buffers);
        // A warning puts a pill where the value goes, so its two cells are laid out by hand
        // instead of through grid_row.
        if (row.warn) {
          ImGui::TableNextRow();
          ImGui::TableNextColumn();
          nw::weak_text("UDP buffers");
          ImGui::TableNextColumn();
          nw::status_pill(row.value, nw::Tone::Warn);
        } else {
          grid_row("UDP buffers", row.value);
        }
      }
      nw::end_grid();
    }
    for (const auto& problem : server.messages) nw::status_pill(problem, nw::Tone::Warn);
  });
}

void connection_tips_card() {
  nw::card("Connection tips", [] {
    for (const auto& tip : connection_tips()) {
      // The group makes the bullet and its wrapped tip one item for the layout.
      ImGui::BeginGroup();
      nw::weak_text("\u2022");
      ImGui::SameLine();
      nw::wrapped_text(tip);
      ImGui::EndGroup();
    }
  });
}

// One width for every Turbo control: the combo box's, or more when a choice or a field's
// widest value with its suffix needs it. The grid's columns fit their content, so a control
// left to ImGui's default width (a share of its column) would shrink with it frame by frame.
float turbo_control_width() {
  const ImGuiStyle& style = ImGui::GetStyle();
  float text = 0;
  for (const auto& c : kCongestionChoices) {
    // The frame height added here is the room for the combo box's arrow.
    text = std::max(text, nw::text_width(c.label) + ImGui::GetFrameHeight());
  }
  for (const auto& field : turbo_fields()) {
    text = std::max(text, nw::text_width(fmt::format("{}{}", field.max, field.suffix)));
  }
  const float combo = current_theme().style ? current_theme().style->combo_width : 120.0f;
  // A widest text of 90 with padding 4 needs 98, so a combo width of 120 decides; a text of 130
  // would give 138.
  return std::max(combo, text + style.FramePadding.x * 2);
}

void number_field(const TurboField& field, ferrun_core::settings::TransportSettings& transport,
                  float width) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  ImGui::AlignTextToFramePadding();
  nw::plain_text(field.label);
  ImGui::TableNextColumn();
  // The slider works on a local, and the draft is written only when the user changes it, so
  // drawing alone never makes the draft unsaved.
  std::uint32_t value = turbo_value(field, transport);
  const std::uint32_t min = field.min, max = field.max;
  // The suffix becomes part of a printf-style format: " ms" gives "%u ms", and 250 is shown as
  // "250 ms".
  const std::string format = "%u" + std::string(field.suffix);
  // The label already stands in the first column, so "##" hides it here and leaves it as the ID.
  // Two fields with the same label would clash.
  const std::string id = "##" + std::string(field.label);
  ImGui::SetNextItemWidth(width);
  if (ImGui::DragScalar(id.c_str(), ImGuiDataType_U32, &value, 1.0f, &min, &max, format.c_str(),
                        ImGuiSliderFlags_AlwaysClamp)) {
    turbo_store(field, transport, value);
  }
}

void turbo_card(ferrun_core::settings::Settings& draft) {
  nw::card("Turbo (QUIC) settings", [&] {
    ImGui::Checkbox(std::string(kTurboCheckbox).c_str(), &draft.network.enable_quic);
    // Read after the checkbox, so ticking it enables the fields in the same frame. While disabled
    // they are still drawn and keep their values.
    ImGui::BeginDisabled(!draft.network.enable_quic);
    if (nw::begin_grid("quic-tuning", 14.0f, 6.0f)) {
      const float width = turbo_control_width();
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      nw::plain_text("Congestion control");
      ImGui::TableNextColumn();
      // A copy, so a pick inside the list below does not change which entry the rest of the loop
      // marks as selected.
      const auto chosen = draft.transport.congestion;
      // The first choice's label stands in when no entry matches; the draft's value is not changed
      // by that.
      const auto* shown = &kCongestionChoices[0];
      for (const auto& c : kCongestionChoices) {
        if (c.value == chosen) shown = &c;
      }
      ImGui::SetNextItemWidth(width);
      if (ImGui::BeginCombo("##congestion", std::string(shown->label).c_str())) {
        for (const auto& c : kCongestionChoices) {
          // The temporary string gives ImGui zero-terminated text and lives until the call
          // returns.
          if (ImGui::Selectable(std::string(c.label).c_str(), c.value == chosen)) {
            draft.transport.congestion = c.value;
          }
        }
        ImGui::EndCombo();
      }
      for (const auto& field : turbo_fields()) number_field(field, draft.transport, width);
      nw::end_grid();
    }
    // Outside the grid's condition, since BeginDisabled has to be matched even when the grid is
    // skipped.
    ImGui::EndDisabled();
    nw::hint_text(kTurboHint);
  });
}

void health_card(const ferrun_server::ServerStatusSnapshot& server) {
  nw::card("Since the app started", [&] {
    if (nw::begin_grid("health", 14.0f, 4.0f)) {
      for (const auto& row : health_rows(server)) grid_row(row.label, row.value);
      nw::end_grid();
    }
  });
}

}  // namespace

// `draft` is changed in place by the Turbo card alone, and `out` reaches only the firewall card.
void transport_page_body(const TransportView& view, ferrun_core::settings::Settings& draft,
                         Actions& out) {
  listeners_card(view.server);
  connection_tips_card();
  nw::card(firewall_card_title(view.firewall), [&] { firewall_card_body(view.firewall, out); });
  turbo_card(draft);
  health_card(view.server);
}

}  // namespace ferrun_gui::panels
