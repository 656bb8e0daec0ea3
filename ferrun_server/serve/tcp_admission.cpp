// The connection counts per address and against the descriptor limit, and the closing of
// waiting connections, oldest first, when the reserve is reached.
#include "ferrun_server/serve/tcp_admission.hpp"

#include <algorithm>

#include "ferrun_core/events.hpp"
#include "ferrun_transport/descriptor_limit.hpp"

namespace ferrun_server::serve {

// Each connection is tracked by a ticket whose state is guarded by the owner's one mutex. admit()
// counts the connection before building its ticket, waiting() and working() move the ticket's list
// node in and out of the shared waiting list, and the destructor gives back whatever is still
// counted. Reclaiming picks tickets under the lock but runs copies of their close callbacks after
// releasing it, so a callback may lead back here without deadlock.
AdmissionLimits AdmissionLimits::of_this_process() {
  AdmissionLimits limits;
  limits.descriptors = static_cast<std::size_t>(ferrun_transport::descriptor_limit().soft);
  limits.in_use = ferrun_transport::descriptors_open();
  return limits;
}

std::size_t AdmissionLimits::reserve_kept() const {
  // A limit of 1024 keeps the default 256; a limit of 400 keeps 100.
  return std::min(reserve, descriptors / 4);
}

std::size_t AdmissionLimits::capacity() const {
  const std::size_t kept = in_use + reserve_kept();
  // Compared before subtracting, since the unsigned difference would wrap. With 1024 descriptors,
  // 24 in use and 256 kept, 744 remain.
  return descriptors > kept ? std::max<std::size_t>(descriptors - kept, 1) : 1;
}

TcpAdmission::TcpAdmission(AdmissionLimits limits)
    : limits_(limits), capacity_(limits.capacity()) {}

TcpAdmission::Ticket::Ticket(std::shared_ptr<TcpAdmission> owner, boost::asio::ip::address ip)
    : owner_(std::move(owner)), ip_(std::move(ip)) {}

TcpAdmission::Ticket::~Ticket() {
  owner_->leave(*this);
}

void TcpAdmission::Ticket::on_close(std::function<void(std::uint64_t)> close) {
  std::lock_guard lock(owner_->mutex_);
  close_ = std::move(close);
}

void TcpAdmission::Ticket::waiting(std::uint64_t round) {
  {
    std::lock_guard lock(owner_->mutex_);
    round_ = round;
    if (!reclaimed_) {
      auto& waiting = owner_->waiting_;
      if (listed_) {
        waiting.splice(waiting.end(), waiting, place_);
      } else if (!spare_.empty()) {
        // The parked node still holds this ticket's pointer, so it only needs relinking at the
        // young end.
        place_ = spare_.begin();
        waiting.splice(waiting.end(), spare_, place_);
      } else {
        place_ = waiting.insert(waiting.end(), this);
      }
      listed_ = true;
      return;
    }
  }
  // Chosen while it was busy: it ends at this wait instead.
  if (close_) close_(round);
}

void TcpAdmission::Ticket::working() {
  std::lock_guard lock(owner_->mutex_);
  // A reclaimed ticket is no longer listed and its node is destroyed, so place_ must not be used
  // then.
  if (listed_) spare_.splice(spare_.end(), owner_->waiting_, place_);
  listed_ = false;
}

void TcpAdmission::leave(Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket.listed_) waiting_.erase(ticket.place_);
  ticket.listed_ = false;
  // Reclaiming has already taken its tickets out of this count; the address count below is held
  // until the ticket dies.
  if (ticket.counted_) --connections_;
  const auto it = per_address_.find(ticket.ip_);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

void TcpAdmission::run(std::vector<Close>& closes) {
  for (auto& c : closes) {
    if (c.close) c.close(c.round);
  }
}

std::vector<TcpAdmission::Close> TcpAdmission::reclaim_locked() {
  // As nginx drains its reusable connections: an eighth of those waiting, 1 to 32.
  const std::size_t batch = std::clamp<std::size_t>(waiting_.size() / 8, 1, kReclaimBatch);
  // 80 waiting give a batch of 10, 5 give 1 and 1000 give 32; with none waiting the result is
  // empty.
  std::vector<Close> closes;
  while (closes.size() < batch && !waiting_.empty()) {
    Ticket* oldest = waiting_.front();
    waiting_.pop_front();
    oldest->listed_ = false;
    oldest->reclaimed_ = true;
    if (oldest->counted_) {
      oldest->counted_ = false;
      --connections_;
    }
    // Copied, not moved: a busy ticket chosen here may still call its own close_ from waiting().
    closes.push_back({oldest->close_, oldest->round_});
  }
  return closes;
}

std::expected<std::shared_ptr<TcpAdmission::Ticket>, TcpAdmission::Refusal> TcpAdmission::admit(
    const boost::asio::ip::address& peer, int descriptor) {
  const auto ip = ferrun_core::canonical_peer_ip(peer);
  std::vector<Close> closes;
  bool admitted = false;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = per_address_.find(ip);
        it != per_address_.end() && it->second >= limits_.per_address) {
      // Returned before any reclaiming, so an address at its limit closes nobody's waiting
      // connection.
      return std::unexpected(Refusal::Address);
    }
    // The count is ours; a descriptor numbered inside the reserve means the other users of
    // descriptors have grown into it, which the count cannot see.
    const bool into_reserve =
        descriptor >= 0 &&
        static_cast<std::size_t>(descriptor) + limits_.reserve_kept() / 2 >= limits_.descriptors;
    // With a limit of 1024 and 256 kept, descriptor 896 or higher triggers this even below
    // capacity.
    if (connections_ >= capacity_ || into_reserve) closes = reclaim_locked();
    // Only the count decides: a descriptor inside the reserve reclaims but does not refuse by
    // itself.
    admitted = connections_ < capacity_;
    if (admitted) {
      ++connections_;
      ++per_address_[ip];
    }
  }
  run(closes);
  if (!admitted) return std::unexpected(Refusal::Descriptors);
  return std::make_shared<Ticket>(shared_from_this(), ip);
}

std::size_t TcpAdmission::reclaim_for_accept() {
  std::vector<Close> closes;
  {
    std::lock_guard lock(mutex_);
    closes = reclaim_locked();
  }
  run(closes);
  return closes.size();
}

TcpAdmission::Counts TcpAdmission::counts() const {
  std::lock_guard lock(mutex_);
  return {.connections = connections_,
          .waiting = waiting_.size(),
          .capacity = capacity_,
          .reserve = limits_.reserve_kept()};
}

std::size_t TcpAdmission::from(const boost::asio::ip::address& peer) const {
  std::lock_guard lock(mutex_);
  // Looked up in the same canonical form admit() stores, and reclaimed connections count until
  // their tickets go.
  const auto it = per_address_.find(ferrun_core::canonical_peer_ip(peer));
  return it == per_address_.end() ? 0 : it->second;
}

}  // namespace ferrun_server::serve
