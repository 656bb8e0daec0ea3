// App folders from the environment, and the single-instance lock and show request.
#include "ferrun_core/settings/app_dirs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ferrun_core/fs/real_file_system.hpp"

namespace ferrun_core::settings {

namespace {

// Derives the per-user folders and file paths from environment variables, and coordinates copies
// of the program through two files in the data folder. The variables are read through a passed-in
// lookup, so app_dirs_from_env does not depend on the real process environment. An flock decides
// which copy owns the data folder, while the mere existence of the request file carries the
// message from request_instance_show to take_show_request.
std::optional<std::string> non_empty(const EnvLookup& lookup, std::string_view name) {
  auto v = lookup(name);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// The Windows variable when set; else the XDG variable (only an absolute value counts,
// as the XDG rules ask); else the fallback below HOME. The Windows variable is only an
// override here, so a failure names HOME, the one variable a Linux session always has.
std::expected<std::filesystem::path, CoreError> base_dir(const EnvLookup& lookup,
                                                         std::string_view windows_name,
                                                         std::string_view xdg_name,
                                                         std::string_view home_relative) {
  if (auto v = non_empty(lookup, windows_name)) return std::filesystem::path(*v);
  // A relative value is passed over, not reported: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // config base becomes /home/u/.config.
  if (auto v = non_empty(lookup, xdg_name); v && std::filesystem::path(*v).is_absolute()) {
    return std::filesystem::path(*v);
  }
  if (auto home = non_empty(lookup, "HOME")) return std::filesystem::path(*home) / home_relative;
  return std::unexpected(
      CoreError(IoError::make(IoKind::NotFound, "the environment variable HOME is not set")));
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // The value is copied out below because later changes to the environment may overwrite getenv's
  // buffer.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::expected<AppDirs, CoreError> app_dirs_from_env(const EnvLookup& lookup) {
  auto config = base_dir(lookup, "APPDATA", "XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto data = base_dir(lookup, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  AppDirs dirs;
  dirs.config_dir = *config / kAppFolderName;
  dirs.data_dir = *data / kAppFolderName;
  // Cache and logs hang below the data folder, so whatever moves the data base moves them too.
  dirs.cache_dir = dirs.data_dir / "cache";
  dirs.logs_dir = dirs.data_dir / "logs";
  return dirs;
}

std::filesystem::path settings_file_path(const AppDirs& dirs) {
  return dirs.config_dir / "settings.json";
}
std::filesystem::path server_id_path(const AppDirs& dirs) {
  return dirs.data_dir / "server_id";
}
std::filesystem::path user_state_path(const AppDirs& dirs) {
  return dirs.data_dir / "user.json";
}
std::filesystem::path library_state_path(const AppDirs& dirs) {
  return dirs.data_dir / "library.json";
}
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir) {
  return data_dir / "instance.lock";
}
std::filesystem::path show_request_path(const std::filesystem::path& data_dir) {
  return data_dir / "show.request";
}

std::string InstanceLockError::message() const {
  if (const auto* io = std::get_if<Io>(&value)) {
    return "could not take the single-instance lock: " + io->error.text();
  }
  return "another copy of the app is already running with this data directory";
}

// The lock belongs to the open descriptor, so the returned object must be kept for as long as the
// lock is wanted. On the failure paths the descriptor is closed on return.
std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& data_dir) {
  const auto io = [](IoError e) {
    return std::unexpected(InstanceLockError{InstanceLockError::Io{std::move(e)}});
  };
  if (auto made = fs::RealFileSystem().create_dir_all(data_dir); !made) return io(made.error());
  // Never truncated: the file's contents are nobody's business, only its lock.
  auto fd = fs::open_fd(instance_lock_path(data_dir), O_WRONLY | O_CREAT, 0666);
  if (!fd) return io(fd.error());
  // LOCK_NB makes flock answer at once instead of waiting for the holder to exit. Only a signal
  // interruption is retried; EWOULDBLOCK means another open of the file holds the lock, and other
  // errors are passed on as Io.
  for (;;) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected(InstanceLockError{InstanceLockError::AlreadyRunning{}});
    }
    return io(IoError::from_errno(errno));
  }
  return InstanceLock(data_dir, std::move(*fd));
}

std::expected<void, IoError> request_instance_show(const std::filesystem::path& data_dir) {
  if (auto made = fs::RealFileSystem().create_dir_all(data_dir); !made) {
    return std::unexpected(made.error());
  }
  // O_TRUNC lets a repeated request reuse a file not yet taken, so two requests before one take
  // count once. O_NOFOLLOW makes the open fail when the name is a symbolic link, rather than
  // emptying the link's target.
  auto fd =
      fs::open_fd(show_request_path(data_dir), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(fd.error());
  return fs::write_all(*fd, fs::as_byte_span("show"));
}

bool take_show_request(const std::filesystem::path& data_dir) {
  // One unlink both tests and clears the request, so of two simultaneous callers only one gets
  // true. The contents are not read, and a missing file gives false, as does any other failure.
  return ::unlink(show_request_path(data_dir).c_str()) == 0;
}

}  // namespace ferrun_core::settings
