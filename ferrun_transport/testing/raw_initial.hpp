// Test and benchmark helper: a client's first Initial datagram, made and encrypted by the
// stack as a real client would send it, from a client that goes no further. Every call
// has fresh connection ids; a token (from a Retry) can be carried.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "ferrun_transport/quic/tls.hpp"

namespace ferrun_transport::quic::testing {

class RawInitialMaker {
 public:
  explicit RawInitialMaker(std::shared_ptr<const QuicClientConfig> config)
      : config_(std::move(config)) {}

  // The datagram; empty if the stack would not make one. `dcid_out`, when given, gets the
  // destination connection id the client chose; `dcid_in`, when given, is the one it
  // must use (after a Retry: the Retry's source id).
  std::vector<std::uint8_t> make(const sockaddr* local, socklen_t local_len, const sockaddr* remote,
                                 socklen_t remote_len, std::span<const std::uint8_t> token = {},
                                 ngtcp2_cid* dcid_out = nullptr,
                                 std::span<const std::uint8_t> dcid_in = {}) const {
    Client c;
    auto tls = config_->new_session(&c.ref);
    if (!tls) return {};
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
      gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                  std::size_t cidlen, void*) {
      cid->datalen = cidlen;
      gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    if (!token.empty()) settings.token = {const_cast<std::uint8_t*>(token.data()), token.size()};
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_data = 1 << 20;
    params.initial_max_stream_data_bidi_local = 1 << 20;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    if (!dcid_in.empty() && dcid_in.size() <= NGTCP2_MAX_CIDLEN) {
      dcid.datalen = dcid_in.size();
      std::memcpy(dcid.data, dcid_in.data(), dcid_in.size());
    }
    if (dcid_out != nullptr) *dcid_out = dcid;
    ngtcp2_path path{{const_cast<sockaddr*>(local), local_len},
                     {const_cast<sockaddr*>(remote), remote_len},
                     nullptr};
    if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                               &params, nullptr, &c) != 0) {
      return {};
    }
    ngtcp2_conn_set_tls_native_handle(c.conn, tls->get());
    std::vector<std::uint8_t> out(1500);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_pkt(c.conn, nullptr, &pi, out.data(), out.size(), now);
    // The stack's crypto contexts refer to the session: the connection goes first.
    ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  struct Client {
    Client() {
      ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
        return static_cast<Client*>(r->user_data)->conn;
      };
      ref.user_data = this;
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_conn* conn = nullptr;
  };

  std::shared_ptr<const QuicClientConfig> config_;
};

}  // namespace ferrun_transport::quic::testing
