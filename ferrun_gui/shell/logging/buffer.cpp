// The log tail.
#include "ferrun_gui/shell/logging/buffer.hpp"

#include <algorithm>

#include "ferrun_core/utf8.hpp"

namespace ferrun_gui::logging {

namespace {
// Keeps the newest log lines in a ring of strings and hands out copies, oldest first. Writers
// clean and split their text before taking the buffer's lock; readers copy under it. A separate
// global lock guards the one process-wide instance.
std::mutex global_mutex;
std::shared_ptr<LogBuffer> global_buffer;
}  // namespace

LogBuffer::LogBuffer(std::size_t capacity) : max_(capacity) {
  lines_.reserve(capacity);
}

void LogBuffer::append(std::string_view bytes) {
  const auto text = ferrun_core::utf8::text_from_bytes_lossy(bytes);
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Only a line ended by "\n" loses its "\r"; an unfinished last line keeps it.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!ferrun_core::utf8::trim_white_space(line).empty()) kept.push_back(line);
  }
  std::lock_guard lock(mutex_);
  // With no capacity nothing is stored, and the modulo by max_ below is never reached.
  if (max_ == 0) return;
  appended_ += kept.size();
  for (const auto line : kept) {
    if (lines_.size() < max_) {
      lines_.emplace_back(line);
    } else {
      lines_[first_].assign(line);
      // The overwritten slot was the oldest, so the next one becomes it. With max_ 3, a fourth
      // line lands in slot 0 and first_ becomes 1.
      first_ = (first_ + 1) % max_;
    }
  }
}

std::vector<std::string> LogBuffer::tail(std::size_t n) const {
  std::lock_guard lock(mutex_);
  return tail_locked(n);
}

std::shared_ptr<const std::vector<std::string>> LogBuffer::shared_tail(std::size_t n) const {
  std::lock_guard lock(mutex_);
  // Comparing the running count works even when the ring is full and its size no longer changes.
  if (!shared_ || shared_lines_ != n || shared_at_ != appended_) {
    shared_ = std::make_shared<const std::vector<std::string>>(tail_locked(n));
    shared_lines_ = n;
    shared_at_ = appended_;
  }
  return shared_;
}

std::vector<std::string> LogBuffer::tail_locked(std::size_t n) const {
  const std::size_t count = std::min(n, lines_.size());
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = lines_.size() - count; i < lines_.size(); ++i) {
    // In that state tail(2) reads i = 1 and 2, slots 2 and 0.
    out.push_back(lines_[(first_ + i) % lines_.size()]);
  }
  return out;
}

std::shared_ptr<LogBuffer> log_buffer_new(std::size_t capacity) {
  return std::make_shared<LogBuffer>(capacity);
}

std::shared_ptr<LogBuffer> log_buffer_install(std::size_t capacity) {
  std::lock_guard lock(global_mutex);
  if (!global_buffer) global_buffer = log_buffer_new(capacity);
  return global_buffer;
}

std::shared_ptr<LogBuffer> log_buffer_global() {
  std::lock_guard lock(global_mutex);
  return global_buffer;
}

}  // namespace ferrun_gui::logging
