// The audio renditions made on the fly from playable files, kept for their next answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/mp4/audio.hpp"

namespace ferrun_server::api {

// Renditions by (canonical path, media tag, size, modification time, mode); the 24 most
// recently used are kept, for one server.
struct RenditionKey {
  std::filesystem::path path;
  std::string etag;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  ferrun_core::ServingMode mode = ferrun_core::ServingMode::Direct;
  bool operator==(const RenditionKey& other) const;
};

class RenditionCache {
 public:
  static constexpr std::size_t kCapacity = 24;
  using Builder = std::function<ferrun_core::mp4::RenditionResult<ferrun_core::mp4::AudioRendition>(
      const ferrun_core::fs::RandomAccessFile&)>;
  explicit RenditionCache(Builder build = ferrun_core::mp4::audio_rendition_build)
      : build_(std::move(build)) {}

  // Blocking: builds outside the lock on a miss; a failure is not stored.
  ferrun_core::mp4::RenditionResult<std::shared_ptr<const ferrun_core::mp4::AudioRendition>>
  get_or_build(const RenditionKey& key, const ferrun_core::fs::RandomAccessFile& source);
  std::size_t size() const;

 private:
  Builder build_;
  mutable std::mutex mutex_;
  std::deque<std::pair<RenditionKey, std::shared_ptr<const ferrun_core::mp4::AudioRendition>>>
      entries_;  // oldest first
};

}  // namespace ferrun_server::api
