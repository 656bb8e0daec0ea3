// The folder watcher: one recursive change subscription per library folder, its events
// turned into the pipeline's FsChangeKind and sent on an unbounded channel, and the task
// that forwards them into the pipeline's own channel.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/error.hpp"
#include "ferrun_core/sync/unbounded_channel.hpp"
#include "ferrun_core/watch/notify_event.hpp"
#include "ferrun_core/watch/platform/inotify_notifier.hpp"

namespace ferrun_core::watch {

inline constexpr std::string_view kNotifyLogTarget = "ferrun_core::watch::notify_backend";

enum class FsChangeKind : std::uint8_t { Appeared, Changed, Removed, Rescan };

std::string_view fs_change_kind_name(FsChangeKind kind);

struct WatchEvent {
  std::filesystem::path root;  // the folder as the pipeline gave it
  std::filesystem::path path;  // for Rescan, the root again
  FsChangeKind kind = FsChangeKind::Changed;
  bool operator==(const WatchEvent&) const = default;
};

using WatchEventSender = sync::UnboundedSender<WatchEvent>;
using WatchEventReceiver = sync::UnboundedReceiver<WatchEvent>;

// Owns the subscription; dropping it ends the notifications and closes the channel.
// An empty one owns nothing (its events come from whoever holds the sending end).
class FolderWatcher {
 public:
  FolderWatcher() = default;
  explicit FolderWatcher(std::unique_ptr<platform::InotifyNotifier> notifier)
      : notifier_(std::move(notifier)) {}

 private:
  std::unique_ptr<platform::InotifyNotifier> notifier_;
};

struct CreatedWatcher {
  FolderWatcher watcher;
  WatchEventReceiver events;
};

using WatcherOptions = platform::InotifyOptions;

// Blocks while the watches are added; run it on the blocking pool. Folders the walk skips
// get no watch unless the options name another rule.
std::expected<CreatedWatcher, CoreError> folder_watcher_create(const std::filesystem::path& folder,
                                                               WatcherOptions options = {});

// How the pipeline makes its watchers; tests put failures in its place.
using FolderWatcherFactory =
    std::function<std::expected<CreatedWatcher, CoreError>(const std::filesystem::path&)>;

// The notifier's callback, on its own thread: sends zero or more watch events, never waits.
void watcher_event_handler(const std::filesystem::path& root, const WatchEventSender& sender,
                           NotifyResult result);

// Moves every event of one watcher into the pipeline's channel until either side closes.
boost::asio::awaitable<void> watcher_event_forward(WatchEventReceiver from, WatchEventSender to);

}  // namespace ferrun_core::watch
