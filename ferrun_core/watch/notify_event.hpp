// The file-change notifier's own vocabulary: what the platform backend reports to the
// watcher's handler before the watcher turns it into the pipeline's FsChangeKind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "ferrun_core/error.hpp"

namespace ferrun_core::watch {

enum class NotifyKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };
enum class RenameMode : std::uint8_t { Any, To, From, Both, Other };

struct NotifyEvent {
  NotifyKind kind = NotifyKind::Any;
  // Set for a modification that is a rename.
  std::optional<RenameMode> rename;
  std::vector<std::filesystem::path> paths;
  // The backend lost events; whatever it watches must be looked at again.
  bool rescan = false;
  bool operator==(const NotifyEvent&) const = default;
};

using NotifyResult = std::expected<NotifyEvent, WatchError>;
// Called on the notifier's own thread.
using NotifyHandler = std::function<void(NotifyResult)>;

}  // namespace ferrun_core::watch
