// Test helpers for byte responses: an in-memory source that counts its reads and can be
// told to fail, and a drain that collects a streamed body into a string.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_server/api/body_stream.hpp"
#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api::test {

class BytesFile final : public ferrun_core::fs::RandomAccessFile {
 public:
  explicit BytesFile(std::string bytes) : bytes_(std::move(bytes)) {}
  // A file that reports `len` bytes (each byte is its offset's low 8 bits) without holding them.
  static std::shared_ptr<BytesFile> virtual_of(std::uint64_t len) {
    auto file = std::make_shared<BytesFile>(std::string());
    file->virtual_len_ = len;
    return file;
  }

  std::uint64_t len() const override { return virtual_len_ ? *virtual_len_ : bytes_.size(); }
  ferrun_core::fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buffer) const override {
    const auto n = reads_.fetch_add(1) + 1;
    read_sizes_.push_back(buffer.size());
    if (fail_at_read_ && n >= *fail_at_read_) {
      return std::unexpected(ferrun_core::IoError::make(
          ferrun_core::IoKind::UnexpectedEof, "the file is shorter than when it was opened"));
    }
    if (buffer.size() > len() || offset > len() - buffer.size()) {
      return std::unexpected(
          ferrun_core::IoError::make(ferrun_core::IoKind::UnexpectedEof, "read past the end"));
    }
    if (virtual_len_) {
      for (std::size_t i = 0; i < buffer.size(); ++i) {
        buffer[i] = static_cast<std::uint8_t>(offset + i);
      }
    } else if (!buffer.empty()) {
      std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
    }
    return {};
  }

  int reads() const { return reads_.load(); }
  // Read sizes in order; read only after the stream is done.
  const std::vector<std::size_t>& read_sizes() const { return read_sizes_; }
  void fail_from_read(int n) { fail_at_read_ = n; }

 private:
  std::string bytes_;
  std::optional<std::uint64_t> virtual_len_;
  std::optional<int> fail_at_read_;
  mutable std::atomic<int> reads_{0};
  mutable std::vector<std::size_t> read_sizes_;
};

struct Drained {
  std::string bytes;
  std::vector<std::size_t> chunk_sizes;
  std::optional<std::string> error;
};

inline std::string header_of(const http::Response& response, std::string_view name) {
  const auto value = response.headers.get(name);
  return value ? std::string(*value) : std::string("<none>");
}

inline std::vector<std::pair<std::string, std::string>> pairs_of(const http::Headers& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : headers.fields()) out.emplace_back(f.name, f.value);
  return out;
}

// Bytes held whole, read as a source of one piece.
class HeldBytesSource final : public http::BodySource {
 public:
  explicit HeldBytesSource(http::SharedBytes bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::uint64_t> size() const override { return bytes_->size(); }
  boost::asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    if (given_) co_return std::string_view();
    given_ = true;
    co_return std::string_view(*bytes_);
  }

 private:
  http::SharedBytes bytes_;
  bool given_ = false;
};

// The body as a source, whether it streams or the answer holds it whole.
inline std::shared_ptr<http::BodySource> source_of(const http::Response& response) {
  if (const auto* bytes = std::get_if<http::SharedBytes>(&response.body); bytes && *bytes) {
    return std::make_shared<HeldBytesSource>(*bytes);
  }
  const auto* source = std::get_if<std::shared_ptr<http::BodySource>>(&response.body);
  return source ? *source : nullptr;
}

inline bool has_no_body(const http::Response& response) {
  return std::holds_alternative<std::monostate>(response.body);
}

// Reads a response body as the connection would; an absent body is empty.
inline boost::asio::awaitable<Drained> drain_source(std::shared_ptr<http::BodySource> source) {
  Drained out;
  if (!source) co_return out;
  for (;;) {
    auto piece = co_await source->next();
    if (!piece) {
      out.error = piece.error().message;
      break;
    }
    if (piece->empty()) break;
    out.chunk_sizes.push_back(piece->size());
    out.bytes.append(*piece);
  }
  co_return out;
}

}  // namespace ferrun_server::api::test
