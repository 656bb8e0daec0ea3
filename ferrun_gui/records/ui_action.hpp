// What the window asks for: one action per user request. The window applies its own kinds
// itself and hands the host's kinds, as a HostAction, to its HostLink; every kind is one of
// the two, so that a kind without its arm on the side it belongs to does not compile.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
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
  // The folder changes and the save travel on as the settings commands they are.
  using AddFolder = compose::SettingsCommand::AddFolder;
  using RemoveFolder = compose::SettingsCommand::RemoveFolder;
  using SetFolderEnabled = compose::SettingsCommand::SetFolderEnabled;
  struct Rescan {};
  using SaveSettings = compose::SettingsCommand::Save;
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

// The kinds the window applies itself.
using WindowKinds = std::variant<UiAction::ShowPanel, UiAction::PickFolder, UiAction::PickPath,
                                 UiAction::RevertSettings, UiAction::CopyText, UiAction::Quit>;

// What the window hands to its HostLink: the other kinds.
struct HostAction {
  using Variant =
      std::variant<UiAction::AddFolder, UiAction::RemoveFolder, UiAction::SetFolderEnabled,
                   UiAction::Rescan, UiAction::SaveSettings, UiAction::PauseJobs,
                   UiAction::RetryFailedJobs, UiAction::SetOverrides, UiAction::DeleteTitle,
                   UiAction::ClearCache, UiAction::OpenCacheFolder, UiAction::RunDiagnostics,
                   UiAction::RunSelfTest, UiAction::AllowFirewall, UiAction::DismissNotices>;
  Variant value;
};

template <class Kind, class Variant>
struct VariantHolds;
template <class Kind, class... Kinds>
struct VariantHolds<Kind, std::variant<Kinds...>>
    : std::bool_constant<(std::is_same_v<Kind, Kinds> || ...)> {};

template <class Kind>
concept HostKind = VariantHolds<Kind, HostAction::Variant>::value;

template <class Variant>
struct EachKindOnOneSide;
template <class... Kinds>
struct EachKindOnOneSide<std::variant<Kinds...>>
    : std::bool_constant<((VariantHolds<Kinds, WindowKinds>::value !=
                           VariantHolds<Kinds, HostAction::Variant>::value) &&
                          ...)> {};
static_assert(EachKindOnOneSide<UiAction::Variant>::value,
              "every action kind is the window's or the host's, never both");
static_assert(std::variant_size_v<WindowKinds> + std::variant_size_v<HostAction::Variant> ==
              std::variant_size_v<UiAction::Variant>);

// The variant's name, then its payload in parentheses when it has one:
// `AddFolder("/srv/videos")`, `PauseJobs(true)`, `DeleteTitle(ItemId("i_..."))`.
std::string ui_action_debug(const UiAction& action);
std::string ui_action_debug(const HostAction& action);

}  // namespace ferrun_gui
