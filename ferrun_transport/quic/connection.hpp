// QuicConnection: one QUIC connection over the ngtcp2 stack. Everything that touches the
// stack's connection object runs on the connection's own strand: datagrams handed over
// by the endpoint, timers, and the stream operations of QuicBiStream, which only post
// work there. Other threads read the published statistics snapshot.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "ferrun_transport/error.hpp"
#include "ferrun_transport/quic/buffer_pool.hpp"
#include "ferrun_transport/quic/connection_error.hpp"
#include "ferrun_transport/quic/pending_op.hpp"
#include "ferrun_transport/quic/send_queue.hpp"
#include "ferrun_transport/quic/stats.hpp"
#include "ferrun_transport/quic/stream_state.hpp"
#include "ferrun_transport/quic/tls.hpp"
#include "ferrun_transport/quic/udp.hpp"

namespace ferrun_transport::quic {

class EndpointCore;

// What a server connection's handshake is counted as while it runs: the peer's address
// (its port aside), and whether a Retry had proven that address first.
struct HandshakeSlot {
  std::string peer;
  bool proven = false;
};
class QuicConnection;

struct DatagramRef {
  std::uint32_t index;  // slot in the shared receive batch
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
  struct Key {};

 public:
  using Strand = asio::strand<asio::any_io_executor>;
  using StreamResult = std::expected<std::shared_ptr<StreamState>, QuicConnectionError>;

  QuicConnection(Key, std::shared_ptr<EndpointCore> endpoint, Strand strand,
                 QuicTransportConfig transport, bool server);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // A server connection for a client's first Initial packet; `retried_odcid` is the
  // connection id the client first chose when this Initial follows our Retry (its token
  // checked).
  static std::expected<std::shared_ptr<QuicConnection>, TransportError> make_server(
      std::shared_ptr<EndpointCore> endpoint, const QuicServerConfig& config,
      const ngtcp2_pkt_hd& initial, const ngtcp2_cid* retried_odcid, const sockaddr* remote,
      socklen_t remote_len);
  // A client connection; its first flight goes out at once.
  static std::expected<std::shared_ptr<QuicConnection>, TransportError> make_client(
      std::shared_ptr<EndpointCore> endpoint, const QuicClientConfig& config,
      const asio::ip::udp::endpoint& remote);

  const Strand& strand() const { return strand_; }
  // The peer's address as the connection began.
  asio::ip::udp::endpoint remote_address() const { return remote_endpoint_; }
  bool is_server() const { return server_; }

  // Any thread.
  QuicStats stats() const { return stats_.load(); }
  // Closes with an application error code; nothing happens once the connection has
  // ended. The peer learns the code and reason.
  void close(std::uint64_t app_error_code, std::string reason);

