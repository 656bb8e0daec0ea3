// DailyLogFile: the live "server.log" in the logs folder, moved to "server.YYYY-MM-DD.log"
// (the UTC day it holds) once a later day's first event arrives, with only the newest
// `keep` dated files kept.
//
// An event's time stamp and the day that picks its file come from one clock reading, taken
// under the file's lock, and the event's bytes are written whole under that same hold: an
// event formatted just before midnight can then never be overtaken by one after it and
// land in the new day's file (or the reverse), and no roll-over falls between the parts of
// one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/clock.hpp"
#include "ferrun_core/fs/unique_fd.hpp"
#include "ferrun_core/io_error.hpp"

namespace ferrun_gui::logging {

inline constexpr std::string_view kLiveLogName = "server.log";
inline constexpr std::size_t kKeptLogFiles = 7;

// "server." + the date + ".log" for a day counted from 1970-01-01.
std::string dated_log_name(std::int64_t day);
// Exactly the 21-byte names that begin with "server." and end with ".log".
bool is_dated_log_name(std::string_view name);

class DailyLogFile {
 public:
  // Makes the folder with its parents, moves an earlier day's live file aside, opens today's
  // and prunes the dated files.
  static std::expected<std::shared_ptr<DailyLogFile>, ferrun_core::IoError> open(
      std::filesystem::path dir, std::shared_ptr<const ferrun_core::Clock> clock,
      std::size_t keep = kKeptLogFiles);

  // Writes the text `format` makes from the time of this write (nanoseconds since 1970),
  // rolling the file over first when the day changed. A failed open leaves no file, so the
  // next event opens again as at start.
  std::expected<void, ferrun_core::IoError> write_event(
      const std::function<std::string(std::int64_t unix_ns)>& format);
  // The same for ready-made bytes.
  std::expected<void, ferrun_core::IoError> write(std::string_view bytes);

  // Waits for a write in progress on another thread (writes are not buffered, so that is
  // the whole flush).
  void wait_for_writes();

  const std::filesystem::path& dir() const { return dir_; }
  const std::shared_ptr<const ferrun_core::Clock>& clock() const { return clock_; }

  DailyLogFile(std::filesystem::path dir, std::shared_ptr<const ferrun_core::Clock> clock,
               std::size_t keep);

 private:
  struct Open {
    std::int64_t day = 0;
    ferrun_core::fs::UniqueFd file;
  };

  // With the lock held: today's file, opened (and the earlier day moved aside) when needed.
  std::expected<void, ferrun_core::IoError> ensure_day(std::int64_t today);

  const std::filesystem::path dir_;
  const std::shared_ptr<const ferrun_core::Clock> clock_;
  const std::size_t keep_;

  std::mutex mutex_;
  std::optional<Open> state_;
};

// Opens the live file for `today`; first, at start (`previous_day` none) or on a roll-over,
// moves the live file's earlier content to its day's dated file, and afterwards prunes.
std::expected<ferrun_core::fs::UniqueFd, ferrun_core::IoError> daily_log_open_for_day(
    const std::filesystem::path& dir, std::size_t keep, std::int64_t today,
    std::optional<std::int64_t> previous_day);

}  // namespace ferrun_gui::logging
