// "serve" as a headset on the network sees it: the built program runs in a network
// namespace of the test's own, a real browser (python3-zeroconf) in a second one joined to
// it by a veth pair. Only addresses the server listens on are announced; nothing reaches
// the machine's own interfaces.
#include <signal.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/netns.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace programs::cli::serve_netns_test {
namespace {

using ferrun_core::test::LineChild;
using ferrun_core::test::NetnsPair;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kTcp = "_vorivoz._tcp.local.";
// A second address on the server's link, where a wildcard bind listens too.
constexpr const char* kSecondAddress = "192.0.2.3";

class ServeInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<NetnsPair>();
    if (!netns_->error().empty()) {
      GTEST_SKIP() << "network namespaces cannot be made here (" << netns_->error() << ")";
    }
    const auto link = server_link();
    ASSERT_FALSE(link.empty()) << "no link holds " << NetnsPair::kServerAddress;
    const auto added =
        ferrun_core::test::run_child({"ip", "-n", netns_->server(), "addr", "add",
                                      std::string(kSecondAddress) + "/24", "dev", link});
    ASSERT_EQ(added.exit_code, 0) << added.err << added.start_error;
    browser_ = std::make_unique<LineChild>(std::vector<std::string>{
        "ip", "netns", "exec", netns_->browser(), "/usr/bin/python3", FERRUN_BROWSE_SCRIPT});
    ASSERT_TRUE(browser_->started());
    const auto ready = browser_->read_line(20s);
    ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready")
        << "the browser did not start: " << browser_->error_output();
  }

  void TearDown() override {
    servers_.clear();
    browser_.reset();
    netns_.reset();
  }

  // The veth end in the server's namespace: "2: frva...@if3 inet 192.0.2.1/24 ...".
  std::string server_link() {
    const auto shown =
        ferrun_core::test::run_child({"ip", "-n", netns_->server(), "-o", "-4", "addr", "show",
                                      "to", NetnsPair::kServerAddress});
    std::istringstream words(shown.out);
    std::string index;
    std::string name;
    words >> index >> name;
    return name.substr(0, name.find('@'));
  }

  // A serve announcing `device_name`, in the server's namespace; none when it did not start.
  LineChild* start_serve(const std::string& device_name, std::vector<std::string> bind) {
    const auto data = tmp_ / ("data " + std::to_string(servers_.size()));
    ferrun_core::settings::Settings settings;
    settings.network.device_name = device_name;
    write_file(data / "config/settings.json",
               ferrun_core::settings::settings_to_json(settings).value());
    // The console shows errors only unless told otherwise; the notes asked for are INFO.
    std::vector<std::string> argv{
        "ip", "netns", "exec", netns_->server(), "env", "SPDLOG_LEVEL=info", FERRUN_CLI_PROGRAM};
    argv.insert(argv.end(), {"serve", "--data-dir", data.string(), "--port", "0"});
    argv.insert(argv.end(), bind.begin(), bind.end());
    servers_.push_back(std::make_unique<LineChild>(argv));
    LineChild& server = *servers_.back();
    if (!server.started()) return nullptr;
    const auto first = server.read_line(60s);
    EXPECT_EQ(first, "Quorvel Server is running; press Ctrl+C to stop.") << server.error_output();
    return first ? &server : nullptr;
  }

  // Collects browser events until `done` holds for what was seen, or the time is up.
  bool await_events(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = browser_->read_line(left);
      if (!line) return done();
      events_.push_back(json::parse(*line));
    }
    return true;
  }

  // The last resolution of a service, or the first event of any kind with `name`.
  const json* seen(std::string_view name, bool resolved_only = true) const {
    const json* last = nullptr;
    for (const auto& e : events_) {
      const auto ev = e.value("event", "");
      if (e.value("name", "") != name) continue;
      if (!resolved_only) return &e;
      if (ev == "added" || ev == "updated") last = &e;
    }
    return last;
  }
  const json* removed(std::string_view name) const {
    for (const auto& e : events_) {
      if (e.value("event", "") == "removed" && e.value("name", "") == name) return &e;
    }
    return nullptr;
  }
  std::string log() const {
    std::string out;
    for (const auto& e : events_) out += e.dump() + "\n";
    for (const auto& s : servers_) out += s->error_output();
    return out;
  }

  static std::set<std::string> ipv4_addresses(const json& event) {
    std::set<std::string> out;
    for (const auto& a : event["addresses"]) {
      const auto text = a.get<std::string>();
      if (text.find(':') == std::string::npos) out.insert(text);
    }
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<NetnsPair> netns_;
  std::unique_ptr<LineChild> browser_;
  std::vector<std::unique_ptr<LineChild>> servers_;
  std::vector<json> events_;
};

TEST_F(ServeInNamespaces, ALoopbackBindIsNotAnnouncedAWildcardBindIs) {
  LineChild* loop = start_serve("Loop PC", {"--bind", "127.0.0.1"});
  ASSERT_NE(loop, nullptr) << log();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (loop->error_output().find("Bonjour advertising off") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(loop->error_output().find("listens on a loopback address only"), std::string::npos)
      << loop->error_output();

  // The loopback copy runs all the while the wildcard one probes and announces itself, so
  // an announcement of its own would have reached the browser first.
  const std::string wild = std::string("Wild PC.") + kTcp;
  LineChild* wildcard = start_serve("Wild PC", {});
  ASSERT_NE(wildcard, nullptr) << log();
  ASSERT_TRUE(await_events([&] { return seen(wild) != nullptr; })) << log();
  EXPECT_EQ(ipv4_addresses(*seen(wild)),
            (std::set<std::string>{NetnsPair::kServerAddress, kSecondAddress}))
      << seen(wild)->dump();
  for (const auto& e : events_) {
    EXPECT_FALSE(e.value("name", "").starts_with("Loop PC")) << e.dump();
  }

  // A service manager's stop withdraws the names with goodbyes, and both end well.
  ::kill(wildcard->pid(), SIGTERM);
  EXPECT_TRUE(await_events([&] { return removed(wild) != nullptr; }, 15s)) << log();
  ASSERT_TRUE(wildcard->wait_exit(30s)) << log();
  EXPECT_EQ(wildcard->exit_code(), 0) << wildcard->error_output();
  ::kill(loop->pid(), SIGTERM);
  ASSERT_TRUE(loop->wait_exit(30s)) << log();
  EXPECT_EQ(loop->exit_code(), 0) << loop->error_output();
}

TEST_F(ServeInNamespaces, ASpecificBindAnnouncesThatAddressOnly) {
  const std::string lan = std::string("Lan PC.") + kTcp;
  LineChild* server = start_serve("Lan PC", {"--bind", kSecondAddress});
  ASSERT_NE(server, nullptr) << log();
  const auto tcp = server->read_line(10s).value_or("(none)");
  const std::string prefix = std::string("tcp  ") + kSecondAddress + ":";
  ASSERT_TRUE(tcp.starts_with(prefix)) << tcp;
  ASSERT_TRUE(await_events([&] { return seen(lan) != nullptr; })) << log();
  const json& e = *seen(lan);
  EXPECT_EQ(e["server"], "lan-pc.local.");
  EXPECT_EQ(e["port"], std::stoul(tcp.substr(prefix.size())));
  // Not the link's other address, where nothing listens.
  EXPECT_EQ(e["addresses"], json::array({kSecondAddress})) << e.dump();
}

}  // namespace
}  // namespace programs::cli::serve_netns_test
