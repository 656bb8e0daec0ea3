// PieceBody: a response body of `count` copies of one piece, of announced size or not,
// that counts how often it was read. For tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ferrun_server/http/message.hpp"

namespace ferrun_server::testing {

class PieceBody final : public http::BodySource {
 public:
  PieceBody(std::string piece, int count, bool sized = false)
      : piece_(std::move(piece)), left_(count), total_(count), sized_(sized) {}
  std::optional<std::uint64_t> size() const override {
    if (!sized_) return std::nullopt;
    return piece_.size() * static_cast<std::uint64_t>(total_);
  }
  boost::asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    ++reads;
    if (left_ == 0) co_return std::string_view();
    --left_;
    co_return std::string_view(piece_);
  }
  int reads = 0;

 private:
  std::string piece_;
  int left_;
  int total_;
  bool sized_;
};

}  // namespace ferrun_server::testing
