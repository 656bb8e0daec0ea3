// The watches of one connection on one shared clock: each read is cut at its own time-out
// and no sooner, also when the clock's timer was set for another read that ended early;
// the stop cuts every waiting read of the clock; a closed watch is never touched again.
#include "ferrun_server/serve/session_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace ferrun_server::serve::session_watch_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One watch and when its read was cut, seen through the slot a read would bind.
struct Watched {
  std::shared_ptr<SessionWatch> watch;
  std::optional<Clock::time_point> cut_at;
  int cuts = 0;

  explicit Watched(std::shared_ptr<SessionWatch> w) : watch(std::move(w)) { bind(); }
  void bind() {
    watch->slot().assign([this](asio::cancellation_type) {
      ++cuts;
      cut_at = Clock::now();
    });
  }
};

struct Fixture {
  asio::io_context io;
  asio::strand<asio::any_io_executor> strand{asio::make_strand(io.get_executor())};
  ferrun_core::sync::ShutdownSignal stop;
  std::shared_ptr<WatchClock> clock = WatchClock::start(strand, stop);

  std::unique_ptr<Watched> watch() {
    return std::make_unique<Watched>(SessionWatch::start(clock, {}));
  }
  // Runs `step` on the strand after `delay`.
  template <class F>
  void at(Clock::duration delay, F step) {
    auto timer = std::make_shared<asio::steady_timer>(strand, delay);
    timer->async_wait([timer, step](const boost::system::error_code&) { step(); });
  }
  void run_for(Clock::duration d) { io.run_for(d); }
};

// A close asked for one wait does not cut a later one: the server chose the connection
// while it waited, but a header came before the close reached its strand.
TEST(WatchClock, ReclaimCutsOnlyTheWaitItNames) {
  Fixture f;
  auto w = f.watch();
  f.at(0ms, [&] {
    w->watch->begin(1h);
    const auto chosen = w->watch->round();
    w->watch->end();
    w->watch->begin(1h);
    w->watch->reclaim(chosen);
    EXPECT_EQ(w->cuts, 0);
    EXPECT_FALSE(w->watch->reclaimed());
    w->watch->reclaim(w->watch->round());
  });
  f.run_for(100ms);
  EXPECT_EQ(w->cuts, 1);
  EXPECT_TRUE(w->watch->reclaimed());
  EXPECT_FALSE(w->watch->timed_out());
  EXPECT_FALSE(w->watch->stopped());
  w->watch->close();
}

TEST(WatchClock, EachReadIsCutAtItsOwnTimeOut) {
  struct Case {
    const char* name;
    Clock::duration first_limit;
    std::optional<Clock::duration> first_ends_after;  // none: it waits to its time-out
    Clock::duration second_limit;
  };
  const std::vector<Case> cases{
      {"both wait to their time-outs", 60ms, std::nullopt, 250ms},
      // The timer was set for the first read; it fires early for the second and is set again.
      {"the earlier read ends in time", 60ms, 10ms, 250ms},
      // The later read must end first: the timer moves forward for it.
      {"the later read must end first", 400ms, std::nullopt, 80ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto first = f.watch();
    auto second = f.watch();
    Clock::time_point started{};
    f.at(0ms, [&] {
      started = Clock::now();
      first->watch->begin(c.first_limit);
      second->watch->begin(c.second_limit);
    });
    if (c.first_ends_after) f.at(*c.first_ends_after, [&] { first->watch->end(); });
    f.run_for(std::max(c.first_limit, c.second_limit) + 500ms);

    ASSERT_EQ(second->cuts, 1);
    EXPECT_TRUE(second->watch->timed_out());
    EXPECT_GE(*second->cut_at - started, c.second_limit);
    if (c.first_ends_after) {
      EXPECT_EQ(first->cuts, 0);
      EXPECT_FALSE(first->watch->timed_out());
    } else {
      ASSERT_EQ(first->cuts, 1);
      EXPECT_TRUE(first->watch->timed_out());
      EXPECT_GE(*first->cut_at - started, c.first_limit);
    }
    EXPECT_FALSE(first->watch->stopped());
    first->watch->close();
    second->watch->close();
    f.clock->close();
  }
}

TEST(WatchClock, TheStopCutsEveryWaitingReadAndMarksEveryWatch) {
  Fixture f;
  auto waiting = f.watch();
  auto also_waiting = f.watch();
  auto idle = f.watch();
  f.at(0ms, [&] {
    waiting->watch->begin(30s);
    also_waiting->watch->begin(30s);
  });
  f.at(20ms, [&] { f.stop.trigger(); });
  f.run_for(300ms);
  for (const auto* w : {waiting.get(), also_waiting.get()}) {
    EXPECT_EQ(w->cuts, 1);
    EXPECT_TRUE(w->watch->stopped());
    EXPECT_FALSE(w->watch->timed_out());
  }
  EXPECT_EQ(idle->cuts, 0);
  EXPECT_TRUE(idle->watch->stopped());

  // A watch joining after the stop knows it at once.
  std::unique_ptr<Watched> late;
  asio::post(f.strand, [&] { late = f.watch(); });
  f.io.restart();
  f.run_for(50ms);
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->watch->stopped());
  for (auto* w : {waiting.get(), also_waiting.get(), idle.get(), late.get()}) w->watch->close();
  EXPECT_EQ(f.clock->watches(), 0u);
  f.clock->close();
}

TEST(WatchClock, AClosedWatchIsNeitherCutNorStopped) {
  Fixture f;
  auto closed = f.watch();
  auto open = f.watch();
  f.at(0ms, [&] {
    closed->watch->begin(40ms);
    open->watch->begin(40ms);
    closed->watch->close();
  });
  f.at(150ms, [&] { f.stop.trigger(); });
  f.run_for(400ms);
  EXPECT_EQ(closed->cuts, 0);
  EXPECT_FALSE(closed->watch->stopped());
  EXPECT_EQ(open->cuts, 1);
  EXPECT_TRUE(open->watch->timed_out());
  EXPECT_TRUE(open->watch->stopped());
  EXPECT_EQ(f.clock->watches(), 1u);
  open->watch->close();
  f.clock->close();
}

}  // namespace
}  // namespace ferrun_server::serve::session_watch_test
