// A patched MP4 served over a real loopback socket by the server's own TCP listener and
// connection serving: curl's bytes equal the planned patch applied to the file, ranges
// included, and ffprobe reads the served file over HTTP. Small ranges on one kept-alive
// connection reuse one open of the file, and never the old file once it was replaced.
#include <gtest/gtest.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/testing/mp4_clips.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/testing/app_fixture.hpp"
#include "ferrun_server/testing/media_fixture.hpp"
#include "ferrun_server/testing/server_runtime.hpp"
#include "ferrun_server/tests/support/loopback.hpp"

namespace ferrun_server::api::media_socket_test {
namespace {

namespace mp4 = ferrun_core::mp4;

TEST(MediaOverSocket, PatchedClipIsServedAsPlanned) {
  const auto clip =
      mp4::test::make_clip("h264_avc3", {"-c:v", "libx264", "-tag:v", "avc3", "-c:a", "aac"});
  ASSERT_TRUE(clip);
  ferrun_core::testing::TempDir dir;
  ferrun_core::fs::RealFileSystem real;
  const auto base = real.canonicalize(dir.path()).value();
  const auto path = base / "lib/clip.mp4";
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file(*clip, path);

  // What the served bytes must be: the plan applied to the file.
  auto file = real.open_random_access(path).value();
  auto plan = mp4::mp4_plan_file(*file, mp4::kMp4Limits);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->kind, ferrun_core::PlanKind::Patched);
  std::string expected(file->len(), '\0');
  mp4::PatchedFile patched(file, std::make_shared<const ferrun_core::PatchPlan>(*plan));
  ASSERT_TRUE(
      patched.read_exact_at(0, {reinterpret_cast<std::uint8_t*>(expected.data()), expected.size()})
          .has_value());
  std::string on_disk = ferrun_core::testing::read_file(path);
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

  const auto body_file = base / "served.mp4";
  auto whole = mp4::test::run_tool(
      {"curl", "-sS", "--max-time", "20", "-o", body_file.string(), "-w", "%{http_code}", url});
  ASSERT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, "200");
  EXPECT_EQ(ferrun_core::testing::read_file(body_file), expected);

  // A range across the patched header and one near the end.
  for (const auto& [first, last] : {std::pair<std::size_t, std::size_t>{0, 4095},
                                    {expected.size() - 1000, expected.size() - 1}}) {
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    SCOPED_TRACE(range);
    auto part_run = mp4::test::run_tool({"curl", "-sS", "--max-time", "20", "-r", range, "-o",
                                         body_file.string(), "-w", "%{http_code}", url});
    ASSERT_EQ(part_run.exit_code, 0) << part_run.err;
    EXPECT_EQ(part_run.out, "206");
    EXPECT_EQ(ferrun_core::testing::read_file(body_file), expected.substr(first, last - first + 1));
  }

  const auto probed = mp4::test::run_tool(
      {"ffprobe", "-v", "error", "-rw_timeout", "20000000", "-show_streams", "-of", "json", url});
  ASSERT_EQ(probed.exit_code, 0) << probed.err;
  const auto json = nlohmann::json::parse(probed.out, nullptr, false);
  ASSERT_TRUE(json.contains("streams"));
  ASSERT_EQ(json["streams"].size(), 2u);
  EXPECT_EQ(json["streams"][0]["codec_tag_string"], "avc1");
  EXPECT_TRUE(server.stop_and_wait());
  EXPECT_TRUE(server.finish()) << "tasks were still running when the server went";
}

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
  ferrun_core::testing::write_file(base / "lib/clip.tmp", new_bytes);
  std::filesystem::last_write_time(base / "lib/clip.tmp", old_time);
  std::filesystem::rename(base / "lib/clip.tmp", path);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto got = ask(1000 + i, 16384);
    ASSERT_EQ(got.status, 206u);
    EXPECT_EQ(got.body, new_bytes.substr(1000 + i, 16384));
  }
  EXPECT_EQ(state->opened_files->opens(), 2u);
}

}  // namespace
}  // namespace ferrun_server::api::media_socket_test
