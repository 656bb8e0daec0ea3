// The rendition cache's lookups, most recently used last.
#include "ferrun_server/api/rendition_cache.hpp"

#include "ferrun_core/fs/path_compare.hpp"

namespace ferrun_server::api {

namespace fs = ferrun_core::fs;
namespace mp4 = ferrun_core::mp4;

// Looks a rendition up by comparing keys entry by entry and moves a hit to the back, which leaves
// the least recently used at the front, where eviction takes it. The lock is held for the lookup
// and again for the insertion, but not for the build between them, so callers missing on one key
// at once may each build it.
bool RenditionKey::operator==(const RenditionKey& other) const {
  return etag == other.etag && size == other.size && mtime_ms == other.mtime_ms &&
         mode == other.mode && fs::same_path(path, other.path);
}

mp4::RenditionResult<std::shared_ptr<const mp4::AudioRendition>> RenditionCache::get_or_build(
    const RenditionKey& key, const fs::RandomAccessFile& source) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        auto entry = std::move(*it);
        entries_.erase(it);
        entries_.push_back(entry);
        return entry.second;
      }
    }
  }
  auto built = build_(source);
  if (!built) return std::unexpected(built.error());
  auto rendition = std::make_shared<const mp4::AudioRendition>(std::move(*built));
  std::lock_guard lock(mutex_);
  // Another caller may have stored this key during the build. Removing its entry keeps one per
  // key.
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == key; });
  entries_.emplace_back(key, rendition);
  while (entries_.size() > kCapacity) entries_.pop_front();
  return rendition;
}

std::size_t RenditionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ferrun_server::api
