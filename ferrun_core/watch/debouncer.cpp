// The debouncer's table: noting, due moments and taking in path order.
#include "ferrun_core/watch/debouncer.hpp"

#include <algorithm>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/watch/path_key.hpp"

namespace ferrun_core::watch {

namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// Addition overflows only when both operands share a sign, so the sign of b alone tells which
// limit was crossed.
std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMax : kMin;
  return out;
}

// Subtraction overflows only when the signs differ, so a negative b means the result was too
// large.
std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

}  // namespace

ChangeDebouncer::ChangeDebouncer(std::int64_t quiet_ms, std::int64_t max_wait_ms)
    : quiet_ms_(std::max<std::int64_t>(quiet_ms, 0)),
      max_wait_ms_(std::max(max_wait_ms, quiet_ms_)) {}

// The earlier deadline wins. With quiet 500 and max wait 2000, a path first seen at 0 and changed
// every 300 ms is still due at 2000.
std::int64_t ChangeDebouncer::due_of(const Pending& p) const {
  return std::min(add_saturating(p.first_seen, max_wait_ms_),
                  add_saturating(p.last_event, quiet_ms_));
}

// A repeated event moves only last_event. Keeping first_seen is what bounds the total wait, and
// the first spelling stays the one handed out.
void ChangeDebouncer::note(const std::filesystem::path& path, std::int64_t now_ms) {
  auto [it, inserted] = pending_.try_emplace(path_key(path));
  if (inserted) {
    it->second.path = path;
    it->second.first_seen = now_ms;
  }
  it->second.last_event = now_ms;
}

std::vector<std::filesystem::path> ChangeDebouncer::take_due(std::int64_t now_ms) {
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now_ms >= due_of(it->second)) {
      // The components are computed before the path is moved, because std::move is only a cast and
      // the move happens inside emplace_back.
      due.emplace_back(fs::path_components(it->second.path), std::move(it->second.path));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // The table is unordered, so sorting gives a repeatable order. Comparing components puts ["a",
  // "b"] before ["a.txt"], where plain text would put "a.txt" before "a/b".
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::filesystem::path> out;
  out.reserve(due.size());
  for (auto& entry : due) out.push_back(std::move(entry.second));
  return out;
}

// Looks through the whole table on each call, as deadlines shift with every note and no sorted
// order is kept.
std::optional<std::int64_t> ChangeDebouncer::due_time() const {
  std::optional<std::int64_t> earliest;
  for (const auto& [key, p] : pending_) {
    const auto due = due_of(p);
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

std::optional<std::chrono::milliseconds> ChangeDebouncer::next_wait(std::int64_t now_ms) const {
  const auto due = due_time();
  if (!due) return std::nullopt;
  // A moment already past gives zero: due 1500 at now 1700 is -200, raised to 0.
  return std::chrono::milliseconds(std::max<std::int64_t>(sub_saturating(*due, now_ms), 0));
}

}  // namespace ferrun_core::watch
