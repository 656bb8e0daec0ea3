// SessionWatch: what cuts a served connection's reads short, the header and body time-outs,
// the stop signal and the server closing a waiting connection to free its descriptor, made
// once per connection rather than raced against every read. A
// read binds slot(); a cut emits a cancellation on it, so the read completes with
// operation_aborted as a value and nothing is thrown.
// WatchClock: the one timer and the one stop subscription behind the watches of a
// connection. A TCP session makes a clock of its own; the streams of a QUIC connection,
// one session each, share the connection's, so that a stream costs no timer of its own
// (armed, then cancelled: a wake-up of another worker) and no subscription taken on the
// signal's lock. The timer is set again only when it fires early or a read must end before
// it, so a request costs a clock read, not a timer (re)arm. Everything but the stop's post
// runs on the strand the clock was made for, which every session using it runs on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrun_core/sync/shutdown.hpp"

namespace ferrun_server::serve {

class SessionWatch;

class WatchClock : public std::enable_shared_from_this<WatchClock> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<WatchClock> start(boost::asio::any_io_executor ex,
                                           const ferrun_core::sync::ShutdownSignal& stop) {
    auto clock = std::make_shared<WatchClock>(Private{}, ex);
    clock->stop_ = stop.subscribe([weak = clock->weak_from_this(), ex = std::move(ex)] {
      boost::asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->on_stop();
      });
    });
    return clock;
  }

  struct Private {};
  WatchClock(Private, boost::asio::any_io_executor ex) : timer_(std::move(ex)) {}
  WatchClock(const WatchClock&) = delete;
  WatchClock& operator=(const WatchClock&) = delete;

  // Once its last watch has closed: neither the timer nor the stop reaches it afterwards.
  void close() {
    stop_.reset();
    timer_.cancel();
    armed_ = false;
  }
  std::size_t watches() const { return watches_.size(); }

 private:
  friend class SessionWatch;

  void enrol(SessionWatch& watch);
  void leave(SessionWatch& watch);
  // A read under watch must end by `deadline`.
  void need(Clock::time_point deadline) {
    if (!armed_ || deadline < expiry_) arm(deadline);
  }
  void arm(Clock::time_point at) {
    armed_ = true;
    expiry_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->on_timer();
    });
  }
  void on_timer();
  void on_stop();

  boost::asio::steady_timer timer_;
  ferrun_core::sync::ShutdownSignal::Subscription stop_;
  std::vector<SessionWatch*> watches_;  // each knows its place
  Clock::time_point expiry_{};
  bool armed_ = false;
  bool stopped_ = false;
};

class SessionWatch : public std::enable_shared_from_this<SessionWatch> {
 public:
  using Clock = WatchClock::Clock;

  // A watch with a clock of its own. `outer`: the session's own cancellation slot (its
  // task's abort), passed on to a read under watch; unconnected when nobody can abort the
  // session.
  static std::shared_ptr<SessionWatch> start(boost::asio::any_io_executor ex,
                                             const ferrun_core::sync::ShutdownSignal& stop,
                                             boost::asio::cancellation_slot outer) {
    auto watch = start(WatchClock::start(std::move(ex), stop), outer);
    watch->own_clock_ = true;
    return watch;
  }
  // A watch on a connection's shared clock; call it on the clock's strand.
  static std::shared_ptr<SessionWatch> start(std::shared_ptr<WatchClock> clock,
                                             boost::asio::cancellation_slot outer) {
    auto watch = std::make_shared<SessionWatch>(Private{}, std::move(clock), outer);
    watch->clock_->enrol(*watch);
    return watch;
  }

  struct Private {};
  SessionWatch(Private, std::shared_ptr<WatchClock> clock, boost::asio::cancellation_slot outer)
      : clock_(std::move(clock)), outer_(outer) {}
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // A read that must end within `limit` from now, or at the stop; it binds slot().
  void begin(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    waiting_ = true;
    timed_out_ = false;
    ++round_;
    if (outer_.is_connected()) {
      outer_.assign([this](boost::asio::cancellation_type type) { cut_.emit(type); });
    }
    if (!closed_) clock_->need(deadline_);
  }
  void end() { waiting_ = false; }

