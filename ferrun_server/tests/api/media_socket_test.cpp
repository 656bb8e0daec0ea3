// A patched MP4 served over a real loopback socket by the server's own TCP listener and
// connection serving: curl's bytes equal the planned patch applied to the file, ranges
// included, and ffprobe reads the served file over HTTP. Small ranges on one kept-alive
// connection reuse one open of the file, and never the old file once it was replaced;
// they are byte-exact whether their bytes are in memory or not, within the piece read at
// the open or past it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/testing/mp4_clips.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/file_response.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"
#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::api::media_socket_test {
namespace {

namespace mp4 = ferrun_core::mp4;

// Two results meet here: the bytes the test works out with its own plan and PatchedFile, and the
// bytes curl and ffprobe get from the running server. The state starts with a new plan cache, so
// the plan made in the test is not handed to the server.
TEST(MediaOverSocket, PatchedClipIsServedAsPlanned) {
  const auto clip =
      mp4::test::make_clip("h264_avc3", {"-c:v", "libx264", "-tag:v", "avc3", "-c:a", "aac"});
  ASSERT_TRUE(clip);
  ferrun_core::testing::TempDir dir;
  ferrun_core::fs::RealFileSystem real;
  // The temp directory may be reached through a symlink. The allowed roots and the media path are
  // both built from the resolved base, so the path lies under its root by spelling too.
  const auto base = real.canonicalize(dir.path()).value();
  const auto path = base / "lib/clip.mp4";
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(*clip, path);

  // What the served bytes must be: the plan applied to the file.
  auto file = real.open_random_access(path).value();
  auto plan = mp4::mp4_plan_file(*file, mp4::kMp4Limits);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->kind, ferrun_core::PlanKind::Patched);
  // The buffer takes the length of the file on disk, so the comparison below also requires that
  // patching leaves the size as it was.
  std::string expected(file->len(), '\0');
  mp4::PatchedFile patched(file, std::make_shared<const ferrun_core::PatchPlan>(*plan));
  ASSERT_TRUE(
      patched.read_exact_at(0, {reinterpret_cast<std::uint8_t*>(expected.data()), expected.size()})
          .has_value());
  std::string on_disk = ferrun_core::testing::read_file(path);
  // Without this difference the later comparisons would pass just as well for a server that sends
  // the file unpatched.
  ASSERT_NE(expected, on_disk);

  testing::AppFixture app;
  auto state = app.make_state();
  state->fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
  state->plan_cache = mp4::mp4_plan_cache_new();
  app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
      ferrun_core::AllowedRoots{{base / "lib"}, base / "cache"}));
  const auto snap = testing::one_file_snapshot(path, {ferrun_core::ServingMode::Patched});
  testing::ServerRuntime server(serve::ServeContext{testing::fixed_media_router(state, snap),
                                                    app.registry, app.settings->subscribe()},
                                *app.settings->borrow(), 2);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port()) + testing::media_target(0);

  // The downloads land in base, beside the lib root, so writing them does not touch the served
  // directory. Since -o takes the body away, stdout holds the status from -w and nothing else.
  const auto body_file = base / "served.mp4";
  auto whole = mp4::test::run_tool(
      {"curl", "-sS", "--max-time", "20", "-o", body_file.string(), "-w", "%{http_code}", url});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, "200");
  EXPECT_EQ(ferrun_core::testing::read_file(body_file), expected);

  // A range across the patched header and one near the end.
  for (const auto& [first, last] : {std::pair<std::size_t, std::size_t>{0, 4095},
                                    {expected.size() - 1000, expected.size() - 1}}) {
    // Both ends of a byte range are inclusive: 0-4095 asks for 4096 bytes, hence last - first + 1
    // in the comparison.
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    SCOPED_TRACE(range);
    auto part_run = mp4::test::run_tool({"curl", "-sS", "--max-time", "20", "-r", range, "-o",
                                         body_file.string(), "-w", "%{http_code}", url});
    ASSERT_EQ(part_run.exit_code, 0) << part_run.err;
    EXPECT_EQ(part_run.out, "206");
    EXPECT_EQ(ferrun_core::testing::read_file(body_file), expected.substr(first, last - first + 1));
  }

  // ffprobe counts rw_timeout in microseconds, so 20000000 is the same 20 seconds that curl is
  // given.
  const auto probed = mp4::test::run_tool(
      {"ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_streams", "-of", "json", url});
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  // With exceptions turned off, bad output gives a discarded value, for which contains is false,
  // so the next line fails the test instead of a throw.
  const auto json = nlohmann::json::parse(probed.out, nullptr, false);
  ASSERT_TRUE(json.contains("streams"));
  ASSERT_EQ(json["streams"].size(), 2u);
  // The clip was made with the tag avc3, so reading avc1 here shows that ffprobe was given the
  // patched header.
  EXPECT_EQ(json["streams"][0]["codec_tag_string"], "avc1");
  EXPECT_TRUE(server.stop_and_wait());
  EXPECT_TRUE(server.finish()) << "tasks were still running when the server went";
}

