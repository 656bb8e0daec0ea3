// The scaled-thumbnail cache and its first-in-first-out eviction.
#include "ferrun_server/api/thumb_cache.hpp"

namespace ferrun_server::api {

// Keeps image bytes by validator and width, and drops the oldest insertions once their total
// passes kBudget. The map, the arrival queue and the byte total change together under one mutex.
// Images are handed out as shared pointers, so a reader's image outlives its eviction.
ThumbCache::Bytes ThumbCache::get(const std::string& validator, std::uint32_t width) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find({validator, width});
  return it == entries_.end() ? nullptr : it->second;
}

void ThumbCache::insert(const std::string& validator, std::uint32_t width, Bytes image) {
  std::lock_guard lock(mutex_);
  Key key{validator, width};
  if (entries_.contains(key)) return;
  if (image->size() > kBudget) return;
  total_bytes_ += image->size();
  order_.push_back(key);
  entries_.emplace(std::move(key), std::move(image));
  // With 10 MiB held, an 8 MiB image makes 18, and old entries go until at most 16 remain. The new
  // image fits alone, so it stays.
  while (total_bytes_ > kBudget && !order_.empty()) {
    const auto it = entries_.find(order_.front());
    order_.pop_front();
    if (it == entries_.end()) continue;
    total_bytes_ -= it->second->size();
    entries_.erase(it);
  }
}

std::uint64_t ThumbCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace ferrun_server::api
