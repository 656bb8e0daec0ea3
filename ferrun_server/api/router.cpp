// Route matching, path parameters, the 405 answer and the router-wide layers.
#include "ferrun_server/api/router.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <span>

#include <boost/container/small_vector.hpp>

#include "ferrun_core/log.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_server/api/middleware.hpp"

namespace ferrun_server::api {

namespace {

// Patterns are parsed into segments once, at registration; a request's path is split the same way
// and goes to the first route whose segments match. route_of then picks the method's handler and
// decodes the parameters, or gives a 400 or 405 itself, while Router::handle puts the
// local-network check before it and the JSON rewrite of errors after it. Copies of a Router share
// one Inner, which is read without a lock, so routes and the fallback must be registered before
// requests are handled.
enum class SegmentKind : std::uint8_t { Literal, Text, U32 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the parameter's name
};

struct MethodHandler {
  http::Method method;
  Handler handler;
};

struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<MethodHandler> handlers;
};

// A request's path in its segments; the routes' depth fits without a heap buffer.
using PathSegments = boost::container::small_vector<std::string_view, 8>;

// The segments are views into `path`, which must outlive them. Empty ones are kept: "/v1/ping/"
// gives "v1", "ping" and "", three segments, and so does not match "/v1/ping". A path without a
// leading slash gives none.
PathSegments split_path(std::string_view path) {
  PathSegments out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{index:u32}" becomes a U32 named "index" and "{item_id}" a Text named "item_id"; a segment not
// wholly in braces is a literal.
std::vector<Segment> parse_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (auto seg : split_path(pattern)) {
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      auto inner = seg.substr(1, seg.size() - 2);
      const auto colon = inner.find(':');
      const bool u32 = colon != std::string_view::npos && inner.substr(colon + 1) == "u32";
      out.push_back(
          Segment{u32 ? SegmentKind::U32 : SegmentKind::Text, std::string(inner.substr(0, colon))});
    } else {
      out.push_back(Segment{SegmentKind::Literal, std::string(seg)});
    }
  }
  return out;
}

// Compares the segments as sent, before decoding, so "%761" does not match the literal "v1". A
// parameter needs only to be non-empty here; one that fails to decode or to read as a number is a
// 400 from route_of, not a reason to try the next route.
bool matches(const Route& route, std::span<const std::string_view> segs) {
  if (route.segments.size() != segs.size()) return false;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& s = route.segments[i];
    if (s.kind == SegmentKind::Literal) {
      if (s.text != segs[i]) return false;
    } else if (segs[i].empty()) {
      return false;
    }
  }
  return true;
}

http::Response plain_text(std::uint16_t status, std::string text) {
  return http::bytes_response(status, "text/plain; charset=utf-8", std::move(text));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string allow_header(const Route& route) {
  std::vector<http::Method> methods;
  for (const auto& h : route.handlers) methods.push_back(h.method);
  const auto has = [&](http::Method m) {
    return std::find(methods.begin(), methods.end(), m) != methods.end();
  };
  // HEAD is listed where only GET is registered, because route_of lets GET answer it; the two must
  // agree.
  if (has(http::Method::Get) && !has(http::Method::Head)) methods.push_back(http::Method::Head);
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ',';
    out += http::method_text(m);
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie within the text: in "a%4" the sign is at 1, and 1 + 2 equals the size
    // 3, so this fails before reading past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string query_decode(std::string_view text) {
  // Pluses are replaced before decoding, so that "%2B" still comes out as a plus. When decoding
  // fails, the spaces stay: "a+5%" gives "a 5%".
  std::string spaced(text);
  for (auto& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced).value_or(spaced);
}

struct Router::Inner {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<ServerCaches> caches;
  std::vector<Route> routes;
  Handler fallback;
};

namespace {

using InnerPtr = std::shared_ptr<const Router::Inner>;

http::Response render(HandlerResult result) {
  if (result) return std::move(*result);
  return api_error_response(result.error());
}

// Where a request goes: a handler with the path's parameters, or an answer given here.
struct Routed {
  // Points into Inner, which must be kept alive until the handler is done.
  const Handler* handler = nullptr;
  // In path order with literals left out; handlers read them by position.
  std::vector<std::string> params;
  std::optional<http::Response> answer;
};

// The matched handler, the 405 answer or the fallback.
Routed route_of(const Router::Inner& inner, const http::Request& request) {
  const auto segs = split_path(request.path());
  const Route* route = nullptr;
  // The first match is final even if it lacks the request's method: later routes are not tried,
  // and the 405 lists this route's methods alone.
  for (const auto& r : inner.routes) {
    if (matches(r, segs)) {
      route = &r;
      break;
    }
  }
  Routed routed;
  if (route == nullptr) {
    routed.handler = &inner.fallback;
    return routed;
  }
  const Handler* chosen = nullptr;
  const Handler* get = nullptr;
  // The loop does not stop at a match, so of two handlers for one method the one registered last
  // is chosen.
  for (const auto& h : route->handlers) {
    if (h.method == request.method) chosen = &h.handler;
    if (h.method == http::Method::Get) get = &h.handler;
  }
  if (chosen == nullptr && request.method == http::Method::Head) chosen = get;
  if (chosen == nullptr) {
    auto r = plain_text(405, "");
    r.headers.set("allow", allow_header(*route));
    routed.answer = std::move(r);
    return routed;
  }
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const auto& s = route->segments[i];
    if (s.kind == SegmentKind::Literal) continue;
    auto decoded = percent_decode(segs[i]);
    if (!decoded || !ferrun_core::utf8::is_valid(*decoded)) {
      routed.answer = plain_text(400, "Invalid URL: the path segment for `" + s.text +
                                          "` is not valid percent-encoded UTF-8");
      return routed;
    }
    if (s.kind == SegmentKind::U32) {
      std::uint32_t v = 0;
      const auto* b = decoded->data();
      const auto* e = b + decoded->size();
      const auto [p, ec] = std::from_chars(b, e, v);
      // The whole text must be consumed: "12a" stops at the "a" and is refused, and "4294967296"
      // fails as out of range.
      if (ec != std::errc() || p != e || decoded->empty() || decoded->front() == '-' ||
          decoded->front() == '+') {
        routed.answer = plain_text(400, "Invalid URL: cannot parse `" + s.text + "` with value `" +
                                            *decoded + "` to a `u32`");
        return routed;
      }
    }
    if (routed.params.empty()) routed.params.reserve(segs.size() - i);
    // The text is handed on, not the number: "007" reaches the handler as "007".
    routed.params.push_back(std::move(*decoded));
  }
  routed.handler = chosen;
  return routed;
}

}  // namespace

