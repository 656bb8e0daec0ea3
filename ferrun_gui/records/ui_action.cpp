// The debug form of the window's actions, for the log.
#include "ferrun_gui/records/ui_action.hpp"

#include <array>

#include <fmt/format.h>

#include "ferrun_core/overloaded.hpp"

namespace ferrun_gui {

namespace {

// Turns an action into one line of text: the kind's name, then its payload in parentheses if it
// has one. Both public overloads go through kind_debug, which visits the variant, builds the
// payload by kind and finds the name by the kind's position in UiAction::Variant. The names here
// must therefore stand in the order of that variant.
constexpr std::array<std::string_view, 21> kNames{
    "ShowPanel",      "PickFolder",      "PickPath",
    "AddFolder",      "RemoveFolder",    "SetFolderEnabled",
    "Rescan",         "SaveSettings",    "RevertSettings",
    "PauseJobs",      "RetryFailedJobs", "SetOverrides",
    "DeleteTitle",    "ClearCache",      "OpenCacheFolder",
    "RunDiagnostics", "RunSelfTest",     "AllowFirewall",
    "DismissNotices", "CopyText",        "Quit"};
// This catches a missing or surplus name but not a wrong order: two swapped names still compile
// and would mislabel both kinds.
static_assert(kNames.size() == std::variant_size_v<UiAction::Variant>);

std::string debug_quoted(std::string_view text) {
  return fmt::format("\"{}\"", text);
}
std::string item_debug(const ferrun_core::ItemId& id) {
  return fmt::format("ItemId({})", debug_quoted(id.as_str()));
}

std::string panel_name(app::Panel panel) {
  // Indexed by the enumerator's value, so the names keep the order of Panel, and a new page needs
  // its name at the same position.
  constexpr std::array<std::string_view, 6> names{"Library",   "Folders",  "Connections",
                                                  "Transport", "Settings", "Diagnostics"};
  return std::string(names[static_cast<std::size_t>(panel)]);
}

std::string target_name(PathTarget target) {
  // The same rule holds here for the order of PathTarget.
  constexpr std::array<std::string_view, 3> names{"CacheDir", "Ffmpeg", "Ffprobe"};
  return std::string(names[static_cast<std::size_t>(target)]);
}

// Counts the kinds before the first match. The pointer only carries the variant's type and is
// never read. For Rescan, six kinds differ and raise i to 6, then the match yields false and the
// && fold stops.
template <class Kind, class... Kinds>
constexpr std::size_t kind_index(std::variant<Kinds...>*) {
  std::size_t i = 0;
  ((std::is_same_v<Kind, Kinds> ? false : (++i, true)) && ...);
  return i;
}

template <class Variant>
std::string kind_debug(const Variant& value) {
  using A = UiAction;
  return std::visit(
      [](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // The generic arm at the end takes the kinds without an arm of their own and gives an
        // empty payload. Settings and overrides appear only as a fixed word, so their contents
        // stay out of the text.
        const std::string payload = ferrun_core::Overloaded{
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
        }(kind);
        // The position is looked up in UiAction::Variant for a HostAction too, so one table serves
        // both: Rescan is fourth among the host's kinds, but its name is found at index 6.
        const std::string_view name =
            kNames[kind_index<Kind>(static_cast<UiAction::Variant*>(nullptr))];
        // Quoted payloads are never empty, since the quotes remain: copying an empty text still
        // prints CopyText("").
        if (payload.empty()) return std::string(name);
        return fmt::format("{}({})", name, payload);
      },
      value);
}

}  // namespace

std::string ui_action_debug(const UiAction& action) {
  return kind_debug(action.value);
}

std::string ui_action_debug(const HostAction& action) {
  return kind_debug(action.value);
}

}  // namespace ferrun_gui
