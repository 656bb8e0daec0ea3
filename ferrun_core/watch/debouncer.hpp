// ChangeDebouncer: folds the bursts of change events a copy or a save produces into one
// due path, handed out once the path has been quiet long enough or has waited too long.
// It knows only paths and millisecond times; the pipeline owns it and passes the clock in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferrun_core::watch {

// Whole milliseconds of a duration; negative durations give 0, huge ones the largest value.
template <class Rep, class Period>
std::int64_t duration_ms_saturating(std::chrono::duration<Rep, Period> d) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const long double approx = std::chrono::duration<long double, std::milli>(d).count();
  if (!(approx > 0)) return 0;
  if (approx >= static_cast<long double>(kMax)) return kMax;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class ChangeDebouncer {
 public:
  // max_wait is raised to quiet when it is shorter; negative values count as 0.
  ChangeDebouncer(std::int64_t quiet_ms, std::int64_t max_wait_ms);

  void note(const std::filesystem::path& path, std::int64_t now_ms);
  // Removes and returns every due path, ordered component by component.
  std::vector<std::filesystem::path> take_due(std::int64_t now_ms);
  // The earliest due moment of the pending paths; none when nothing is pending.
  std::optional<std::int64_t> due_time() const;
  // Time left until the earliest due moment, zero when it has passed.
  std::optional<std::chrono::milliseconds> next_wait(std::int64_t now_ms) const;

  std::int64_t quiet_ms() const { return quiet_ms_; }
  std::int64_t max_wait_ms() const { return max_wait_ms_; }
  std::size_t pending_count() const { return pending_.size(); }

 private:
  struct Pending {
    std::filesystem::path path;  // the spelling first noted
    std::int64_t first_seen = 0;
    std::int64_t last_event = 0;
  };
  std::int64_t due_of(const Pending& p) const;

  // Keyed by the path's components, so spellings that name one path share an entry.
  std::unordered_map<std::string, Pending> pending_;
  std::int64_t quiet_ms_;
  std::int64_t max_wait_ms_;
};

template <class Rep1, class Period1, class Rep2, class Period2>
ChangeDebouncer change_debouncer_new(std::chrono::duration<Rep1, Period1> quiet,
                                     std::chrono::duration<Rep2, Period2> max_wait) {
  return ChangeDebouncer(duration_ms_saturating(quiet), duration_ms_saturating(max_wait));
}
inline void change_debouncer_note(ChangeDebouncer& d, const std::filesystem::path& path,
                                  std::int64_t now_ms) {
  d.note(path, now_ms);
}
inline std::vector<std::filesystem::path> change_debouncer_take_due(ChangeDebouncer& d,
                                                                    std::int64_t now_ms) {
  return d.take_due(now_ms);
}
inline std::optional<std::int64_t> change_debouncer_due_time(const ChangeDebouncer& d) {
  return d.due_time();
}
inline std::optional<std::chrono::milliseconds> change_debouncer_next_wait(const ChangeDebouncer& d,
                                                                           std::int64_t now_ms) {
  return d.next_wait(now_ms);
}

}  // namespace ferrun_core::watch
