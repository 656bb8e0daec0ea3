// race check: it starts threads.
// The allocator's upkeep beside the library's events: every event goes on, and a burst of
// library changes costs one give-back, run on the pool, while other events cost none.
#include "ferrun_gui/compose/memory_upkeep.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ferrun_gui::compose::memory_upkeep_test {
namespace {

using ferrun_core::LibraryEvent;

struct Recorder final : ferrun_core::EventSink {
  std::mutex mutex;
  std::vector<LibraryEvent> events;
  void emit(LibraryEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
};

std::atomic<int> gave_back{0};
void count_give_back() {
  ++gave_back;
}

TEST(MemoryUpkeep, ABurstOfLibraryChangesGivesBackOnceAndEveryEventGoesOn) {
  struct Case {
    int library_events;
    int other_events;
    int give_backs;
  };
  for (const Case c : {Case{1, 0, 1}, Case{500, 3, 1}, Case{0, 4, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.library_events << " library events");
    gave_back = 0;
    boost::asio::io_context runtime;
    boost::asio::thread_pool pool(2);
    const auto inner = std::make_shared<Recorder>();
    const auto sink = memory_upkeep_sink(inner, runtime.get_executor(), pool.get_executor(),
                                         count_give_back, std::chrono::milliseconds(0));
    // The whole burst comes before the runtime runs the upkeep's timer.
    for (int i = 0; i < c.library_events; ++i) {
      sink->emit(LibraryEvent::Library{static_cast<std::uint64_t>(i)});
      if (i < c.other_events) sink->emit(LibraryEvent::ShuttingDown{});
    }
    for (int i = c.library_events; i < c.other_events; ++i) {
      sink->emit(LibraryEvent::ShuttingDown{});
    }
    runtime.run();
    // A change after the give-back was sent off asks for another; a few of them, for one.
    for (int i = 0; i < 3; ++i) sink->emit(LibraryEvent::Library{9});
    runtime.restart();
    runtime.run();
    pool.join();
    EXPECT_EQ(gave_back.load(), c.give_backs + 1);
    EXPECT_EQ(inner->events.size(),
              static_cast<std::size_t>(c.library_events + c.other_events + 3));
  }
}

}  // namespace
}  // namespace ferrun_gui::compose::memory_upkeep_test
