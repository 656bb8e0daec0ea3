// One blocking step of the composition: the function runs on the blocking pool, and a
// throw comes back as the task's failure text instead of an exception, so that each step
// can turn it into its own error.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "ferrun_core/sync/blocking.hpp"

namespace ferrun_gui::compose {

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking_step(
    ferrun_core::sync::BlockingExecutor pool, F& fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await ferrun_core::sync::run_blocking(pool, fn);
      co_return std::expected<void, std::string>{};
    } else {
      co_return co_await ferrun_core::sync::run_blocking(pool, fn);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::expected<R, std::string>(std::unexpect,
                                          ferrun_core::sync::exception_text(failure));
}

}  // namespace ferrun_gui::compose
