// If-Match and If-Unmodified-Since through the media route over TCP and over QUIC: a
// resumed download whose copy no longer matches gets 412 instead of bytes of another
// version, and requests without these conditions are served as before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/tests/support/quic_loopback.hpp"

namespace ferrun_server::api::conditional_socket_test {
namespace {

// The fixture's file: 4096 bytes, last written 2025-03-14 09:00:00 UTC, tag "media-0".
constexpr std::string_view kTag = "\"media-0\"";

// One request on the media route and the answer it must get. headers holds raw lines, each with
// its own \r\n, that go into the request text as they are. "<absent>" is what the parsed response
// is expected to report for a missing header, so rows that leave content_range out also check that
// none was sent.
struct Case {
  const char* name;
  std::string method;
  std::string headers;
  unsigned status;
  std::string content_range = "<absent>";
};

// The rows fix the order of the checks: If-Match first, then If-Unmodified-Since, which counts
// only without an If-Match, then If-None-Match, and the range last. In the comma row,
// tag.substr(1) drops the opening quote, so the header is the single tag "a,media-0" and must not
// match.
std::vector<Case> cases() {
  const std::string tag(kTag);
  return {
      {"no conditions", "GET", "", 200},
      {"strong match", "GET", "If-Match: " + tag + "\r\n", 200},
      {"weak tag never matches", "GET", "If-Match: W/" + tag + "\r\n", 412},
      {"star", "GET", "If-Match: *\r\n", 200},
      {"list holding the tag", "GET", "If-Match: \"a\", " + tag + ", \"b\"\r\n", 200},
      {"the tag on a second line", "GET", "If-Match: \"a\"\r\nIf-Match: " + tag + "\r\n", 200},
      {"another tag", "GET", "If-Match: \"media-1\"\r\n", 412},
      {"a comma inside the quotes is no separator", "GET",
       "If-Match: \"a," + tag.substr(1) + "\r\n", 412},
      {"date after the change", "GET", "If-Unmodified-Since: Fri, 14 Mar 2025 10:00:00 GMT\r\n",
       200},
      {"date of the change", "GET", "If-Unmodified-Since: Fri, 14 Mar 2025 09:00:00 GMT\r\n", 200},
      {"date before the change", "GET", "If-Unmodified-Since: Fri, 14 Mar 2025 08:59:59 GMT\r\n",
       412},
      {"RFC 850 date before", "GET", "If-Unmodified-Since: Friday, 14-Mar-25 08:00:00 GMT\r\n",
       412},
      {"asctime date after", "GET", "If-Unmodified-Since: Fri Mar 14 09:30:00 2025\r\n", 200},
      {"not a date is ignored", "GET", "If-Unmodified-Since: yesterday\r\n", 200},
      {"two dates are ignored", "GET",
       "If-Unmodified-Since: Fri, 14 Mar 2025 08:00:00 GMT\r\n"
       "If-Unmodified-Since: Fri, 14 Mar 2025 08:00:00 GMT\r\n",
       200},
      {"If-Match wins over an earlier date", "GET",
       "If-Match: " + tag + "\r\nIf-Unmodified-Since: Fri, 14 Mar 2025 08:00:00 GMT\r\n", 200},
      {"a failed If-Match is not saved by a later date", "GET",
       "If-Match: \"old\"\r\nIf-Unmodified-Since: Fri, 14 Mar 2025 10:00:00 GMT\r\n", 412},
      {"matching tag keeps the range", "GET", "If-Match: " + tag + "\r\nRange: bytes=10-29\r\n",
       206, "bytes 10-29/4096"},
      {"412 wins over the range", "GET", "If-Match: \"old\"\r\nRange: bytes=10-29\r\n", 412},
      {"412 wins over an unsatisfiable range", "GET", "If-Match: \"old\"\r\nRange: bytes=5000-\r\n",
       412},
      {"an earlier date wins over the range", "GET",
       "If-Unmodified-Since: Thu, 13 Mar 2025 09:00:00 GMT\r\nRange: bytes=0-3\r\n", 412},
      {"412 wins over If-None-Match", "GET", "If-Match: \"old\"\r\nIf-None-Match: " + tag + "\r\n",
       412},
      {"a date before wins over If-None-Match", "GET",
       "If-Unmodified-Since: Fri, 14 Mar 2025 08:00:00 GMT\r\nIf-None-Match: " + tag + "\r\n", 412},
      {"a holding If-Match leaves If-None-Match its 304", "GET",
       "If-Match: " + tag + "\r\nIf-None-Match: " + tag + "\r\n", 304},
      {"HEAD is conditional too", "HEAD", "If-Match: \"old\"\r\n", 412},
      {"HEAD with a holding tag", "HEAD", "If-Match: " + tag + "\r\n", 200},
  };
}

// Each block of 256 bytes runs through all byte values and is shifted by one against the block
// before: byte 0 is 0 and byte 256 is (1792 + 1) & 0xff = 1. Bytes served from a wrong offset
// therefore differ from the expected ones. The length has to stay 4096, which the content-range
// row names.
std::string file_bytes() {
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  return bytes;
}

// Runs every row against one server of the given type. It returns void because the ASSERT macros
// leave by a plain return; a failed one ends the remaining rows as well.
template <class Server>
void check_all() {
  ferrun_core::testing::TempDir dir;
  // The allowed root and the snapshot's path are both built from this resolved form, so they agree
  // even if the temporary directory is reached through a link.
  const auto base = ferrun_core::fs::RealFileSystem().canonicalize(dir.path()).value();
  const auto path = base / "lib/clip.mp4";
  std::filesystem::create_directories(path.parent_path());
  const std::string bytes = file_bytes();
  // The unnamed stream is closed at the end of this statement. That has to happen before the time
  // is set below, since a later flush would change it again.
  std::ofstream(path, std::ios::binary) << bytes;
  // Sets 09:00:00 UTC, the moment the date rows are built around: 08:59:59 must fail and 09:00:00
  // itself must pass. from_sys is needed because the file clock may count from another epoch.
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::from_sys(
                std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2025} / 3 / 14}} +
                std::chrono::hours{9}));
  testing::AppFixture app;
  auto state = app.make_state();
  // The file is on disk, so the state gets the real file system before the server is built from
  // it.
  state->fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
  app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
      ferrun_core::AllowedRoots{{base / "lib"}, base / "cache"}));
  const auto snap = testing::one_file_snapshot(path, {ferrun_core::ServingMode::Direct});
  Server server(state, app, testing::fixed_media_router(state, snap));

  constexpr bool quic = std::is_same_v<Server, testing::QuicLoopbackServer>;
  std::optional<testing::QuicTestClient> quic_client;
  if constexpr (quic) {
    // All rows share this one QUIC connection, while over TCP each row opens a client of its own.
    quic_client.emplace(server);
    ASSERT_TRUE(quic_client->connected()) << quic_client->error;
  }
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto request = testing::request_text(c.method, testing::media_target(0), {}, c.headers);
    testing::ParsedResponse r;
    if constexpr (quic) {
      const auto raw =
          quic_client->rt.block_on(testing::quic_exchange(quic_client->connection(), request));
      ASSERT_TRUE(raw.has_value());
      const auto got = testing::parse_responses(*raw, {c.method == "HEAD"});
      ASSERT_EQ(got.size(), 1U) << *raw;
      r = got[0];
    } else {
      testing::LoopbackClient client(server.port());
      ASSERT_TRUE(client.connected);
      client.send(request);
      const auto got = client.responses(1, {c.method == "HEAD"});
      ASSERT_EQ(got.size(), 1U) << client.received();
      r = got[0];
    }
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.header("content-range"), c.content_range);
    // The 412 answer to HEAD is left out, as it has no JSON body to parse.
    if (c.status == 412 && c.method == "GET") {
      EXPECT_EQ(r.header("content-type"), "application/json");
      const auto json = nlohmann::json::parse(r.body, nullptr, false);
      ASSERT_FALSE(json.is_discarded()) << r.body;
      EXPECT_EQ(json["error"]["code"], "bad_request");
    } else if (c.status == 200 && c.method == "GET") {
      EXPECT_EQ(r.body, bytes);
    } else if (c.status == 206) {
      // The range 10-29 includes both ends, which makes 20 bytes.
      EXPECT_EQ(r.body, bytes.substr(10, 20));
    } else if (c.status != 412) {
      // What remains here is 304 and the successful HEAD, both without a body.
      EXPECT_EQ(r.body, "");
    }
    if (c.status != 412) {
      EXPECT_EQ(r.header("etag"), kTag);
    }
  }
}

TEST(ConditionalOverSockets, IfMatchAndIfUnmodifiedSinceOverTcp) {
  check_all<testing::LoopbackServer>();
}

TEST(ConditionalOverSockets, IfMatchAndIfUnmodifiedSinceOverQuic) {
  check_all<testing::QuicLoopbackServer>();
}

}  // namespace
}  // namespace ferrun_server::api::conditional_socket_test
