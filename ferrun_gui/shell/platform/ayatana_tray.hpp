// The tray on Linux: an ayatana application indicator (GTK 3) in the desktop's
// StatusNotifier host. It has no tooltip, no click on the icon itself and takes icons only
// as files: its title stands for the tooltip, the menu's "Show window" for the left click,
// and the icon is written once as a PNG file below the cache folder. Without a tray host
// on the session bus there is no tray: creation fails with that reason.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/shell/tray/tray.hpp"

namespace ferrun_gui::platform {

inline constexpr std::string_view kTrayIconName = "quorvel-server-tray";
inline constexpr const char* kIndicatorLibrary = "libayatana-appindicator3.so.1";

// The functions of the indicator library and of the GTK it links, as loaded; the toolkit's
// and the indicator's objects stay opaque.
struct IndicatorLibrary {
  struct Widget;
  struct Indicator;
  int (*init_check)(int*, char***);
  int (*events_pending)();
  int (*main_iteration_do)(int);
  Widget* (*menu_new)();
  Widget* (*menu_item_new_with_label)(const char*);
  Widget* (*check_menu_item_new_with_label)(const char*);
  int (*check_menu_item_get_active)(Widget*);
  void (*check_menu_item_set_active)(Widget*, int);
  void (*menu_shell_append)(Widget*, Widget*);
  void (*widget_show)(Widget*);
  void (*widget_destroy)(Widget*);
  Indicator* (*indicator_new_with_path)(const char*, const char*, int, const char*);
  void (*indicator_set_status)(Indicator*, int);
  void (*indicator_set_menu)(Indicator*, Widget*);
  void (*indicator_set_title)(Indicator*, const char*);
};

// Loads `soname` and every function above from it; the reason when it is missing or lacks
// one. A loaded library stays for the life of the process.
std::expected<const IndicatorLibrary*, std::string> indicator_library_load(const char* soname);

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
  const IndicatorLibrary* lib_ = nullptr;
  bool gtk_started_ = false;
};

}  // namespace ferrun_gui::platform
