// RealFileSystem over POSIX: open/pread/statx/realpath/rename/unlink, every call retried
// when a signal interrupts it.
#include "ferrun_core/fs/real_file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "ferrun_core/fs/file_times.hpp"
#include "ferrun_core/fs/unique_fd.hpp"

namespace ferrun_core::fs {

namespace {

IoError last_error() {
  return IoError::from_errno(errno);
}

template <class T = void>
std::expected<T, IoError> fail_errno() {
  return std::unexpected(last_error());
}

// O_NONBLOCK keeps an open of a FIFO from waiting for a writer; it changes nothing for
// regular files.
IoResult<UniqueFd> open_for_reading(const std::filesystem::path& path) {
  return open_fd(path, O_RDONLY | O_NONBLOCK);
}

IoResult<struct stat> fstat_of(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno<struct stat>();
  return st;
}

IoError not_regular() {
  return IoError::make(IoKind::InvalidInput, "not a regular file");
}

FileKind kind_of(std::uint32_t mode) {
  if (S_ISLNK(mode)) return FileKind::Link;
  if (S_ISDIR(mode)) return FileKind::Dir;
  return FileKind::File;
}

bool hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

std::string last_name(const std::filesystem::path& path) {
  std::string last;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") last = part.string();
  }
  return last;
}

struct StatxResult {
  std::int64_t modified_ms;
  std::int64_t created_ms;
  std::uint64_t size;
  FileKind kind;
};

IoResult<StatxResult> statx_nofollow(int dir_fd, const char* path) {
  struct statx st {};
  for (;;) {
    if (::statx(dir_fd, path, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_BTIME, &st) == 0) {
      break;
    }
    if (errno != EINTR) return fail_errno<StatxResult>();
  }
  const std::int64_t modified = ms_from_unix_time(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  // Not every file system records a birth time; the last write is the nearest stand-in.
  const std::int64_t created = (st.stx_mask & STATX_BTIME) != 0
                                   ? ms_from_unix_time(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                                   : modified;
  return StatxResult{modified, created, st.stx_size, kind_of(st.stx_mode)};
}

FileIdentity identity_of_stat(const struct stat& st) {
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)),
                      ns(st.st_mtim),
                      ns(st.st_ctim),
                      S_ISREG(st.st_mode)};
}

class RealRandomAccessFile final : public RandomAccessFile {
 public:
  RealRandomAccessFile(UniqueFd fd, const struct stat& st)
      : fd_(std::move(fd)),
        len_(static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0))),
        identity_(identity_of_stat(st)) {}

  std::uint64_t len() const override { return len_; }
  const FileIdentity& identity() const { return identity_; }

  IoResult<void> read_exact_at(std::uint64_t offset,
                               std::span<std::uint8_t> buffer) const override {
    if (buffer.size() > len_ || offset > len_ - buffer.size()) {
      return std::unexpected(IoError::make(IoKind::UnexpectedEof, "read past the end of the file"));
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pread(fd_.get(), buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno();
      }
      if (n == 0) {
        return std::unexpected(
            IoError::make(IoKind::UnexpectedEof, "the file is shorter than when it was opened"));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  ByteRun byte_run(std::uint64_t offset, std::uint64_t length) const override {
    return {fd_.get(), offset, length};
  }

  // RWF_NOWAIT reads only what the page cache holds; a file system that cannot tell
  // refuses the flag.
  std::optional<IoResult<void>> read_exact_at_if_ready(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (buffer.size() > len_ || offset > len_ - buffer.size()) {
      return std::unexpected(IoError::make(IoKind::UnexpectedEof, "read past the end of the file"));
    }
    std::size_t done = 0;
    while (done < buffer.size()) {
      iovec piece{buffer.data() + done, buffer.size() - done};
      const ssize_t n =
          ::preadv2(fd_.get(), &piece, 1, static_cast<off_t>(offset + done), RWF_NOWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
          return std::nullopt;
        }
        return fail_errno();
      }
      // A short read may be the cache's edge rather than the file's end: the blocking
      // read tells.
      if (n == 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    return IoResult<void>{};
  }

  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::uint64_t len_;
  FileIdentity identity_;
};

IoResult<void> write_temp(const std::filesystem::path& temp, const ByteSource& source) {
  // O_NOFOLLOW: a link planted under the temporary name must not redirect the write.
  auto fd = open_fd(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(fd.error());
  const UniqueFd& out = *fd;
  auto made = source([&out](std::span<const std::uint8_t> piece) { return write_all(out, piece); });
  if (!made) return made;
  for (;;) {
    if (::fsync(out.get()) == 0) break;
    if (errno != EINTR) return fail_errno();
  }
  return {};
}

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

IoResult<void> make_dir(const std::filesystem::path& path) {
  for (;;) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    if (errno != EINTR) return fail_errno();
  }
}

}  // namespace

IoResult<void> replace_with_retries(const std::function<IoResult<void>()>& attempt,
                                    const std::function<void(std::chrono::milliseconds)>& wait) {
  for (int n = 1;; ++n) {
    auto r = attempt();
    if (r || r.error().kind() != IoKind::PermissionDenied || n == kReplaceAttempts) return r;
    wait(kReplacePause);
  }
}

IoResult<std::filesystem::path> atomic_temp_path(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::make(IoKind::InvalidInput, "a file path needs a file name"));
  }
  auto temp = path;
  temp += ".tmp";
  return temp;
}

