// run_on_own_strand: awaits a task on a fresh strand of the caller's executor. The
// awaitable operators (`a || b`) start their branches on the awaiting coroutine's
// executor and cancel the losers from the winner's thread, which on a multi-threaded
// runtime is only safe when every branch runs on one strand.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_core::sync {

template <class T>
boost::asio::awaitable<T> run_on_own_strand(boost::asio::awaitable<T> task) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
}

}  // namespace ferrun_core::sync
