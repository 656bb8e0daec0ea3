// One copy per user and data folder: take the single-instance lock, or ask the copy that
// holds it to show its window and end; and the "--minimized" argument.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_gui {

inline constexpr std::string_view kInstanceLogTarget = "ferrun_gui::instance";
inline constexpr std::string_view kMinimizedFlag = "--minimized";

struct InstanceDecision {
  struct Run {
    // None: the lock could not be taken, and this copy runs without it.
    std::optional<ferrun_core::settings::InstanceLock> lock;
  };
  struct Exit {};
  std::variant<Run, Exit> value;
};

// Another copy holding the lock gets the show request ("show" in "show.request"), and the
// decision is Exit whether or not that could be written.
InstanceDecision instance_lock_or_show(const std::filesystem::path& data_dir);

// Whether an argument after the program path (args[0]) is exactly "--minimized".
bool has_minimized_flag(std::span<const std::string> args);

}  // namespace ferrun_gui
