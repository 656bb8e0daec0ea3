#include "ferrun_jobs/progress_lines.hpp"

#include <gtest/gtest.h>

namespace ferrun_jobs {
namespace {

TEST(ProgressLineParse, Cases) {
  struct Case {
    std::string line;
    ProgressLine expected;
  };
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

}  // namespace
}  // namespace ferrun_jobs
