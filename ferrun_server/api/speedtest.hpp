// The speed test's body: exactly the requested number of generated, incompressible
// bytes, produced a chunk at a time while the response is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ferrun_server/http/message.hpp"

namespace ferrun_server::api {

inline constexpr std::uint64_t kSpeedtestMaxBytes = 1ull << 30;
inline constexpr std::size_t kSpeedtestChunk = 256 * 1024;

// One SplitMix64 step: advances `state` and returns the output.
std::uint64_t splitmix64_next(std::uint64_t& state);

class SpeedtestBody final : public http::BodySource {
 public:
  SpeedtestBody(std::uint64_t bytes, std::uint64_t seed)
      : total_(bytes), remaining_(bytes), state_(seed) {}
  std::optional<std::uint64_t> size() const override { return total_; }
  boost::asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override;
  // The next chunk without a runtime; empty at the end.
  std::string_view next_chunk();

 private:
  std::uint64_t total_;
  std::uint64_t remaining_;
  std::uint64_t state_;
  std::string buffer_;
};

// The `bytes` member of a query string, or the refusal text of the query reader.
std::expected<std::uint64_t, std::string> speedtest_query_bytes(std::string_view query);

}  // namespace ferrun_server::api
