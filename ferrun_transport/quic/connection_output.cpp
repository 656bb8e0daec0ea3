// QuicConnection: the round after any input, and packet output: the streams' data
// sealed into packets, equal-sized packets gathered into one send, paced by the stack's
// send quantum.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "ferrun_transport/quic/connection.hpp"

namespace ferrun_transport::quic {
namespace {

constexpr std::size_t kMaxBatchPackets = 64;
constexpr std::size_t kHandshakeBatchPackets = 4;
constexpr std::size_t kMaxVecs = 16;

}  // namespace

// --- the round after input ----------------------------------------------------------

void QuicConnection::after_io() {
  if (pending_reason_ && phase_ == Phase::Open && pending_reason_->kind == QuicCloseKind::Reset) {
    finish(*pending_reason_);
  }
  if (handshake_done_) {
    end_handshake_count();
    if (!handshake_ops_.empty()) complete_waits(handshake_ops_);
  }
  if (phase_ == Phase::Ended) return;

  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& s : touched) service_stream(s);
  wake_window_waiters();
  while (accept_op_ && !incoming_.empty() && handshake_done_) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    auto op = std::move(accept_op_);
    op->complete({}, s);
  }
  complete_opens();

  if (phase_ == Phase::Open) {
    if (credit_back_ > 0) {
      ngtcp2_conn_extend_max_offset(conn_, credit_back_);
      credit_back_ = 0;
    }
    if (streams_back_ > 0) {
      // A closed stream makes room for a new one: without this the peer stalls once it
      // has used the initial stream limit.
      ngtcp2_conn_extend_max_streams_bidi(conn_, streams_back_);
      streams_back_ = 0;
    }
    write_pass();
  }
  publish_stats();
}

void QuicConnection::after_io_soon() {
  if (std::exchange(round_posted_, true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    self->round_posted_ = false;
    self->after_io();
  });
}

// --- output ---------------------------------------------------------------------------

// Hands the first `len` bytes over to the send queue; the `carry` bytes after them (a
// packet that starts the next batch) move to the front of the next buffer.
void QuicConnection::flush_tx(std::size_t len, std::size_t segment, std::size_t carry) {
  if (len == 0) return;
  auto data = std::exchange(tx_buf_, send_queue_->take(tx_buf_.size()));
  if (carry > 0) std::memcpy(tx_buf_.data(), data.data() + len, carry);
  hand_over(std::move(data), len, segment);
}

void QuicConnection::hand_over(std::vector<std::uint8_t> data, std::size_t len,
                               std::size_t segment) {
  UdpSendQueue::Batch batch;
  batch.data = std::move(data);
  batch.len = len;
  batch.segment = segment;
  std::memcpy(&batch.to, path_.path.remote.addr, path_.path.remote.addrlen);
  batch.to_len = path_.path.remote.addrlen;
  // Counted as they are handed over: a send that fails loses them, as the wire may.
  sent_packets_ += (len + segment - 1) / segment;
  sent_bytes_ += len;
  if (!send_queue_->push(std::move(batch))) tx_stalled_ = true;
}

void QuicConnection::write_pass() {
  if (phase_ != Phase::Open || tx_stalled_) return;
  const auto ts = now_ns();
  // Each packet gets room for the largest payload we may ever send: the stack keeps
  // ordinary packets to the size probed on the path itself, and writes a path MTU probe
  // (larger than that by nature) only where the room allows it.
  const std::size_t pkt_room = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t max_pkts = prepare_tx_buffer(pkt_room);
  ++pass_id_;

  TxRun run;
  std::size_t total = 0;
  bool budget_limited = false;
  for (;;) {
    ngtcp2_path_storage ps;
    const auto nwrite = write_packet(run, pkt_room, ps, ts);
    if (!nwrite) continue;
    if (*nwrite < 0) {
      flush_tx(run.pos, run.segment);
      handle_error(static_cast<int>(*nwrite));
      return;
    }
    if (*nwrite == 0) break;
    const auto n = static_cast<std::size_t>(*nwrite);
    total += n;
    add_to_run(run, n, ps.path);
    if (total >= quantum) {
      budget_limited = true;
      break;
    }
    if (run.packets >= max_pkts) {
      flush_tx(run.pos, run.segment);
      run = {};
    }
    // The queue is full: what is sealed goes, and the pass goes on when it has room.
    if (tx_stalled_) break;
  }
  flush_tx(run.pos, run.segment);
  // The pacer spaces bursts of a quantum. A pass that sent less and left nothing waiting
  // (a small answer, acknowledgements) is within that burst: its bytes count toward the
  // next gap once a quantum's worth has gone, rather than each setting a gap of its own,
  // which only woke the connection to find nothing to send.
  unpaced_bytes_ += total;
  if (budget_limited || tx_stalled_ || unpaced_bytes_ >= quantum || next_sender() != nullptr) {
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    unpaced_bytes_ = 0;
  }
  arm_timer(budget_limited && !tx_stalled_);
}

