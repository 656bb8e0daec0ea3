// Lossy UTF-8 conversion of byte spans and paths.
#include "ferrun_jobs/text.hpp"

#include "ferrun_core/utf8.hpp"

namespace ferrun_jobs {

namespace utf8 = ferrun_core::utf8;

std::string text_from_bytes_lossy(std::span<const std::uint8_t> bytes) {
  return text_from_bytes_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string path_text(const std::filesystem::path& path) {
  return text_from_bytes_lossy(std::string_view(path.native()));
}

}  // namespace ferrun_jobs
