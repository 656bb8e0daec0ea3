// PendingOp: one parked asynchronous operation of the QUIC layer. It keeps the caller's
// completion handler type-erased, completes it on the handler's associated executor
// (never inside the initiating call) and forwards a cancellation emitted on the
// handler's slot to the strand that owns the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace ferrun_transport::quic {

namespace asio = boost::asio;
using boost::system::error_code;

// A handler with its type erased, and what it was associated with before that.
// Boost 1.81's any_completion_handler must never be move-assigned (its assignment wraps
// the handler in itself until the stack overflows), so handlers are only ever
// move-constructed here.
template <class Signature>
struct ErasedHandler {
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  asio::any_completion_handler<Signature> handler;
};

// Takes the handler's executor (or `fallback`) and slot before erasing its type.
template <class Signature, class Handler>
ErasedHandler<Signature> erase_handler(Handler&& handler, const asio::any_io_executor& fallback) {
  asio::any_io_executor executor = asio::get_associated_executor(handler, fallback);
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  return ErasedHandler<Signature>{
      std::move(executor), slot,
      asio::any_completion_handler<Signature>(std::forward<Handler>(handler))};
}

template <class... Args>
class PendingOp {
 public:
  using Signature = void(error_code, Args...);
  using Handler = ErasedHandler<Signature>;

  bool armed() const { return handler_.has_value(); }

  // Parks the handler. `strand` owns this op; `on_cancel` runs there when the handler's
  // slot emits while the op is still the one parked (the generation tells).
  void arm(Handler h, const asio::any_io_executor& strand, std::function<void()> on_cancel) {
    handler_.emplace(std::move(h.handler));
    executor_ = std::move(h.executor);
    slot_ = h.slot;
    const auto generation = ++generation_;
    if (slot_.is_connected()) {
      std::weak_ptr<std::uint64_t> alive = alive_;
      slot_.assign([strand, alive, generation,
                    on_cancel = std::move(on_cancel)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(strand, [alive, generation, on_cancel] {
          auto owner = alive.lock();
          if (owner && *owner == generation) on_cancel();
        });
      });
    }
    *alive_ = generation;
  }

  // Completes the parked handler, if any, by posting it to its executor.
  void complete(error_code ec, Args... args) {
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    *alive_ = 0;
    auto slot = slot_;
    slot_ = {};
    asio::post(executor_, [handler = std::move(handler), slot, ec,
                           values = std::make_tuple(std::move(args)...)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::apply([&](auto&&... v) { std::move(handler)(ec, std::move(v)...); }, std::move(values));
    });
  }

 private:
  std::optional<asio::any_completion_handler<Signature>> handler_;
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<std::uint64_t> alive_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace ferrun_transport::quic
