// One HTTP/1.1 connection served over any byte stream (a TCP socket, a QUIC
// bidirectional stream): requests are read one after another, each passes the connection
// layers and the router, and its answer is written before the next request is read, so
// pipelined requests are answered in order. Keep-alive follows the request and the
// answer; HEAD gets no body; an oversized or malformed header, or framing that two
// parties could read two ways, gets its status and the connection closes.
// Only the header is read before the router runs: the body is read when the route asks
// for it (after the local-network filter), under the body time-out and the budget of bodies
// in flight, charged as its bytes arrive to the server and to the peer's address;
// "Expect: 100-continue" is answered then. A body its route did not take closes the
// connection after the answer.
// While a TCP connection waits for a header, the server may close it to free its
// descriptor (TcpAdmission): it ends as if the peer had left.
// The header of each request must arrive within the header time-out, also while a
// kept-alive connection waits idle. When the stop signal is set, a waiting connection
// closes at once and a busy one closes after its current answer.
// A body that writes itself (the event stream) gets the connection's wire instead of being
// read piece by piece.
// Run it on a strand: the time-outs and the stop cut its reads from handlers on that
// strand (SessionWatch).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "ferrun_core/events.hpp"
#include "ferrun_core/sync/shutdown.hpp"
#include "ferrun_server/api/error.hpp"
#include "ferrun_server/api/router.hpp"
#include "ferrun_server/http/transfer_whole.hpp"
#include "ferrun_server/serve/continuation.hpp"
#include "ferrun_server/serve/file_send.hpp"
#include "ferrun_server/serve/response_head.hpp"
#include "ferrun_server/serve/session_end.hpp"
#include "ferrun_server/serve/session_options.hpp"
#include "ferrun_server/serve/session_watch.hpp"
#include "ferrun_server/serve/stream_wire.hpp"
#include "ferrun_transport/connection_context.hpp"

namespace ferrun_server::serve {

namespace detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// A body read into a string that grows with the bytes that came: the string body reserves
// what the header announces before any of it arrives.
struct ArrivingBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      std::size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        const asio::const_buffer piece = *it;
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The header's fields live in the connection's arena (RequestArena), emptied between
// requests, instead of in an allocation of their own each.
using Parser = bhttp::request_parser<ArrivingBody, std::pmr::polymorphic_allocator<char>>;

// Where one request's parsed fields are kept: a block in the connection's frame that holds
// a usual header whole; a larger one takes more from the heap until the request is done.
// What it holds is bounded by the header limit.
class RequestArena {
 public:
  RequestArena() = default;
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;

  // A parser for the next request; the last one must be gone.
  void next_request(std::optional<Parser>& parser) {
    parser.reset();
    memory_.release();
    parser.emplace(std::piecewise_construct, std::make_tuple(),
                   std::make_tuple(std::pmr::polymorphic_allocator<char>(&memory_)));
  }

