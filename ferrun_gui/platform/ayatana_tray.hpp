// The tray on Linux: an ayatana application indicator (GTK 3) in the desktop's
// StatusNotifier host. It has no tooltip, no click on the icon itself and takes icons only
// as files: its title stands for the tooltip, the menu's "Show window" for the left click,
// and the icon is written once as a PNG file below the cache folder. Without a tray host
// on the session bus there is no tray: creation fails with that reason.
#pragma once

#include <filesystem>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/tray/tray.hpp"

namespace ferrun_gui::platform {

inline constexpr std::string_view kTrayIconName = "quorvel-server-tray";

// Writes `pixels` as <dir>/quorvel-server-tray.png unless that file exists; the file's path.
std::expected<std::filesystem::path, std::string> tray_icon_png_write(
    const std::filesystem::path& dir, const tray::IconPixels& pixels);

class AyatanaTray final : public tray::TrayPlatform {
 public:
  // `icon_dir`: where the icon's file goes (below the cache folder).
  AyatanaTray(std::filesystem::path icon_dir, ferrun_core::settings::EnvLookup env)
      : icon_dir_(std::move(icon_dir)), env_(std::move(env)) {}

  std::expected<std::unique_ptr<tray::TrayIconHandle>, std::string> create(
      const tray::TrayMenu& menu, tray::TrayHandlerSlots& slots) override;
  // Runs GTK's pending work (the menu's clicks); the window calls it once a frame on the
  // main thread.
  void dispatch();

 private:
  std::filesystem::path icon_dir_;
  ferrun_core::settings::EnvLookup env_;
  bool gtk_started_ = false;
};

}  // namespace ferrun_gui::platform
