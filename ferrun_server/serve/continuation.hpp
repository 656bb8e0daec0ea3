// as_continuation(token): marks a connection's own next step as the continuation of the
// step that started it. A socket operation that completes at once (a write the send
// buffer takes whole, a read of bytes already there) is then queued on the thread that
// started it instead of being handed to the runtime's shared queue with a wake of an
// idle thread: a kept-alive connection's request-answer round stays on one thread rather
// than hopping between the runtime's threads through a futex at every step.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>

namespace ferrun_server::serve {

template <class Token>
struct AsContinuation {
  Token token;
};

template <class Token>
AsContinuation<std::decay_t<Token>> as_continuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  const Handler& inner() const noexcept { return handler_; }

  // Found by asio through argument-dependent lookup.
  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

 private:
  Handler handler_;
};

}  // namespace ferrun_server::serve

namespace boost::asio {

// The executor, allocator and cancellation slot are the wrapped handler's.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, ferrun_server::serve::ContinuationHandler<Handler>,
                  DefaultCandidate> {
  using type = typename Associator<Handler, DefaultCandidate>::type;
  static type get(const ferrun_server::serve::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.inner());
  }
  static auto get(const ferrun_server::serve::ContinuationHandler<Handler>& h,
                  const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.inner(), c)) {
    return Associator<Handler, DefaultCandidate>::get(h.inner(), c);
  }
};

// Built on the wrapped token's own result, as asio's as_tuple is, so that callers that
// still name the result's return_type (Beast's test stream) find it.
template <class Token, class... Signatures>
struct async_result<ferrun_server::serve::AsContinuation<Token>, Signatures...>
    : async_result<Token, Signatures...> {
  using Base = async_result<Token, Signatures...>;

  template <class Initiation>
  struct Wrapped {
    Initiation initiation;
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) && {
      std::move(initiation)(ferrun_server::serve::ContinuationHandler<std::decay_t<Handler>>(
                                std::forward<Handler>(handler)),
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return Base::initiate(Wrapped<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
                          token.token, std::forward<Args>(args)...);
  }
};

}  // namespace boost::asio
