// UdpSendQueue: one connection's outgoing packet batches on their way to the socket. The
// connection seals packets on its strand and hands each batch over; the system call of a
// bulk batch runs apart from that strand, so that sealing packets and the kernel's send use
// two cores. A small batch (an answer of a few packets, acknowledgements) with nothing
// ahead of it is sent at once from the strand: a hand-off to another thread would cost
// more than its send, and a wake-up per answer.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "ferrun_transport/quic/buffer_pool.hpp"

namespace ferrun_transport::quic {

namespace asio = boost::asio;

class EndpointCore;

class UdpSendQueue : public std::enable_shared_from_this<UdpSendQueue> {
 public:
  // Packets of `segment` bytes (the last may be shorter) for one destination, from the
  // start of `data`.
  struct Batch {
    std::vector<std::uint8_t> data;
    std::size_t len = 0;
    std::size_t segment = 0;
    sockaddr_storage to{};
    socklen_t to_len = 0;
  };
  // Batches handed over and not yet sent before the connection waits: enough to keep the
  // socket busy while the next one is sealed, few enough that pacing stays close.
  static constexpr std::size_t kMaxQueued = 3;
  // The largest batch sent from the caller's thread when nothing is queued before it.
  static constexpr std::size_t kInlineBytes = 8 * 1024;

  // `room` runs (on any thread) when a push had reached kMaxQueued and a batch has since
  // gone.
  UdpSendQueue(std::shared_ptr<EndpointCore> endpoint, std::function<void()> room);

  // A buffer of at least `bytes` to seal packets into, reused where one is free.
  std::vector<std::uint8_t> take(std::size_t bytes);
  // Hands a batch over; false when kMaxQueued are now waiting, so the caller stops until
  // `room` runs.
  bool push(Batch batch);
  // Batches handed over and not yet sent.
  std::size_t queued() const;
  // Lets go of the buffers kept for reuse (the connection has ended).
  void release_buffers() { free_.clear(); }

 private:
  void drain();
  // Sends `batch` now when nothing is queued or being sent; false leaves it to the queue.
  // A socket that takes only part of it queues the rest.
  bool try_send_now(Batch& batch);

  std::shared_ptr<EndpointCore> endpoint_;
  asio::any_io_executor ex_;
  std::function<void()> room_;
  BufferPool free_{kMaxQueued + 1, 1u << 20};

  mutable std::mutex mutex_;
  std::deque<Batch> queued_;
  std::size_t front_sent_ = 0;  // bytes of the front batch the socket has taken
  bool draining_ = false;       // a drain is posted or running
  bool want_room_ = false;
};

}  // namespace ferrun_transport::quic
