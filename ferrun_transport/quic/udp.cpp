// UDP socket binding and batched datagram I/O on Linux.
#include "ferrun_transport/quic/udp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
// The kernel's own option numbers, for C library headers that do not define them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ferrun_transport::quic {
namespace {

using ferrun_core::IoError;

// A failed query gives 0, which udp_buffers_smaller_than_requested then counts as a shortfall for
// any non-zero request.
std::uint64_t read_buffer(int fd, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return 0;
  return static_cast<std::uint64_t>(value);
}

// The forcing variant lets a privileged process go past the system-wide maximum, which
// is what the request means; without the privilege the plain option is used.
int set_buffer(int fd, int force_option, int option, std::uint64_t bytes) {
  // The option takes an int, and the cap leaves room for Linux's doubling: twice 0x3fffffff is
  // 0x7ffffffe, which still fits.
  const int value = static_cast<int>(std::min<std::uint64_t>(bytes, 0x3fffffff));
  if (::setsockopt(fd, SOL_SOCKET, force_option, &value, sizeof value) == 0) return 0;
  // Past the system-wide maximum this call succeeds with a smaller buffer, which is why the sizes
  // are read back after binding.
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

}  // namespace

std::expected<UdpBinding, IoError> udp_socket_bind(const asio::any_io_executor& ex,
                                                   const asio::ip::udp::endpoint& address,
                                                   std::uint64_t buffer_bytes) {
  const bool v6 = address.address().is_v6();
  // Non-blocking matters to UdpSender too: it sends with no flags and relies on the socket to
  // answer EAGAIN when its buffer is full.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto fail = [fd]() {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(code));
  };
  if (v6) {
    // Lets an IPv6 socket take IPv4 peers as mapped addresses whatever the system default is; it
    // has to be set before bind.
    const int off = 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return fail();
  }
  // Both buffers are sized before bind, so no datagram arrives while the defaults still apply.
  if (set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, buffer_bytes) != 0) return fail();
  if (set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, buffer_bytes) != 0) return fail();
  if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) return fail();

  UdpBinding out{asio::ip::udp::socket(ex), buffer_bytes, read_buffer(fd, SO_RCVBUF),
                 read_buffer(fd, SO_SNDBUF)};
  boost::system::error_code ec;
  // On success the asio socket owns fd and closes it; on failure it does not, so fd is closed by
  // hand.
  out.socket.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  return out;
}

std::uint64_t udp_buffer_granted_bytes(std::uint64_t reported) {
  return reported / 2;
}

// With 4 MiB requested, a report of 8 MiB halves to 4 MiB and passes; a report of 6 MiB halves to
// 3 MiB and counts as smaller.
bool udp_buffers_smaller_than_requested(std::uint64_t requested, std::uint64_t recv_reported,
                                        std::uint64_t send_reported) {
  return udp_buffer_granted_bytes(recv_reported) < requested ||
         udp_buffer_granted_bytes(send_reported) < requested;
}

