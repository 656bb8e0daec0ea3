// Address-validation tokens of our own for Retry: the client's address and port, the
// time the token was made, the connection id the client first chose and the one our
// Retry gave it, sealed with an HMAC under a secret of the endpoint. A token proves that
// the client receives at the address it sends from, for a short time.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <ngtcp2/ngtcp2.h>

namespace ferrun_transport::quic {

class RetryTokenKey {
 public:
  // A fresh random secret.
  RetryTokenKey();
  explicit RetryTokenKey(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {}

  // The token for a client at `remote` that first chose `odcid` and is told to use
  // `retry_scid`, made at `now`.
  std::vector<std::uint8_t> make(const sockaddr* remote, socklen_t remote_len,
                                 const ngtcp2_cid& odcid, const ngtcp2_cid& retry_scid,
                                 std::chrono::milliseconds now) const;

  // The connection id the client first chose, when `token` was made by this key for
  // `remote` and for the connection id the client now uses (`dcid`), at most `lifetime`
  // before `now`; nothing otherwise.
  std::optional<ngtcp2_cid> check(std::span<const std::uint8_t> token, const sockaddr* remote,
                                  socklen_t remote_len, const ngtcp2_cid& dcid,
                                  std::chrono::milliseconds now,
                                  std::chrono::milliseconds lifetime) const;

  // Whether `token` has the shape of ours (whatever its seal says): a client that brings
  // one back has been through our Retry, and cannot be sent another.
  static bool looks_like_ours(std::span<const std::uint8_t> token);

 private:
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace ferrun_transport::quic
