// The UDP socket under QUIC: binding with the requested buffer sizes read back, and
// batched datagram I/O (recvmmsg with UDP GRO where the kernel offers it; sendmsg with
// UDP GSO, or sendmmsg where the kernel has no segmentation offload).
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "ferrun_core/io_error.hpp"

namespace ferrun_transport::quic {

namespace asio = boost::asio;

struct UdpBinding {
  asio::ip::udp::socket socket;
  std::uint64_t requested_bytes = 0;
  // Sizes as the operating system reports them after the request.
  std::uint64_t recv_bytes = 0;
  std::uint64_t send_bytes = 0;
};

std::expected<UdpBinding, ferrun_core::IoError> udp_socket_bind(
    const asio::any_io_executor& ex, const asio::ip::udp::endpoint& address,
    std::uint64_t buffer_bytes);

// The buffer size granted, from the size the kernel reports: Linux doubles a buffer size
// when it is set (room for its own bookkeeping) and reports the doubled figure, so a report
// is halved before it is shown beside or compared with the request.
std::uint64_t udp_buffer_granted_bytes(std::uint64_t reported);

// Whether the kernel granted less than asked, for either buffer.
bool udp_buffers_smaller_than_requested(std::uint64_t requested, std::uint64_t recv_reported,
                                        std::uint64_t send_reported);

// Asks the kernel to hand runs of equal datagrams from one sender over as one message
// (UDP GRO); whether it agreed. Runs that arrive whole, as they do from a segmenting
// sender over loopback, then cost the kernel one buffer instead of one per datagram.
bool udp_enable_gro(int fd);

// One receive batch: message slots that recvmmsg fills in one call, each split back
// into its datagrams when the kernel coalesced several.
class UdpReceiveBatch {
 public:
  // The largest datagram a peer is told it may send us.
  static constexpr std::size_t kSlotBytes = 2048;

  // `gro`: the socket coalesces, so slots must take a whole run (up to 64 KiB).
  explicit UdpReceiveBatch(bool gro);
  // Reads what is waiting (at most one call's worth); the count of messages read, or
  // -errno.
  int receive(int fd);
  // Whether the last call filled every slot, so more may be waiting.
  bool full() const { return messages_ == slots_; }
  std::size_t size() const { return datagrams_.size(); }
  std::span<std::uint8_t> datagram(std::size_t i) {
    return {storage_.data() + datagrams_[i].offset, datagrams_[i].length};
  }
  const sockaddr* from(std::size_t i) const {
    return reinterpret_cast<const sockaddr*>(&addrs_[datagrams_[i].slot]);
  }
  socklen_t from_len(std::size_t i) const { return addr_lens_[datagrams_[i].slot]; }

 private:
  static constexpr std::size_t kMaxSlots = 64;
  struct Datagram {
    std::size_t offset;
    std::size_t length;
    std::size_t slot;
  };
  std::size_t slots_;
  std::size_t slot_bytes_;
  std::vector<std::uint8_t> storage_;
  std::array<sockaddr_storage, kMaxSlots> addrs_{};
  std::array<socklen_t, kMaxSlots> addr_lens_{};
  std::vector<Datagram> datagrams_;
  std::size_t messages_ = 0;
};

// Sends runs of equal-sized packets in one system call.
class UdpSender {
 public:
  explicit UdpSender(int fd);
  // Sends `data`, made of packets of `segment` bytes (the last may be shorter), to one
  // destination. 0 when all went, EAGAIN when the socket buffer is full (nothing or a
  // prefix went: `sent` tells how many bytes), or another errno (the packets are lost,
  // which QUIC recovers from).
  int send(const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
           std::size_t segment, std::size_t& sent);
  bool gso() const { return gso_.load(std::memory_order_relaxed); }

 private:
  int fd_;
  std::atomic<bool> gso_;  // cleared once the kernel refuses segmentation
};

}  // namespace ferrun_transport::quic
