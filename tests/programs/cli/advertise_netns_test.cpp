// "advertise" as a headset sees it: the built program runs in a network namespace of the
// test's own, a real browser (python3-zeroconf) in a second one joined to it by a veth
// pair, and nothing reaches the machine's own interfaces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "ferrun_core/testing/netns.hpp"

namespace programs::cli::advertise_netns_test {
namespace {

using ferrun_core::test::LineChild;
using ferrun_core::test::NetnsPair;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kTcpName = "Den PC._vorivoz._tcp.local.";
const std::string kUdpName = "Den PC._vorivoz._udp.local.";

// A short run: the names are announced about a second after the start (probing), and the
// browser must see them come and go.
TEST(AdvertiseProgram, ABrowserSeesBothServicesUntilTheTimeIsUp) {
  NetnsPair netns;
  if (!netns.error().empty()) {
    GTEST_SKIP() << "network namespaces cannot be made here (" << netns.error() << ")";
  }
  LineChild browser(
      {"ip", "netns", "exec", netns.browser(), "/usr/bin/python3", FERRUN_BROWSE_SCRIPT});
  ASSERT_TRUE(browser.started());
  const auto ready = browser.read_line(20s);
  ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready")
      << "the browser did not start: " << browser.error_output();

  LineChild program({"ip", "netns", "exec", netns.server(), FERRUN_CLI_PROGRAM, "advertise",
                     "--name", "Den PC", "--port", "47900", "--seconds", "3"});
  ASSERT_TRUE(program.started());
  EXPECT_EQ(program.read_line(20s),
            "advertising " + kTcpName + ", " + kUdpName + " on port 47900 for 3 s")
      << program.error_output();

  std::vector<json> events;
  auto seen = [&](std::string_view event, const std::string& name) -> const json* {
    for (const auto& e : events) {
      if (e.value("event", "") == event && e.value("name", "") == name) return &e;
    }
    return nullptr;
  };
  auto await_events = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = browser.read_line(left);
      if (!line) return done();
      events.push_back(json::parse(*line));
    }
    return true;
  };
  auto log = [&] {
    std::string out;
    for (const auto& e : events) out += e.dump() + "\n";
    return out + program.error_output();
  };

  ASSERT_TRUE(await_events([&] { return seen("added", kTcpName) && seen("added", kUdpName); }, 20s))
      << log();
  const json txt = {"v=1", "name=Den PC", "quic=47900", "id=00000000"};
  for (const auto* name : {&kTcpName, &kUdpName}) {
    SCOPED_TRACE(*name);
    const json& e = *seen("added", *name);
    EXPECT_EQ(e["port"], 47900);
    EXPECT_EQ(e["txt"], txt);
    EXPECT_EQ(e["server"], "den-pc.local.");
  }

  // When the time is up the names are withdrawn with goodbyes and the program succeeds.
  ASSERT_TRUE(
      await_events([&] { return seen("removed", kTcpName) && seen("removed", kUdpName); }, 30s))
      << log();
  ASSERT_TRUE(program.wait_exit(20s));
  EXPECT_EQ(program.exit_code(), 0) << program.error_output();
}

}  // namespace
}  // namespace programs::cli::advertise_netns_test
