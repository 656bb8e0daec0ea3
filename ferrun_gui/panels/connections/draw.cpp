// The Connections page's cards, one per client device.
#include "ferrun_gui/panels/connections/draw.hpp"

#include <imgui.h>

#include "ferrun_gui/panels/connections/text.hpp"

namespace ferrun_gui::panels {

namespace {

// Turns a ConnectionsView into the page below its heading and hands back one flag.
// connections_page_body prints the congestion line, then either the empty state or a scrolling
// list in which client_card stacks the header, the facts, the speed graph and the connection grid.
// The words and figures come ready made from the text functions, so the code here deals with
// measuring and placing. The flag starts at speed_graph, is merged over the cards and tells the
// caller whether to ask for another frame soon.
void client_header_row(const ferrun_transport::ConnectionSnapshot& client) {
  // The work area's right edge (a card narrows it), from the row's start.
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  nw::strong_text(client_address_text(client.ip), 15.0f);
  ImGui::SameLine();
  nw::weak_text(client_name_text(client.client_name));
  // The totals are laid out from the right edge leftwards.
  const auto totals = client_totals(client);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float sent_w = nw::text_width(totals.sent);
  const float rate_w = nw::text_width(totals.rate);
  // SameLine's own offset would count from the card's group; the cursor's does not.
  ImGui::SameLine();
  // With a right edge of 400, widths of 80 and 60 and a spacing of 8, the totals start at 252. If
  // the name already ends beyond that, the max keeps them after it instead of drawing over it.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - sent_w - spacing - rate_w));
  nw::strong_text(totals.rate);
  ImGui::SameLine();
  nw::plain_text(totals.sent);
}

void client_facts_row(const ferrun_transport::ConnectionSnapshot& client, std::int64_t now_ms) {
  const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
  bool first = true;
  for (const auto& fact : client_facts(client, now_ms)) {
    const float width =
        nw::text_width(fact.label) + ImGui::GetStyle().ItemSpacing.x + nw::text_width(fact.value);
    if (!first) {
      // Wraps onto a new line when the pair would pass the right edge.
      ImGui::SameLine(0.0f, 10.0f);
      // SameLine has already moved the cursor to where the pair would start, so this tests its
      // real end: with the edge at 300, a pair 90 wide stays at 210 but wraps at 220.
      if (ImGui::GetCursorPosX() + width > right) ImGui::NewLine();
    }
    first = false;
    nw::weak_text(fact.label);
    ImGui::SameLine();
    nw::plain_text(fact.value);
  }
}

// Only a missing value becomes a dash; a count of zero arrives as the text "0" and is shown as
// such.
void dash_or(const std::optional<std::string>& value) {
  if (value) {
    nw::plain_text(*value);
  } else {
    nw::weak_text("-");
  }
}

void connection_grid(const ferrun_transport::ConnectionSnapshot& client, std::size_t position,
                     std::span<const std::uint64_t> collapsed_ids) {
  const std::string id = "client-connections-" + std::to_string(position);
  // Eleven columns are the ten of kConnectionColumns and one without a heading for the collapsed
  // pill, so a change to that array must change this number too.
  if (!nw::begin_grid(id.c_str(), 14.0f, 4.0f, 11, /*striped=*/true, /*scroll_sideways=*/true)) {
    return;
  }
  ImGui::TableNextRow();
  for (const auto heading : kConnectionColumns) {
    ImGui::TableNextColumn();
    nw::strong_text(heading);
  }
  ImGui::TableNextColumn();
  for (const auto& row : client.rows) {
    const auto cells = connection_cells(row, collapsed_ids);
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    nw::status_pill(cells.transport, cells.tcp ? nw::Tone::Muted : nw::Tone::Info);
    // Cells are placed by order alone: these two lists must follow the order of kConnectionColumns
    // after Transport.
    for (const auto* text :
         {&cells.port, &cells.goodput, &cells.sent, &cells.received, &cells.streams}) {
      ImGui::TableNextColumn();
      nw::plain_text(*text);
    }
    for (const auto* value : {&cells.round_trip, &cells.window, &cells.lost_packets, &cells.mtu}) {
      ImGui::TableNextColumn();
      dash_or(*value);
    }
    ImGui::TableNextColumn();
    if (cells.collapsed) {
      nw::status_pill(kWindowCollapsed, nw::Tone::Warn);
      // The help text is copied into a string because a string_view does not promise the
      // terminating null that %s needs; the copy lives until the call returns.
      if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", std::string(kWindowCollapsedHelp).c_str());
    } else {
      nw::plain_text("");
    }
  }
  nw::end_grid();
}

bool client_card(const ConnectionsView& view, const ferrun_transport::ConnectionSnapshot& client,
                 std::size_t position) {
  bool sliding = false;
  // Every card uses the same widget names, so the position keeps their ImGui IDs apart.
  ImGui::PushID(static_cast<int>(position));
  nw::card("", [&] {
    client_header_row(client);
    client_facts_row(client, view.now_ms);
    nw::space(6.0f);
    sliding = speed_graph(view.history, client.ip, nw::speed_graph_colours());
    // A device whose connections have all closed keeps its card, with the hint in place of the
    // grid.
    if (!client.rows.empty()) {
      nw::space(6.0f);
      connection_grid(client, position, view.collapsed_ids);
    } else {
      nw::space(4.0f);
      nw::hint_text(kNoOpenConnection);
    }
  });
  ImGui::PopID();
  return sliding;
}

}  // namespace

bool connections_page_body(const ConnectionsView& view) {
  nw::hint_text(connections_congestion_line(view.saved));
  nw::space(8.0f);
  if (view.clients.empty()) {
    nw::empty_state(kNoClientsTitle, connections_empty_message());
    return false;
  }
  bool sliding = false;
  if (ImGui::BeginChild("client-list")) {
    for (std::size_t i = 0; i < view.clients.size(); ++i) {
      // client_card stands left of the || on purpose: the other way round, the first sliding graph
      // would short-circuit the call and leave the later cards undrawn.
      sliding = client_card(view, view.clients[i], i) || sliding;
    }
  }
  // ImGui wants EndChild whatever BeginChild returned, hence its place outside the if.
  ImGui::EndChild();
  return sliding;
}

}  // namespace ferrun_gui::panels
