// InotifyNotifier: the Linux change notifier behind the folder watcher. It watches a
// folder and every folder below it (inotify watches one directory at a time, so watches
// are added as folders appear and re-pointed when they are renamed inside the tree), joins
// the two halves of a rename by their cookie, and reports a lost-event queue as a rescan.
// Its thread reads the inotify descriptor and calls the handler; nothing else runs there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ferrun_core/watch/notify_event.hpp"

namespace ferrun_core::watch::platform {

struct InotifyOptions {
  // Stands in for inotify_add_watch: a watch descriptor, or -1 with errno set.
  std::function<int(int inotify_fd, const std::filesystem::path& dir, std::uint32_t mask)>
      add_watch;
  // Folders below a watched root that get no watch of their own (by name).
  std::function<bool(std::string_view name)> skip_dir;
  // How long the first half of a rename waits for its second before it counts as a move
  // out of the tree.
  std::chrono::milliseconds rename_pair_wait{20};
};

class InotifyNotifier {
 public:
  static std::expected<std::unique_ptr<InotifyNotifier>, WatchError> create(
      NotifyHandler handler, InotifyOptions options = {});
  // Stops the thread and closes the descriptor; the handler is not called afterwards.
  ~InotifyNotifier();
  InotifyNotifier(const InotifyNotifier&) = delete;
  InotifyNotifier& operator=(const InotifyNotifier&) = delete;

  // Watches `root` (a link to a folder is followed) and every folder below it. Events name
  // paths under `root` as given. A watch that cannot be added fails the whole call.
  std::expected<void, WatchError> watch_recursive(const std::filesystem::path& root);

  struct Impl;
  // Only create() can make the key.
  class Key {
    friend class InotifyNotifier;
    Key() = default;
  };
  InotifyNotifier(Key, std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Why an inotify call failed, naming the kernel limit when one was hit.
std::string inotify_error_reason(int error_code);

}  // namespace ferrun_core::watch::platform