bool udp_enable_gro(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

// With coalescing, 16 slots of 64 KiB take 1 MiB; without it, 64 slots of 2 KiB take 128 KiB. The
// reservation of 48 datagrams a slot (768 in all) only saves regrowth and is no limit.
UdpReceiveBatch::UdpReceiveBatch(bool gro)
    : slots_(gro ? 16 : kMaxSlots),
      slot_bytes_(gro ? 65536 : kSlotBytes),
      storage_(slots_ * slot_bytes_) {
  datagrams_.reserve(gro ? slots_ * 48 : slots_);
}

// Refills the batch from the start, so spans and addresses handed out for the previous call are
// overwritten.
int UdpReceiveBatch::receive(int fd) {
  // Only the slots in use are cleared: zeroing all of them on every call showed in the
  // profile of a fast download.
  std::array<mmsghdr, kMaxSlots> msgs;
  std::array<iovec, kMaxSlots> iovs;
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;
  alignas(cmsghdr) std::array<Control, kMaxSlots> controls;
  for (std::size_t i = 0; i < slots_; ++i) {
    msgs[i] = mmsghdr{};
    controls[i] = Control{};
    iovs[i] = {storage_.data() + i * slot_bytes_, slot_bytes_};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // The kernel writes the actual address and control lengths back over these fields, so they
    // need their full sizes again on each call.
    msgs[i].msg_hdr.msg_name = &addrs_[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = controls[i].data();
    msgs[i].msg_hdr.msg_controllen = controls[i].size();
  }
  // Emptied before the call, so after an error size() is 0 and full() is false.
  datagrams_.clear();
  messages_ = 0;
  const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
  if (n < 0) return -errno;
  messages_ = static_cast<std::size_t>(n);
  for (std::size_t i = 0; i < messages_; ++i) {
    const msghdr& hdr = msgs[i].msg_hdr;
    // A message larger than its slot was cut short; it cannot be decrypted, so it goes.
    if ((hdr.msg_flags & MSG_TRUNC) != 0) continue;
    addr_lens_[i] = hdr.msg_namelen;
    const std::size_t len = msgs[i].msg_len;
    // Without a UDP_GRO control message the whole message is one datagram.
    std::size_t segment = len;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&hdr); cm != nullptr;
         cm = CMSG_NXTHDR(const_cast<msghdr*>(&hdr), cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        // A size of 0 must not become the step of the loop below, which would then never advance.
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    // A coalesced run: equal datagrams, the last one possibly shorter.
    for (std::size_t off = 0; off < len; off += segment) {
      datagrams_.push_back({i * slot_bytes_ + off, std::min(segment, len - off), i});
    }
  }
  // Counts messages, not datagrams: size() is larger after coalesced runs and smaller when
  // messages were dropped.
  return n;
}

// A kernel that can read the option back knows segmentation offload; whether the route's device
// can do it shows only in send.
UdpSender::UdpSender(int fd) : fd_(fd) {
  int value = 0;
  socklen_t len = sizeof value;
  gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &len) == 0);
}

// Tries one segmented sendmsg first and falls back to sendmmsg batches. `segment` must not be
// zero, since the fallback divides by it, and must fit the 16 bits of the control message.
int UdpSender::send(const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                    std::size_t segment, std::size_t& sent) {
  sent = 0;
  if (data.empty()) return 0;
  if (gso_.load(std::memory_order_relaxed) && data.size() > segment) {
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    for (;;) {
      if (::sendmsg(fd_, &msg, 0) >= 0) {
        sent = data.size();
        return 0;
      }
      if (errno == EINTR) continue;
      // EIO: the route's device cannot segment; go on without offload from now on.
      if (errno == EIO || errno == EINVAL) {
        // The refused call sent nothing, so the loop below sends the whole of `data` again packet
        // by packet, and later calls go straight there.
        gso_.store(false);
        break;
      }
      return errno;
    }
  }
  // Rounds up so that a short last packet counts: 3000 bytes in segments of 1200 make (3000 +
  // 1199) / 1200 = 3 packets.
  const std::size_t count = (data.size() + segment - 1) / segment;
  std::size_t done = 0;
  while (done < count) {
    std::array<mmsghdr, 64> msgs{};
    std::array<iovec, 64> iovs{};
    const std::size_t batch = std::min<std::size_t>(64, count - done);
    for (std::size_t i = 0; i < batch; ++i) {
      const std::size_t off = (done + i) * segment;
      iovs[i] = {const_cast<std::uint8_t*>(data.data()) + off,
                 std::min(segment, data.size() - off)};
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[i].msg_hdr.msg_namelen = to_len;
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(batch), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Ends on a packet boundary, so the caller can go on with the bytes after `sent`.
      sent = std::min(done * segment, data.size());
      return errno;
    }
    // sendmmsg may take fewer than the batch; the next round starts at the first packet not sent,
    // and an error that stopped it comes up there.
    done += static_cast<std::size_t>(n);
  }
  sent = data.size();
  return 0;
}

}  // namespace ferrun_transport::quic