// The layers, outermost first: the JSON-error layer, the local-network filter, the
// client-name middleware, then the routed handler. They are plain calls in one frame: only
// the handler and the rewrite of a plain error answer suspend.
boost::asio::awaitable<http::Response> Router::handle(http::Request request) const {
  // This copy lives in the coroutine's frame, so the routes and the chosen handler outlast a
  // Router destroyed while the handler is suspended.
  InnerPtr inner = inner_;
  http::Response response;
  if (auto refusal = local_network_refusal(*inner->state, request)) {
    response = std::move(*refusal);
  } else {
    note_client_name(request);
    auto routed = route_of(*inner, request);
    if (routed.answer) {
      response = std::move(*routed.answer);
    } else if (routed.handler == nullptr || !*routed.handler) {
      response = api_error_response(api_error_not_found("no such endpoint"));
    } else {
      // The request is moved away here and must not be read below. The parameters are strings of
      // their own, not views into its path, so they survive the move.
      HandlerContext ctx{inner->state, inner->caches, std::move(request), std::move(routed.params)};
      bool failed = false;
      try {
        // The call runs apart from the co_await: g++ 12 mishandles temporaries inside it.
        auto answer = (*routed.handler)(std::move(ctx));
        response = render(co_await std::move(answer));
      } catch (const boost::system::system_error&) {
        throw;  // cancellation and the connection's own failures belong to the connection
      } catch (const std::exception& e) {
        // The exception's text goes to the log; the client is told only "internal error".
        ferrun_core::log::warn("ferrun_server::api::error", "request failed",
                               {{"other", e.what()}});
        failed = true;
      }
      if (failed)
        response = api_error_response(api_error_new(ApiErrorCode::Internal, "internal error"));
    }
  }
  // Refusals, 400s and 405s given here pass through this step too, not just the handlers' answers.
  if (!needs_json_rewrite(response)) co_return response;
  auto rewrite = json_error_rewrite(std::move(response));
  co_return co_await std::move(rewrite);
}

Router::Router(std::shared_ptr<const AppState> state)
    : Router(std::move(state), std::make_shared<ServerCaches>()) {}

Router::Router(std::shared_ptr<const AppState> state, std::shared_ptr<ServerCaches> caches)
    : inner_(std::make_shared<Inner>()) {
  inner_->state = std::move(state);
  inner_->caches = std::move(caches);
}

void Router::route(http::Method method, std::string_view pattern, Handler handler) {
  // Patterns are compared as text: "/a/{x}" and "/a/{y}" make two routes, and the earlier one
  // takes all the requests both match.
  for (auto& r : inner_->routes) {
    if (r.pattern == pattern) {
      r.handlers.push_back(MethodHandler{method, std::move(handler)});
      return;
    }
  }
  Route r;
  r.pattern = std::string(pattern);
  r.segments = parse_pattern(pattern);
  r.handlers.push_back(MethodHandler{method, std::move(handler)});
  inner_->routes.push_back(std::move(r));
}

void Router::fallback(Handler handler) {
  inner_->fallback = std::move(handler);
}

const std::shared_ptr<const AppState>& Router::state() const {
  return inner_->state;
}

}  // namespace ferrun_server::api
