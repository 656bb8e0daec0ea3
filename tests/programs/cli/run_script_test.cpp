// tools/run on a program built already (FERRUN_CLI), as a service manager would run it: a
// signal sent to the script stops the server in order, nothing is left serving, and the
// script's exit status is the server's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ferrun_cli/demo.hpp"
#include "ferrun_cli/testing/program.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/netns.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace programs::cli::run_script_test {
namespace {

using namespace std::chrono_literals;
using ferrun_core::test::LineChild;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// A portable data folder with Bonjour off and the demo clips in place (any file of a
// clip's name counts as the clip), so that the script's run makes none.
std::filesystem::path quiet_data_folder(const TempDir& tmp) {
  const auto data = tmp / "portable";
  ferrun_core::settings::Settings settings;
  settings.network.advertise_bonjour = false;
  write_file(data / "config/settings.json",
             ferrun_core::settings::settings_to_json(settings).value());
  for (const auto& clip : ferrun_cli::kDemoClips)
    write_file(data / "data/demo" / std::string(clip.name), "");
  return data;
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// Whether a process whose command line names `text` is still running.
bool some_process_names(const std::string& text) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> script_argv(const std::filesystem::path& data,
                                     std::vector<std::string> options) {
  std::vector<std::string> argv = {"env",        std::string("FERRUN_CLI=") + FERRUN_CLI_PROGRAM,
                                   "bash",       FERRUN_RUN_SCRIPT,
                                   "--data-dir", data.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

TEST(RunScript, ASignalToTheScriptStopsTheServer) {
  for (const int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    const auto data = quiet_data_folder(tmp);
    LineChild script(script_argv(data, {"--port", "0", "--bind", "127.0.0.1"}));
    ASSERT_TRUE(script.started());
    ASSERT_EQ(script.read_line(60s), "Quorvel Server is running; press Ctrl+C to stop.")
        << script.error_output();
    const auto tcp = script.read_line(10s);
    ASSERT_TRUE(tcp && tcp->starts_with("tcp  127.0.0.1:")) << script.error_output();
    const auto port = static_cast<std::uint16_t>(std::stoul(tcp->substr(tcp->rfind(':') + 1)));
    EXPECT_EQ(script.read_line(10s),
              "try  curl http://127.0.0.1:" + std::to_string(port) + "/v1/library");
    ASSERT_TRUE(accepts(port));

    ::kill(script.pid(), sig);
    std::optional<std::string> line;
    while ((line = script.read_line(30s)) && *line != "stopping...") {
    }
    EXPECT_EQ(line, "stopping...") << script.error_output();
    ASSERT_TRUE(script.wait_exit(30s)) << script.error_output();
    EXPECT_EQ(script.exit_code(), 0) << script.error_output();
    EXPECT_FALSE(accepts(port)) << "the server still serves after the script ended";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (some_process_names(data.string()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(some_process_names(data.string())) << "a process of the run is left";
  }
}

// The script ends with the status the server ended with, here a refused option's.
TEST(RunScript, TheScriptEndsWithTheServersStatus) {
  TempDir tmp;
  const auto data = quiet_data_folder(tmp);
  const std::vector<std::string> options = {"--port", "not-a-port", "--bind", "127.0.0.1"};
  std::vector<std::string> direct = {"serve", "--demo-folder", "--data-dir", data.string()};
  direct.insert(direct.end(), options.begin(), options.end());
  const auto program = ferrun_cli::testing::run_cli(direct);
  ASSERT_NE(program.status, 0);

  LineChild script(script_argv(data, options));
  ASSERT_TRUE(script.started());
  ASSERT_TRUE(script.wait_exit(30s)) << script.error_output();
  EXPECT_EQ(script.exit_code(), program.status) << script.error_output();
}

}  // namespace
}  // namespace programs::cli::run_script_test
