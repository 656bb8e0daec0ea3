// The chunks a file body is read into (file_body.hpp): each byte is copied once, by the
// read into its chunk; chunk buffers come back to a small pool of the server's when
// written, so a long body does not allocate (or zero) 2 MiB per chunk. What chunks in use
// hold is counted across the process, as a measure of its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/io_error.hpp"

namespace ferrun_server::api {

inline constexpr std::size_t kChunkSize = 2 * 1024 * 1024;

class ChunkPool;

// One chunk's bytes; its buffer goes back to its pool, if any, when the chunk is dropped.
class Chunk {
 public:
  Chunk() = default;
  Chunk(std::unique_ptr<std::uint8_t[]> data, std::size_t size, std::size_t capacity,
        std::shared_ptr<ChunkPool> pool = nullptr);
  Chunk(Chunk&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        pool_(std::move(other.pool_)) {}
  Chunk& operator=(Chunk&& other) noexcept;
  ~Chunk();

  std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  void give_back();
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<ChunkPool> pool_;
};

// The chunk buffers one server keeps for reuse.
class ChunkPool {
 public:
  // Enough for several streams' channels to refill without allocating; at most 32 MiB idle.
  static constexpr std::size_t kLimit = 16;
  // How many pooled buffers wait for reuse; for tests and figures.
  std::size_t idle() const;

 private:
  friend class Chunk;
  friend Chunk chunk_take(std::size_t size, const std::shared_ptr<ChunkPool>& pool);
  std::unique_ptr<std::uint8_t[]> take();
  void give(std::unique_ptr<std::uint8_t[]> buffer);
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
};

// A buffer of `size` bytes, uninitialised (every caller fills it whole before use); one
// of a chunk's size comes from `pool` and goes back to it. Without a pool every buffer is
// made afresh.
Chunk chunk_take(std::size_t size, const std::shared_ptr<ChunkPool>& pool = nullptr);
// The bytes of every chunk buffer in use (out of a pool) across the process: what file
// answers hold in memory.
std::uint64_t chunk_bytes_held();

// The source's bytes [offset, offset + length) in a chunk, or the read's error. Blocking.
std::expected<Chunk, ferrun_core::IoError> read_chunk_blocking(
    const ferrun_core::fs::RandomAccessFile& source, std::uint64_t offset, std::size_t length,
    const std::shared_ptr<ChunkPool>& pool = nullptr);

// read_chunk_blocking's answer when the bytes can be had without waiting on a device;
// none when they cannot.
std::optional<std::expected<Chunk, ferrun_core::IoError>> read_chunk_if_ready(
    const ferrun_core::fs::RandomAccessFile& source, std::uint64_t offset, std::size_t length,
    const std::shared_ptr<ChunkPool>& pool = nullptr);

// The first piece of a body, read where the file was opened: a small range then costs
// one trip to the pool rather than two.
using BodyHead = std::expected<Chunk, ferrun_core::IoError>;

}  // namespace ferrun_server::api
