// "serve" run as a user would: the built program serves the demo clips on 127.0.0.1 with
// Bonjour off, a second copy on the same data folder is stopped by the lock, and Ctrl+C
// stops it in order with the state files written.
#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_cli/tests/support/demo_clips.hpp"
#include "ferrun_cli/tests/support/http_get.hpp"
#include "ferrun_cli/tests/support/program.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_core/testing/netns.hpp"

namespace ferrun_cli::serve_program_test {
namespace {

using namespace std::chrono_literals;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using ferrun_core::test::LineChild;
using json = nlohmann::json;

// Settings with Bonjour off, so that nothing is announced beyond this machine.
std::string quiet_settings() {
  ferrun_core::settings::Settings settings;
  settings.network.advertise_bonjour = false;
  return ferrun_core::settings::settings_to_json(settings).value();
}

struct PlayablePart {
  std::string item_id;
  std::string part_id;
  std::string media_path;
  std::string file_name;
};

// The first part that can be played as it is or patched, once the library lists one.
std::optional<PlayablePart> await_playable_part(std::uint16_t port, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto listing = testing::http_get(port, "/v1/library");
    if (listing.status == 200) {
      seen = listing.body;
      const auto doc = json::parse(listing.body, nullptr, false);
      for (const auto& item : doc.value("items", json::array())) {
        for (const auto& part : item.value("parts", json::array())) {
          const auto& playable = part["playable"];
          const auto mode = playable.is_object() ? playable.value("mode", "") : "";
          if (mode == "direct" || mode == "patched") {
            return PlayablePart{item["id"].get<std::string>(), part["id"].get<std::string>(),
                                part["media_path"].get<std::string>(),
                                part["file_name"].get<std::string>()};
          }
        }
      }
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

TEST(ServeProgram, ServesTheDemoClipsUntilCtrlC) {
  const auto demo = testing::demo_clips_folder();
  ASSERT_TRUE(demo.has_value()) << demo.error();
  TempDir tmp;
  const auto data = tmp / "portable";
  const std::string settings = quiet_settings();
  write_file(data / "config/settings.json", settings);

  LineChild server({FERRUN_CLI_PROGRAM, "serve", "--demo-folder", demo->string(), "--data-dir",
                    data.string(), "--port", "0", "--bind", "127.0.0.1"});
  ASSERT_TRUE(server.started());
  const auto first = server.read_line(60s);
  ASSERT_EQ(first, "Quorvel Server is running; press Ctrl+C to stop.") << server.error_output();
  const auto tcp = server.read_line(10s);
  ASSERT_TRUE(tcp && tcp->starts_with("tcp  127.0.0.1:")) << server.error_output();
  const auto port = static_cast<std::uint16_t>(std::stoul(tcp->substr(tcp->rfind(':') + 1)));
  ASSERT_NE(port, 0);
  const auto quic = server.read_line(10s);
  EXPECT_TRUE(quic && quic->starts_with("quic 127.0.0.1:")) << quic.value_or("(none)");
  EXPECT_EQ(server.read_line(10s), "folders 1");

  // A second copy on the same data folder is stopped by the lock, before it listens.
  const auto second = testing::run_cli({"serve", "--data-dir", data.string(), "--port", "0",
                                        "--bind", "127.0.0.1"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "error: another copy of the app is already running with this data directory\n");

  std::string seen;
  const auto part = await_playable_part(port, seen);
  ASSERT_TRUE(part.has_value()) << seen;
  auto range = testing::http_get(port, part->media_path, "Range: bytes=0-99\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body.size(), 100U);
  EXPECT_TRUE(range.headers["content-range"].starts_with("bytes 0-99/")) << range.headers["content-range"];
  EXPECT_EQ(range.body.substr(4, 4), "ftyp");

  // What the headset reports while it plays is kept in "user.json" at the stop.
  const std::string progress =
      R"({"position_sec":1.5,"finished":false,"part_ids":[")" + part->part_id + R"("]})";
  const auto reported = testing::http_exchange(
      port, testing::http_request("PUT", "/v1/items/" + part->item_id + "/progress", progress));
  EXPECT_EQ(reported.status, 200) << reported.body;

  ::kill(server.pid(), SIGINT);
  EXPECT_EQ(server.read_line(30s), "stopping...") << server.error_output();
  ASSERT_TRUE(server.wait_exit(30s)) << server.error_output();
  EXPECT_EQ(server.exit_code(), 0) << server.error_output();
  EXPECT_TRUE(std::filesystem::exists(data / "data/library.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "data/user.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "data/instance.lock"));
  EXPECT_EQ(read_file(data / "config/settings.json"), settings) << "one-run changes are never saved";
  EXPECT_NE(read_file(data / "data/library.json").find(part->file_name), std::string::npos);
  EXPECT_NE(read_file(data / "data/user.json").find(part->item_id), std::string::npos);
}

}  // namespace
}  // namespace ferrun_cli::serve_program_test
