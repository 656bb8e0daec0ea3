// Lossy UTF-8 conversion of byte spans and paths, and signed decimal numbers.
#include "ferrun_jobs/text.hpp"

#include <charconv>

#include "ferrun_core/utf8.hpp"

namespace ferrun_jobs {

namespace utf8 = ferrun_core::utf8;

std::string text_from_bytes_lossy(std::span<const std::uint8_t> bytes) {
  // The argument is a string_view, so this calls the core's overload and not itself.
  return text_from_bytes_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string path_text(const std::filesystem::path& path) {
  // Uses the path's stored bytes directly, with no conversion that could fail on invalid ones.
  return text_from_bytes_lossy(std::string_view(path.native()));
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed here. Without the second check,
  // +-5 would pass as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An overflow sets ec; for 12x parsing stops at the x, so end falls short.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace ferrun_jobs
