// The shutdown's steps in their order, with the drain's time limit.
#include "ferrun_server/engine/shutdown_sequence.hpp"

#include <utility>
#include <vector>

#include "ferrun_core/log.hpp"
#include "ferrun_core/sync/strand.hpp"
#include "ferrun_core/sync/within.hpp"
#include "ferrun_server/engine/publication.hpp"
#include "ferrun_server/engine/tasks.hpp"

namespace ferrun_server::engine {

namespace asio = boost::asio;

namespace {

// How long the shutdown waits for open connections before it drops them.
constexpr std::chrono::seconds kShutdownDrain{2};

// The sets run on their own, so joining them one by one takes as long as the slowest, not the sum.
// For sets that need 1 s and 1.5 s the wait is about 1.5 s. The vector is taken by value so that
// the coroutine keeps the sets alive.
asio::awaitable<void> join_in_order(std::vector<std::shared_ptr<ferrun_core::sync::TaskSet>> sets) {
  for (const auto& set : sets) co_await set->join();
}

// Applying nullopt is what withdraws the advertisement; without an advertiser there is nothing to
// do.
asio::awaitable<void> withdraw_advertisement(std::shared_ptr<advertise::Advertiser> advertiser,
                                             ferrun_core::sync::BlockingExecutor blocking) {
  if (!advertiser) co_return;
  try {
    (void)co_await advertise::advertiser_apply(std::move(advertiser), std::move(blocking),
                                               std::nullopt);
  } catch (...) {
    // A failed withdrawal changes nothing for a server that is going away.
  }
}

}  // namespace

// The background tasks end only after the drain, so the status task goes on publishing connection
// figures while clients finish. They must have ended before the final publish.
asio::awaitable<void> engine_shutdown(std::shared_ptr<ServerEngine> e) {
  publish_with(*e->shared, [](EngineStatus& s) { s.status = ServerStatus::Stopping{}; });

  std::vector<std::shared_ptr<ferrun_core::sync::TaskSet>> accepts;
  for (auto& slot : e->listeners) {
    // Taking the listener empties its slot; slots that hold none are passed over. The released
    // task set is kept so that it can be joined or aborted below.
    if (auto listener = slot.take()) {
      listener_trigger_stop(*listener);
      accepts.push_back(listener_release(std::move(*listener)));
    }
  }
  // The withdrawal runs beside the drain and shares its time limit, so a slow one does not delay
  // the closing of connections.
  auto withdrawal = std::make_shared<ferrun_core::sync::TaskSet>(e->listener_config.executor);
  withdrawal->spawn(withdraw_advertisement(e->advertiser, e->blocking));
  // A new empty set takes the old one's place, so the engine's pointer stays valid.
  auto drains = std::exchange(
      e->drain_tasks, std::make_shared<ferrun_core::sync::TaskSet>(e->listener_config.executor));

  // A copy, because the list is moved into the wait while the accept sets are needed again if time
  // runs out.
  auto waited = accepts;
  waited.push_back(drains);
  waited.push_back(withdrawal);
  const bool in_time = co_await ferrun_core::sync::run_on_own_strand(
      ferrun_core::sync::within(join_in_order(std::move(waited)), kShutdownDrain));
  if (!in_time) {
    ferrun_core::log::warn(kEngineLogTarget,
                           "some connections did not finish in time and were dropped");
    for (const auto& accept : accepts) accept->abort_all();
    drains->abort_all();
  }

  for (auto& task : e->background_tasks) {
    // The stop has to come before the join: the task bodies loop until it is set, so joining first
    // would wait without end.
    task.stop.trigger();
    co_await task.task->join();
  }
  e->background_tasks.clear();
  e->advertising = false;

  publish_with(*e->shared, [](EngineStatus& s) {
    s.status = ServerStatus::Stopped{};
    s.tcp_address.reset();
    s.quic_address.reset();
    s.udp_buffers.reset();
    s.advertising = false;
    s.messages.clear();
  });
}

}  // namespace ferrun_server::engine
