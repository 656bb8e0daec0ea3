// The chunk pools and the count of what chunks in use hold.
#include "ferrun_server/api/body_stream.hpp"

#include <algorithm>
#include <atomic>

namespace ferrun_server::api {

namespace {

using ferrun_core::IoError;
constexpr std::size_t kSmallRead = kChunkSize / 8;

std::atomic<std::uint64_t> held_bytes{0};

}  // namespace

std::unique_ptr<std::uint8_t[]> ChunkPool::take() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  auto buffer = std::move(idle_.back());
  idle_.pop_back();
  return buffer;
}

void ChunkPool::give(std::unique_ptr<std::uint8_t[]> buffer) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kLimit) idle_.push_back(std::move(buffer));
}

std::size_t ChunkPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Chunk::Chunk(std::unique_ptr<std::uint8_t[]> data, std::size_t size, std::size_t capacity,
             std::shared_ptr<ChunkPool> pool)
    : data_(std::move(data)), size_(size), capacity_(data_ ? capacity : 0), pool_(std::move(pool)) {
  held_bytes.fetch_add(capacity_, std::memory_order_relaxed);
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    give_back();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

Chunk::~Chunk() {
  give_back();
}

void Chunk::give_back() {
  if (!data_) return;
  held_bytes.fetch_sub(capacity_, std::memory_order_relaxed);
  if (capacity_ == kChunkSize && pool_) pool_->give(std::move(data_));
  data_.reset();
  pool_.reset();
  size_ = 0;
  capacity_ = 0;
}

Chunk chunk_take(std::size_t size, const std::shared_ptr<ChunkPool>& pool) {
  if (size <= kChunkSize) {
    // A short read (a small range, the end of a body, a piece paced to a small window)
    // gets a buffer of its own size: a chunk-sized one for each of many small ranges at
    // once outgrew the pool, was given back to the kernel when freed and faulted in again
    // when made, and a pooled one would hold a chunk's worth for a few bytes.
    if (size < kSmallRead)
      return Chunk(std::make_unique_for_overwrite<std::uint8_t[]>(size), size, size);
    if (pool) {
      if (auto buffer = pool->take()) return Chunk(std::move(buffer), size, kChunkSize, pool);
    }
    return Chunk(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize), size, kChunkSize,
                 pool);
  }
  return Chunk(std::make_unique_for_overwrite<std::uint8_t[]>(size), size, size);
}

std::uint64_t chunk_bytes_held() {
  return held_bytes.load(std::memory_order_relaxed);
}

std::expected<Chunk, IoError> read_chunk_blocking(const ferrun_core::fs::RandomAccessFile& source,
                                                  std::uint64_t offset, std::size_t length,
                                                  const std::shared_ptr<ChunkPool>& pool) {
  Chunk chunk = chunk_take(length, pool);
  if (auto read = source.read_exact_at(offset, chunk.bytes()); !read) {
    return std::unexpected(read.error());
  }
  return chunk;
}

std::optional<std::expected<Chunk, IoError>> read_chunk_if_ready(
    const ferrun_core::fs::RandomAccessFile& source, std::uint64_t offset, std::size_t length,
    const std::shared_ptr<ChunkPool>& pool) {
  Chunk chunk = chunk_take(length, pool);
  auto read = source.read_exact_at_if_ready(offset, chunk.bytes());
  if (!read) return std::nullopt;
  if (!*read) return std::unexpected(read->error());
  return chunk;
}

}  // namespace ferrun_server::api
