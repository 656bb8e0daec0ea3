// "serve" run as a user would: the built program serves the demo clips on 127.0.0.1 with
// Bonjour off, a second copy on the same data folder is stopped by the lock, and Ctrl+C
// stops it in order with the state files written; SIGTERM, as a service manager sends it,
// stops it the same way in the middle of a download and an event stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <streambuf>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_cli/testing/demo_clips.hpp"
#include "ferrun_cli/testing/http_get.hpp"
#include "ferrun_cli/testing/program.hpp"
#include "ferrun_cli/testing/runtime.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/netns.hpp"
#include "ferrun_core/testing/process_gone.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace programs::cli::serve_program_test {
namespace {

using namespace std::chrono_literals;
using ferrun_core::test::LineChild;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using json = nlohmann::json;

// Settings with Bonjour off, so that nothing is announced beyond this machine.
std::string quiet_settings(std::optional<std::filesystem::path> ffmpeg = std::nullopt) {
  ferrun_core::settings::Settings settings;
  settings.network.advertise_bonjour = false;
  if (ffmpeg) {
    // Served as a folder of their own, the clips of a few seconds are not hidden either.
    settings.tools.ffmpeg_path = std::move(ffmpeg);
    settings.library.hide_short_clips_under_sec = 0;
  }
  return ferrun_core::settings::settings_to_json(settings).value();
}

using ferrun_core::testing::process_gone;

std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// One request on a socket of its own to 127.0.0.1, read as far as the test asks, so that
// the answer can stay unfinished while the server is told to stop.
class OpenRequest {
 public:
  OpenRequest(std::uint16_t port, const std::string& request, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // A small window keeps a download from being sent whole before the test stops it.
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;

  // Reads until what came so far holds `text`; false at the deadline or the server's close.
  bool read_until(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return received_.find(text) != std::string::npos;
      received_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

struct PlayablePart {
  std::string item_id;
  std::string part_id;
  std::string media_path;
  std::string file_name;
};

// The first part that can be played as it is or patched, once the library lists one.
// `seen` is the last answer, to tell a library that stood still from a listing that failed.
std::optional<PlayablePart> await_playable_part(std::uint16_t port, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto listing = ferrun_cli::testing::http_get(port, "/v1/library");
    seen = "status " + std::to_string(listing.status) + ": " + listing.body;
    if (listing.status == 200) {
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
  const auto demo = ferrun_cli::testing::demo_clips_folder();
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
  EXPECT_EQ(quic, "quic 127.0.0.1:" + std::to_string(port)) << "one number for both";
  EXPECT_EQ(server.read_line(10s), "folders 1");

  // A second copy on the same data folder is stopped by the lock, before it listens.
  const auto second = ferrun_cli::testing::run_cli(
      {"serve", "--data-dir", data.string(), "--port", "0", "--bind", "127.0.0.1"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "error: another copy of the app is already running with this data directory\n");

  std::string seen;
  const auto part = await_playable_part(port, seen);
  ASSERT_TRUE(part.has_value()) << seen << "\n" << server.error_output();
  auto range = ferrun_cli::testing::http_get(port, part->media_path, "Range: bytes=0-99\r\n");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body.size(), 100U);
  EXPECT_TRUE(range.headers["content-range"].starts_with("bytes 0-99/"))
      << range.headers["content-range"];
  EXPECT_EQ(range.body.substr(4, 4), "ftyp");

  // What the headset reports while it plays is kept in "user.json" at the stop.
  const std::string progress =
      R"({"position_sec":1.5,"finished":false,"part_ids":[")" + part->part_id + R"("]})";
  const auto reported = ferrun_cli::testing::http_exchange(
      port, ferrun_cli::testing::http_request("PUT", "/v1/items/" + part->item_id + "/progress",
                                              progress));
  EXPECT_EQ(reported.status, 200) << reported.body;

  ::kill(server.pid(), SIGINT);
  EXPECT_EQ(server.read_line(30s), "stopping...") << server.error_output();
  ASSERT_TRUE(server.wait_exit(30s)) << server.error_output();
  EXPECT_EQ(server.exit_code(), 0) << server.error_output();
  EXPECT_TRUE(std::filesystem::exists(data / "data/library.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "data/user.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "data/instance.lock"));
  EXPECT_EQ(read_file(data / "config/settings.json"), settings)
      << "one-run changes are never saved";
  EXPECT_NE(read_file(data / "data/library.json").find(part->file_name), std::string::npos);
  EXPECT_NE(read_file(data / "data/user.json").find(part->item_id), std::string::npos);
}

// Relative paths of the command line are taken from the working folder the program was
// started in: the folders they name are served, not refused for being relative.
TEST(ServeProgram, RelativePathsAreServedFromTheWorkingFolder) {
  const auto demo = ferrun_cli::testing::demo_clips_folder();
  ASSERT_TRUE(demo.has_value()) << demo.error();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::filesystem::path clips;  // below the working folder: where the clips are put first
    std::filesystem::path data;   // below the working folder
  };
  const std::vector<Case> cases = {
      // Copied first, so that the demo folder needs no ffmpeg run.
      {"--data-dir with --demo-folder",
       {"--data-dir", "rel", "--demo-folder"},
       "rel/data/demo",
       "rel"},
      {"--folder", {"--data-dir", "./state/", "--folder", "lib"}, "lib", "state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::filesystem::create_directories(tmp / c.clips);
    for (const auto& clip : ferrun_cli::kDemoClips) {
      std::filesystem::copy_file(*demo / std::string(clip.name),
                                 tmp / c.clips / std::string(clip.name));
    }
    ferrun_core::settings::Settings settings;
    settings.network.advertise_bonjour = false;
    settings.library.hide_short_clips_under_sec = 0;
    write_file(tmp / c.data / "config/settings.json",
               ferrun_core::settings::settings_to_json(settings).value());

    std::vector<std::string> argv = {
        "/bin/sh",          "-c",   "cd \"$0\" && exec \"$@\"", tmp.path().string(),
        FERRUN_CLI_PROGRAM, "serve"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"--port", "0", "--bind", "127.0.0.1"});
    LineChild server(argv);
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.read_line(60s), "Quorvel Server is running; press Ctrl+C to stop.")
        << server.error_output();
    const auto tcp = server.read_line(10s);
    ASSERT_TRUE(tcp && tcp->starts_with("tcp  127.0.0.1:")) << server.error_output();
    const auto port = static_cast<std::uint16_t>(std::stoul(tcp->substr(tcp->rfind(':') + 1)));

    // Every clip is listed once it is probed.
    std::string body;
    auto all_listed = [&] {
      for (const auto& clip : ferrun_cli::kDemoClips) {
        if (body.find(fmt::format("\"file_name\":\"{}\"", clip.name)) == std::string::npos)
          return false;
      }
      return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto listing = ferrun_cli::testing::http_get(port, "/v1/library");
      if (listing.status == 200) body = listing.body;
      if (all_listed()) break;
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(all_listed()) << body << server.error_output();
    EXPECT_EQ(server.error_output().find("refused"), std::string::npos) << server.error_output();

    ::kill(server.pid(), SIGINT);
    ASSERT_TRUE(server.wait_exit(30s)) << server.error_output();
    EXPECT_EQ(server.exit_code(), 0) << server.error_output();
    EXPECT_TRUE(std::filesystem::exists(tmp / c.data / "data/instance.lock"));
  }
}

TEST(ServeProgram, SigtermStopsInOrderDuringADownloadAndAnEventStream) {
  const auto demo = ferrun_cli::testing::demo_clips_folder();
  ASSERT_TRUE(demo.has_value()) << demo.error();
  TempDir tmp;
  const auto data = tmp / "portable";
  // Thumbnails run this ffmpeg, which stays until it is killed: a child the stop must end.
  const auto pid_file = tmp / "ffmpeg.pids";
  ferrun_cli::testing::write_script(
      tmp / "ffmpeg",
      "if [ \"$1\" = -version ]; then echo 'ffmpeg version 5.1'; exit 0; fi\n"
      "echo $$ >> '" +
          pid_file.string() + "'\nexec sleep 120\n");
  write_file(data / "config/settings.json", quiet_settings(tmp / "ffmpeg"));

  LineChild server({FERRUN_CLI_PROGRAM, "serve", "--folder", demo->string(), "--data-dir",
                    data.string(), "--port", "0", "--bind", "127.0.0.1"});
  ASSERT_TRUE(server.started());
  ASSERT_EQ(server.read_line(60s), "Quorvel Server is running; press Ctrl+C to stop.")
      << server.error_output();
  const auto tcp = server.read_line(10s);
  ASSERT_TRUE(tcp && tcp->starts_with("tcp  127.0.0.1:")) << server.error_output();
  const auto port = static_cast<std::uint16_t>(std::stoul(tcp->substr(tcp->rfind(':') + 1)));
  EXPECT_TRUE(server.read_line(10s).value_or("").starts_with("quic ")) << server.error_output();
  EXPECT_EQ(server.read_line(10s), "folders 1");

  std::string seen;
  const auto part = await_playable_part(port, seen);
  ASSERT_TRUE(part.has_value()) << seen << "\n" << server.error_output();
  const auto end = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (pids_in(pid_file).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  const auto children = pids_in(pid_file);
  ASSERT_FALSE(children.empty()) << "no thumbnail job started: " << server.error_output();

  OpenRequest events(port, ferrun_cli::testing::http_request("GET", "/v1/events"));
  ASSERT_TRUE(events.read_until("\r\n\r\n", 10s)) << events.received();
  EXPECT_TRUE(events.received().starts_with("HTTP/1.1 200")) << events.received();
  OpenRequest download(port, ferrun_cli::testing::http_request("GET", part->media_path), 4096);
  ASSERT_TRUE(download.read_until("ftyp", 10s)) << download.received().substr(0, 300);
  // Acknowledged just before the stop: only the final state write can keep it.
  const std::string progress =
      R"({"position_sec":2.5,"finished":false,"part_ids":[")" + part->part_id + R"("]})";
  const auto reported = ferrun_cli::testing::http_exchange(
      port, ferrun_cli::testing::http_request("PUT", "/v1/items/" + part->item_id + "/progress",
                                              progress));
  ASSERT_EQ(reported.status, 200) << reported.body;

  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.read_line(30s), "stopping...") << server.error_output();
  EXPECT_TRUE(events.read_until("event: bye\n", 30s)) << events.received();
  ASSERT_TRUE(server.wait_exit(30s)) << server.error_output();
  EXPECT_EQ(server.exit_code(), 0) << server.error_output();
  EXPECT_EQ(server.error_output().find("stopped by"), std::string::npos) << server.error_output();
  EXPECT_NE(read_file(data / "data/library.json").find(part->file_name), std::string::npos);
  const auto user = read_file(data / "data/user.json");
  EXPECT_NE(user.find(part->item_id), std::string::npos) << user;
  EXPECT_NE(user.find("2.5"), std::string::npos) << user;
  for (const pid_t child : children) EXPECT_TRUE(process_gone(child)) << "ffmpeg " << child;
}

}  // namespace
}  // namespace programs::cli::serve_program_test