 private:
  alignas(std::max_align_t) std::array<std::byte, 2048> block_{};
  std::pmr::monotonic_buffer_resource memory_{block_.data(), block_.size()};
};

// The request in the router's form.
http::Request to_request(Parser& parser, const ferrun_transport::ConnectionContext& context);

// The JSON error answer the connection itself gives to a request it cannot take.
http::Response refusal(std::uint16_t status);

// A malformed or oversized message, which is answered before the connection closes (a
// message cut short by the peer is not).
bool is_parse_refusal(const boost::system::error_code& ec);

// Whether the header asks for "100-continue".
bool expects_continue(const Parser& parser);

// The status for a header whose framing cannot be trusted: more than one Host, a
// Transfer-Encoding in HTTP/1.0, beside a Content-Length, or not ending in "chunked".
std::optional<std::uint16_t> framing_refusal(const Parser& parser);

// How the request line was found in the buffer before the header is parsed.
enum class LineOutcome : std::uint8_t { Ready, NeedMore, Closed, TooLong, Garbage };

// Where the request line starts: empty lines before it are dropped. An "HTTP/1.x" above
// 1.1 is answered as 1.1, so the line is rewritten in place before the parser sees it.
// Ready once the whole line is buffered.
LineOutcome request_line_state(boost::beast::flat_buffer& buffer, std::size_t& skipped,
                               std::size_t limit);

// The completion of the connection's own reads and writes: a value, never an exception,
// and the continuation of the step that started it (continuation.hpp).
inline auto next_step() {
  return as_continuation(asio::as_tuple(asio::use_awaitable));
}

// The completion of a read that `slot` may cut: the cut arrives as operation_aborted.
inline auto cuttable(asio::cancellation_slot slot) {
  return as_continuation(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
}

using http::TransferWhole;

// Reading one request's head: the request line until it is whole (request_line_state),
// then the header parsed from the buffer, reading more only while it is not whole, with the
// errors of Beast's header read. Plain steps: the connection's own frame does the reads, so
// a request makes no frame of its own for them, and a header already buffered (the usual
// case: it came with the request line) is taken with no completion queued to resume it.
class HeadReading {
 public:
  using Outcome = std::pair<LineOutcome, boost::system::error_code>;

  HeadReading(boost::beast::flat_buffer& buffer, Parser& parser, std::size_t limit)
      : buffer_(buffer), parser_(parser), limit_(limit) {}

  // The outcome once the buffer tells it; none: read into room(), then hand the read to got().
  std::optional<Outcome> step() {
    if (!line_whole_) {
      const auto state = request_line_state(buffer_, skipped_, limit_);
      if (state == LineOutcome::NeedMore) {
        wanted_ = 4096;
        return std::nullopt;
      }
      if (state != LineOutcome::Ready) return Outcome{state, {}};
      line_whole_ = true;
    }
    if (buffer_.size() > 0) {
      boost::system::error_code ec;
      buffer_.consume(parser_.put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more)
        return Outcome{LineOutcome::Ready, ec};  // whole, or refused
    }
    wanted_ = boost::beast::read_size(buffer_, 65536);
    if (wanted_ == 0)
      return Outcome{LineOutcome::Ready, make_error_code(bhttp::error::buffer_overflow)};
    return std::nullopt;
  }

  asio::mutable_buffer room() { return buffer_.prepare(wanted_); }

  // A read into room() has ended: the outcome if it ends the head, else none (step again).
  std::optional<Outcome> got(const boost::system::error_code& ec, std::size_t n) {
    if (!line_whole_) {
      buffer_.commit(n);
      if (!ec || n > 0) return std::nullopt;
      if (ec == asio::error::eof) {
        return Outcome{LineOutcome::Closed, buffer_.size() + skipped_ == 0
                                                ? make_error_code(bhttp::error::end_of_stream)
                                                : make_error_code(bhttp::error::partial_message)};
      }
      return Outcome{LineOutcome::Closed, ec};
    }
    if (ec == asio::error::eof) {
      if (!parser_.got_some()) {
        return Outcome{LineOutcome::Ready, make_error_code(bhttp::error::end_of_stream)};
      }
      boost::system::error_code eof;
      parser_.put_eof(eof);
      return Outcome{LineOutcome::Ready, eof};
    }
    if (ec) return Outcome{LineOutcome::Ready, ec};
    buffer_.commit(n);
    return std::nullopt;
  }

 private:
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  std::size_t limit_;
  std::size_t skipped_ = 0;  // empty lines dropped before the request line
  bool line_whole_ = false;
  std::size_t wanted_ = 0;
};

// Over a TCP socket the bytes the send buffer takes at once are written in this turn (a
// small answer whole), so that no completion is queued to resume the connection: `a` and
// `b` are cut to what is left. Other streams take nothing here.
template <class Stream>
boost::system::error_code send_at_once(Stream& stream, std::string_view& a, std::string_view& b) {
  if constexpr (WireSocket<Stream>::direct) {
    const std::array<std::string_view, 2> parts{a, b};
    auto sent = send_now(stream, parts);
    if (!sent) return sent.error();
    const std::size_t from_a = std::min(*sent, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(*sent - from_a);
  }
  return {};
}

template <class Stream>
asio::awaitable<boost::system::error_code> write_rest(Stream& stream, std::string_view a,
                                                      std::string_view b) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(a), asio::buffer(b)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, TransferWhole{}, next_step());
  (void)n;
  co_return ec;
}

template <class Stream>
asio::awaitable<boost::system::error_code> write_all(Stream& stream, std::string_view a,
                                                     std::string_view b = {}) {
  if (auto ec = send_at_once(stream, a, b)) co_return ec;
  if (WireSocket<Stream>::direct && a.empty() && b.empty()) co_return boost::system::error_code{};
  co_return co_await write_rest(stream, a, b);
}

// The head and the bytes after it of an answer that lies whole in memory (no body, its
// bytes, or a range read whole where the file was opened, as it lies); none for the others.
inline std::optional<std::pair<std::string_view, std::string_view>> whole_answer(
    const http::Response& response, const WirePlan& plan) {
  using Whole = std::pair<std::string_view, std::string_view>;
  if (plan.framing == Framing::None) return Whole{plan.head, {}};
  if (const auto* s = std::get_if<std::string>(&response.body)) return Whole{plan.head, *s};
  if (const auto* b = std::get_if<http::SharedBytes>(&response.body)) {
    return Whole{plan.head, *b ? std::string_view(**b) : std::string_view()};
  }
  const auto* src = std::get_if<std::shared_ptr<http::BodySource>>(&response.body);
  if (const auto* file = src != nullptr ? dynamic_cast<api::FileBody*>(src->get()) : nullptr;
      file != nullptr && plan.framing == Framing::Length) {
    if (const auto rest = file->held_rest()) return Whole{plan.head, *rest};
  }
  return std::nullopt;
}

// The head, then the pieces as they lie, a bounded number of buffers per write so that a
// body of many small pieces needs no list of them all and no copy.
template <class Stream>
asio::awaitable<boost::system::error_code> write_pieces(Stream& stream, std::string_view head,
                                                        const http::SharedPieces& body) {
  constexpr std::size_t kGather = 64;
  static const std::vector<std::string_view> kNone;
  const std::vector<std::string_view>& pieces = body ? body->pieces() : kNone;
  std::array<asio::const_buffer, kGather> buffers{};
  std::size_t next = 0;
  bool head_sent = false;
  do {
    std::size_t count = 0;
    if (!head_sent) {
      buffers[count++] = asio::buffer(head);
      head_sent = true;
    }
    while (count < kGather && next < pieces.size()) buffers[count++] = asio::buffer(pieces[next++]);
    auto [ec, n] = co_await asio::async_write(stream, std::span(buffers.data(), count),
                                              TransferWhole{}, next_step());
    (void)n;
    if (ec) co_return ec;
  } while (next < pieces.size());
  co_return boost::system::error_code{};
}

// Writes the head and the body as planned; an error ends the connection. A file body is
// paced by the transport (file_send.hpp); over a stream that tells its room its pieces are
// leased for `peer`.
template <class Stream>
asio::awaitable<SessionEnd> write_response(Stream& stream, http::Response& response,
                                           const WirePlan& plan,
                                           const boost::asio::ip::address& peer = {}) {
  if (const auto whole = whole_answer(response, plan)) {
    co_return SessionEnd::from(co_await write_all(stream, whole->first, whole->second));
  }
  if (auto* p = std::get_if<http::SharedPieces>(&response.body)) {
    co_return SessionEnd::from(co_await write_pieces(stream, plan.head, *p));
  }
  auto* src = std::get_if<std::shared_ptr<http::BodySource>>(&response.body);
  if (auto ec = co_await write_all(stream, plan.head)) co_return SessionEnd::from(ec);
  if (src == nullptr || !*src) {
    if (plan.framing == Framing::Chunked)
      co_return SessionEnd::from(co_await write_all(stream, kLastChunk));
    co_return SessionEnd{};
  }
  auto source = *src;
  if (auto* wired = dynamic_cast<http::WiredBodySource*>(source.get());
      wired != nullptr && plan.framing != Framing::Length) {
    // A body that writes itself: through the wire, framed as planned.
    StreamWire<Stream> wire(stream, plan.framing == Framing::Chunked);
    if (auto ec = co_await wired->write_to(wire)) co_return SessionEnd::from(ec);
    if (plan.framing == Framing::Chunked)
      co_return SessionEnd::from(co_await write_all(stream, kLastChunk));
    co_return SessionEnd{};
  }
  if (auto* file = dynamic_cast<api::FileBody*>(source.get());
      file != nullptr && plan.framing != Framing::Chunked) {
    if constexpr (WireSocket<Stream>::direct) {
      co_return co_await send_file_to_socket(stream, *file);
    } else if constexpr (TellsSendRoom<Stream>) {
      co_return co_await send_file_paced(stream, *file, *ReadAheadBudget::shared(), peer);
    }
  }
  std::uint64_t written = 0;
  const auto declared = source->size();
  for (;;) {
    auto piece = co_await source->next();
    if (!piece) co_return SessionEnd::body_failed(piece.error().message);
    if (piece->empty()) break;
    written += piece->size();
    boost::system::error_code ec;
    if (plan.framing == Framing::Chunked) {
      const auto line = chunk_size_line(piece->size());
      std::array<asio::const_buffer, 3> parts{asio::buffer(line), asio::buffer(*piece),
                                              asio::buffer(std::string_view("\r\n"))};
      auto [wec, n] = co_await asio::async_write(stream, parts, TransferWhole{}, next_step());
      (void)n;
      ec = wec;
    } else {
      ec = co_await write_all(stream, *piece);
    }
    if (ec) co_return SessionEnd::from(ec);
  }
  if (plan.framing == Framing::Chunked)
    co_return SessionEnd::from(co_await write_all(stream, kLastChunk));
  if (plan.framing == Framing::Length && declared && written != *declared) {
    co_return SessionEnd::body_failed("the body ended before its announced length");
  }
  co_return SessionEnd{};
}

// The session's side of a request body: reads it from the connection on the route's
// request. The references it holds live in the session's frame while the router runs;
// the session detaches it before going on.
template <class Stream>
class SessionBodyReader final : public http::RequestBodyReader {
 public:
  SessionBodyReader(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                    const SessionOptions& options, SessionWatch& watch,
                    boost::asio::ip::address peer)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        options_(options),
        watch_(watch),
        peer_(std::move(peer)) {}

