// SessionWatch: what cuts a served connection's reads short, the header and body time-outs
// and the stop signal, made once per connection rather than raced against every read. A
// read binds slot(); a cut emits a cancellation on it, so the read completes with
// operation_aborted as a value and nothing is thrown. One timer serves every wait: it is
// set again only when it fires early, so a request costs a clock read, not a timer
// (re)arm; the stop arrives through one subscription per connection, not a wait parked
// on the signal's lock per request. Everything but the stop's post runs on the session's
// strand.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ferrun_core/sync/shutdown.hpp"

namespace ferrun_server::serve {

class SessionWatch : public std::enable_shared_from_this<SessionWatch> {
 public:
  using Clock = std::chrono::steady_clock;

  // `outer`: the session's own cancellation slot (its task's abort), passed on to a read
  // under watch; unconnected when nobody can abort the session.
  static std::shared_ptr<SessionWatch> start(boost::asio::any_io_executor ex,
                                             const ferrun_core::sync::ShutdownSignal& stop,
                                             boost::asio::cancellation_slot outer) {
    auto watch = std::make_shared<SessionWatch>(Private{}, ex, outer);
    watch->stop_ = stop.subscribe([weak = watch->weak_from_this(), ex = std::move(ex)] {
      boost::asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->on_stop();
      });
    });
    return watch;
  }

  struct Private {};
  SessionWatch(Private, boost::asio::any_io_executor ex, boost::asio::cancellation_slot outer)
      : timer_(std::move(ex)), outer_(outer) {}
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;

  // A read that must end within `limit` from now, or at the stop; it binds slot().
  void begin(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    waiting_ = true;
    timed_out_ = false;
    if (outer_.is_connected()) {
      outer_.assign([this](boost::asio::cancellation_type type) { cut_.emit(type); });
    }
    if (!armed_ || deadline_ < expiry_) arm(deadline_);
  }
  void end() { waiting_ = false; }

  boost::asio::cancellation_slot slot() { return cut_.slot(); }
  // Why the last read under watch was cut: its time-out, or the stop (which stays set).
  bool timed_out() const { return timed_out_; }
  bool stopped() const { return stopped_; }

  // At the session's end: no callback, timer or forwarded abort reaches it afterwards.
  void close() {
    waiting_ = false;
    stop_.reset();
    timer_.cancel();
    if (outer_.is_connected()) outer_.clear();
  }

 private:
  void arm(Clock::time_point at) {
    armed_ = true;
    expiry_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->on_timer();
    });
  }
  void on_timer() {
    armed_ = false;
    if (!waiting_) return;  // the next begin() sets it again
    if (Clock::now() < deadline_) {
      arm(deadline_);
      return;
    }
    timed_out_ = true;
    cut_.emit(boost::asio::cancellation_type::terminal);
  }
  void on_stop() {
    stopped_ = true;
    if (waiting_) cut_.emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::steady_timer timer_;
  boost::asio::cancellation_slot outer_;
  boost::asio::cancellation_signal cut_;
  ferrun_core::sync::ShutdownSignal::Subscription stop_;
  Clock::time_point deadline_{};
  Clock::time_point expiry_{};
  bool armed_ = false;
  bool waiting_ = false;
  bool timed_out_ = false;
  bool stopped_ = false;
};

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
