// ffmpeg's "-progress" output: one line parsed into the time reached or the end, and the
// feed that cuts a conversion's standard output into such lines and reports job progress.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "ferrun_core/library/job_records.hpp"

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

inline constexpr std::size_t kProgressLineMaxBytes = 8192;
// Progress that comes from the tool's output stays below 1; the job's end reports 1.
inline constexpr float kProgressLinesCeiling = 0.99F;

// Cuts a chunk of ffmpeg's "-progress" output into lines (a carriage return or a line feed
// ends one; a line keeps its first 8,192 bytes), and reports each time reached as a
// fraction of the duration. Without a duration nothing is reported. `buffer` holds a
// partial line from one chunk to the next.
void progress_lines_feed(std::string& buffer, std::span<const std::uint8_t> chunk,
                         std::optional<double> duration_us,
                         ferrun_core::library::JobProgress& progress);

}  // namespace ferrun_jobs
