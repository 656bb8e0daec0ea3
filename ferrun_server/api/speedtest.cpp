// GET /v1/speedtest: the query, the seed and the generated body.
#include "ferrun_server/api/speedtest.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/api/router.hpp"

namespace ferrun_server::api {

namespace {

// Answers a speed test request with a stream of generated bytes. get_speedtest reads `bytes` from
// the query, mixes the clock with the request counter below into a seed, and gives both to a
// SpeedtestBody, which fills each chunk when it is asked for. The counter is shared by concurrent
// requests; each body has its own generator state and buffer.
std::atomic<std::uint64_t> speedtest_counter{0};

// "+5" gives 5, while "+" alone and "-1" are invalid digits. The loop goes on after an overflow,
// so a bad character later in the text is reported in preference to it.
std::expected<std::uint64_t, std::string> parse_query_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::size_t i = text.front() == '+' ? 1 : 0;
  if (i == text.size()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap. For a last digit of 6 the limit is
    // 1844674407370955160, so 18446744073709551616 is caught, while the same number ending in 5
    // still fits.
    if (v > (UINT64_MAX - d) / 10) overflow = true;
    v = v * 10 + d;
  }
  if (overflow) return std::unexpected(std::string("number too large to fit in target type"));
  return v;
}

}  // namespace

std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The view points into buffer_, which the next call overwrites, so the caller must be done with it
// first. A body of 300000 bytes comes as 262144 and then 37856.
std::string_view SpeedtestBody::next_chunk() {
  if (remaining_ == 0) return {};
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kSpeedtestChunk));
  buffer_.resize(n);
  // Each value is written least significant byte first, eight at a time: a byte loop
  // cost more than the generator itself in unoptimised builds.
  std::size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    auto v = splitmix64_next(state_);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(buffer_.data() + at, &v, sizeof v);
  }
  // Only the last chunk can get here, since a full chunk is a multiple of 8; the unused high bytes
  // of the value are dropped.
  if (at < n) {
    const auto v = splitmix64_next(state_);
    for (std::size_t b = 0; at + b < n; ++b)
      buffer_[at + b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  }
  remaining_ -= n;
  return buffer_;
}

boost::asio::awaitable<std::expected<std::string_view, http::BodyError>> SpeedtestBody::next() {
  co_return next_chunk();
}

// Keys are decoded before the comparison, so an escaped spelling of `bytes` counts, also as a
// duplicate. A bare "bytes" without "=" is an empty value, not a missing field.
std::expected<std::uint64_t, std::string> speedtest_query_bytes(std::string_view query) {
  std::optional<std::string> value;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const auto key = query_decode(pair.substr(0, eq));
    if (key != "bytes") continue;
    if (value) return std::unexpected(std::string("duplicate field `bytes`"));
    value = eq == std::string_view::npos ? std::string() : query_decode(pair.substr(eq + 1));
  }
  if (!value) return std::unexpected(std::string("missing field `bytes`"));
  return parse_query_u64(*value);
}

awaitable<HandlerResult> get_speedtest(HandlerContext ctx) {
  auto bytes = speedtest_query_bytes(ctx.request.query());
  if (!bytes) {
    co_return http::bytes_response(400, "text/plain; charset=utf-8",
                                   "Failed to deserialize query string: " + bytes.error());
  }
  const auto count = speedtest_counter.fetch_add(1, std::memory_order_relaxed);
  // The rotation puts the counter's low bits in the upper half, so two requests at the same clock
  // reading still get different seeds.
  const auto seed =
      static_cast<std::uint64_t>(ctx.state->clock->now_unix_ns()) ^ std::rotl(count, 32);
  // One unsigned comparison covers both ends: 0 wraps to the largest value and fails, 1 becomes 0
  // and passes.
  if (*bytes - 1 >= kSpeedtestMaxBytes) {
    co_return std::unexpected(
        api_error_new(ApiErrorCode::BadRequest,
                      "bytes must be between 1 and " + std::to_string(kSpeedtestMaxBytes)));
  }
  http::Response r;
  r.headers.append("content-type", "application/octet-stream");
  r.headers.append("content-length", std::to_string(*bytes));
  r.headers.append("cache-control", "no-store");
  r.body = std::make_shared<SpeedtestBody>(*bytes, seed);
  co_return r;
}

}  // namespace ferrun_server::api
