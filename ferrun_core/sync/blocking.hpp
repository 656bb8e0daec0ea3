// run_blocking: the one road from a runtime worker to the blocking pool. The function
// runs on a pool thread; the awaiting task resumes on its own executor with the result,
// or with the exception the function threw. Blocking work cannot be interrupted, so a
// cancelled caller still waits for the function to return.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ferrun_core::sync {

namespace asio = boost::asio;

// The pool for file I/O, folder walks, child waits and other blocking work.
using BlockingPool = asio::thread_pool;
using BlockingExecutor = asio::thread_pool::executor_type;

namespace detail {

template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class R>
using BlockingOutcome = std::variant<std::exception_ptr, BlockingValue<R>>;

template <class F>
BlockingOutcome<std::invoke_result_t<F&>> run_catching(F& fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = BlockingOutcome<R>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(fn);
      return Outcome(std::in_place_index<1>);
    } else {
      return Outcome(std::in_place_index<1>, std::invoke(fn));
    }
  } catch (...) {
    return Outcome(std::in_place_index<0>, std::current_exception());
  }
}

// g++ 12 destroys an aggregate temporary twice when it sits inside a co_await
// expression, and a closure with owning captures is one: `co_await run_blocking(pool,
// [fs = fs_] {...})` frees `fs` twice. Such function objects are refused below; name
// them first and pass the name.
template <class F>
inline constexpr bool kSafeBlockingFunction =
    std::is_lvalue_reference_v<F> || std::is_trivially_destructible_v<std::remove_cvref_t<F>>;

template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(Executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = BlockingOutcome<R>;

  auto initiate = [pool](auto handler, F work) {
    // Keeps the caller's executor running while the function is away on the pool.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [handler = std::move(handler), guard = std::move(guard),
                      work = std::optional<F>(std::move(work))]() mutable {
      Outcome result = run_catching(*work);
      // What the function owns is released before the caller resumes, and so is every
      // copy of the caller's executor this thread holds (posting makes some): the caller
      // may tear its context down as soon as it has resumed, and a copy let go after
      // that touches freed memory. The completion waits the moment it takes.
      work.reset();
      auto released = std::make_shared<std::atomic<bool>>(false);
      {
        auto home = asio::get_associated_executor(handler);
        asio::post(home, [handler = std::move(handler), guard = std::move(guard),
                          result = std::move(result), released]() mutable {
          released->wait(false, std::memory_order_acquire);
          guard.reset();
          std::move(handler)(std::move(result));
        });
      }
      released->store(true, std::memory_order_release);
      released->notify_one();
    });
  };
  auto outcome = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));

  if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
  if constexpr (!std::is_void_v<R>) co_return std::move(std::get<1>(outcome));
}

}  // namespace detail

template <class Executor, class F>
requires asio::execution::is_executor<Executor>::value asio::awaitable < std::invoke_result_t <
    std::decay_t<F>
& >> run_blocking(Executor pool, F&& fn) {
  static_assert(detail::kSafeBlockingFunction<F>,
                "name a function object that owns captures before passing it to run_blocking "
                "(g++ 12 destroys such temporaries twice inside co_await)");
  return detail::run_blocking_on(std::move(pool), std::decay_t<F>(std::forward<F>(fn)));
}

template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(BlockingPool& pool, F&& fn) {
  return run_blocking(pool.get_executor(), std::forward<F>(fn));
}

// The text of what a blocking task threw, for the error that reports the failed task.
inline std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace ferrun_core::sync