  asio::awaitable<std::expected<std::string, http::BodyFault>> read() override {
    using http::BodyFaultKind;
    using Result = std::expected<std::string, http::BodyFault>;
    const auto fault = [](BodyFaultKind kind, std::string text) {
      return Result(std::unexpect, http::BodyFault{kind, std::move(text)});
    };
    if (!attached_ || tried_) co_return fault(BodyFaultKind::Gone, "the body was already taken");
    tried_ = true;
    const auto declared = parser_.content_length();
    if (declared && *declared > http::kRequestBodyLimit)
      co_return fault(BodyFaultKind::TooLarge, "length limit exceeded");
    std::optional<BodyBudget::Lease> lease;
    if (options_.body_budget) lease.emplace(options_.body_budget, peer_);
    if (expects_continue(parser_) && parser_.get().version() >= 11) {
      if (auto ec = co_await write_all(stream_, "HTTP/1.1 100 Continue\r\n\r\n")) {
        broken_ = ec;
        co_return fault(BodyFaultKind::Gone, ec.message());
      }
    }
    parser_.body_limit(http::kRequestBodyLimit);
    if (watch_.stopped()) {
      broken_ = boost::system::error_code{};
      co_return fault(BodyFaultKind::Gone, "the server stops");
    }
    watch_.begin(options_.body_read_timeout);
    boost::system::error_code ec;
    bool over_budget = false;
    while (!parser_.is_done()) {
      // A cut that came between two reads found none to cut.
      if (watch_.timed_out() || watch_.stopped()) {
        ec = asio::error::operation_aborted;
        break;
      }
      auto [read_ec, n] =
          co_await bhttp::async_read_some(stream_, buffer_, parser_, cuttable(watch_.slot()));
      (void)n;
      if (lease && !lease->hold(parser_.get().body().size())) {
        over_budget = true;
        break;
      }
      if (read_ec) {
        ec = read_ec;
        break;
      }
    }
    watch_.end();
    if (over_budget) co_return fault(BodyFaultKind::Busy, "too many request bodies in flight");
    if (ec == asio::error::operation_aborted && watch_.timed_out()) {
      timed_out_ = true;
      co_return fault(BodyFaultKind::TimedOut, "the body did not arrive in time");
    }
    if (ec == asio::error::operation_aborted && watch_.stopped()) {
      broken_ = boost::system::error_code{};
      co_return fault(BodyFaultKind::Gone, "the server stops");
    }
    if (ec == bhttp::error::body_limit)
      co_return fault(BodyFaultKind::TooLarge, "length limit exceeded");
    if (is_parse_refusal(ec)) co_return fault(BodyFaultKind::Malformed, ec.message());
    if (ec) {
      broken_ = ec;
      co_return fault(BodyFaultKind::Gone, ec.message());
    }
    co_return std::move(parser_.get().body());
  }

