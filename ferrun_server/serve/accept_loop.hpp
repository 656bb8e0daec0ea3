// The accept loop both transports run: take the next connection or stop, hand each one to
// a task of the loop's set, pause after a failed accept that may be retried, and at the
// stop let the transport wind its connections down before the "stopped" notice goes out.
//
// An Acceptor has:
//   awaitable<std::expected<Connection, AcceptFailure>> accept();
//   void serve(TaskSet& tasks, Connection connection, ShutdownSignal stop);
//   awaitable<void> finish(std::shared_ptr<TaskSet> tasks);  // after the loop, once
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "ferrun_core/sync/oneshot.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_core/sync/task_set.hpp"
#include "ferrun_core/sync/within.hpp"

namespace ferrun_server::serve {

inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Why accept() gave no connection: a failure worth another try after a pause, or the end
// of what the listener will ever accept.
struct AcceptFailure {
  bool retry = false;
};

template <class Acceptor>
boost::asio::awaitable<void> accept_loop(Acceptor acceptor, ferrun_core::sync::ShutdownSignal stop,
                                         ferrun_core::sync::OneshotSender<std::monostate> stopped) {
  using namespace boost::asio::experimental::awaitable_operators;
  namespace sync = ferrun_core::sync;
  auto tasks = std::make_shared<sync::TaskSet>(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto turn = co_await (sync::shutdown_signal_wait(stop) || acceptor.accept());
    if (turn.index() == 0) break;
    auto& accepted = std::get<1>(turn);
    if (!accepted) {
      if (!accepted.error().retry) break;
      auto pause =
          co_await (sync::shutdown_signal_wait(stop) || sync::sleep_for(kAcceptRetryPause));
      if (pause.index() == 0) break;
      continue;
    }
    acceptor.serve(*tasks, std::move(*accepted), stop);
  }
  co_await acceptor.finish(tasks);
  stopped.send(std::monostate{});
}

}  // namespace ferrun_server::serve
