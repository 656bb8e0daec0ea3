// A stream's body, written by the connection through its wire (write_to), or read piece
// by piece (next); parked on its loop's shard while it has nothing to send.
#include "ferrun_server/api/event_stream.hpp"

#include <array>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ferrun_server/http/body_wire.hpp"

namespace ferrun_server::api {

namespace asio = boost::asio;

namespace {

using boost::system::error_code;

// One stream's body: the frames of the hub from where the stream opened. Written by the
// connection through its wire (write_to), or read piece by piece (next).
class HubStream final : public http::WiredBodySource,
                        public std::enable_shared_from_this<HubStream> {
 public:
  // Served on `ex`, the connection's executor: the hub writes to it on that loop.
  HubStream(std::shared_ptr<EventHub> hub, const asio::any_io_executor& ex, HubFrame opening,
            std::uint64_t cursor)
      : hub_(std::move(hub)), shard_(hub_->shard_for(ex)), opening_(std::move(opening)) {
    parking_.cursor = cursor;
    parking_.opened_at = opening_.library_revision.value_or(0);
    hub_->stream_opened();
  }
  ~HubStream() override {
    {
      std::lock_guard lock(shard_.mutex);
      shard_.unpark(parking_);
    }
    parking_.bell.reset();
    current_.reset();
    opening_.frame.reset();
    hub_->stream_closed();
  }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }

  asio::awaitable<std::expected<std::string_view, http::BodyError>> next() override {
    if (!parking_.bell) parking_.bell.emplace(co_await asio::this_coro::executor, 1);
    for (;;) {
      Step step;
      take(step, nullptr, false, 1);
      if (step.kind == Step::Write) {
        current_ = std::move(step.holds[0]);
        co_return step.parts[0];
      }
      if (step.kind != Step::Wait) co_return std::string_view();
      auto [ec] = co_await parking_.bell->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        leave();
        co_return std::string_view();
      }
    }
  }

  asio::awaitable<error_code> write_to(http::BodyWire& wire) override {
    if (!parking_.bell) parking_.bell.emplace(co_await asio::this_coro::executor, 1);
    // Before any park: the hub reads it only while the stream is parked.
    parking_.chunked = wire.chunked();
    // Whatever ends this, the hub must not write to the wire afterwards.
    struct Leave {
      HubStream& self;
      ~Leave() { self.leave(); }
    } leaving{*this};
    (void)wire.watch_peer([weak = weak_from_this()](error_code ec) {
      if (auto self = weak.lock()) self->peer_gone(ec);
    });
    const bool direct = wire.direct();
    for (;;) {
      Step step;
      take(step, direct ? &wire : nullptr, wire.chunked(), http::kWireGather);
      switch (step.kind) {
        case Step::Write:
          if (auto ec = co_await wire.write(std::span(step.parts.data(), step.count))) co_return ec;
          break;
        case Step::Wait: {
          auto [ec] = co_await parking_.bell->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return asio::error::operation_aborted;
          break;
        }
        case Step::End:
          co_return error_code{};
        case Step::Fail:
          co_return step.error;
      }
    }
  }

 private:
  // What the stream's task does next: write these pieces, wait to be rung, end, or fail.
  struct Step {
    enum Kind : std::uint8_t { Write, Wait, End, Fail } kind = Wait;
    std::array<std::string_view, http::kWireGather> parts{};
    std::array<SharedFrame, http::kWireGather> holds{};  // what the parts point into
    std::size_t count = 0;
    error_code error;

    void add(SharedFrame frame, std::string_view part) {
      parts[count] = part;
      holds[count] = std::move(frame);
      ++count;
      kind = Write;
    }
  };

  // Takes up to `most` pieces: the opening frame, the rest of a frame the hub wrote in
  // part, then the ring from the cursor. With nothing to send the stream parks, for the
  // hub to write to `wire` itself or, without one, to ring it; after the last frame it
  // says bye once, then ends.
  void take(Step& step, http::BodyWire* wire, bool chunked, std::size_t most) {
    if (opening_.frame) {
      auto f = std::exchange(opening_.frame, nullptr);
      step.add(f, f->on(chunked));
      if (step.count == most) return;
    }
    std::lock_guard shard_lock(shard_.mutex);
    shard_.unpark(parking_);
    if (parking_.failed) {
      step = Step{};
      step.kind = Step::Fail;
      step.error = parking_.failed;
      return;
    }
    if (parking_.rest) {
      auto f = std::exchange(parking_.rest, nullptr);
      step.add(f, f->on(chunked).substr(parking_.rest_at));
      if (step.count == most) return;
    }
    auto& core = hub_->core();
    const auto& ring = hub_->ring();
    bool overrun = false;
    {
      std::lock_guard lock(core.mutex);
      if (core.tail - parking_.cursor > ring.size()) {
        // What was missed is replaced by where the library now stands.
        parking_.cursor = core.tail;
        overrun = true;
      }
      while (!overrun && parking_.cursor < core.tail && step.count < most) {
        const auto& f = ring[parking_.cursor % ring.size()];
        ++parking_.cursor;
        if (f.library_revision && *f.library_revision <= parking_.opened_at)
          continue;  // the stream opened at it
        step.add(f.frame, f.frame->on(chunked));
      }
      if (!overrun && step.count == 0) {
        if (!core.ended) {
          shard_.park(parking_);
          parking_.wire = wire;
          step.kind = Step::Wait;
          return;
        }
        if (said_bye_) {
          step.kind = Step::End;
          return;
        }
        said_bye_ = true;
        step.add(hub_->bye(), hub_->bye()->on(chunked));
        return;
      }
    }
    if (overrun) {
      auto f = hub_->library_frame(hub_->current_revision()).frame;
      step.add(f, f->on(chunked));
    }
  }

  // The stream leaves the hub's hands: no write of the hub's can follow.
  void leave() {
    std::lock_guard lock(shard_.mutex);
    shard_.unpark(parking_);
  }

  void peer_gone(error_code ec) {
    std::lock_guard lock(shard_.mutex);
    if (!parking_.failed) parking_.failed = ec;
    if (parking_.parked) shard_.wake(parking_);
  }

  std::shared_ptr<EventHub> hub_;
  HubShard& shard_;
  HubFrame opening_;
  bool said_bye_ = false;
  HubParking parking_;
  SharedFrame current_;
};

}  // namespace

std::shared_ptr<http::BodySource> hub_stream_new(std::shared_ptr<EventHub> hub,
                                                 const asio::any_io_executor& ex, HubFrame opening,
                                                 std::uint64_t cursor) {
  return std::make_shared<HubStream>(std::move(hub), ex, std::move(opening), cursor);
}

}  // namespace ferrun_server::api
