// FileBody: the bytes of a file range as a response body, read only when they are asked
// for (on the blocking pool unless they are in memory), so that an answer holds no more than its
// writer asks at a time whatever its peer does. A writer that knows its transport paces itself: a
// TCP socket takes the stored runs by sendfile and the rest through one small piece at a time; a
// QUIC stream asks for no more than its window takes. Read plainly (next), it holds one chunk at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_server/api/body_stream.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

namespace asio = boost::asio;

// Where a streamed body runs: its reading task on `executor`, each read on `blocking`.
struct BodyRuntime {
  asio::any_io_executor executor;
  ferrun_core::sync::BlockingExecutor blocking;
  // The server's chunk buffers; none: each chunk's buffer is made afresh.
  std::shared_ptr<ChunkPool> chunks = nullptr;
};

class FileBody final : public http::BodySource {
 public:
  // The bytes [start, start + length) of `source`; `head`, when given, holds the first of
  // them (read where the file was opened) and is handed out first.
  FileBody(BodyRuntime runtime, std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source,
           std::uint64_t start, std::uint64_t length, std::optional<BodyHead> head = std::nullopt);

  std::optional<std::uint64_t> size() const override { return length_; }
  asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    return next_at_most(kChunkSize);
  }
  // The next piece of at most `most` bytes (at least one while any remain), valid until
  // the following call; empty once the body is complete. The piece before is let go first.
  asio::awaitable<std::expected<std::string_view, http::BodyError>> next_at_most(std::size_t most);

  std::uint64_t remaining() const { return length_ - taken_; }
  // Whether the next bytes are already in memory (the opening read's): they go first.
  bool holds_next() const { return head_ && head_used_ < head_->size(); }
  // All the body when the opening read holds it and none has been handed out yet: a
  // writer sends it as it lies, with the answer's head.
  std::optional<std::string_view> held_rest() const {
    if (!head_ || head_used_ != 0 || taken_ != 0 || head_->size() != length_) return std::nullopt;
    const auto bytes = head_->bytes();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // How the next bytes lie in the file (remaining() > 0, !holds_next()).
  ferrun_core::fs::ByteRun next_run() const {
    return source_->byte_run(start_ + taken_, remaining());
  }
  // The last piece has been written: its buffer goes back now, and so does what is left
  // of the opening read (those bytes are read again when asked for), so that a writer
  // waiting for its peer holds nothing.
  void let_go() {
    current_ = Chunk();
    head_.reset();
  }
  // The writer sent `n` bytes of next_run() itself.
  void skip(std::uint64_t n) { taken_ += std::min(n, remaining()); }

 private:
  BodyRuntime runtime_;
  std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source_;
  std::uint64_t start_;
  std::uint64_t length_;
  std::uint64_t taken_ = 0;
  std::optional<Chunk> head_;
  std::size_t head_used_ = 0;
  std::optional<ferrun_core::IoError> head_error_;
  Chunk current_;
};

}  // namespace ferrun_server::api
