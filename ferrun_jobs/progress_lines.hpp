// ffmpeg's "-progress" output: one line parsed into the time reached or the end, and the
// feed that cuts a conversion's standard output into such lines and reports job progress.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

namespace ferrun_jobs {

struct ProgressOutTime {
  std::int64_t us = 0;  // "out_time_us" and "out_time_ms" both count microseconds
  bool operator==(const ProgressOutTime&) const = default;
};
struct ProgressEnd {
  bool operator==(const ProgressEnd&) const = default;
};
// Nothing (monostate), the time reached, or the end.
using ProgressLine = std::variant<std::monostate, ProgressOutTime, ProgressEnd>;

ProgressLine progress_line_parse(std::string_view line);

}  // namespace ferrun_jobs
