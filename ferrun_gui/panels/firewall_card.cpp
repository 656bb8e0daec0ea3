// The firewall card: the check's four rows, the one-click fix and the commands to run by
// hand, or on a system without Windows Firewall the line that says so.
#include "ferrun_gui/panels/firewall_card.hpp"

#include <imgui.h>

#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/widgets/firewall_text.hpp"
#include "ferrun_gui/widgets/network_widgets.hpp"

namespace ferrun_gui::panels {

namespace diag = ferrun_server::diagnostics;

// Draws the firewall card from a view copied out of the page's snapshot and queues what the user
// presses, without running anything itself. firewall_card builds the view, picks the title from it
// and draws the body inside the frame. The body asks firewall_card_parts which sections apply,
// then draws rows, fix button and commands in that order, leaving early when there is nothing
// further to show.
void grid_row(std::string_view label, std::string_view value) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  nw::weak_text(label);
  ImGui::TableNextColumn();
  nw::plain_text(value);
}

namespace {

void copy_row(std::string_view command, int index, Actions& out) {
  // The copy buttons share one label, so the pushed index is what gives each its own ImGui ID.
  ImGui::PushID(index);
  nw::small_wrapped(command);
  if (ImGui::Button(std::string(kFirewallCopy).c_str())) {
    out.push_back(UiAction{UiAction::CopyText{std::string(command)}});
  }
  ImGui::PopID();
}

}  // namespace

void firewall_card_body(const FirewallCardView& view, Actions& out) {
  if (!view.firewall) {
    nw::weak_text(kFirewallNotChecked);
    return;
  }
  const auto& report = *view.firewall;
  const auto parts = firewall_card_parts(report, view.actions_available);
  if (!parts.rows) {
    nw::wrapped_text(firewall_unavailable_text(view.port));
    return;
  }
  const auto rows = firewall_rows(report, view.port);
  if (nw::begin_grid("firewall-rules", 14.0f, 6.0f)) {
    for (const auto& row : rows) {
      if (!row.pill) {
        grid_row(row.label, row.value);
        continue;
      }
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      nw::weak_text(row.label);
      ImGui::TableNextColumn();
      nw::status_pill(row.value, nw::tone_of(row.look));
    }
    nw::end_grid();
  }
  // Leaving before the space keeps a card that has only rows from ending in an empty gap.
  if (!parts.fix_button && !parts.commands) return;

  nw::space(6.0f);
  if (parts.fix_button) {
    const bool running = view.fix_running;
    // While the fix runs the button is disabled and carries the waiting label, so a second press
    // cannot queue the fix again.
    if (nw::accent_button(!running, running ? kFirewallWaiting : kFirewallAllow)) {
      out.push_back(UiAction{UiAction::AllowFirewall{}});
    }
    nw::hint_text(firewall_fix_hint(view.port));
  }
  if (parts.commands && ImGui::CollapsingHeader(std::string(kFirewallCommandsHeader).c_str())) {
    nw::hint_text(kFirewallCommandsHint);
    const auto commands = diag::firewall_allow_rule_command(view.port);
    for (std::size_t i = 0; i < commands.size(); ++i) {
      copy_row(commands[i], static_cast<int>(i), out);
    }
    if (parts.make_private) {
      nw::space(4.0f);
      nw::wrapped_text(kFirewallPublicText);
      // The 3 must differ from the loop's indices above, which holds for up to three commands (0
      // to 2).
      copy_row(kFirewallMakePrivate, 3, out);
    }
  }
}

FirewallCardView firewall_card_view(const model::PageContext& page) {
  return {page.snapshot.firewall, firewall_port(page.snapshot.server, page.saved_settings),
          page.snapshot.firewall_fix_available, page.snapshot.firewall_fix_running};
}

std::string_view firewall_card_title(const FirewallCardView& view) {
  return view.actions_available ? kFirewallTitle : kFirewallTitleElsewhere;
}

void firewall_card(const model::PageContext& page, Actions& out) {
  const auto view = firewall_card_view(page);
  nw::card(firewall_card_title(view), [&] { firewall_card_body(view, out); });
}

}  // namespace ferrun_gui::panels