  boost::asio::cancellation_slot slot() { return cut_.slot(); }
  // Why the last read under watch was cut: its time-out, or the stop (which stays set).
  bool timed_out() const { return timed_out_; }
  bool stopped() const { return stopped_; }
  bool reclaimed() const { return reclaimed_; }

  // Which read under watch is the current one: reclaim() cuts only the read it names.
  std::uint64_t round() const { return round_; }
  // The server needs the connection's descriptor: cuts the read of `round` if it still
  // waits. On the watch's strand.
  void reclaim(std::uint64_t round) {
    if (!waiting_ || round != round_) return;
    reclaimed_ = true;
    cut(false);
  }

  // At the session's end: no timer, stop or forwarded abort reaches it afterwards.
  void close() {
    waiting_ = false;
    if (!std::exchange(closed_, true)) {
      clock_->leave(*this);
      if (own_clock_) clock_->close();
    }
    if (outer_.is_connected()) outer_.clear();
  }

 private:
  friend class WatchClock;

  // The clock's time has come: cut the read if its own has too; else when it ends.
  bool due(Clock::time_point now) {
    if (!waiting_ || now < deadline_) return false;
    cut(true);
    return true;
  }
  void cut(bool timed_out) {
    waiting_ = false;  // cut once; the session's end() follows
    timed_out_ = timed_out;
    cut_.emit(boost::asio::cancellation_type::terminal);
  }
  void on_stop() {
    stopped_ = true;
    if (waiting_) cut(false);
  }

  std::shared_ptr<WatchClock> clock_;
  boost::asio::cancellation_slot outer_;
  boost::asio::cancellation_signal cut_;
  Clock::time_point deadline_{};
  std::size_t place_ = 0;  // in the clock's list
  std::uint64_t round_ = 0;
  bool own_clock_ = false;
  bool closed_ = false;
  bool waiting_ = false;
  bool timed_out_ = false;
  bool stopped_ = false;
  bool reclaimed_ = false;
};

inline void WatchClock::enrol(SessionWatch& watch) {
  watch.place_ = watches_.size();
  watches_.push_back(&watch);
  if (stopped_) watch.stopped_ = true;
}

inline void WatchClock::leave(SessionWatch& watch) {
  const std::size_t at = watch.place_;
  if (at >= watches_.size() || watches_[at] != &watch) return;
  watches_[at] = watches_.back();
  watches_[at]->place_ = at;
  watches_.pop_back();
}

inline void WatchClock::on_timer() {
  armed_ = false;
  const auto now = Clock::now();
  bool any = false;
  Clock::time_point next{};
  for (auto* watch : watches_) {
    if (watch->due(now) || !watch->waiting_) continue;
    next = any ? std::min(next, watch->deadline_) : watch->deadline_;
    any = true;
  }
  if (any) arm(next);  // the next begin() sets it otherwise
}

inline void WatchClock::on_stop() {
  stopped_ = true;
  for (auto* watch : watches_) watch->on_stop();
}

// Closes the watch when the session's frame goes, whichever way it ends.
class SessionWatchGuard {
 public:
  explicit SessionWatchGuard(std::shared_ptr<SessionWatch> watch) : watch_(std::move(watch)) {}
  SessionWatchGuard(const SessionWatchGuard&) = delete;
  SessionWatchGuard& operator=(const SessionWatchGuard&) = delete;
  ~SessionWatchGuard() { watch_->close(); }
  SessionWatch& operator*() const { return *watch_; }
  SessionWatch* operator->() const { return watch_.get(); }

 private:
  std::shared_ptr<SessionWatch> watch_;
};

}  // namespace ferrun_server::serve
