// Watcher creation, the mapping of notifier events onto FsChangeKind, and the forwarder.
#include "ferrun_core/watch/watcher.hpp"

#include <utility>
#include <vector>

#include "ferrun_core/log.hpp"
#include "ferrun_core/rules/candidates.hpp"

namespace ferrun_core::watch {

namespace {

using Change = std::pair<std::filesystem::path, FsChangeKind>;

// Gives every path the same kind and keeps their order; an event without paths yields no changes.
std::vector<Change> all_as(const std::vector<std::filesystem::path>& paths, FsChangeKind kind) {
  std::vector<Change> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.emplace_back(p, kind);
  return out;
}

// Turns one notifier event into path changes for watcher_event_handler. An empty result means
// there is no path to report: a lost-event notice arrives as Other with its rescan flag set, and
// the handler reads that flag itself.
std::vector<Change> changes_of(const NotifyEvent& event) {
  switch (event.kind) {
    case NotifyKind::Create:
      return all_as(event.paths, FsChangeKind::Appeared);
    case NotifyKind::Remove:
      return all_as(event.paths, FsChangeKind::Removed);
    case NotifyKind::Modify:
      if (!event.rename) return all_as(event.paths, FsChangeKind::Changed);
      switch (*event.rename) {
        // Only one half of the rename is known, so a path that came in is treated like a new file
        // and one that left like a deleted file.
        case RenameMode::To:
          return all_as(event.paths, FsChangeKind::Appeared);
        case RenameMode::From:
          return all_as(event.paths, FsChangeKind::Removed);
        case RenameMode::Both:
          // The old path comes first: {a.mkv, b.mkv} becomes a.mkv Removed, then b.mkv Appeared.
          // With any other count the two sides cannot be told apart, so every path is just
          // Changed.
          if (event.paths.size() == 2) {
            return {{event.paths[0], FsChangeKind::Removed},
                    {event.paths[1], FsChangeKind::Appeared}};
          }
          return all_as(event.paths, FsChangeKind::Changed);
        case RenameMode::Any:
        case RenameMode::Other:
          return all_as(event.paths, FsChangeKind::Changed);
      }
      return {};
    case NotifyKind::Any:
    case NotifyKind::Access:
    case NotifyKind::Other:
      return {};
  }
  return {};
}

}  // namespace

std::string_view fs_change_kind_name(FsChangeKind kind) {
  switch (kind) {
    case FsChangeKind::Appeared:
      return "Appeared";
    case FsChangeKind::Changed:
      return "Changed";
    case FsChangeKind::Removed:
      return "Removed";
    case FsChangeKind::Rescan:
      return "Rescan";
  }
  return "Changed";
}

void watcher_event_handler(const std::filesystem::path& root, const WatchEventSender& sender,
                           NotifyResult result) {
  // An error is only logged; no event goes to the channel, and later results are still handled.
  if (!result) {
    log::warn(kNotifyLogTarget, "folder watcher error", {{"err", result.error().text()}});
    return;
  }
  // Sent ahead of the path changes and independent of the event's kind.
  if (result->rescan) sender.send(WatchEvent{root, root, FsChangeKind::Rescan});
  for (auto& [path, kind] : changes_of(*result)) {
    log::debug(kNotifyLogTarget, "fs event",
               {{"path", path.string()}, {"kind", std::string(fs_change_kind_name(kind))}});
    // A closed channel means the pipeline is gone; the event has nobody to go to.
    sender.send(WatchEvent{root, std::move(path), kind});
  }
}

std::expected<CreatedWatcher, CoreError> folder_watcher_create(const std::filesystem::path& folder,
                                                               WatcherOptions options) {
  auto [sender, receiver] = sync::unbounded_channel<WatchEvent>();
  // Set before the options are moved into the notifier, which consults the rule when it adds
  // folders.
  if (!options.skip_dir)
    options.skip_dir = [](std::string_view name) { return rules::folder_is_skipped(name); };
  // The handler keeps its own copy of the folder because it outlives this call. It also takes the
  // sending end, so the channel's life is tied to the notifier's.
  auto notifier = platform::InotifyNotifier::create(
      [root = folder, sender = std::move(sender)](NotifyResult result) {
        watcher_event_handler(root, sender, std::move(result));
      },
      std::move(options));
  if (!notifier) return std::unexpected(CoreError(CoreError::Watch{notifier.error()}));
  // The notifier's thread is already running, so changes seen during the walk queue in the channel
  // until the caller reads them. On failure the return destroys the notifier, which joins that
  // thread.
  if (auto subscribed = (*notifier)->watch_recursive(folder); !subscribed) {
    return std::unexpected(CoreError(CoreError::Watch{subscribed.error()}));
  }
  return CreatedWatcher{FolderWatcher(std::move(*notifier)), std::move(receiver)};
}

boost::asio::awaitable<void> watcher_event_forward(WatchEventReceiver from, WatchEventSender to) {
  for (;;) {
    auto event = co_await from.receive();
    if (!event) co_return;
    // A failed send means the pipeline's end is closed; the event in hand is dropped and the task
    // ends.
    if (!to.send(std::move(*event))) co_return;
  }
}

}  // namespace ferrun_core::watch
