// The Settings page and the SettingsEditor behind it: the backend's settings as last seen
// and the draft that the Settings page and the Transport page's QUIC fields edit. This
// first form holds the two copies and the page draws its title.
#pragma once

#include <optional>
#include <string>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_gui/app/actions.hpp"

namespace ferrun_gui::panels {

struct SettingsEditor {
  ferrun_core::settings::Settings saved_settings{};
  ferrun_core::settings::Settings draft_settings{};
  std::optional<std::string> draft_error;
  std::optional<std::string> pending_rename;
  std::optional<std::string> port_notice;
};

void settings_page(app::App& app, app::Actions& out);

}  // namespace ferrun_gui::panels
