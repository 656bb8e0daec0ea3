// GET /v1/hello and GET /v1/ping: the members and their order for the transports the
// server state reports, the name and port fallbacks, the enhancer feature, and the clock
// header of ping.
#include <gtest/gtest.h>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/handlers.hpp"
#include "ferrun_server/enhancer/supervisor.hpp"
#include "ferrun_server/testing/app_fixture.hpp"

namespace ferrun_server::api::hello_test {
namespace {

namespace asio = boost::asio;

// Runs the hello and ping handlers directly, without a router or a network connection, and
// compares their answers with exact text. A test first chooses an enhancer and publishes listener
// addresses and settings through the fixture; call() then builds a fresh application state from
// these and blocks until the handler ends. The choice of enhancer must come before call(), which
// copies the pointer into that state. Ping depends on the fixture's manual clock, so its times are
// exact.
struct HelloCase {
  const char* name;
  std::optional<std::uint16_t> bound_tcp;
  std::optional<std::uint16_t> bound_quic;
  std::uint16_t settings_port;
  std::optional<std::string> device_name;
  std::string expected;
};

std::string body_text(const http::Response& r) {
  // A body of another kind yields a marker text, so a comparison fails readably instead of
  // throwing.
  const auto* text = std::get_if<std::string>(&r.body);
  return text ? *text : std::string("<not owned text>");
}

class HelloTest : public ::testing::Test {
 protected:
  http::Response call(Handler handler) {
    auto state = app.make_state();
    state->enhancer = enhancer;
    HandlerContext ctx{state, nullptr, http::Request{}, {}};
    auto result = rt.block_on(handler(std::move(ctx)));
    // Two layers can fail: the wait for the coroutine and the handler's own result. Both are
    // tested before the double dereference below.
    if (!result || !*result) {
      ADD_FAILURE() << "the handler failed";
      return {};
    }
    return std::move(**result);
  }

  void set_state(std::optional<std::uint16_t> tcp, std::optional<std::uint16_t> quic) {
    // Starting from an empty snapshot clears the listeners of the previous case; a port that is
    // not given leaves its address unset.
    ServerStatusSnapshot s;
    if (tcp) s.tcp_address = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), *tcp);
    if (quic) s.quic_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), *quic);
    app.server_state->send(std::move(s));
  }

  void set_settings(std::uint16_t port, std::optional<std::string> device_name) {
    // The published settings are shared and const, so a copy is changed and sent as a new object.
    auto s = ferrun_core::settings::clone_settings(*app.settings->borrow());
    s.network.port = port;
    s.network.device_name = std::move(device_name);
    // This value comes back as short_clip_under_sec in kTail; the two must change together.
    s.library.hide_short_clips_under_sec = 90;
    app.settings->send(std::make_shared<const ferrun_core::settings::Settings>(std::move(s)));
  }

  // An enhancer that counts as available: one listening where the environment says.
  void enhancer_given() {
    enhancer = enhancer::enhancer_supervisor_from_env(
        pool.get_executor(),
        {.env = {.variable = [](std::string_view name) -> std::optional<std::string> {
                   if (name == "QUORVEL_ENHANCER_ADDR") return "127.0.0.1:47910";
                   return std::nullopt;
                 },
                 .program_path = [] { return std::optional<std::filesystem::path>(); }},
         .clock = app.clock});
  }

  void enhancer_missing() {
    // No variable is set and the program path points into an empty temporary directory, so neither
    // an address nor a neighbouring program can be found.
    enhancer = enhancer::enhancer_supervisor_from_env(
        pool.get_executor(),
        {.env = {
             .variable = [](std::string_view) -> std::optional<std::string> {
               return std::nullopt;
             },
             .program_path = [dir = empty.path()] { return std::optional(dir / "ferrun_server"); }},
         .clock = app.clock});
  }

  ferrun_core::testing::TempDir empty;
  // Declared before the runtime and the enhancer that use it: members are destroyed in reverse
  // order, so the pool outlives both.
  asio::thread_pool pool{1};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  testing::AppFixture app;
  std::shared_ptr<enhancer::EnhancerSupervisor> enhancer;
};

