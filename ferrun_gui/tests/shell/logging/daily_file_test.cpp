// race check: it starts threads.
// The daily log file on a clock the test sets: moving an earlier day's file aside at start,
// the roll-over at midnight, a clock set back, pruning to the newest dated files, and
// events from several threads across midnight.
#include "ferrun_gui/shell/logging/daily_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/shell/logging/line.hpp"

namespace ferrun_gui::logging::daily_file_test {
namespace {

using ferrun_core::testing::ManualClock;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// Days since 1970-01-01; kMs is the first millisecond of that day in UTC.
constexpr std::int64_t kDay = 20'148;  // 2025-03-01
constexpr std::int64_t kMs = kDay * kMsPerDay;

// Gives a file the age a test needs, as the log decides by modification time which day an existing
// file belongs to. The milliseconds are split into seconds and nanoseconds: 1500 becomes 1 s and
// 500,000,000 ns.
void set_mtime(const std::filesystem::path& path, std::int64_t unix_ms) {
  const timespec times[2] = {{unix_ms / 1000, (unix_ms % 1000) * 1'000'000},
                             {unix_ms / 1000, (unix_ms % 1000) * 1'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A sorted set, since a directory is listed in no particular order.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// Returns null when the log cannot be opened, because ASSERT macros cannot be used in a function
// that returns a value. Callers must therefore check the pointer before they write.
std::shared_ptr<DailyLogFile> open_at(const TempDir& dir, std::shared_ptr<ManualClock> clock) {
  auto log = DailyLogFile::open(dir / "logs", std::move(clock));
  EXPECT_TRUE(log) << (log ? "" : log.error().text());
  return log ? *log : nullptr;
}

TEST(DailyLogNames, OnlyTwentyOneByteServerNamesAreDated) {
  EXPECT_EQ(dated_log_name(kDay), "server.2025-03-01.log");
  // Only the shape counts: "server." (7 bytes), any ten bytes, ".log" (4). The ten need not form a
  // date, which is why the letters pass, while a month of one digit makes the name a byte too
  // short.
  for (const char* name : {"server.2025-03-01.log", "server.abcdefghij.log"}) {
    EXPECT_TRUE(is_dated_log_name(name)) << name;
  }
  for (const char* name : {"server.log", "server.2025-3-01.log", "server.2025-03-01.logs",
                           "Server.2025-03-01.log", "server.2025-03-01.txt"}) {
    EXPECT_FALSE(is_dated_log_name(name)) << name;
  }
}

TEST(DailyLogFile, AStartOnALaterDayMovesTheLiveFileToItsDay) {
  TempDir dir;
  write_file(dir / "logs" / "server.log", "old line\n");
  // Five seconds into 2025-02-28, so the clock below is already on the next day.
  set_mtime(dir / "logs" / "server.log", kMs - kMsPerDay + 5000);  // the day before
  auto clock = std::make_shared<ManualClock>();
  clock->unix_ms = kMs + 1000;
  auto log = open_at(dir, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("new line\n"));
  EXPECT_EQ(read_file(dir / "logs" / "server.2025-02-28.log"), "old line\n");
  EXPECT_EQ(read_file(dir / "logs" / "server.log"), "new line\n");
}

TEST(DailyLogFile, AStartAppendsToADatedFileThatExistsAlready) {
  TempDir dir;
  write_file(dir / "logs" / "server.2025-02-28.log", "first part\n");
  write_file(dir / "logs" / "server.log", "second part\n");
  // The last millisecond of 2025-02-28; the clock is set to the very next one.
  set_mtime(dir / "logs" / "server.log", kMs - 1);
  auto clock = std::make_shared<ManualClock>();
  clock->unix_ms = kMs;
  auto log = open_at(dir, clock);
  ASSERT_TRUE(log);
  EXPECT_EQ(read_file(dir / "logs" / "server.2025-02-28.log"), "first part\nsecond part\n");
  // Opening alone creates the new live file, before anything is written.
  EXPECT_EQ(read_file(dir / "logs" / "server.log"), "");
}

TEST(DailyLogFile, AStartOnTheSameDayKeepsAppending) {
  TempDir dir;
  write_file(dir / "logs" / "server.log", "earlier today\n");
  set_mtime(dir / "logs" / "server.log", kMs + 10);
  auto clock = std::make_shared<ManualClock>();
  clock->unix_ms = kMs + 20;
  auto log = open_at(dir, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("later\n"));
  EXPECT_EQ(names_in(dir / "logs"), std::set<std::string>{"server.log"});
  EXPECT_EQ(read_file(dir / "logs" / "server.log"), "earlier today\nlater\n");
}

TEST(DailyLogFile, TheFirstEventAfterMidnightRollsTheFileOver) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  // The last millisecond of 2025-03-01. The step of 1 ms below reaches midnight exactly, which
  // already counts as the new day.
  clock->unix_ms = kMs + kMsPerDay - 1;
  auto log = open_at(dir, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("before midnight\n"));
  clock->advance_ms(1);
  // This write does the roll-over: the old file is renamed first and the line goes into a fresh
  // one.
  ASSERT_TRUE(log->write("after midnight\n"));
  EXPECT_EQ(read_file(dir / "logs" / "server.2025-03-01.log"), "before midnight\n");
  EXPECT_EQ(read_file(dir / "logs" / "server.log"), "after midnight\n");
}

TEST(DailyLogFile, AClockSetBackReopensWithoutRenamingAndRollsUnderTheEarlierDay) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  clock->unix_ms = kMs + kMsPerDay + 100;  // 2025-03-02
  auto log = open_at(dir, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("on the 2nd\n"));
  // The file now counts as belonging to the 1st, though it already has a line from the 2nd.
  // Nothing is renamed until the day moves forward again, and then both lines go under 2025-03-01.
  clock->unix_ms = kMs + 100;  // back to 2025-03-01
  ASSERT_TRUE(log->write("on the 1st\n"));
  EXPECT_EQ(names_in(dir / "logs"), std::set<std::string>{"server.log"});
  clock->unix_ms = kMs + kMsPerDay + 200;
  ASSERT_TRUE(log->write("the 2nd again\n"));
  EXPECT_EQ(read_file(dir / "logs" / "server.2025-03-01.log"), "on the 2nd\non the 1st\n");
  EXPECT_EQ(read_file(dir / "logs" / "server.log"), "the 2nd again\n");
}

TEST(DailyLogFile, ARollOverKeepsTheNewestSevenDatedFiles) {
  TempDir dir;
  const auto logs = dir / "logs";
  // Eight dated files by name (one of them foreign and oldest by name), a file that only
  // looks alike, and the roll-over below adds the ninth.
  write_file(logs / "server.0000000000.log", "foreign");
  // kDay - 9 to kDay - 3, which is 2025-02-20 to 2025-02-26.
  for (int d = 1; d <= 7; ++d) write_file(logs / dated_log_name(kDay - 10 + d), "old");
  write_file(logs / "server.2025-02.log", "not dated");
  auto clock = std::make_shared<ManualClock>();
  clock->unix_ms = kMs + 5;
  auto log = open_at(dir, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->write("today\n"));
  clock->advance_ms(kMsPerDay);
  ASSERT_TRUE(log->write("tomorrow\n"));
  // Of nine dated names the two lowest go: the foreign one and 2025-02-20. "server.2025-02.log"
  // has only 18 bytes, so it is neither counted nor removed, and the live file is not counted
  // either.
  EXPECT_EQ(names_in(logs),
            (std::set<std::string>{"server.2025-02-21.log", "server.2025-02-22.log",
                                   "server.2025-02-23.log", "server.2025-02-24.log",
                                   "server.2025-02-25.log", "server.2025-02-26.log",
                                   "server.2025-03-01.log", "server.2025-02.log", "server.log"}));
  EXPECT_FALSE(std::filesystem::exists(logs / "server.2025-02-20.log"));
}

// Each reading moves the clock on by one microsecond: events from several threads come
// one after another across midnight.
class SteppingClock final : public ferrun_core::Clock {
 public:
  explicit SteppingClock(std::int64_t start_ns) : ns_(start_ns) {}
  // Goes through the nanosecond reading, so asking for milliseconds moves the clock on as well.
  std::int64_t now_unix_ms() const override { return now_unix_ns() / 1'000'000; }
  // fetch_add returns the old value and steps in one atomic operation, so no two readings are
  // equal, whichever threads make them.
  std::int64_t now_unix_ns() const override { return ns_.fetch_add(1000); }
  std::int64_t monotonic_ms() const override { return 0; }

 private:
  // Mutable because the readings are const in the Clock interface yet change this value.
  mutable std::atomic<std::int64_t> ns_;
};

TEST(DailyLogFile, LinesFromThreadsAcrossMidnightLandWholeInTheirOwnDaysFile) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  // Midnight falls in the middle of the events.
  const std::int64_t start = (kMs + kMsPerDay) * 1'000'000 - kThreads * kEach / 2 * 1000;
  // The clock starts 4 * 300 / 2 = 600 steps of 1000 ns before midnight.
  auto log = DailyLogFile::open(dir / "logs", std::make_shared<SteppingClock>(start));
  ASSERT_TRUE(log);
  // Long enough that two writes running into each other would show up as a broken line.
  const std::string long_text(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)(*log)->write_event([&](std::int64_t ns) {
          // The line carries the time that write_event hands in. A separate clock reading here
          // could already be past midnight, and the line's date would then not match its file.
          return format_log_line(ns, spdlog::level::info,
                                 "t" + std::to_string(t) + ": " + long_text);
        });
      }
    });
  }
  // The threads use log and long_text by reference, and the files are complete only once all have
  // ended.
  for (auto& th : threads) th.join();

  // The whole line must match, with exactly 300 x, so a torn or merged line fails. The first group
  // is the date, compared below with that of the file.
  const std::regex whole(R"((\d{4}-\d\d-\d\d)T\d\d:\d\d:\d\d\.\d{6}Z  INFO t\d: x{300})");
  std::size_t total = 0;
  for (const auto& [file, date] :
       {std::pair{"server.2025-03-01.log", "2025-03-01"}, std::pair{"server.log", "2025-03-02"}}) {
    SCOPED_TRACE(file);
    const auto text = read_file(dir / "logs" / file);
    std::size_t start_of_line = 0;
    std::string previous;
    while (start_of_line < text.size()) {
      const auto end = text.find('\n', start_of_line);
      // Every line, the last one included, must have its line feed.
      ASSERT_NE(end, std::string::npos);
      const auto line = text.substr(start_of_line, end - start_of_line);
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
      EXPECT_EQ(m[1], date);
      // The first 27 characters are the timestamp up to the Z. Its width is fixed, so text order
      // is time order. The strict comparison holds only if lines are written in the order of their
      // clock readings, with no other thread coming between the two.
      EXPECT_LT(previous, line.substr(0, 27));
      previous = line.substr(0, 27);
      ++total;
      start_of_line = end + 1;
    }
  }
  // Both files together hold all 1200 events: none was lost or written twice at the roll-over.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace ferrun_gui::logging::daily_file_test
