// NameWatch over inotify: a watch per folder and file of a guarded path, shared by every
// guard on it and removed with the last; a drain of the queue spoils the guards of each
// watch an event names, for good.
#include "ferrun_core/fs/name_watch.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "ferrun_core/fs/unique_fd.hpp"

namespace ferrun_core::fs {

namespace {

// A folder moved or removed changes the name of everything below it; a link lost is the
// file's own name going. Attributes are the file's only: a folder's change with every
// entry made or removed in it.
constexpr std::uint32_t kFolderMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB;

// The watch is set through the descriptor's link in /proc, which leads to the very file
// the descriptor holds, not to whatever its path names by now.
std::string descriptor_link(int fd) {
  std::array<char, 16> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), fd).ptr;
  return "/proc/self/fd/" + std::string(digits.data(), end);
}

}  // namespace

struct NameWatch::State {
  // The instance's opening, the table of watches, and a drain.
  std::mutex mutex;
  int fd = -1;
  // Per watch descriptor, the guards that hold it.
  std::unordered_map<int, std::vector<const Guard*>> holders;
  // Above zero while a drain has taken events from the queue and may not yet have spoiled
  // their guards: an empty queue tells nothing then.
  std::atomic<int> draining{0};

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  int instance() {
    if (fd < 0) fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return fd;
  }

  bool add(Guard& guard, int descriptor, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(fd, descriptor_link(descriptor).c_str(), mask);
    if (wd < 0) return false;
    holders[wd].push_back(&guard);
    guard.watches_.push_back(wd);
    return true;
  }

  void release(Guard& guard) {
    for (const int wd : guard.watches_) {
      const auto it = holders.find(wd);
      if (it == holders.end()) continue;  // the kernel ended it (its file went)
      std::erase(it->second, &guard);
      if (it->second.empty()) {
        ::inotify_rm_watch(fd, wd);
        holders.erase(it);
      }
    }
    guard.watches_.clear();
  }

  // Takes every event queued and spoils the guards they name; whether the queue was left
  // empty. Another thread's drain under way: false, and that one does it.
  bool drain() {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    draining.fetch_add(1, std::memory_order_seq_cst);
    alignas(inotify_event) std::array<char, 4096> buffer;
    bool emptied = false;
    // Bounded: a queue that fills as fast as it is read is left for the next look.
    for (int round = 0; round < 64; ++round) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        emptied = errno == EAGAIN || errno == EWOULDBLOCK;
        break;
      }
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          for (auto& [wd, guards] : holders) spoil(guards);
          continue;
        }
        const auto it = holders.find(event->wd);
        if (it == holders.end()) continue;
        spoil(it->second);
        if ((event->mask & IN_IGNORED) != 0) holders.erase(it);
      }
    }
    draining.fetch_sub(1, std::memory_order_seq_cst);
    return emptied;
  }

  static void spoil(const std::vector<const Guard*>& guards) {
    for (const auto* guard : guards) guard->spoiled_.store(true, std::memory_order_seq_cst);
  }
};

NameWatch::Guard::~Guard() {
  if (watches_.empty()) return;
  std::lock_guard lock(state_->mutex);
  state_->release(*this);
}

bool NameWatch::Guard::quiet() const {
  if (spoiled_.load(std::memory_order_seq_cst)) return false;
  int queued = 0;
  if (::ioctl(state_->fd, FIONREAD, &queued) != 0) return false;
  if (queued > 0 && !state_->drain()) return false;
  if (state_->draining.load(std::memory_order_seq_cst) != 0) return false;
  return !spoiled_.load(std::memory_order_seq_cst);
}

NameWatch::NameWatch() : state_(std::make_shared<State>()) {}

NameWatch::~NameWatch() = default;

std::unique_ptr<NameWatch::Guard> NameWatch::guard(int fd, std::string_view canonical) {
  if (canonical.size() < 2 || canonical.front() != '/' || canonical.back() == '/') return nullptr;
  struct stat file {};
  if (::fstat(fd, &file) != 0) return nullptr;
  std::lock_guard lock(state_->mutex);
  if (state_->instance() < 0) return nullptr;
  std::unique_ptr<Guard> guard(new Guard(state_));
  const auto fail = [&] {
    state_->release(*guard);
    return nullptr;
  };
  auto root = open_fd("/", O_PATH | O_DIRECTORY);
  if (!root || !state_->add(*guard, root->get(), kFolderMask)) return fail();
  UniqueFd folder = std::move(*root);
  std::string_view rest = canonical.substr(1);
  for (;;) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    if (name.empty() || name == "." || name == "..") return fail();
    if (slash == std::string_view::npos) {
      // The last name is the file's own, in the folder reached: the descriptor's file.
      struct stat named {};
      if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
        return fail();
      }
      if (!state_->add(*guard, fd, kFileMask)) return fail();
      return guard;
    }
    UniqueFd next(
        ::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0 || !state_->add(*guard, next.get(), kFolderMask)) return fail();
    folder = std::move(next);
    rest = rest.substr(slash + 1);
  }
}

}  // namespace ferrun_core::fs
