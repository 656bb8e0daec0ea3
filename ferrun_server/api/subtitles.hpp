// Subtitle files found next to a part's video, read whole (at most 1 MiB), given a
// validator made from their size, time and content, and sent like any file response.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_server/api/media.hpp"

namespace ferrun_server::api {

inline constexpr std::uint64_t kSubtitleLimit = 1024 * 1024;

// Shared bytes in memory, read like a file.
class BytesSource final : public ferrun_core::fs::RandomAccessFile {
 public:
  explicit BytesSource(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  std::uint64_t len() const override { return bytes_->size(); }
  ferrun_core::fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const override;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

struct SubtitleRead {
  std::vector<std::uint8_t> content;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
};

std::string hex_lower(std::span<const std::uint8_t> bytes);
// "sub-<size>-<mtime>-<8 hex digits of the content's SHA-256>", quoted.
std::string subtitle_etag(std::span<const std::uint8_t> content, std::uint64_t size,
                          std::int64_t mtime_ms);

// Blocking.
std::expected<SubtitleRead, ApiError> read_subtitle_blocking(const std::filesystem::path& path,
                                                             const ferrun_core::AllowedRoots& roots,
                                                             const ferrun_core::fs::FileSystem& fs);

asio::awaitable<std::expected<http::Response, ApiError>> get_part_subtitle(
    ferrun_core::library::SharedSnapshot snapshot, MediaContext context, std::string item_id,
    std::string part_id, std::uint32_t index, bool is_head, RequestConditions request);

}  // namespace ferrun_server::api
