// TcpAdmission: which accepted TCP connections the server keeps. One address holds at most
// kTcpConnectionsPerAddress of them; all of them together leave a reserve of the process's
// descriptors free for library files, folders and the jobs' pipes. Once the connections
// reach that reserve, those that wait for a request header (kept alive between requests, or
// not yet sent one) are closed oldest first, a few at a time; only while none waits is a new
// connection refused. The counts are the server's, shared by every copy of its context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ferrun_server::serve {

// Descriptors kept free of connections (at most a quarter of a small limit).
inline constexpr std::size_t kDescriptorReserve = 256;
inline constexpr std::size_t kTcpConnectionsPerAddress = 256;
// Waiting connections closed at once when the reserve is reached, at most.
inline constexpr std::size_t kReclaimBatch = 32;

struct AdmissionLimits {
  std::size_t descriptors = 0;  // the soft limit
  std::size_t in_use = 0;       // open before any connection: listeners, logs, the runtime
  std::size_t reserve = kDescriptorReserve;
  std::size_t per_address = kTcpConnectionsPerAddress;

  // The process's limit and its descriptors open now.
  static AdmissionLimits of_this_process();
  // Connections the limit leaves room for beside the reserve; at least one.
  std::size_t capacity() const;
  std::size_t reserve_kept() const;
};

class TcpAdmission : public std::enable_shared_from_this<TcpAdmission> {
 public:
  explicit TcpAdmission(AdmissionLimits limits = AdmissionLimits::of_this_process());
  TcpAdmission(const TcpAdmission&) = delete;
  TcpAdmission& operator=(const TcpAdmission&) = delete;

  // An admitted connection, held by its task; dropping it counts the connection gone.
  class Ticket {
   public:
    Ticket(std::shared_ptr<TcpAdmission> owner, boost::asio::ip::address ip);
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // How the connection's wait for a header is ended: `close(round)` ends the wait of that
    // round if it still lasts; it may be called from any thread. Set once, before waiting().
    void on_close(std::function<void(std::uint64_t)> close);
    // The connection waits for a request header (its wait `round`). A connection already
    // chosen to close is closed at once.
    void waiting(std::uint64_t round);
    // A header arrived: the connection is busy until it waits again.
    void working();

   private:
    friend class TcpAdmission;
    std::shared_ptr<TcpAdmission> owner_;
    boost::asio::ip::address ip_;
    std::list<Ticket*>::iterator place_;
    // The node of waiting_ while the connection works, moved back when it waits again:
    // a kept-alive connection's waits list it with no allocation per request.
    std::list<Ticket*> spare_;
    std::function<void(std::uint64_t)> close_;
    std::uint64_t round_ = 0;
    bool listed_ = false;
    bool counted_ = true;  // among the connections within the capacity
    bool reclaimed_ = false;
  };

  enum class Refusal : std::uint8_t { Address, Descriptors };

  // A connection from `peer` accepted as `descriptor`: its ticket, or why it must be closed.
  // May close waiting connections to make room.
  std::expected<std::shared_ptr<Ticket>, Refusal> admit(const boost::asio::ip::address& peer,
                                                        int descriptor);
  // An accept failed for want of descriptors: closes a batch of waiting connections so that
  // the next accept finds some; returns how many.
  std::size_t reclaim_for_accept();

  struct Counts {
    std::size_t connections = 0;  // within the capacity
    std::size_t waiting = 0;
    std::size_t capacity = 0;
    std::size_t reserve = 0;
    bool operator==(const Counts&) const = default;
  };
  Counts counts() const;
  std::size_t from(const boost::asio::ip::address& peer) const;

 private:
  struct Close {
    std::function<void(std::uint64_t)> close;
    std::uint64_t round = 0;
  };
  // Under mutex_: takes the oldest waiting connections out of the count; their closes are
  // run once the lock is let go.
  std::vector<Close> reclaim_locked();
  static void run(std::vector<Close>& closes);
  void leave(Ticket& ticket);

  const AdmissionLimits limits_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Ticket*> waiting_;  // oldest first
  std::unordered_map<boost::asio::ip::address, std::size_t> per_address_;
  std::size_t connections_ = 0;
};

}  // namespace ferrun_server::serve
