// Retry tokens: layout, sealing and checking.
#include "ferrun_transport/quic/retry_token.hpp"

#include <netinet/in.h>

#include <cstring>

#include <gnutls/crypto.h>

namespace ferrun_transport::quic {
namespace {

// marker, made-at milliseconds (8, big-endian), odcid length, odcid, HMAC-SHA256.
constexpr std::uint8_t kMarker = 0xb7;
constexpr std::size_t kMacLen = 32;
// Token size around an empty odcid: 1 + 8 + 1 + 32 = 42 bytes, so an 8-byte odcid makes a token of
// 50.
constexpr std::size_t kFixedLen = 1 + 8 + 1 + kMacLen;

// The bytes of the address that the seal covers: family, address and port.
std::vector<std::uint8_t> address_bytes(const sockaddr* sa, socklen_t len) {
  std::vector<std::uint8_t> out;
  auto put = [&out](const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  // Fields are copied one by one because the whole structure also holds padding or, for IPv6, a
  // flow label and scope, which would then change the seal. Another family, or a length too short
  // for its structure, gives an empty result.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    out.push_back(4);
    put(&in->sin_addr, sizeof in->sin_addr);
    put(&in->sin_port, sizeof in->sin_port);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.push_back(6);
    put(&in6->sin6_addr, sizeof in6->sin6_addr);
    put(&in6->sin6_port, sizeof in6->sin6_port);
  }
  return out;
}

// The address and the Retry's connection id enter the HMAC but not the token, so check must supply
// them again from the packet at hand. The order and the length byte before the id must stay the
// same for both callers.
std::array<std::uint8_t, kMacLen> seal(const std::array<std::uint8_t, 32>& secret,
                                       std::span<const std::uint8_t> body, const sockaddr* remote,
                                       socklen_t remote_len, const ngtcp2_cid& retry_scid) {
  std::vector<std::uint8_t> text(body.begin(), body.end());
  const auto addr = address_bytes(remote, remote_len);
  text.insert(text.end(), addr.begin(), addr.end());
  text.push_back(static_cast<std::uint8_t>(retry_scid.datalen));
  text.insert(text.end(), retry_scid.data, retry_scid.data + retry_scid.datalen);
  std::array<std::uint8_t, kMacLen> mac{};
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, secret.data(), secret.size(), text.data(), text.size(),
                   mac.data());
  return mac;
}

}  // namespace

RetryTokenKey::RetryTokenKey() {
  gnutls_rnd(GNUTLS_RND_KEY, secret_.data(), secret_.size());
}

std::vector<std::uint8_t> RetryTokenKey::make(const sockaddr* remote, socklen_t remote_len,
                                              const ngtcp2_cid& odcid, const ngtcp2_cid& retry_scid,
                                              std::chrono::milliseconds now) const {
  std::vector<std::uint8_t> token;
  token.reserve(kFixedLen + odcid.datalen);
  token.push_back(kMarker);
  const auto ms = static_cast<std::uint64_t>(now.count());
  // Highest byte first: 1000 ms is 0x3e8 and ends in the bytes 03 e8 after six zeros.
  for (int shift = 56; shift >= 0; shift -= 8) {
    token.push_back(static_cast<std::uint8_t>(ms >> shift));
  }
  token.push_back(static_cast<std::uint8_t>(odcid.datalen));
  token.insert(token.end(), odcid.data, odcid.data + odcid.datalen);
  // Sealed once every field is in place and before the MAC is appended, since check recomputes it
  // over exactly this prefix.
  const auto mac = seal(secret_, token, remote, remote_len, retry_scid);
  token.insert(token.end(), mac.begin(), mac.end());
  return token;
}

bool RetryTokenKey::looks_like_ours(std::span<const std::uint8_t> token) {
  // The size is tested first, so an empty token is never indexed and check can read its fixed
  // fields.
  return token.size() >= kFixedLen && token[0] == kMarker;
}

std::optional<ngtcp2_cid> RetryTokenKey::check(std::span<const std::uint8_t> token,
                                               const sockaddr* remote, socklen_t remote_len,
                                               const ngtcp2_cid& dcid,
                                               std::chrono::milliseconds now,
                                               std::chrono::milliseconds lifetime) const {
  if (!looks_like_ours(token)) return std::nullopt;
  const std::size_t odcid_len = token[9];
  // The length byte is not yet authenticated here. Its bound keeps the later copy inside
  // ngtcp2_cid, and the exact size leaves no room for stray bytes: a length of 8 needs a token of
  // 50.
  if (odcid_len > NGTCP2_MAX_CIDLEN || token.size() != kFixedLen + odcid_len) {
    return std::nullopt;
  }
  const auto body = token.first(token.size() - kMacLen);
  // The client's current dcid stands where make had retry_scid, so the seals agree only if the
  // client adopted the id it was given.
  const auto expected = seal(secret_, body, remote, remote_len, dcid);
  // Compared in constant time: the time taken must not tell how much of a guess was right.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kMacLen; ++i) diff |= expected[i] ^ token[body.size() + i];
  if (diff != 0) return std::nullopt;
  std::uint64_t made = 0;
  for (std::size_t i = 1; i <= 8; ++i) made = (made << 8) | token[i];
  const auto at = static_cast<std::uint64_t>(now.count());
  // A time ahead of now is refused before the unsigned subtraction could wrap. The limit is
  // inclusive: made at 1000 with a lifetime of 500, a token passes at 1500 and fails at 1501. Both
  // times must come from the same clock.
  if (made > at || at - made > static_cast<std::uint64_t>(lifetime.count())) return std::nullopt;
  ngtcp2_cid odcid{};
  odcid.datalen = odcid_len;
  std::memcpy(odcid.data, token.data() + 10, odcid_len);
  return odcid;
}

}  // namespace ferrun_transport::quic
