// The daily log file: opening, roll-over, pruning and unbuffered writes.
#include "ferrun_gui/shell/logging/daily_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_gui/shell/logging/line.hpp"

namespace ferrun_gui::logging {

namespace {

using ferrun_core::IoError;
namespace fs = ferrun_core::fs;

// Writes log events to a live file and gives each past UTC day its own dated file. Each event
// reads the clock under the lock, ensure_day compares that day with the open file's, and on a
// change daily_log_open_for_day moves the old content aside, opens the live file and prunes old
// ones. The day and descriptor in state_ are shared by the writing threads and guarded by mutex_.
// Days are whole milliseconds divided down, which suits times from 1970 on.
std::int64_t day_of_ms(std::int64_t unix_ms) {
  return unix_ms / kMsPerDay;
}

// The day of the live file's last write; none when it is missing or dated before 1970.
std::optional<std::int64_t> live_file_day(const std::filesystem::path& live) {
  struct stat st {};
  if (::stat(live.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  // Division rounds toward zero, so a time just before 1970 would otherwise count as day 0.
  if (ms < 0) return std::nullopt;
  return day_of_ms(ms);
}

// Appends `from` to `to` a block at a time: a day's log can be large.
std::expected<void, IoError> append_file(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  auto in = fs::open_fd(from, O_RDONLY);
  if (!in) return std::unexpected(in.error());
  auto out = fs::open_fd(to, O_WRONLY | O_APPEND);
  if (!out) return std::unexpected(out.error());
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      // A signal can interrupt the read before any data came; the same block is then simply read
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (auto written = fs::write_all(*out, std::span(buf.data(), static_cast<std::size_t>(n)));
        !written) {
      return std::unexpected(written.error());
    }
  }
}

// The live file's content goes to `dated`: renamed when that file does not exist yet, else
// appended to it and the live file deleted.
std::expected<void, IoError> move_aside(const std::filesystem::path& live,
                                        const std::filesystem::path& dated) {
  struct stat st {};
  // rename would silently replace an existing dated file, so its absence is checked first. lstat
  // also counts a dangling symbolic link as existing. A clock set back over midnight and then
  // forward again can reach the same dated name twice.
  if (::lstat(dated.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
    if (::rename(live.c_str(), dated.c_str()) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    return {};
  }
  if (auto appended = append_file(live, dated); !appended) return appended;
  // The live file goes only after the whole append succeeded, so a failed copy leaves it in place.
  if (::unlink(live.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

void prune(const std::filesystem::path& dir, std::size_t keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // Pruning is best effort: a folder that cannot be listed does not keep the log from opening.
  if (ec) return;
  std::vector<std::filesystem::path> dated;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    const auto name = it->path().filename().string();
    if (ferrun_core::utf8::is_valid(name) && is_dated_log_name(name)) dated.push_back(it->path());
  }
  if (dated.size() <= keep) return;
  // The paths share one folder and the dates have fixed width, so path order is date order, oldest
  // first.
  std::sort(dated.begin(), dated.end());
  // With keep 7 and nine dated files, i runs over 0 and 1, and the two oldest are deleted.
  for (std::size_t i = 0; i + keep < dated.size(); ++i) {
    if (::unlink(dated[i].c_str()) != 0) {
      const auto error = IoError::from_errno(errno);
      // This goes to standard error because a roll-over holds the file's mutex_: a message through
      // the logger would come back to this file and wait for the same lock.
      fmt::print(stderr, "could not delete the old log {}: {}\n", dated[i].string(), error.text());
    }
  }
}

}  // namespace

std::string dated_log_name(std::int64_t day) {
  return "server." + utc_date_text(day) + ".log";
}

bool is_dated_log_name(std::string_view name) {
  // The length is 7 for "server.", 10 for the date and 4 for ".log"; the middle part is not
  // checked.
  return name.size() == 21 && name.starts_with("server.") && name.ends_with(".log");
}

std::expected<fs::UniqueFd, IoError> daily_log_open_for_day(
    const std::filesystem::path& dir, std::size_t keep, std::int64_t today,
    std::optional<std::int64_t> previous_day) {
  const auto live = dir / kLiveLogName;
  // The file's own time stamp is used only when the caller knows no day: at start, or after a
  // failed open.
  const auto held_day = previous_day ? previous_day : live_file_day(live);
  // A held day equal to today or later, as after the clock was set back, leaves the live file in
  // use and appended to.
  if (held_day && *held_day < today) {
    struct stat st {};
    // Someone may have deleted the live file since; then there is nothing to move and a new one is
    // made below.
    if (::stat(live.c_str(), &st) == 0) {
      if (auto moved = move_aside(live, dir / dated_log_name(*held_day)); !moved) {
        return std::unexpected(moved.error());
      }
    }
  }
  // Others may read, write and delete the file meanwhile; appends stay whole.
  auto file = fs::open_fd(live, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!file) return std::unexpected(file.error());
  // Runs after the move, so that a dated file just made counts toward `keep`.
  prune(dir, keep);
  return std::move(*file);
}

DailyLogFile::DailyLogFile(std::filesystem::path dir,
                           std::shared_ptr<const ferrun_core::Clock> clock, std::size_t keep)
    : dir_(std::move(dir)), clock_(std::move(clock)), keep_(keep) {}

std::expected<std::shared_ptr<DailyLogFile>, IoError> DailyLogFile::open(
    std::filesystem::path dir, std::shared_ptr<const ferrun_core::Clock> clock, std::size_t keep) {
  if (auto made = fs::RealFileSystem().create_dir_all(dir); !made) {
    return std::unexpected(made.error());
  }
  auto log = std::make_shared<DailyLogFile>(std::move(dir), std::move(clock), keep);
  const auto today = day_of_ms(log->clock_->now_unix_ms());
  // No lock is needed yet, since no other thread can have this object before it is returned.
  auto file = daily_log_open_for_day(log->dir_, keep, today, std::nullopt);
  if (!file) return std::unexpected(file.error());
  log->state_ = Open{today, std::move(*file)};
  return log;
}

std::expected<void, IoError> DailyLogFile::ensure_day(std::int64_t today) {
  if (state_ && state_->day == today) return {};
  std::optional<std::int64_t> previous;
  if (state_) previous = state_->day;
  // The day is copied out before this reset, which also closes the old descriptor before the file
  // is moved. If the open then fails, state_ stays empty.
  state_.reset();
  auto file = daily_log_open_for_day(dir_, keep_, today, previous);
  if (!file) return std::unexpected(file.error());
  state_ = Open{today, std::move(*file)};
  return {};
}

std::expected<void, IoError> DailyLogFile::write_event(
    const std::function<std::string(std::int64_t unix_ns)>& format) {
  std::lock_guard lock(mutex_);
  const std::int64_t now_ns = clock_->now_unix_ns();
  // From here on state_ holds a file, which the write below relies on.
  if (auto ready = ensure_day(day_of_ms(now_ns / 1'000'000)); !ready) return ready;
  const auto bytes = format(now_ns);
  return fs::write_all(state_->file, fs::as_byte_span(bytes));
}

std::expected<void, IoError> DailyLogFile::write(std::string_view bytes) {
  return write_event([bytes](std::int64_t) { return std::string(bytes); });
}

void DailyLogFile::wait_for_writes() {
  // Getting the lock means that the write which held it has finished.
  std::lock_guard lock(mutex_);
}

}  // namespace ferrun_gui::logging
