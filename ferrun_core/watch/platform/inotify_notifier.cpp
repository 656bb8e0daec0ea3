// The inotify backend: the recursive watch table, the reading thread and the mapping of
// inotify's masks onto the notifier's event kinds.
#include "ferrun_core/watch/platform/inotify_notifier.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/fs/path_display.hpp"
#include "ferrun_core/fs/unique_fd.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/watch/folder_depth.hpp"

namespace ferrun_core::watch::platform {

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

WatchError watch_error(const std::filesystem::path& path, int code) {
  return WatchError{fmt::format("cannot watch {}: {}", path.string(), inotify_error_reason(code))};
}

NotifyEvent event_of(NotifyKind kind, std::vector<std::filesystem::path> paths,
                     std::optional<RenameMode> rename = std::nullopt) {
  return NotifyEvent{kind, rename, std::move(paths), false};
}

// `path` with the leading components of `from` replaced by `to`, or none when `path` does
// not lie at or below `from`.
std::optional<std::filesystem::path> rebase(const std::filesystem::path& path,
                                            const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  const auto parts = fs::path_components(path);
  const auto prefix = fs::path_components(from);
  if (prefix.size() > parts.size() || !std::equal(prefix.begin(), prefix.end(), parts.begin())) {
    return std::nullopt;
  }
  std::filesystem::path out = to;
  for (auto i = prefix.size(); i < parts.size(); ++i) out /= parts[i];
  return out;
}

bool is_directory_entry(int dir_fd, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string inotify_error_reason(int error_code) {
  switch (error_code) {
    case ENOSPC:
      return "the system's limit of inotify watches is reached (fs.inotify.max_user_watches)";
    case EMFILE:
      return "the system's limit of inotify instances or open files is reached "
             "(fs.inotify.max_user_instances)";
    default:
      return IoError::from_errno(error_code).text();
  }
}

struct InotifyNotifier::Impl {
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::filesystem::path path;
    bool is_dir = false;
    std::chrono::steady_clock::time_point deadline;
  };
  struct Failure {
    std::filesystem::path path;
    int code = 0;
  };

  fs::UniqueFd inotify;
  fs::UniqueFd wake;
  NotifyHandler handler;
  InotifyOptions options;

  std::mutex mutex;  // guards dirs and roots; the thread and watch_recursive both change them
  std::unordered_map<int, std::filesystem::path> dirs;
  std::unordered_set<int> roots;

  std::optional<PendingMove> pending;  // the thread's alone
  std::thread thread;

  int add_watch(const std::filesystem::path& dir, std::uint32_t mask) {
    if (options.add_watch) return options.add_watch(inotify.get(), dir, mask);
    return ::inotify_add_watch(inotify.get(), dir.c_str(), mask);
  }

  // Under `mutex`. Watches `top` and the folders below it. A folder that vanished while
  // the walk reached it is no failure; any other refusal is. With `found`, what the walk
  // sees below `top` is reported as created: in a folder just made, entries made before
  // its watch existed would otherwise never be told of.
  std::optional<Failure> add_tree(const std::filesystem::path& top, bool is_root,
                                  std::vector<NotifyResult>* found = nullptr) {
    if (!is_root && skipped(top)) return std::nullopt;
    // Each folder with its depth below its root; deeper ones are left to the listings,
    // which tell of them.
    std::vector<std::pair<std::filesystem::path, std::size_t>> work{
        {top, is_root ? 0 : depth_below_root(top)}};
    bool first = true;
    while (!work.empty()) {
      auto [dir, depth] = std::move(work.back());
      work.pop_back();
      const bool this_is_root = first && is_root;
      first = false;
      if (depth > kMaxFolderDepth) continue;
      const int wd = add_watch(dir, kEvents | (this_is_root ? 0 : IN_DONT_FOLLOW));
      if (wd < 0) {
        const int code = errno;
        if (!this_is_root && (code == ENOENT || code == ENOTDIR)) continue;
        return Failure{dir, code};
      }
      if (this_is_root) roots.insert(wd);
      dirs[wd] = dir;

      const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd < 0) {
        const int code = errno;
        if (!this_is_root && (code == ENOENT || code == ENOTDIR)) continue;
        return Failure{dir, code};
      }
      DIR* stream = ::fdopendir(dir_fd);
      if (stream == nullptr) {
        const int code = errno;
        ::close(dir_fd);
        return Failure{dir, code};
      }
      while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const bool is_dir = is_directory_entry(dir_fd, *entry);
        if (is_dir && options.skip_dir && options.skip_dir(name)) continue;
        if (found != nullptr) found->emplace_back(event_of(NotifyKind::Create, {dir / name}));
        if (is_dir) work.emplace_back(dir / entry->d_name, depth + 1);
      }
      ::closedir(stream);
    }
    return std::nullopt;
  }

  // Under `mutex`: how many folders `dir` lies below the nearest watched root.
  std::size_t depth_below_root(const std::filesystem::path& dir) const {
    const std::size_t length = fs::path_components(dir).size();
    std::size_t depth = length;
    for (const int wd : roots) {
      const auto root = dirs.find(wd);
      if (root == dirs.end() || !rebase(dir, root->second, root->second)) continue;
      depth = std::min(depth, length - fs::path_components(root->second).size());
    }
    return depth;
  }

  bool skipped(const std::filesystem::path& dir) const {
    return options.skip_dir && options.skip_dir(dir.filename().string());
  }

  bool watched(const std::filesystem::path& dir) const {
    for (const auto& [wd, path] : dirs) {
      if (fs::same_path(path, dir)) return true;
    }
    return false;
  }

  // Under `mutex`: forgets the watches at or below `top` (it left the tree).
  void drop_tree(const std::filesystem::path& top) {
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (rebase(it->second, top, top)) {
        ::inotify_rm_watch(inotify.get(), it->first);
        roots.erase(it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Under `mutex`: a folder renamed inside the tree keeps its watches, under its new name.
  void repoint_tree(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (auto& [wd, path] : dirs) {
      if (auto moved = rebase(path, from, to)) path = std::move(*moved);
    }
  }

  void add_tree_or_report(const std::filesystem::path& dir, std::vector<NotifyResult>& out,
                          bool report_found = false) {
    if (auto failure = add_tree(dir, false, report_found ? &out : nullptr)) {
      out.emplace_back(std::unexpected(watch_error(failure->path, failure->code)));
    }
  }

  // Under `mutex`: a first half whose second never came moved out of the tree.
  void flush_pending(std::vector<NotifyResult>& out) {
    if (!pending) return;
    out.emplace_back(event_of(NotifyKind::Modify, {pending->path}, RenameMode::From));
    if (pending->is_dir) drop_tree(pending->path);
    pending.reset();
  }

  // Under `mutex`.
  void take(const inotify_event& ev, std::vector<NotifyResult>& out) {
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      flush_pending(out);
      NotifyEvent rescan = event_of(NotifyKind::Other, {});
      rescan.rescan = true;
      out.emplace_back(std::move(rescan));
      return;
    }
    const auto found = dirs.find(ev.wd);
    if (found == dirs.end()) return;
    if ((ev.mask & IN_IGNORED) != 0) {
      // The kernel dropped the watch. Below the root the parent tells of it; the root's own
      // end means no more notifications for the folder, which must not pass unnoticed.
      if (roots.erase(ev.wd) > 0) {
        out.emplace_back(std::unexpected(WatchError{
            fmt::format("change notifications for {} ended (the folder was removed, moved or "
                        "unmounted); only listings cover it now",
                        found->second.string())}));
      }
      dirs.erase(found);
      return;
    }
    const std::filesystem::path path =
        ev.len > 0 ? found->second / std::string(ev.name) : found->second;
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;

    const bool completes_pending =
        pending && (ev.mask & IN_MOVED_TO) != 0 && ev.cookie == pending->cookie;
    if (pending && !completes_pending) flush_pending(out);

    if ((ev.mask & IN_MOVED_FROM) != 0) {
      pending = PendingMove{ev.cookie, path, is_dir,
                            std::chrono::steady_clock::now() + options.rename_pair_wait};
    } else if ((ev.mask & IN_MOVED_TO) != 0) {
      if (completes_pending) {
        out.emplace_back(event_of(NotifyKind::Modify, {pending->path, path}, RenameMode::Both));
        if (is_dir) {
          // A rename can move a folder into or out of the skipped names.
          if (!watched(pending->path)) {
            add_tree_or_report(path, out);
          } else if (skipped(path)) {
            drop_tree(pending->path);
          } else {
            repoint_tree(pending->path, path);
          }
        }
        pending.reset();
      } else {
        out.emplace_back(event_of(NotifyKind::Modify, {path}, RenameMode::To));
        if (is_dir) add_tree_or_report(path, out);
      }
    } else if ((ev.mask & IN_CREATE) != 0) {
      out.emplace_back(event_of(NotifyKind::Create, {path}));
      if (is_dir) add_tree_or_report(path, out, true);
    } else if ((ev.mask & (IN_MODIFY | IN_ATTRIB)) != 0) {
      out.emplace_back(event_of(NotifyKind::Modify, {path}));
    } else if ((ev.mask & IN_DELETE) != 0) {
      out.emplace_back(event_of(NotifyKind::Remove, {path}));
    } else if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0 && roots.contains(ev.wd)) {
      // Below the root the parent's own event already told of it.
      out.emplace_back(event_of(NotifyKind::Remove, {path}));
    }
  }

  void deliver(std::vector<NotifyResult>& out) {
    for (auto& result : out) {
      try {
        handler(std::move(result));
      } catch (...) {
        // A handler only sends on a channel; nothing it throws may end the thread.
      }
    }
    out.clear();
  }

  void run() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::vector<NotifyResult> out;
    for (;;) {
      int timeout = -1;
      if (pending) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            pending->deadline - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0}, pollfd{inotify.get(), POLLIN, 0}};
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        out.emplace_back(std::unexpected(
            WatchError{"change notifications stopped: " + IoError::from_errno(errno).text()}));
        deliver(out);
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) return;
      if (ready == 0) {
        {
          std::lock_guard lock(mutex);
          flush_pending(out);
        }
        deliver(out);
        continue;
      }
      const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        out.emplace_back(std::unexpected(
            WatchError{"change notifications stopped: " + IoError::from_errno(errno).text()}));
        deliver(out);
        return;
      }
      {
        std::lock_guard lock(mutex);
        // The kernel pads each name to a multiple of the header size, so every header
        // in the buffer is aligned.
        for (ssize_t at = 0; at < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer.data() + at);
          take(*ev, out);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      deliver(out);
    }
  }
};