std::size_t QuicConnection::prepare_tx_buffer(std::size_t pkt_room) {
  // One GSO send carries at most 64 segments and must fit one UDP datagram's length.
  // Before the handshake is done a flight is a few packets (the stack may send no more
  // than three times what an unproven client sent), and a buffer sized for bulk data
  // would be most of what a handshake costs.
  const std::size_t max_pkts = std::clamp<std::size_t>(
      65000 / pkt_room, 1, handshake_done_ ? kMaxBatchPackets : kHandshakeBatchPackets);
  if (tx_buf_.size() < (max_pkts + 1) * pkt_room) tx_buf_.resize((max_pkts + 1) * pkt_room);
  return max_pkts;
}

std::shared_ptr<StreamState> QuicConnection::next_sender() {
  std::size_t ready_scanned = 0;
  while (!tx_ready_.empty() && ready_scanned < tx_ready_.size()) {
    auto& cand = tx_ready_.front();
    const bool has_data = !cand->buffers.all_written();
    const bool has_fin = cand->fin_requested && !cand->fin_written;
    if (cand->closed || cand->tx_stopped || (!has_data && !has_fin)) {
      cand->tx_queued = false;
      tx_ready_.pop_front();
      continue;
    }
    if (cand->tx_blocked_pass == pass_id_) {
      tx_ready_.push_back(std::move(cand));
      tx_ready_.pop_front();
      ++ready_scanned;
      continue;
    }
    return cand;
  }
  return nullptr;
}

std::optional<ngtcp2_ssize> QuicConnection::write_packet(const TxRun& run, std::size_t pkt_room,
                                                         ngtcp2_path_storage& ps,
                                                         std::uint64_t ts) {
  std::shared_ptr<StreamState> s = next_sender();
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  StreamBuffers::Offer offer;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  std::int64_t sid = -1;
  if (s) {
    sid = s->id;
    offer = s->buffers.offer(vecs);
    if (s->fin_requested && s->buffers.written_bytes() + offer.bytes == s->buffers.end()) {
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
  }
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_pkt_info pi{};
  ngtcp2_path_storage_zero(&ps);
  const auto nwrite = ngtcp2_conn_writev_stream(
      conn_, &ps.path, &pi, tx_buf_.data() + run.pos, pkt_room, &ndatalen, flags, sid,
      offer.count > 0 ? vecs.data() : nullptr, offer.count, ts);
  if (s && ndatalen >= 0) {
    s->buffers.written(static_cast<std::uint64_t>(ndatalen));
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 &&
        static_cast<std::uint64_t>(ndatalen) == offer.bytes) {
      s->fin_written = true;
    }
    // Move the stream to the back so that streams share the connection.
    if (!tx_ready_.empty() && tx_ready_.front() == s) {
      tx_ready_.push_back(std::move(tx_ready_.front()));
      tx_ready_.pop_front();
    }
  }
  switch (nwrite) {
    case NGTCP2_ERR_WRITE_MORE:
      return std::nullopt;
    case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      s->tx_blocked_pass = pass_id_;
      return std::nullopt;
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND:
      if (s) s->tx_stopped = s->tx_stopped.value_or(0);
      return std::nullopt;
    default:
      return nwrite;
  }
}

void QuicConnection::add_to_run(TxRun& run, std::size_t n, const ngtcp2_path& path) {
  if (!ngtcp2_path_eq(&path, &path_.path)) {
    // The stack moved to another path (the peer's address changed): what is batched
    // goes to the old one, the rest to the new one.
    if (run.packets > 0) flush_tx(run.pos, run.segment, n);
    run = {};
    ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr,
                             path.remote.addrlen, nullptr);
  }
  if (run.packets == 0) {
    run = {n, n, 1};
  } else if (n == run.segment) {
    run.pos += n;
    ++run.packets;
  } else if (n < run.segment) {
    // A shorter packet ends a run of equal segments.
    run.pos += n;
    ++run.packets;
    flush_tx(run.pos, run.segment);
    run = {};
  } else {
    // A larger packet (a path MTU probe) starts a run of its own.
    flush_tx(run.pos, run.segment, n);
    run = {n, n, 1};
  }
}

}  // namespace ferrun_transport::quic
