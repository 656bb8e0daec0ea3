// GET /v1/hello, the first request a headset makes (which server, which transports and
// features, how to stream), and GET /v1/ping, the cheapest one, which carries the
// server's wall clock for latency and clock-offset measurements.
#include <array>
#include <string_view>

#include "ferrun_core/json/writer.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/enhancer/supervisor.hpp"
#include "ferrun_transport/protocol.hpp"

namespace ferrun_server::api {

namespace {

// The order here is the order in the answer. The count must match the list: one too high would add
// an empty name.
constexpr std::array<std::string_view, 10> kFeatures{
    "quic",        "sse",         "progress_sync", "overrides",   "remux", "patched_serving",
    "projections", "force_remux", "audio_only",    "enhanced_hls"};

}  // namespace

awaitable<HandlerResult> get_hello(HandlerContext ctx) {
  const auto state = ctx.state;
  const auto settings = state->settings.borrow();
  // The status is copied, so the port, the QUIC address and the feature list agree with each other
  // even if the server's state changes while the coroutine is suspended below. quic_address refers
  // into this copy.
  const ServerStatusSnapshot server = state->server_state.borrow();
  const auto& quic_address = server.quic_address;
  const bool quic_up = quic_address.has_value();
  const std::uint16_t tcp_port = own_tcp_port(server, settings);

  std::vector<std::string_view> features;
  for (const auto feature : kFeatures) {
    if (feature == "quic" && !quic_up) continue;
    if (feature == "enhanced_hls") {
      // Without an enhancer the feature is left out and nothing is awaited.
      bool available = false;
      if (state->enhancer) available = co_await enhancer::enhancer_is_available(state->enhancer);
      if (!available) continue;
    }
    features.push_back(feature);
  }

  std::string body;
  // The writer appends to body, so keys appear in the order of these calls. Each key needs its
  // value next, and each begin its matching end, before body is moved into the response.
  ferrun_core::json::Writer w(body);
  w.begin_object();
  w.key("protocol");
  w.u64(1);
  w.key("app");
  w.string("Quorvel Server");
  w.key("version");
  w.string("0.1.0");
  w.key("server_id");
  w.string(state->server_id);
  w.key("name");
  // A device name in the settings wins over the default one.
  w.string(settings->network.device_name ? *settings->network.device_name
                                         : state->default_device_name);
  w.key("os");
  w.string("windows");
  w.key("transports");
  w.begin_object();
  w.key("tcp");
  w.u64(tcp_port);
  w.key("quic");
  // The quic key is present either way: a port number when it is up, null when not.
  if (quic_up) {
    w.u64(quic_address->port());
  } else {
    w.null();
  }
  w.key("alpn");
  w.string(ferrun_core::utf8::text_from_bytes_lossy(ferrun_transport::kProtocolName));
  w.end_object();
  w.key("features");
  w.begin_array();
  for (const auto feature : features) w.string(feature);
  w.end_array();
  w.key("library");
  w.begin_object();
  w.key("short_clip_under_sec");
  w.u64(settings->library.hide_short_clips_under_sec);
  w.end_object();
  w.key("recommend");
  w.begin_object();
  w.key("streams");
  w.u64(4);
  w.key("range_mib");
  w.u64(8);
  w.end_object();
  w.end_object();
  co_return http::bytes_response(200, "application/json", std::move(body));
}

awaitable<HandlerResult> get_ping(HandlerContext ctx) {
  http::Response response;
  response.status = 204;
  // The time goes in a header because a 204 has no body; it is written as decimal nanoseconds
  // since the Unix epoch.
  response.headers.set("x-server-time-ns", std::to_string(ctx.state->clock->now_unix_ns()));
  co_return response;
}

}  // namespace ferrun_server::api