InotifyNotifier::InotifyNotifier(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<InotifyNotifier>, WatchError> InotifyNotifier::create(
    NotifyHandler handler, InotifyOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->inotify = fs::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (impl->inotify.get() < 0) {
    return std::unexpected(
        WatchError{"cannot start change notifications: " + inotify_error_reason(errno)});
  }
  impl->wake = fs::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (impl->wake.get() < 0) {
    return std::unexpected(
        WatchError{"cannot start change notifications: " + inotify_error_reason(errno)});
  }
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  return std::make_unique<InotifyNotifier>(Key{}, std::move(impl));
}

InotifyNotifier::~InotifyNotifier() {
  if (!impl_) return;
  const std::uint64_t one = 1;
  while (::write(impl_->wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<void, WatchError> InotifyNotifier::watch_recursive(
    const std::filesystem::path& root) {
  // The system would read such a path only up to its NUL, or from the working folder,
  // while the watches name what lies below the whole text.
  if (!root.is_absolute() || root.native().find('\0') != std::string::npos) {
    return std::unexpected(WatchError{fmt::format(
        "cannot watch {}: the path is not absolute or holds a NUL", fs::path_display(root))});
  }
  std::lock_guard lock(impl_->mutex);
  if (auto failure = impl_->add_tree(root, true)) {
    return std::unexpected(watch_error(failure->path, failure->code));
  }
  return {};
}

}  // namespace ferrun_core::watch::platform