// The bytes repeat every 23, which shares no factor with a power of two, so a read from a wrong
// block shows: an offset wrong by 16384 shifts the letters by 8. Starting from 'a' gives a to w
// and from 'A' gives A to W, so old and new contents have no byte in common.
std::string pattern(std::size_t size, char first) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

TEST(MediaOverSocket, KeptAliveRangesReuseOneOpenUntilTheFileIsReplaced) {
  ferrun_core::testing::TempDir dir;
  ferrun_core::fs::RealFileSystem real;
  const auto base = real.canonicalize(dir.path()).value();
  const auto path = base / "lib/clip.mp4";
  constexpr std::size_t kSize = 256 * 1024;
  ferrun_core::testing::write_file(path, pattern(kSize, 'a'));

  testing::AppFixture app;
  auto state = app.make_state();
  state->fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
  state->plan_cache = mp4::mp4_plan_cache_new();
  app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
      ferrun_core::AllowedRoots{{base / "lib"}, base / "cache"}));
  const auto snap = testing::one_file_snapshot(path, {ferrun_core::ServingMode::Direct});
  testing::LoopbackServer server(state, app, testing::fixed_media_router(state, snap));
  testing::LoopbackClient client(server.port());
  ASSERT_TRUE(client.connected);

  std::size_t answered = 0;
  // The client is asked for the total number of responses so far, not for one more, and the last
  // of them is the answer to this request. If the count does not match, an empty response comes
  // back and the caller's checks fail on it.
  const auto ask = [&](std::size_t first, std::size_t length) {
    client.send(testing::request_text("GET", testing::media_target(0), {},
                                      "Range: bytes=" + std::to_string(first) + "-" +
                                          std::to_string(first + length - 1) + "\r\n"));
    auto got = client.responses(++answered);
    EXPECT_FALSE(client.closed);
    return got.size() == answered ? got.back() : testing::ParsedResponse{};
  };
  const auto old_bytes = pattern(kSize, 'a');
  for (std::size_t i = 0; i < 20; ++i) {
    // The start moves on by 7919, less than the 16384 asked for, so neighbouring ranges overlap.
    // The last start is 19 * 7919 = 150461, still well inside the file.
    const std::size_t first = (i * 7919) % (kSize - 16384);
    const auto got = ask(first, 16384);
    ASSERT_EQ(got.status, 206u);
    ASSERT_EQ(got.body, old_bytes.substr(first, 16384));
  }
  EXPECT_EQ(state->opened_files->opens(), 1u);

  // Another file renamed onto the path with the same size and time, so that the library
  // still describes it: only its identity tells it from the open one.
  const auto old_time = std::filesystem::last_write_time(path);
  const auto new_bytes = pattern(kSize, 'A');
  // The new file gets its old time before the rename, so the path goes from one complete file to
  // the other and shows no other time between. The old file keeps its bytes for whoever still
  // holds it open.
  ferrun_core::testing::write_file(base / "lib/clip.tmp", new_bytes);
  std::filesystem::last_write_time(base / "lib/clip.tmp", old_time);
  std::filesystem::rename(base / "lib/clip.tmp", path);
  // The first of these requests has to notice the new file and the other two have to reuse its
  // open, which is why the count ends at exactly 2.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto got = ask(1000 + i, 16384);
    ASSERT_EQ(got.status, 206u);
    EXPECT_EQ(got.body, new_bytes.substr(1000 + i, 16384));
  }
  EXPECT_EQ(state->opened_files->opens(), 2u);
}

