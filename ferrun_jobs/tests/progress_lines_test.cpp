/*
 * Checks how progress text becomes job progress, in two layers: progress_line_parse turns one line
 * into a time, an end mark or nothing, and progress_lines_feed gathers byte chunks into lines and
 * reports times as fractions of the duration. The caller owns the buffer that carries an
 * unfinished line from one feed to the next, so chunks of one stream must share a buffer and be
 * fed in order. Both tests are tables, and the second collects the reports in a recording
 * JobProgress.
 */
#include "ferrun_jobs/progress_lines.hpp"

#include <gtest/gtest.h>

#include <span>

namespace ferrun_jobs::progress_lines_test {
namespace {

TEST(ProgressLineParse, Cases) {
  struct Case {
    std::string line;
    ProgressLine expected;
  };
  // Blanks around the line and around the value are dropped, and one sign is allowed. The largest
  // 64-bit value still parses, while one more gives nothing instead of wrapping round.
  const std::vector<Case> cases = {
      {"out_time_us=1500000", ProgressOutTime{1'500'000}},
      {"out_time_ms=1500000", ProgressOutTime{1'500'000}},  // microseconds despite the name
      {"  out_time_us= 42 \r", ProgressOutTime{42}},
      {"out_time_us=+7", ProgressOutTime{7}},
      {"out_time_us=-5", ProgressOutTime{-5}},
      {"out_time_us=9223372036854775807", ProgressOutTime{9'223'372'036'854'775'807}},
      {"out_time_us=9223372036854775808", std::monostate{}},
      {"out_time_us=N/A", std::monostate{}},
      {"out_time_us=", std::monostate{}},
      {"out_time_us=-", std::monostate{}},
      {"out_time_us=+-3", std::monostate{}},
      {"out_time_us=12x", std::monostate{}},
      {"out_time_us=1 2", std::monostate{}},
      {"out_time_us =5", std::monostate{}},  // the key itself is not trimmed
      {"out_time=00:00:01.500000", std::monostate{}},
      {"progress=end", ProgressEnd{}},
      {"progress= end ", ProgressEnd{}},
      {"progress=continue", std::monostate{}},
      {"progress", std::monostate{}},
      {"", std::monostate{}},
      {"frame=12=3", std::monostate{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_line_parse(c.line), c.expected);
  }
}

class RecordingProgress final : public ferrun_core::library::JobProgress {
 public:
  void report(float fraction) override { reports.push_back(fraction); }
  std::vector<float> reports;
};

// A view of the text's own memory, not a copy, so the text must outlive the call that reads it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ProgressLinesFeed, ReportsTimesAsFractionsOfTheDuration) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::optional<double> duration_us;
    std::vector<float> reports;
  };
  // In the split case 750000 / 3000000 = 0.25. The cap also catches times just short of the end:
  // 2999999 / 3000000 is above 0.99. In the last case 8175 blanks and the 12 characters up to the
  // equals sign use 8187 of the 8192 bytes, leaving room for "12345", and 12345 / 1000000 =
  // 0.012345.
  const std::vector<Case> cases = {
      {"out_time_ms counts microseconds", {"out_time_ms=1500000\n"}, 3'000'000.0, {0.5F}},
      {"lines split across chunks and ended by CR or LF",
       {"frame=10\nout_ti", "me_us=750000\r\nout_time_us=1500", "000\rprogress=continue\n"},
       3'000'000.0,
       {0.25F, 0.5F}},
      {"values that are no time report nothing",
       {"out_time_us=N/A\nout_time_us=-5\nprogress=end\nout_time=00:00:01.00\n"},
       3'000'000.0,
       {}},
      {"a time past the end stops at 0.99",
       {"out_time_us=2999999\nout_time_us=9000000\n"},
       3'000'000.0,
       {0.99F, 0.99F}},
      {"no duration, no reports", {"out_time_us=1000\n"}, std::nullopt, {}},
      {"a line waits for its end", {"out_time_us=1500000"}, 3'000'000.0, {}},
      {"a line keeps its first 8192 bytes",
       {std::string(8175, ' ') + "out_time_us=1234567\n"},
       1'000'000.0,
       {0.012345F}},  // "1234567" lost its last two digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case but shared by its chunks: "out_ti" left over from the first chunk is
    // completed by "me_us=750000" in the second.
    std::string buffer;
    RecordingProgress progress;
    for (const auto& chunk : c.chunks) {
      progress_lines_feed(buffer, bytes_of(chunk), c.duration_us, progress);
    }
    EXPECT_EQ(progress.reports, c.reports);
  }
}

}  // namespace
}  // namespace ferrun_jobs::progress_lines_test
