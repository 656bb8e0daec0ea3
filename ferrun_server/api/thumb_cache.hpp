// Scaled thumbnails kept in memory by (validator, width) within a 16 MiB budget; the
// oldest insertions go first, whether or not they were read since.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ferrun_server::api {

class ThumbCache {
 public:
  static constexpr std::uint64_t kBudget = 16 * 1024 * 1024;
  using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

  Bytes get(const std::string& validator, std::uint32_t width) const;
  // An entry already there is kept; an image over the budget is not stored.
  void insert(const std::string& validator, std::uint32_t width, Bytes image);
  std::uint64_t total_bytes() const;

 private:
  using Key = std::pair<std::string, std::uint32_t>;
  mutable std::mutex mutex_;
  std::map<Key, Bytes> entries_;
  std::deque<Key> order_;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace ferrun_server::api
