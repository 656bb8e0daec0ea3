// UdpSendQueue: handing batches over, sending them in order, and waiting while the socket
// is full.
#include "ferrun_transport/quic/send_queue.hpp"

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "ferrun_transport/quic/endpoint.hpp"

namespace ferrun_transport::quic {

UdpSendQueue::UdpSendQueue(std::shared_ptr<EndpointCore> endpoint, std::function<void()> room)
    : endpoint_(std::move(endpoint)), ex_(endpoint_->executor()), room_(std::move(room)) {}

std::vector<std::uint8_t> UdpSendQueue::take(std::size_t bytes) {
  // Its old bytes stay: the sealing side overwrites what it sends.
  std::vector<std::uint8_t> buffer = free_.take();
  if (buffer.size() < bytes) buffer.resize(bytes);
  return buffer;
}

bool UdpSendQueue::push(Batch batch) {
  if (batch.len <= kInlineBytes && try_send_now(batch)) return true;
  bool start = false;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(batch));
    full = queued_.size() >= kMaxQueued;
    if (full) want_room_ = true;
    start = !std::exchange(draining_, true);
  }
  if (start) asio::post(ex_, [self = shared_from_this()] { self->drain(); });
  return !full;
}

bool UdpSendQueue::try_send_now(Batch& batch) {
  {
    std::lock_guard lock(mutex_);
    if (draining_ || !queued_.empty()) return false;  // behind what is queued, in order
    draining_ = true;
  }
  std::size_t sent = 0;
  const int err =
      endpoint_->sender().send(reinterpret_cast<const sockaddr*>(&batch.to), batch.to_len,
                               {batch.data.data(), batch.len}, batch.segment, sent);
  const bool full_socket = err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS;
  {
    std::lock_guard lock(mutex_);
    if (!full_socket) {
      draining_ = false;
    } else {
      // The rest goes the queued way, once the socket takes more.
      front_sent_ = sent - sent % batch.segment;
      queued_.push_back(std::move(batch));
    }
  }
  if (!full_socket) {
    free_.give(std::move(batch.data));
    return true;
  }
  endpoint_->wait_writable(
      [self = shared_from_this()] { asio::post(self->ex_, [self] { self->drain(); }); });
  return true;
}

std::size_t UdpSendQueue::queued() const {
  std::lock_guard lock(mutex_);
  return queued_.size();
}

void UdpSendQueue::drain() {
  for (;;) {
    const Batch* batch = nullptr;
    std::size_t from = 0;
    {
      std::lock_guard lock(mutex_);
      if (queued_.empty()) {
        draining_ = false;
        return;
      }
      // Only this drain removes batches, and pushes at the back keep the front in place.
      batch = &queued_.front();
      from = front_sent_;
    }
    std::size_t sent = 0;
    const int err = endpoint_->sender().send(
        reinterpret_cast<const sockaddr*>(&batch->to), batch->to_len,
        {batch->data.data() + from, batch->len - from}, batch->segment, sent);
    bool notify = false;
    std::vector<std::uint8_t> done;
    {
      std::lock_guard lock(mutex_);
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        // Keep the rest, whole packets only, for when the socket takes more.
        front_sent_ += sent - sent % batch->segment;
      } else {
        // Sent, or lost to another failure, which loss recovery repairs.
        done = std::move(queued_.front().data);
        queued_.pop_front();
        front_sent_ = 0;
        if (want_room_ && queued_.size() < kMaxQueued) {
          want_room_ = false;
          notify = true;
        }
      }
    }
    if (!done.empty()) free_.give(std::move(done));
    if (notify) room_();
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      endpoint_->wait_writable(
          [self = shared_from_this()] { asio::post(self->ex_, [self] { self->drain(); }); });
      return;
    }
  }
}

}  // namespace ferrun_transport::quic