  void detach() { attached_ = false; }
  // The connection cannot carry an answer: it failed (an error) or the server stops (none).
  const std::optional<boost::system::error_code>& broken() const { return broken_; }
  bool timed_out() const { return timed_out_; }

 private:
  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  const SessionOptions& options_;
  SessionWatch& watch_;
  boost::asio::ip::address peer_;  // canonical
  bool attached_ = true;
  bool tried_ = false;
  bool timed_out_ = false;
  std::optional<boost::system::error_code> broken_;
};

}  // namespace detail

// Serves the connection until the peer leaves, an error ends it, or the stop signal.
template <class Stream>
boost::asio::awaitable<SessionEnd> serve_http_session(std::shared_ptr<Stream> stream_ptr,
                                                      api::Router router,
                                                      ferrun_transport::ConnectionContext context,
                                                      ferrun_core::sync::ShutdownSignal stop,
                                                      SessionOptions options) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  using detail::LineOutcome;

  Stream& stream = *stream_ptr;
  boost::beast::flat_buffer buffer;
  detail::RequestArena arena;
  std::optional<detail::Parser> parsing;
  std::string head_room;  // the last answer's head, whose storage the next one reuses
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;
  auto watching = options.watch_clock
                      ? SessionWatch::start(options.watch_clock, cancellation.slot())
                      : SessionWatch::start(executor, stop, cancellation.slot());
  if (options.admission) {
    // From the thread that needs the descriptor: the cut itself runs on the session's own.
    options.admission->on_close(
        [executor, weak = std::weak_ptr<SessionWatch>(watching)](std::uint64_t round) {
          asio::post(executor, [weak, round] {
            if (auto w = weak.lock()) w->reclaim(round);
          });
        });
  }
  SessionWatchGuard watch(std::move(watching));
  // A request the connection cannot take: its status, then the close; the exchange did
  // not succeed, whether or not the answer went out.
  const auto refuse = [&](std::uint16_t status, bhttp::error why) -> asio::awaitable<SessionEnd> {
    auto response = detail::refusal(status);
    auto plan = plan_response(response, http::Method::Get, 11, false, std::time(nullptr));
    auto end = co_await detail::write_response(stream, response, plan);
    if (end.ok()) end.error = why;
    end.unread_input = true;
    co_return end;
  };
  for (;;) {
    if (stop.is_triggered()) co_return SessionEnd{};
    arena.next_request(parsing);
    detail::Parser& parser = *parsing;
    parser.header_limit(options.header_limit);
    // The body's size is judged by its route, so that a too large body is answered there
    // rather than refused as a broken header.
    parser.body_limit(boost::none);

    watch->begin(options.header_read_timeout);
    if (options.admission) options.admission->waiting(watch->round());
    detail::HeadReading reading(buffer, parser, options.header_limit);
    auto outcome = reading.step();
    while (!outcome) {
      auto [read_ec, n] =
          co_await stream.async_read_some(reading.room(), detail::cuttable(watch->slot()));
      outcome = reading.got(read_ec, n);
      if (!outcome) outcome = reading.step();
    }
    const auto [line, ec] = *outcome;
    watch->end();
    if (options.admission) options.admission->working();
    if (ec == asio::error::operation_aborted) {
      if (watch->stopped() || watch->reclaimed()) co_return SessionEnd{};
      if (watch->timed_out()) co_return SessionEnd::header_timeout();
    }
    if (line == LineOutcome::TooLong) co_return co_await refuse(414, bhttp::error::header_limit);
    if (line == LineOutcome::Garbage) co_return co_await refuse(400, bhttp::error::bad_method);
    if (ec == bhttp::error::end_of_stream) co_return SessionEnd{};  // closed between requests
    if (detail::is_parse_refusal(ec)) {
      co_return co_await refuse(ec == bhttp::error::header_limit ? 431 : 400,
                                static_cast<bhttp::error>(ec.value()));
    }
    if (ec) co_return SessionEnd::from(ec);

    std::optional<ferrun_transport::StreamGuard> stream_note;
    if (options.request_is_stream) stream_note.emplace(context);

    if (auto status = detail::framing_refusal(parser)) {
      co_return co_await refuse(*status, bhttp::error::bad_transfer_encoding);
    }

    bool keep_alive = options.keep_alive && parser.get().keep_alive();
    http::Request request = detail::to_request(parser, context);
    std::shared_ptr<detail::SessionBodyReader<Stream>> reader;
    if (!parser.is_done()) {
      reader = std::make_shared<detail::SessionBodyReader<Stream>>(
          stream, buffer, parser, options, *watch,
          ferrun_core::canonical_peer_ip(context.peer.address()));
      request.body_reader = reader;
    }
    const auto method = request.method;
    const unsigned version = request.version;
    http::Response response;
    if (version >= 11 && !request.headers.contains("host")) {
      response = detail::refusal(400);
      keep_alive = false;
    } else {
      auto answer = router.handle(std::move(request));
      response = co_await std::move(answer);
    }
    bool body_left = false;
    if (reader) {
      reader->detach();
      if (const auto& broken = reader->broken()) co_return SessionEnd::from(*broken);
      body_left = !parser.is_done();
      if (body_left) keep_alive = false;
    }
    if (stop.is_triggered()) keep_alive = false;
    auto plan = plan_response(response, method, version, keep_alive, std::time(nullptr),
                              std::move(head_room));
    SessionEnd end;
    std::optional<std::pair<std::string_view, std::string_view>> whole;
    if constexpr (detail::WireSocket<Stream>::direct) whole = detail::whole_answer(response, plan);
    if (whole) {
      // Sent from this frame: what the socket takes at once goes now, only a rest waits.
      auto [head, bytes] = *whole;
      if (auto ec = detail::send_at_once(stream, head, bytes)) {
        end = SessionEnd::from(ec);
      } else if (!head.empty() || !bytes.empty()) {
        end = SessionEnd::from(co_await detail::write_rest(stream, head, bytes));
      }
    } else {
      end = co_await detail::write_response(stream, response, plan, context.peer.address());
    }
    if (!end.ok()) co_return end;
    head_room = std::move(plan.head);
    if (!plan.keep_alive) {
      SessionEnd closing;
      closing.unread_input = body_left || buffer.size() > 0;
      co_return closing;
    }
  }
}

}  // namespace ferrun_server::serve