IoResult<std::vector<DirEntry>> RealFileSystem::read_dir(const std::filesystem::path& path) const {
  auto fd = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  // Read straight into a buffer of the call's own: a poll lists every folder of the
  // library, and a directory stream allocates a buffer for each.
  alignas(struct dirent64) char buffer[16 * 1024];
  std::vector<DirEntry> entries;
  for (;;) {
    const ssize_t n = ::getdents64(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno<std::vector<DirEntry>>();
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += ent->d_reclen;
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      auto st = statx_nofollow(fd->get(), ent->d_name);
      if (!st) {
        // Removed between the listing and the query: the listing no longer has it either.
        if (st.error().kind() == IoKind::NotFound) continue;
        return std::unexpected(st.error());
      }
      entries.push_back(DirEntry{std::string(name), st->size, st->modified_ms, st->created_ms,
                                 hidden_name(name), st->kind});
    }
  }
  return entries;
}

IoResult<FileMeta> RealFileSystem::file_meta(const std::filesystem::path& path) const {
  auto st = statx_nofollow(AT_FDCWD, path.c_str());
  if (!st) return std::unexpected(st.error());
  return FileMeta{st->modified_ms, st->size, st->created_ms, hidden_name(last_name(path)),
                  st->kind};
}

namespace {

// The process's descriptor table as a folder, opened on first use and kept: a link read
// through it looks up one name, where "/proc/self/fd/N" walks four and follows a link (most
// of the readlink's cost). -1 while it cannot be opened (no /proc, no descriptor free).
// "self" is resolved when the folder is opened: a child forked without exec would read its
// parent's table through it, so the child lets it go and opens its own on first use.
std::atomic<int> descriptor_folder_fd{-1};

void descriptor_folder_forget_in_child() {
  const int inherited = descriptor_folder_fd.exchange(-1, std::memory_order_acq_rel);
  if (inherited >= 0) ::close(inherited);
}

int descriptor_folder() {
  const int kept = descriptor_folder_fd.load(std::memory_order_acquire);
  if (kept >= 0) return kept;
  static const bool forgets_in_child =
      ::pthread_atfork(nullptr, nullptr, descriptor_folder_forget_in_child) == 0;
  if (!forgets_in_child) return -1;
  const int fd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (!descriptor_folder_fd.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    ::close(fd);
    return expected;
  }
  return fd;
}

// The path the kernel gives the descriptor of an O_PATH open: what the walk that opened
// it resolved, in three calls, where realpath reads the link of every component in turn
// (a served range canonicalises its path twice). None where /proc is not there, or for a
// name that may carry the kernel's mark of a file unlinked meanwhile.
// The name as text in `buffer`; none as for kernel_path_of_fd.
std::optional<std::string_view> kernel_name_of_fd(int fd, std::array<char, PATH_MAX>& buffer) {
  ssize_t n = -1;
  if (const int folder = descriptor_folder(); folder >= 0) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", fd);
    n = ::readlinkat(folder, name, buffer.data(), buffer.size());
  } else {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    n = ::readlink(link, buffer.data(), buffer.size());
  }
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() || buffer[0] != '/') {
    return std::nullopt;
  }
  const std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  if (text.ends_with(" (deleted)")) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> kernel_path_of_fd(int fd) {
  std::array<char, PATH_MAX> buffer;
  const auto text = kernel_name_of_fd(fd, buffer);
  if (!text) return std::nullopt;
  return std::filesystem::path(*text);
}

