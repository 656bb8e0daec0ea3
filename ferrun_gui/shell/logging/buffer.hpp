// LogBuffer: the in-memory tail of the log that the window shows: the newest `max` lines,
// oldest first, blank lines left out. One process-wide instance, made once by the logging
// set-up and never dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ferrun_gui::logging {

inline constexpr std::size_t kLogTailLines = 500;

class LogBuffer {
 public:
  explicit LogBuffer(std::size_t capacity);

  // One formatted event: its lines (split at "\n", one "\r" before it dropped, invalid
  // UTF-8 replaced), except those empty or made only of white space, appended together.
  void append(std::string_view bytes);
  // A copy of the newest `n` lines (all when fewer are held), oldest first.
  std::vector<std::string> tail(std::size_t n) const;
  // The same, shared: the copy is made again only after a line was appended, so that the
  // window's snapshots, taken far more often than lines come, copy nothing.
  std::shared_ptr<const std::vector<std::string>> shared_tail(std::size_t n) const;

 private:
  mutable std::mutex mutex_;
  // A ring: `lines_` fills up to `max_`, then `first_` marks the oldest.
  std::vector<std::string> lines_;
  std::size_t first_ = 0;
  std::size_t max_;
  std::uint64_t appended_ = 0;  // lines appended since creation
  // The last shared tail: its length and the count it was taken at.
  mutable std::shared_ptr<const std::vector<std::string>> shared_;
  mutable std::size_t shared_lines_ = 0;
  mutable std::uint64_t shared_at_ = 0;

  std::vector<std::string> tail_locked(std::size_t n) const;  // under mutex_
};

std::shared_ptr<LogBuffer> log_buffer_new(std::size_t capacity);

// The process-wide tail: made on the first call with `capacity`, the same one afterwards.
std::shared_ptr<LogBuffer> log_buffer_install(std::size_t capacity = kLogTailLines);
// The process-wide tail, or none before the logging set-up made it.
std::shared_ptr<LogBuffer> log_buffer_global();

}  // namespace ferrun_gui::logging
