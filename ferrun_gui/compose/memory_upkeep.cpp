// The allocator's upkeep after library changes.
#include "ferrun_gui/compose/memory_upkeep.hpp"

#include <atomic>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ferrun_gui::compose {

namespace {

// Passes events on to the inner sink and lets a library change start a timer, whose end posts the
// give-back call to the pool. The atomic flag ties the two sides together: emitting sets it, the
// timer's end clears it, and changes in between start nothing new. The object must be owned by a
// shared_ptr, since the pending timer and the posted call keep it alive through shared_from_this.
class UpkeepSink final : public ferrun_core::EventSink,
                         public std::enable_shared_from_this<UpkeepSink> {
 public:
  UpkeepSink(std::shared_ptr<ferrun_core::EventSink> inner, boost::asio::any_io_executor runtime,
             ferrun_core::sync::BlockingExecutor pool, void (*give_back)(),
             std::chrono::milliseconds delay)
      : inner_(std::move(inner)),
        runtime_(std::move(runtime)),
        pool_(std::move(pool)),
        give_back_(give_back),
        delay_(delay) {}

  void emit(ferrun_core::LibraryEvent event) override {
    // Read before the event is moved into the inner sink.
    const bool library = std::holds_alternative<ferrun_core::LibraryEvent::Library>(event.value);
    if (inner_) inner_->emit(std::move(event));
    // The exchange lets one of several concurrent callers schedule. With a delay of 1000 ms,
    // changes at 0, 300 and 900 ms share the run due at 1000 ms.
    if (library && !scheduled_.exchange(true)) schedule();
  }

 private:
  void schedule() {
    auto timer = std::make_shared<boost::asio::steady_timer>(runtime_, delay_);
    // The handler holds the timer too, because destroying it would cancel the wait.
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
      if (ec) {
        // Without this reset a failed wait would block every later give-back.
        self->scheduled_ = false;
        return;
      }
      // Changes from here on ask for the next one.
      self->scheduled_ = false;
      boost::asio::post(self->pool_, [self] { self->give_back_(); });
    });
  }

  std::shared_ptr<ferrun_core::EventSink> inner_;
  boost::asio::any_io_executor runtime_;
  ferrun_core::sync::BlockingExecutor pool_;
  void (*give_back_)();
  std::chrono::milliseconds delay_;
  std::atomic<bool> scheduled_{false};
};

}  // namespace

std::shared_ptr<ferrun_core::EventSink> memory_upkeep_sink(
    std::shared_ptr<ferrun_core::EventSink> inner, boost::asio::any_io_executor runtime,
    ferrun_core::sync::BlockingExecutor pool, void (*give_back)(),
    std::chrono::milliseconds delay) {
  return std::make_shared<UpkeepSink>(std::move(inner), std::move(runtime), std::move(pool),
                                      give_back, delay);
}

}  // namespace ferrun_gui::compose