  // Completes when the handshake is complete, or with how the connection ended.
  template <class Token>
  auto async_handshake(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::optional<QuicConnectionError>)>(
        [self = shared_from_this()](auto handler) {
          self->start_wait(self->handshake_ops_, std::move(handler),
                           [](QuicConnection& c) { return c.handshake_done_ || c.ended_; });
        },
        token);
  }
  // Completes with the next stream the peer opened, or with how the connection ended.
  template <class Token>
  auto async_accept_stream(Token&& token) {
    return asio::async_initiate<Token, void(error_code, StreamResult)>(
        [self = shared_from_this()](auto handler) {
          self->start_accept(
              erase_handler<void(error_code, StreamResult)>(std::move(handler), self->strand_));
        },
        token);
  }
  // Any thread: the accept waiting now and every later one complete with operation_aborted
  // as a value, nothing thrown; streams the peer opens stay unaccepted. A server stopping
  // calls it once per connection instead of racing a stop wait against every accept.
  void stop_accepting();
  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  template <class Token>
  auto async_open_stream(Token&& token) {
    return asio::async_initiate<Token, void(error_code, StreamResult)>(
        [self = shared_from_this()](auto handler) {
          self->start_open(
              erase_handler<void(error_code, StreamResult)>(std::move(handler), self->strand_));
        },
        token);
  }
  // Completes once the connection has ended (closed, drained, timed out).
  template <class Token>
  auto async_wait_closed(Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::optional<QuicConnectionError>)>(
        [self = shared_from_this()](auto handler) {
          self->start_wait(self->closed_ops_, std::move(handler),
                           [](QuicConnection& c) { return c.ended_; });
        },
        token);
  }

  // How the connection ended; empty while it lives. Strand only.
  const std::optional<QuicConnectionError>& end_reason() const { return end_reason_; }
  std::string negotiated_alpn() const;

  // Stream operations for QuicBiStream; run on the strand.
  void stream_read(const std::shared_ptr<StreamState>& s);
  void stream_write(const std::shared_ptr<StreamState>& s);
  void stream_wait_room(const std::shared_ptr<StreamState>& s);
  void stream_shutdown(const std::shared_ptr<StreamState>& s);
  void stream_release(const std::shared_ptr<StreamState>& s);
  void stream_cancel_read(const std::shared_ptr<StreamState>& s);
  void stream_cancel_write(const std::shared_ptr<StreamState>& s);

  // Any thread: an empty buffer with room for `bytes`, reused from acknowledged data.
  std::vector<std::uint8_t> spare_chunk(std::size_t bytes);

  // From the endpoint: datagrams of this connection in a shared receive batch.
  void deliver(std::shared_ptr<UdpReceiveBatch> batch, std::vector<DatagramRef> datagrams);

 private:
  using WaitOp = PendingOp<std::optional<QuicConnectionError>>;
  enum class Phase : std::uint8_t { Open, Closing, Draining, Ended };

  template <class Handler, class Done>
  void start_wait(std::vector<std::unique_ptr<WaitOp>>& ops, Handler handler, Done done) {
    auto h = erase_handler<typename WaitOp::Signature>(std::move(handler), strand_);
    asio::post(strand_, [self = shared_from_this(), &ops, h = std::move(h), done]() mutable {
      if (done(*self)) {
        WaitOp op;
        op.arm(std::move(h), self->strand_, [] {});
        op.complete({}, self->end_reason_);
        return;
      }
      auto op = std::make_unique<WaitOp>();
      auto* raw = op.get();
      raw->arm(std::move(h), self->strand_,
               [raw] { raw->complete(asio::error::operation_aborted, std::nullopt); });
      ops.push_back(std::move(op));
    });
  }
  void start_accept(PendingOp<StreamResult>::Handler handler);
  void start_open(PendingOp<StreamResult>::Handler handler);
  void complete_waits(std::vector<std::unique_ptr<WaitOp>>& ops);

  // Takes the stack's new connection (or its creation error) and the TLS session.
  std::expected<void, TransportError> adopt(int rv, ngtcp2_conn* conn,
                                            std::expected<TlsSession, TransportError> tls);
  static ngtcp2_callbacks callbacks(bool server);
  static ngtcp2_settings base_settings(const QuicTransportConfig& t, std::uint64_t now);
  void end_handshake_count();
  void wake_window_waiters();
  static ngtcp2_transport_params base_params(const QuicTransportConfig& t);

  // The work after any input: wake streams, give credit back, send, re-arm the timer.
  void after_io();
  // after_io once the strand has run what is queued on it now: the application's steps
  // of many streams (an answer's data, then its end) leave in one pass and share packets.
  void after_io_soon();

  // Packet output: one pass seals packets until the pacer's quantum, the stack or the
  // send queue says stop, gathering equal-sized packets into one send.
  struct TxRun {
    std::size_t pos = 0;      // bytes sealed in tx_buf_
    std::size_t segment = 0;  // the size of each packet of the run
    std::size_t packets = 0;
  };
  void write_pass();
  // The packets one send may carry, and the send buffer sized for them.
  std::size_t prepare_tx_buffer(std::size_t pkt_room);
  // The next stream with something to send, round robin; none when only streams the
  // stack blocked in this pass are left.
  std::shared_ptr<StreamState> next_sender();
  // Seals one packet at the end of the run: its size (0: nothing more to send now), or
  // the stack's error. Empty when the stack refused the stream's data and the pass
  // should try again (the stream is set aside).
  std::optional<ngtcp2_ssize> write_packet(const TxRun& run, std::size_t pkt_room,
                                           ngtcp2_path_storage& ps, std::uint64_t ts);
  // Adds a sealed packet of `n` bytes on `path` to the run, sending the run first where
  // the packet cannot join it.
  void add_to_run(TxRun& run, std::size_t n, const ngtcp2_path& path);
  void flush_tx(std::size_t len, std::size_t segment, std::size_t carry = 0);
  // Queues `len` bytes of packets of `segment` bytes to the current path.
  void hand_over(std::vector<std::uint8_t> data, std::size_t len, std::size_t segment);

  void arm_timer(bool budget_limited);
  void arm_at(std::uint64_t expiry);
  void on_timer();

  // The ends: closing (our close sent, the peer's packets absorbed), draining (the peer
  // closed) and ended; each passes through end_operations once the reason is known.
  void handle_error(int rv);
  void enter_closing(const ngtcp2_connection_close_error& ccerr, QuicConnectionError reason);
  void enter_draining();
  void finish(QuicConnectionError reason);
  // Fails or completes everything parked on the connection with end_reason_; `last`
  // (the end itself) also tells the streams not yet accepted and the close waiters.
  void end_operations(bool last);
  // Keeps the connection ids three PTOs for what the peer still sends, then finishes.
  void linger();
  void publish_stats();
  void service_stream(const std::shared_ptr<StreamState>& s);
  void fail_stream_ops(StreamState& s, error_code ec);
  void complete_read(StreamState& s, std::size_t n);
  void queue_tx(const std::shared_ptr<StreamState>& s);
  void touch(std::shared_ptr<StreamState> s);
  std::shared_ptr<StreamState> stream_for(std::int64_t id);
  void forget_stream(std::int64_t id);
  void complete_opens();
  static std::uint64_t now_ns();
  static void random_bytes(std::uint8_t* dest, std::size_t len);
  static ngtcp2_cid random_cid();

  // Stack callbacks (user data: this connection).
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t offset, const std::uint8_t* data, std::size_t len,
                                 void* user, void*);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                  std::uint64_t len, void* user, void*);
  static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                             std::uint64_t app_error_code, void* user, void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t app_error_code, void* user, void*);
  static int on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t app_error_code,
                                    void* user, void*);
  static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t max_data,
                                       void* user, void*);
  static int on_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t max_streams, void* user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                            void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

  std::shared_ptr<EndpointCore> endpoint_;
  Strand strand_;
  QuicTransportConfig transport_;
  bool server_;
  asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = 0;
  bool timer_armed_ = false;
  std::uint64_t pace_until_ = 0;     // a quantum-limited round may go on from here; 0: none
  std::uint64_t unpaced_bytes_ = 0;  // sent in passes not yet told to the pacer

  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsSession tls_;  // outlives conn_: the stack's crypto contexts refer to it
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_path_storage path_{};
  asio::ip::udp::endpoint remote_endpoint_;
  std::vector<ngtcp2_cid> own_cids_;  // entries of ours in the endpoint's map

  Phase phase_ = Phase::Open;
  bool ended_ = false;
  bool handshake_done_ = false;
  bool in_handshake_ = false;  // counted among the endpoint's handshakes under way
  HandshakeSlot handshake_slot_;
  bool accepting_ = true;
  std::optional<QuicConnectionError> end_reason_;
  std::optional<QuicConnectionError> pending_reason_;  // set by callbacks during a read
  std::vector<std::uint8_t> close_packet_;
  std::uint64_t close_replies_ = 0, close_received_ = 0;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::unique_ptr<PendingOp<StreamResult>> accept_op_;
  std::deque<std::unique_ptr<PendingOp<StreamResult>>> open_ops_;
  std::vector<std::unique_ptr<WaitOp>> handshake_ops_, closed_ops_;
  std::vector<std::shared_ptr<StreamState>> touched_;  // streams with news for the app
  std::deque<std::shared_ptr<StreamState>> tx_ready_;
  // Streams whose write waits for room under the cap on unacknowledged bytes, in the
  // order they began waiting: room made by any stream's acknowledgement goes to them.
  std::deque<std::shared_ptr<StreamState>> window_waiters_;
  std::uint64_t unacked_bytes_ = 0;       // buffered by the app, not yet acknowledged
  std::uint64_t acked_stream_bytes_ = 0;  // acknowledged, of every stream
  BufferPool spare_chunks_;         // acknowledged send chunks; writers take them on their threads
  std::uint64_t credit_back_ = 0;   // connection credit to return after this round
  std::uint64_t streams_back_ = 0;  // remote bidi streams closed this round
  std::uint64_t pass_id_ = 0;
  bool round_posted_ = false;
  std::shared_ptr<UdpSendQueue> send_queue_;
  bool tx_stalled_ = false;           // the send queue is full: wait for its room callback
  std::vector<std::uint8_t> tx_buf_;  // the batch being sealed

  QuicStatsCell stats_;
  std::uint64_t sent_packets_ = 0, sent_bytes_ = 0, received_bytes_ = 0;
  std::uint64_t lost_closed_streams_ = 0;
};

}  // namespace ferrun_transport::quic
