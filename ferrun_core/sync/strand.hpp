// run_on_own_strand: awaits a task on a fresh strand of the caller's executor. The
// awaitable operators (`a || b`) start their branches on the awaiting coroutine's
// executor and cancel the losers from the winner's thread, which on a multi-threaded
// runtime is only safe when every branch runs on one strand.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_core::sync {

// The caller's cancellation reaches the task on the task's strand, through a signal that
// every pending forward keeps alive. (Asio's own forwarding, for a co_spawn awaited from
// another executor, posts a pointer into the caller's slot, which the caller frees once it
// resumes: a cancel that races the task's end then touches freed memory.)
template <class T>
boost::asio::awaitable<T> run_on_own_strand(boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([strand, signal](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(
      strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace ferrun_core::sync
