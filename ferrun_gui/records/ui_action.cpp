// The debug form of the window's actions, for the log.
#include "ferrun_gui/records/ui_action.hpp"

#include <array>

#include <fmt/format.h>

#include "ferrun_core/overloaded.hpp"

namespace ferrun_gui {

namespace {

constexpr std::array<std::string_view, 21> kNames{
    "ShowPanel",      "PickFolder",      "PickPath",
    "AddFolder",      "RemoveFolder",    "SetFolderEnabled",
    "Rescan",         "SaveSettings",    "RevertSettings",
    "PauseJobs",      "RetryFailedJobs", "SetOverrides",
    "DeleteTitle",    "ClearCache",      "OpenCacheFolder",
    "RunDiagnostics", "RunSelfTest",     "AllowFirewall",
    "DismissNotices", "CopyText",        "Quit"};
static_assert(kNames.size() == std::variant_size_v<UiAction::Variant>);

std::string debug_quoted(std::string_view text) {
  return fmt::format("\"{}\"", text);
}
std::string item_debug(const ferrun_core::ItemId& id) {
  return fmt::format("ItemId({})", debug_quoted(id.as_str()));
}

std::string panel_name(app::Panel panel) {
  constexpr std::array<std::string_view, 6> names{"Library",   "Folders",  "Connections",
                                                  "Transport", "Settings", "Diagnostics"};
  return std::string(names[static_cast<std::size_t>(panel)]);
}

std::string target_name(PathTarget target) {
  constexpr std::array<std::string_view, 3> names{"CacheDir", "Ffmpeg", "Ffprobe"};
  return std::string(names[static_cast<std::size_t>(target)]);
}

}  // namespace

std::string ui_action_debug(const UiAction& action) {
  using A = UiAction;
  const std::string payload =
      std::visit(ferrun_core::Overloaded{
                     [](const A::ShowPanel& a) { return panel_name(a.panel); },
                     [](const A::PickPath& a) { return target_name(a.target); },
                     [](const A::AddFolder& a) { return debug_quoted(a.path.string()); },
                     [](const A::RemoveFolder& a) { return debug_quoted(a.path.string()); },
                     [](const A::SetFolderEnabled& a) {
                       return fmt::format("{}, {}", debug_quoted(a.path.string()), a.enabled);
                     },
                     [](const A::SaveSettings&) { return std::string("Settings"); },
                     [](const A::PauseJobs& a) { return fmt::format("{}", a.paused); },
                     [](const A::SetOverrides& a) { return item_debug(a.item) + ", Overrides"; },
                     [](const A::DeleteTitle& a) { return item_debug(a.item); },
                     [](const A::CopyText& a) { return debug_quoted(a.text); },
                     [](const auto&) { return std::string(); },
                 },
                 action.value);
  const std::string_view name = kNames[action.value.index()];
  if (payload.empty()) return std::string(name);
  return fmt::format("{}({})", name, payload);
}

}  // namespace ferrun_gui