// Ends each expected body, including the brace that closes the whole object.
constexpr const char* kTail =
    R"(,"library":{"short_clip_under_sec":90},"recommend":{"streams":4,"range_mib":8}})";

TEST_F(HelloTest, MembersFollowTheBoundListenersAndTheSettings) {
  enhancer_missing();
  const std::string head =
      R"({"protocol":1,"app":"Quorvel Server","version":"0.1.0","server_id":"0a1b2c3d",)";
  // Differs from the next list by "quic" alone, which is expected only when a QUIC listener is
  // bound.
  const std::string all_but_enhanced =
      R"(["quic","sse","progress_sync","overrides","remux","patched_serving","projections","force_remux","audio_only"])";
  const std::string without_quic =
      R"(["sse","progress_sync","overrides","remux","patched_serving","projections","force_remux","audio_only"])";
  std::string cjk22;
  // Each character takes three bytes in UTF-8, so 22 of them make 66 bytes, past the 63 a DNS
  // label allows.
  for (int i = 0; i < 22; ++i) cjk22 += "\u540d";
  // The TCP port comes from the bound listener, else from the settings, else is 47800 when the
  // settings hold 0. QUIC has no such fallback and is null without a listener. An unset device
  // name gives test-pc, but an empty one stays empty.
  const HelloCase cases[] = {
      {"bound listeners win over the settings", 47801, 47801, 50000, std::nullopt,
       head +
           R"("name":"test-pc","os":"windows","transports":{"tcp":47801,"quic":47801,"alpn":"vorivoz/1"},"features":)" +
           all_but_enhanced + kTail},
      {"no listener and port 0 gives the default port", std::nullopt, std::nullopt, 0, std::nullopt,
       head +
           R"("name":"test-pc","os":"windows","transports":{"tcp":47800,"quic":null,"alpn":"vorivoz/1"},"features":)" +
           without_quic + kTail},
      {"no listener gives the settings' port", std::nullopt, std::nullopt, 50000, "Living \"room\"",
       head +
           R"("name":"Living \"room\"","os":"windows","transports":{"tcp":50000,"quic":null,"alpn":"vorivoz/1"},"features":)" +
           without_quic + kTail},
      {"a name longer than a DNS label is shown whole", std::nullopt, std::nullopt, 50000, cjk22,
       head + R"("name":")" + cjk22 +
           R"(","os":"windows","transports":{"tcp":50000,"quic":null,"alpn":"vorivoz/1"},"features":)" +
           without_quic + kTail},
      {"TCP alone", 47802, std::nullopt, 47802, "",
       head +
           R"("name":"","os":"windows","transports":{"tcp":47802,"quic":null,"alpn":"vorivoz/1"},"features":)" +
           without_quic + kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_state(c.bound_tcp, c.bound_quic);
    set_settings(c.settings_port, c.device_name);
    const auto r = call(get_hello);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // Comparing the whole text also fixes the order of members and the escaping of quotes in the
    // name.
    EXPECT_EQ(body_text(r), c.expected);
  }
}

TEST_F(HelloTest, AnAvailableEnhancerAddsTheLastFeature) {
  enhancer_given();
  set_state(47800, std::nullopt);
  set_settings(47800, std::nullopt);
  const auto body = body_text(call(get_hello));
  // The searched text includes both brackets, so the new feature must come last and nothing else
  // may be added.
  EXPECT_NE(
      body.find(
          R"("features":["sse","progress_sync","overrides","remux","patched_serving","projections","force_remux","audio_only","enhanced_hls"])"),
      std::string::npos)
      << body;
}

TEST_F(HelloTest, PingCarriesTheWallClockAndNoBody) {
  // Milliseconds become nanoseconds by a factor of a million, hence the six zeros at the end of
  // the header.
  app.clock->unix_ms = 1'765'000'000'123;
  const auto first = call(get_ping);
  EXPECT_EQ(first.status, 204u);
  EXPECT_EQ(first.headers.get("x-server-time-ns"), "1765000000123000000");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(first.body));
  // Five milliseconds add 5,000,000 ns, moving ...123000000 to ...128000000.
  app.clock->advance_ms(5);
  EXPECT_EQ(call(get_ping).headers.get("x-server-time-ns"), "1765000000128000000");
}

}  // namespace
}  // namespace ferrun_server::api::hello_test
