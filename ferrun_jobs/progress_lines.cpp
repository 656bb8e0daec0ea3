// Parsing of ffmpeg's progress lines.
#include "ferrun_jobs/progress_lines.hpp"

#include <algorithm>
#include <optional>

#include "ferrun_jobs/text.hpp"

namespace ferrun_jobs {

// Reads key=value lines and turns the time reached into a share of the duration, keeping an
// unfinished line in the caller's buffer. A line without an equals sign, with another key or with
// a value that does not parse gives monostate.
ProgressLine progress_line_parse(std::string_view line) {
  line = trim_white_space(line);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::monostate{};
  const std::string_view key = line.substr(0, eq);
  const std::string_view value = trim_white_space(line.substr(eq + 1));
  if (key == "out_time_us" || key == "out_time_ms") {
    if (auto us = parse_signed(value)) return ProgressOutTime{*us};
    return std::monostate{};
  }
  if (key == "progress" && value == "end") return ProgressEnd{};
  return std::monostate{};
}

void progress_lines_feed(std::string& buffer, std::span<const std::uint8_t> chunk,
                         std::optional<double> duration_us,
                         ferrun_core::library::JobProgress& progress) {
  for (const std::uint8_t b : chunk) {
    if (b != '\r' && b != '\n') {
      // Bytes past the limit are dropped until the line ends, so a long line's tail is not parsed
      // as a line of its own.
      if (buffer.size() < kProgressLineMaxBytes) buffer.push_back(static_cast<char>(b));
      continue;
    }
    // The line feed of a CR LF pair arrives with the buffer already empty.
    if (buffer.empty()) continue;
    const ProgressLine line = progress_line_parse(text_from_bytes_lossy(std::string_view(buffer)));
    buffer.clear();
    const auto* reached = std::get_if<ProgressOutTime>(&line);
    if (!duration_us || reached == nullptr || reached->us < 0) continue;
    const auto fraction = static_cast<float>(static_cast<double>(reached->us) / *duration_us);
    // 30,000,000 of 60,000,000 us reports 0.5; the full duration reports 0.99.
    progress.report(std::min(fraction, kProgressLinesCeiling));
  }
}

}  // namespace ferrun_jobs
