// Streaming a byte range of a file as a response body: a task of its own reads the range
// in chunks on the blocking pool and hands them over through a channel of a few frames,
// so disk reads run a little ahead of the network and stop when the client stops reading.
// Each byte is copied once, by the read into its chunk; chunk buffers come back to a small
// pool when written, so a long stream does not allocate (or zero) 2 MiB per chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/http/transfer_whole.hpp"

namespace ferrun_server::api {

namespace asio = boost::asio;

inline constexpr std::size_t kChunkSize = 2 * 1024 * 1024;
inline constexpr std::size_t kBodyChannelCapacity = 4;

// One chunk's bytes; its buffer goes back to the pool when the chunk is dropped.
class Chunk {
 public:
  Chunk() = default;
  Chunk(std::unique_ptr<std::uint8_t[]> data, std::size_t size, std::size_t capacity);
  Chunk(Chunk&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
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
};

// A buffer of `size` bytes, uninitialised (every caller fills it whole before use).
Chunk chunk_take(std::size_t size);
// How many pooled buffers wait for reuse; for tests and figures.
std::size_t chunk_pool_idle();
// The bytes of every chunk buffer in use (out of the pool) across the process: what file
// answers hold in memory.
std::uint64_t chunk_bytes_held();

// The source's bytes [offset, offset + length) in a chunk, or the read's error. Blocking.
std::expected<Chunk, ferrun_core::IoError> read_chunk_blocking(
    const ferrun_core::fs::RandomAccessFile& source, std::uint64_t offset, std::size_t length);

using BodyFrame = std::variant<Chunk, ferrun_core::IoError>;
using BodyChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, BodyFrame)>;

// The receiving end: frames in order, exactly `size()` bytes in all unless a read failed.
// Dropping it stops the reading task at its next hand-over.
class ChannelBody {
 public:
  ChannelBody(std::shared_ptr<BodyChannel> channel, std::uint64_t length)
      : channel_(std::move(channel)), remaining_(length) {}
  ChannelBody(ChannelBody&&) noexcept = default;
  ChannelBody& operator=(ChannelBody&&) noexcept = default;
  ChannelBody(const ChannelBody&) = delete;
  ChannelBody& operator=(const ChannelBody&) = delete;
  ~ChannelBody();

  std::uint64_t size() const { return remaining_; }
  bool is_end_stream() const { return remaining_ == 0; }

  // The next chunk; the read error that cut the body short; none at the end.
  asio::awaitable<std::optional<std::expected<Chunk, ferrun_core::IoError>>> next();

 private:
  std::shared_ptr<BodyChannel> channel_;
  std::uint64_t remaining_;
};

// The first piece of a body, read where the file was opened: a small range then costs
// one trip to the pool rather than two. It holds [start, start + min(chunk_size, length)).
using BodyHead = std::expected<Chunk, ferrun_core::IoError>;

// Starts the reading task (detached) for [start, end] of `source` and returns its body.
// Needs start <= end < source length. The task runs on `executor`; each read runs on `pool`.
// A `head` is handed over first, as if the task had read it.
ChannelBody stream_body(asio::any_io_executor executor, ferrun_core::sync::BlockingExecutor pool,
                        std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source,
                        std::uint64_t start, std::uint64_t end, std::size_t chunk_size,
                        std::optional<BodyHead> head = std::nullopt);

// Writes the whole body to `stream`. A read error ends it with an error (the response on
// the wire is then cut short and the connection must be closed); so does a write error.
template <class Stream>
asio::awaitable<boost::system::error_code> write_channel_body(Stream& stream, ChannelBody& body) {
  for (;;) {
    auto frame = co_await body.next();
    if (!frame) co_return boost::system::error_code{};
    if (!*frame) co_return make_error_code(boost::system::errc::io_error);
    const auto bytes = (*frame)->bytes();
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                   http::TransferWhole{}, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

}  // namespace ferrun_server::api
