// What the window asks for: one action per user request. The window handles the ones that
// only concern itself and hands the rest to its HostLink.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/user_data.hpp"
#include "ferrun_gui/compose/settings_command.hpp"
#include "ferrun_gui/records/panel.hpp"

namespace ferrun_gui {

enum class PathTarget { CacheDir, Ffmpeg, Ffprobe };

struct UiAction {
  struct ShowPanel {
    app::Panel panel;
  };
  struct PickFolder {};
  struct PickPath {
    PathTarget target;
  };
  // The folder changes travel on as the settings commands they are.
  using AddFolder = compose::SettingsCommand::AddFolder;
  using RemoveFolder = compose::SettingsCommand::RemoveFolder;
  using SetFolderEnabled = compose::SettingsCommand::SetFolderEnabled;
  struct Rescan {};
  struct SaveSettings {
    std::shared_ptr<const ferrun_core::settings::Settings> settings;
  };
  struct RevertSettings {};
  struct PauseJobs {
    bool paused = true;
  };
  struct RetryFailedJobs {};
  struct SetOverrides {
    ferrun_core::ItemId item;
    std::shared_ptr<const ferrun_core::Overrides> overrides;
  };
  struct DeleteTitle {
    ferrun_core::ItemId item;
  };
  struct ClearCache {};
  struct OpenCacheFolder {};
  struct RunDiagnostics {};
  struct RunSelfTest {};
  struct AllowFirewall {};
  struct DismissNotices {};
  struct CopyText {
    std::string text;
  };
  struct Quit {};

  using Variant =
      std::variant<ShowPanel, PickFolder, PickPath, AddFolder, RemoveFolder, SetFolderEnabled,
                   Rescan, SaveSettings, RevertSettings, PauseJobs, RetryFailedJobs, SetOverrides,
                   DeleteTitle, ClearCache, OpenCacheFolder, RunDiagnostics, RunSelfTest,
                   AllowFirewall, DismissNotices, CopyText, Quit>;
  Variant value;
};

// The variant's name, then its payload in parentheses when it has one:
// `AddFolder("/srv/videos")`, `PauseJobs(true)`, `DeleteTitle(ItemId("i_..."))`.
std::string ui_action_debug(const UiAction& action);

}  // namespace ferrun_gui
