// Byte counting up the parent chain, the per-connection counters and the request note.
#include "ferrun_transport/connection_context.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <sstream>

#include "ferrun_core/utf8.hpp"

namespace ferrun_transport {

namespace {
constexpr std::size_t kClientNameChars = 64;

// Counts decoded characters but advances by their byte length, so a multi-byte sequence is not
// split. With n = 2, "éab" moves pos to 2 and then 3, giving "éa".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    pos += ferrun_core::utf8::decode(text, pos).len;
  }
  return std::string(text.substr(0, pos));
}
}  // namespace

std::string peer_address_text(const PeerAddress& peer) {
  std::ostringstream out;
  out << peer;
  return out.str();
}

// Each level is a separate atomic add, so a reader may briefly see this counter ahead of its
// parent. The shared_ptr links keep the ancestors alive during the walk.
void ByteCounter::add_sent(std::uint64_t n) {
  for (ByteCounter* c = this; c != nullptr; c = c->parent_.get()) {
    c->sent_.fetch_add(n, std::memory_order_relaxed);
  }
}

void ByteCounter::add_received(std::uint64_t n) {
  for (ByteCounter* c = this; c != nullptr; c = c->parent_.get()) {
    c->received_.fetch_add(n, std::memory_order_relaxed);
  }
}

// Returns a copy, since a reference would be read after the lock is released.
std::optional<std::string> ConnectionShared::client_name() const {
  std::lock_guard lock(name_mutex_);
  return client_name_;
}

void ConnectionShared::set_client_name(std::string name) {
  std::lock_guard lock(name_mutex_);
  client_name_ = std::move(name);
}

void TcpSendQueue::attach(int fd) {
  std::lock_guard lock(mutex_);
  fd_ = fd;
}

void TcpSendQueue::detach() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
}

// The lock is held across the ioctl, so detach() waits for a reading in progress before the
// connection goes on to close the socket.
std::uint64_t TcpSendQueue::queued() const {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return 0;
  int bytes = 0;  // not yet sent, or sent and not yet acknowledged
  if (::ioctl(fd_, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::uint64_t>(bytes);
}

// The watch must be destroyed before the descriptor is closed, because its destructor is what
// detaches it.
TcpSendQueueWatch::TcpSendQueueWatch(std::shared_ptr<ConnectionShared> shared, int fd)
    : shared_(std::move(shared)) {
  shared_->tcp_send_queue.attach(fd);
}

TcpSendQueueWatch::~TcpSendQueueWatch() {
  shared_->tcp_send_queue.detach();
}

// The request and the activity are counted first, so a missing or blank name still counts.
void connection_note_request(const ConnectionContext& context,
                             const std::optional<std::string>& client_name) {
  auto& shared = *context.shared;
  shared.requests.fetch_add(1, std::memory_order_relaxed);
  shared.activity.fetch_add(1, std::memory_order_relaxed);
  if (!client_name) return;
  // Trimming before cutting keeps leading spaces from using up the limit: 70 spaces and "Ann"
  // store "Ann", where cutting first would leave only spaces.
  const auto trimmed = ferrun_core::utf8::trim_white_space(*client_name);
  if (trimmed.empty()) return;
  shared.set_client_name(first_chars(trimmed, kClientNameChars));
}

void connection_stream_started(const ConnectionContext& context) {
  auto& shared = *context.shared;
  shared.open_streams.fetch_add(1, std::memory_order_relaxed);
  shared.streams_total.fetch_add(1, std::memory_order_relaxed);
  shared.activity.fetch_add(1, std::memory_order_relaxed);
  shared.totals->open_streams.fetch_add(1, std::memory_order_relaxed);
  shared.totals->streams_total.fetch_add(1, std::memory_order_relaxed);
}

// Must pair with one earlier start: the open counts are unsigned, and an extra finish at 0 would
// wrap to the largest value. The running totals are not lowered.
void connection_stream_finished(const ConnectionContext& context, bool failed) {
  auto& shared = *context.shared;
  shared.open_streams.fetch_sub(1, std::memory_order_relaxed);
  shared.totals->open_streams.fetch_sub(1, std::memory_order_relaxed);
  shared.activity.fetch_add(1, std::memory_order_relaxed);
  if (failed) {
    shared.streams_failed.fetch_add(1, std::memory_order_relaxed);
    shared.totals->streams_failed.fetch_add(1, std::memory_order_relaxed);
  }
}

StreamGuard::StreamGuard(ConnectionContext context) : context_(std::move(context)) {
  connection_stream_started(*context_);
}

StreamGuard::StreamGuard(StreamGuard&& other) noexcept
    : context_(std::move(other.context_)), failed_(other.failed_) {
  // A moved-from optional still holds a value. Without the reset both destructors would finish the
  // same stream.
  other.context_.reset();
}

StreamGuard::~StreamGuard() {
  if (context_) connection_stream_finished(*context_, failed_);
}

std::optional<QuicWindowReport> connection_quic_window_report(const ConnectionContext& context) {
  if (!context.quic) return std::nullopt;
  // Read once, so the sent and lost figures come from the same call.
  const auto stats = context.quic->stats();
  QuicWindowReport report;
  const auto min = context.shared->min_window.load();
  // The window starts at -1, meaning no value yet, and the field then stays empty rather than
  // showing 0.
  if (min >= 0) report.min_cwnd_after_warmup = static_cast<std::uint64_t>(min);
  report.sent_packets = stats.sent_packets;
  report.lost_packets = stats.lost_packets;
  report.collapsed = context.shared->window_collapsed.load();
  return report;
}

}  // namespace ferrun_transport
