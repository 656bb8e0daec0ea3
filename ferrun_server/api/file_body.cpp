// Reading a file body on demand, a piece at a time on the blocking pool.
#include "ferrun_server/api/file_body.hpp"

#include <algorithm>
#include <exception>

#include "ferrun_core/log.hpp"

namespace ferrun_server::api {

namespace {

constexpr std::string_view kFileBodyLog = "ferrun_server::api::media";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

FileBody::FileBody(BodyRuntime runtime,
                   std::shared_ptr<const ferrun_core::fs::RandomAccessFile> source,
                   std::uint64_t start, std::uint64_t length, std::optional<BodyHead> head)
    : runtime_(std::move(runtime)), source_(std::move(source)), start_(start), length_(length) {
  if (!head) return;
  if (!*head) {
    head_error_ = head->error();
  } else if ((*head)->size() <= length_) {
    head_.emplace(std::move(**head));
  }
}

asio::awaitable<std::expected<std::string_view, http::BodyError>> FileBody::next_at_most(
    std::size_t most) {
  current_ = Chunk();  // the previous piece has been written: its buffer goes back
  if (head_error_) co_return std::unexpected(http::BodyError{head_error_->text()});
  if (remaining() == 0) co_return std::string_view();
  most = std::max<std::size_t>(most, 1);
  if (holds_next()) {
    const auto bytes = head_->bytes().subspan(head_used_);
    const std::size_t n = std::min(bytes.size(), most);
    head_used_ += n;
    taken_ += n;
    const auto piece = as_text(bytes.first(n));
    if (head_used_ == head_->size()) {
      // Its bytes stay valid until the next call, which lets the buffer go.
      current_ = std::move(*head_);
      head_.reset();
    }
    co_return piece;
  }
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(most, remaining()));
  std::expected<Chunk, ferrun_core::IoError> read =
      std::unexpected(ferrun_core::IoError::make(ferrun_core::IoKind::Other, ""));
  // Bytes in memory are copied here; only a read that would wait goes to the pool.
  if (auto ready = read_chunk_if_ready(*source_, start_ + taken_, n, runtime_.chunks)) {
    read = std::move(*ready);
  } else {
    try {
      auto job = [source = source_.get(), offset = start_ + taken_, n, &pool = runtime_.chunks] {
        return read_chunk_blocking(*source, offset, n, pool);
      };
      read = co_await ferrun_core::sync::run_blocking(runtime_.blocking, job);
    } catch (const std::exception& e) {
      read = std::unexpected(ferrun_core::IoError::make(ferrun_core::IoKind::Other, e.what()));
    }
  }
  if (!read) {
    ferrun_core::log::warn(kFileBodyLog, "a served file could not be read to the end",
                           {{"error", read.error().text()}});
    head_error_ = read.error();
    co_return std::unexpected(http::BodyError{read.error().text()});
  }
  current_ = std::move(*read);
  taken_ += n;
  co_return as_text(current_.bytes());
}

}  // namespace ferrun_server::api
