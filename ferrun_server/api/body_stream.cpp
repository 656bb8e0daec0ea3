// The chunk pool, the reading task and the receiving body.
#include "ferrun_server/api/body_stream.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ferrun_core/log.hpp"

namespace ferrun_server::api {

namespace {

using ferrun_core::IoError;
using ferrun_core::IoKind;

constexpr std::string_view kBodyStreamLog = "ferrun_server::api::media";
// Enough for several streams' channels to refill without allocating; at most 32 MiB idle.
constexpr std::size_t kPoolLimit = 16;
constexpr std::size_t kSmallRead = kChunkSize / 8;

class ChunkPool {
 public:
  std::unique_ptr<std::uint8_t[]> take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto buffer = std::move(idle_.back());
    idle_.pop_back();
    return buffer;
  }
  void give(std::unique_ptr<std::uint8_t[]> buffer) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kPoolLimit) idle_.push_back(std::move(buffer));
  }
  std::size_t idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> idle_;
};

ChunkPool& pool() {
  static ChunkPool instance;
  return instance;
}

std::atomic<std::uint64_t> held_bytes{0};

asio::awaitable<void> stream_file_task(
    std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source, std::uint64_t offset,
    std::uint64_t remaining, std::size_t chunk_size, std::shared_ptr<BodyChannel> channel,
    ferrun_core::sync::BlockingExecutor blocking, std::optional<BodyHead> head) {
  while (remaining > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining));
    std::expected<Chunk, IoError> read = std::unexpected(IoError::make(IoKind::Other, ""));
    if (head) {
      read = std::move(*head);
      head.reset();
    } else {
      try {
        auto job = [source, offset, n] { return read_chunk_blocking(*source, offset, n); };
        read = co_await ferrun_core::sync::run_blocking(blocking, job);
      } catch (const std::exception& e) {
        read = std::unexpected(IoError::make(IoKind::Other, e.what()));
      }
    }
    const bool failed = !read.has_value();
    if (failed) {
      ferrun_core::log::warn(kBodyStreamLog, "a served file could not be read to the end",
                             {{"error", read.error().text()}});
    }
    BodyFrame frame = failed ? BodyFrame(read.error()) : BodyFrame(std::move(*read));
    auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(frame),
                                             asio::as_tuple(asio::use_awaitable));
    // The body was dropped: the client left or the response was abandoned.
    if (ec || failed) co_return;
    offset += n;
    remaining -= n;
  }
}

}  // namespace

Chunk::Chunk(std::unique_ptr<std::uint8_t[]> data, std::size_t size, std::size_t capacity)
    : data_(std::move(data)), size_(size), capacity_(data_ ? capacity : 0) {
  held_bytes.fetch_add(capacity_, std::memory_order_relaxed);
}

Chunk& Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    give_back();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Chunk::~Chunk() {
  give_back();
}

void Chunk::give_back() {
  if (!data_) return;
  held_bytes.fetch_sub(capacity_, std::memory_order_relaxed);
  if (capacity_ == kChunkSize) pool().give(std::move(data_));
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

Chunk chunk_take(std::size_t size) {
  if (size <= kChunkSize) {
    // A short read (a small range, the end of a body, a piece paced to a small window)
    // gets a buffer of its own size: a chunk-sized one for each of many small ranges at
    // once outgrew the pool, was given back to the kernel when freed and faulted in again
    // when made, and a pooled one would hold a chunk's worth for a few bytes.
    if (size < kSmallRead)
      return Chunk(std::make_unique_for_overwrite<std::uint8_t[]>(size), size, size);
    if (auto buffer = pool().take()) return Chunk(std::move(buffer), size, kChunkSize);
    return Chunk(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize), size, kChunkSize);
  }
  return Chunk(std::make_unique_for_overwrite<std::uint8_t[]>(size), size, size);
}

std::size_t chunk_pool_idle() {
  return pool().idle();
}

std::uint64_t chunk_bytes_held() {
  return held_bytes.load(std::memory_order_relaxed);
}

std::expected<Chunk, IoError> read_chunk_blocking(const ferrun_core::fs::RandomAccessFile& source,
                                                  std::uint64_t offset, std::size_t length) {
  Chunk chunk = chunk_take(length);
  if (auto read = source.read_exact_at(offset, chunk.bytes()); !read) {
    return std::unexpected(read.error());
  }
  return chunk;
}

ChannelBody::~ChannelBody() {
  if (!channel_) return;
  // Closing first makes every later send fail; cancelling wakes a send already waiting.
  channel_->close();
  channel_->cancel();
}

asio::awaitable<std::optional<std::expected<Chunk, IoError>>> ChannelBody::next() {
  if (remaining_ == 0 || !channel_) co_return std::nullopt;
  auto [ec, frame] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    remaining_ = 0;
    co_return std::unexpected(IoError::make(IoKind::BrokenPipe, "the body ended early"));
  }
  if (auto* error = std::get_if<IoError>(&frame)) {
    remaining_ = 0;
    co_return std::unexpected(std::move(*error));
  }
  Chunk chunk = std::move(std::get<Chunk>(frame));
  remaining_ -= std::min<std::uint64_t>(remaining_, chunk.size());
  co_return std::move(chunk);
}

ChannelBody stream_body(asio::any_io_executor executor,
                        ferrun_core::sync::BlockingExecutor blocking,
                        std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source,
                        std::uint64_t start, std::uint64_t end, std::size_t chunk_size,
                        std::optional<BodyHead> head) {
  chunk_size = std::max<std::size_t>(chunk_size, 1);
  const std::uint64_t length = end - start + 1;
  // A head of another length than the first read would shift every later chunk.
  if (head && *head && head->value().size() != std::min<std::uint64_t>(chunk_size, length)) {
    head.reset();
  }
  auto channel = std::make_shared<BodyChannel>(executor, kBodyChannelCapacity);
  asio::co_spawn(executor,
                 stream_file_task(std::move(source), start, length, chunk_size, channel,
                                  std::move(blocking), std::move(head)),
                 asio::detached);
  return ChannelBody(std::move(channel), length);
}

}  // namespace ferrun_server::api