std::optional<std::filesystem::path> kernel_path_of(const UniqueFd& fd) {
  return kernel_path_of_fd(fd.get());
}

}  // namespace

IoResult<std::filesystem::path> RealFileSystem::canonicalize(
    const std::filesystem::path& path) const {
  auto fd = open_fd(path, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  if (auto named = kernel_path_of(*fd)) return std::move(*named);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail_errno<std::filesystem::path>();
  return std::filesystem::path(resolved.get());
}

namespace {

// An opened descriptor as a random-access file, refused unless it is a regular file.
IoResult<std::shared_ptr<RandomAccessFile>> random_access_of(UniqueFd fd) {
  auto st = fstat_of(fd);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular());
  return std::make_shared<RealRandomAccessFile>(std::move(fd), *st);
}

}  // namespace

IoResult<ResolvedIdentity> RealFileSystem::resolve_identity(
    const std::filesystem::path& path) const {
  auto fd = open_fd(path, O_PATH);
  if (!fd) return std::unexpected(fd.error());
  // Path and identity from one descriptor: both describe the file that one walk reached.
  auto named = kernel_path_of(*fd);
  if (!named) {
    return std::unexpected(
        IoError::make(IoKind::Unsupported, "the path a descriptor names cannot be read"));
  }
  auto st = fstat_of(*fd);
  if (!st) return std::unexpected(st.error());
  return ResolvedIdentity{std::move(*named), identity_of_stat(*st)};
}

IoResult<ResolvedIdentity> RealFileSystem::current_identity(const RandomAccessFile& file) const {
  const auto* real = dynamic_cast<const RealRandomAccessFile*>(&file);
  if (real == nullptr) {
    return std::unexpected(IoError::make(IoKind::Unsupported, "not a file opened here"));
  }
  // The descriptor stays owned by the file: it is only looked at.
  struct stat st {};
  if (::fstat(real->fd(), &st) != 0) return fail_errno<ResolvedIdentity>();
  auto named = kernel_path_of_fd(real->fd());
  if (!named) {
    return std::unexpected(
        IoError::make(IoKind::Unsupported, "the path a descriptor names cannot be read"));
  }
  return ResolvedIdentity{std::move(*named), identity_of_stat(st)};
}

bool RealFileSystem::still_is(const RandomAccessFile& file, std::string_view canonical,
                              const FileIdentity& identity, const NameWatch::Guard* names) const {
  const auto* real = dynamic_cast<const RealRandomAccessFile*>(&file);
  if (real == nullptr) return false;
  struct stat st {};
  if (::fstat(real->fd(), &st) != 0 || identity_of_stat(st) != identity) return false;
  // Seen quiet before the name is read: a change after that look is queued for the next.
  const bool quiet = names != nullptr && names->quiet();
  if (quiet && names->named()) return true;
  std::array<char, PATH_MAX> buffer;
  const auto named = kernel_name_of_fd(real->fd(), buffer);
  const bool same = named && *named == canonical;
  if (same && quiet) names->name_seen();
  return same;
}

std::unique_ptr<NameWatch::Guard> RealFileSystem::guard_names(const RandomAccessFile& file,
                                                              std::string_view canonical,
                                                              NameWatch& watch) const {
  const auto* real = dynamic_cast<const RealRandomAccessFile*>(&file);
  if (real == nullptr) return nullptr;
  return watch.guard(real->fd(), canonical);
}

std::optional<FileIdentity> RealFileSystem::identity_of(const RandomAccessFile& file) const {
  const auto* real = dynamic_cast<const RealRandomAccessFile*>(&file);
  if (real == nullptr) return std::nullopt;
  return real->identity();
}