// Drops the file's bytes from the page cache, so that the next read of them waits for the
// disk (where the file system keeps a page cache of its own; tmpfs keeps them).
void drop_cached(const std::filesystem::path& path) {
  // A descriptor is needed for both calls below. The sync goes first because POSIX_FADV_DONTNEED
  // leaves dirty pages in the cache, and these bytes were written moments ago. A length of 0 means
  // up to the end of the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A failed assertion returns from this helper alone; the calling test records the failure and
  // carries on.
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// One media file behind the real TCP serving, with one kept-alive client.
struct KeptAliveMedia {
  // The file has to exist before the snapshot describes it, and the snapshot before the router is
  // made from it, so the server and then the client are started last.
  explicit KeptAliveMedia(std::size_t size,
                          ferrun_core::ServingMode mode = ferrun_core::ServingMode::Direct)
      : base(real.canonicalize(dir.path()).value()),
        path(base / "lib/clip.mp4"),
        bytes(pattern(size, 'a')) {
    ferrun_core::testing::write_file(path, bytes);
    state->fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
    state->plan_cache = mp4::mp4_plan_cache_new();
    app.roots->send(std::make_shared<const ferrun_core::AllowedRoots>(
        ferrun_core::AllowedRoots{{base / "lib"}, base / "cache"}));
    snap = testing::one_file_snapshot(path, {mode});
    server.emplace(state, app, testing::fixed_media_router(state, snap));
    client.emplace(server->port());
  }

  // The client collects every response since it connected, and heads says for each request whether
  // it was a HEAD, whose answer has no body even when it states a length. The flag is added before
  // the wait, so the size of heads is also the number of responses to wait for.
  testing::ParsedResponse ask(std::string_view method, std::string_view extra) {
    heads.push_back(method == "HEAD");
    client->send(testing::request_text(method, testing::media_target(0), {}, extra));
    auto got = client->responses(heads.size(), heads);
    EXPECT_FALSE(client->closed);
    return got.size() == heads.size() ? got.back() : testing::ParsedResponse{};
  }
  // The length must be at least 1; with 0 the last position would fall before the first.
  testing::ParsedResponse range(std::size_t first, std::size_t length) {
    return ask("GET", "Range: bytes=" + std::to_string(first) + "-" +
                          std::to_string(first + length - 1) + "\r\n");
  }

  // The order of the members matters: base needs dir and real, path needs base, and state needs
  // app. Destruction runs the other way, so the client goes first, then the server, and the
  // directory outlasts them both.
  ferrun_core::testing::TempDir dir;
  ferrun_core::fs::RealFileSystem real;
  std::filesystem::path base;
  std::filesystem::path path;
  std::string bytes;
  testing::AppFixture app;
  std::shared_ptr<AppState> state = app.make_state();
  ferrun_core::library::SharedSnapshot snap;
  std::optional<testing::LoopbackServer> server;
  std::optional<testing::LoopbackClient> client;
  std::vector<bool> heads;
};

TEST(MediaOverSocket, KeptAliveRangesAreByteExactInMemoryOrNotAndPastTheOpeningPiece) {
  constexpr std::size_t kSize = 512 * 1024;
  KeptAliveMedia media(kSize);
  ASSERT_TRUE(media.client->connected);
  struct Case {
    const char* name;
    std::size_t first;
    std::size_t length;
    bool uncached;
  };
  // The lengths stand on both sides of kBodyHeadLimit: equal to it, one more, and three times it
  // plus 7. The odd starts keep the ranges off block borders. Because the cases share one
  // connection, a body of the wrong length would also upset the answer after it.
  const Case cases[] = {
      {"one byte", 0, 1, false},
      {"16 KiB", 5, 16384, false},
      {"16 KiB not in memory", 70001, 16384, true},
      {"the opening piece whole", 1000, kBodyHeadLimit, false},
      {"one byte past the opening piece", 1000, kBodyHeadLimit + 1, false},
      {"past the opening piece, not in memory", 3, 3 * kBodyHeadLimit + 7, true},
      {"the last bytes", kSize - 100, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the pages changes neither the contents nor the modification time, so the server's
    // open file stays valid and the count at the end is still 1.
    if (c.uncached) drop_cached(media.path);
    const auto got = media.range(c.first, c.length);
    ASSERT_EQ(got.status, 206u);
    // For the second case this is "bytes 5-16388/524288", as 5 + 16384 - 1 = 16388.
    EXPECT_EQ(got.header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                               std::to_string(c.first + c.length - 1) + "/" +
                                               std::to_string(kSize));
    EXPECT_EQ(got.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(got.body, media.bytes.substr(c.first, c.length));
  }
  // Answers without a body between ranges keep the connection's framing.
  const auto etag = media.range(0, 10).header("etag");
  EXPECT_EQ(media.ask("HEAD", "Range: bytes=0-99\r\n").body, "");
  // If-None-Match is weighed before Range, so a matching tag gives 304 and not 206.
  EXPECT_EQ(media.ask("GET", "If-None-Match: " + etag + "\r\nRange: bytes=0-99\r\n").status, 304u);
  const auto whole = media.ask("GET", "");
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, media.bytes);
  EXPECT_EQ(media.range(kSize - 20, 20).body, media.bytes.substr(kSize - 20));
  EXPECT_EQ(media.state->opened_files->opens(), 1u);
}

TEST(MediaOverSocket, AFileWrittenInPlaceBetweenTwoRangesIsLookedAtAfresh) {
  struct Case {
    const char* name;
    bool keep_time;   // the library still describes the file
    unsigned status;  // of the range after the write
  };
  // Each case builds its own server and file, so the count of opens starts from zero both times.
  for (const auto& c : {Case{"its time kept", true, 206u}, Case{"its time moved", false, 409u}}) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kSize = 128 * 1024;
    KeptAliveMedia media(kSize);
    ASSERT_TRUE(media.client->connected);
    ASSERT_EQ(media.range(100, 16384).body, media.bytes.substr(100, 16384));

    const auto old_time = std::filesystem::last_write_time(media.path);
    const auto new_bytes = pattern(kSize, 'A');
    {
      // The same inode, size and name: only the marks a write leaves tell the change.
      const int fd = ::open(media.path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, new_bytes.data(), new_bytes.size(), 0),
                static_cast<ssize_t>(new_bytes.size()));
      ::close(fd);
    }
    // The write itself moves the modification time, so it is set afterwards. Putting it back
    // leaves the change time moved, since no call can set that. Thirty seconds earlier no longer
    // fits the snapshot, which leads to the 409.
    std::filesystem::last_write_time(media.path,
                                     c.keep_time ? old_time : old_time - std::chrono::seconds(30));
    const auto got = media.range(100, 16384);
    EXPECT_EQ(got.status, c.status);
    if (c.keep_time) {
      EXPECT_EQ(got.body, new_bytes.substr(100, 16384));
    } else {
      // The new bytes are capitals, so 64 of the old small letters could come only from stale
      // contents.
      EXPECT_EQ(got.body.find(media.bytes.substr(100, 64)), std::string::npos);
    }
    // The refused request counts as well: both cases open the file a second time.
    EXPECT_EQ(media.state->opened_files->opens(), 2u);
  }
}

}  // namespace
}  // namespace ferrun_server::api::media_socket_test