IoResult<std::shared_ptr<RandomAccessFile>> RealFileSystem::open_random_access(
    const std::filesystem::path& path) const {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  return random_access_of(std::move(*fd));
}

IoResult<std::shared_ptr<RandomAccessFile>> RealFileSystem::open_random_access_beneath(
    const std::filesystem::path& root, std::span<const std::string> names) const {
  if (names.empty()) return std::unexpected(not_regular());
  auto dir = open_fd(root, O_PATH | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  // Each step opens one name relative to the folder reached so far with O_NOFOLLOW: a link
  // in any place fails (ELOOP for the file, ENOTDIR for a folder opened as O_PATH).
  const auto open_at = [](const UniqueFd& at, const std::string& name,
                          int flags) -> IoResult<UniqueFd> {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(link_refused_error());
    }
    for (;;) {
      const int fd = ::openat(at.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return UniqueFd(fd);
      if (errno == EINTR) continue;
      if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(link_refused_error());
      return fail_errno<UniqueFd>();
    }
  };
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = open_at(*dir, names[i], O_PATH | O_DIRECTORY);
    if (!next) return std::unexpected(next.error());
    dir = std::move(next);
  }
  auto fd = open_at(*dir, names.back(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  return random_access_of(std::move(*fd));
}

IoResult<void> RealFileSystem::check_regular_file(const std::filesystem::path& path) const {
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = fstat_of(*fd);
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular());
  return {};
}

IoResult<std::vector<std::uint8_t>> RealFileSystem::read_limited(const std::filesystem::path& path,
                                                                 std::uint64_t limit) const {
  const auto too_large = [] { return IoError::make(IoKind::InvalidData, "file too large"); };
  auto fd = open_for_reading(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = fstat_of(*fd);
  if (!st) return std::unexpected(st.error());
  // A FIFO or a device would be read as whatever it yields (nothing, or without end).
  if (S_ISDIR(st->st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(st->st_mode)) return std::unexpected(not_regular());
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(st->st_size, 0));
  if (size > limit) return std::unexpected(too_large());
  constexpr auto kNoCap = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cap = limit == kNoCap ? kNoCap : limit + 1;

  std::vector<std::uint8_t> bytes;
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled >= cap) break;
      // Grown since the size check (or a file that reports no size): widen the buffer.
      const std::uint64_t grown = std::max<std::uint64_t>(filled * 2, filled + 8192);
      bytes.resize(static_cast<std::size_t>(std::min(grown, cap)));
    }
    const ssize_t n = ::read(fd->get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno<std::vector<std::uint8_t>>();
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > limit) return std::unexpected(too_large());
  bytes.resize(filled);
  return bytes;
}

IoResult<void> RealFileSystem::write_atomic(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes) const {
  return write_atomic_from(path, [bytes](const ByteSink& sink) { return sink(bytes); });
}

IoResult<void> RealFileSystem::write_atomic_from(const std::filesystem::path& path,
                                                 const ByteSource& source) const {
  auto temp = atomic_temp_path(path);
  if (!temp) return std::unexpected(temp.error());
  auto r = write_temp(*temp, source);
  if (r) {
    r = replace_with_retries(
        [&]() -> IoResult<void> {
          if (::rename(temp->c_str(), path.c_str()) == 0) return {};
          return fail_errno();
        },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  }
  if (!r) ::unlink(temp->c_str());
  return r;
}

IoResult<void> RealFileSystem::create_dir_all(const std::filesystem::path& path) const {
  if (path.empty()) return {};
  auto made = make_dir(path);
  if (made) return made;
  if (made.error().os_code() == ENOENT) {
    const auto parent = path.parent_path();
    if (parent != path) {
      if (auto up = create_dir_all(parent); !up) return up;
      made = make_dir(path);
      if (made) return made;
    }
  }
  // Made meanwhile by someone else, or there from the start: either way the folder exists.
  if (is_dir(path)) return {};
  return made;
}

IoResult<void> RealFileSystem::remove_file(const std::filesystem::path& path) const {
  for (;;) {
    if (::unlink(path.c_str()) == 0) return {};
    if (errno != EINTR) return fail_errno();
  }
}

}  // namespace ferrun_core::fs
