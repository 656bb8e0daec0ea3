// DNS-SD as a headset sees it: the advertiser runs in a network namespace of the test's
// own, a real browser (python3-zeroconf) in a second one joined to it by a veth pair, and
// nothing reaches the machine's own interfaces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "ferrun_core/testing/netns.hpp"

namespace ferrun_server::advertise::netns_test {

namespace {

using ferrun_core::test::LineChild;
using ferrun_core::test::NetnsPair;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the advertiser program and a real browser as child processes in two joined namespaces and
// checks what the browser reports. A test sends a command to the advertiser, reads its one answer
// line, then pulls JSON events from the browser until a condition holds. Events pile up for the
// whole test, so the lookups search its full history, not the present state of the network.
constexpr auto kTcp = "_vorivoz._tcp.local.";
constexpr auto kUdp = "_vorivoz._udp.local.";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class DnsSdInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<NetnsPair>();
    if (!netns_->error().empty()) {
      // Where namespaces can't be made the test is skipped, not failed. TearDown still runs then,
      // and resetting the empty pointers does nothing.
      GTEST_SKIP() << "network namespaces cannot be made here (" << netns_->error() << ")";
    }
    browser_ = std::make_unique<LineChild>(std::vector<std::string>{
        "ip", "netns", "exec", netns_->browser(), "/usr/bin/python3", FERRUN_BROWSE_SCRIPT});
    ASSERT_TRUE(browser_->started());
    // The browser must be listening before the advertiser starts, so that no announcement or
    // removal is missed.
    const auto ready = browser_->read_line(20s);
    ASSERT_TRUE(ready && json::parse(*ready).value("event", "") == "ready")
        << "the browser did not start: " << browser_->error_output();
    // The namespace is given twice: ip enters the first, and the program compares the second with
    // where it really runs and exits if they differ.
    responder_ = std::make_unique<LineChild>(std::vector<std::string>{
        "ip", "netns", "exec", netns_->server(), FERRUN_ADVERTISE_DOUBLE, netns_->server()});
    ASSERT_TRUE(responder_->started());
  }

  void TearDown() override {
    // Both children end before the namespaces they run in are taken down.
    responder_.reset();
    browser_.reset();
    netns_.reset();
  }

  // Sends one command to the advertiser and returns its answer line.
  std::string command(const std::string& line) {
    // Each command gets one answer line, which keeps the two in step. A timeout gives text that
    // matches no expected answer, so the asserting caller stops before a late answer could be
    // paired with the next command.
    responder_->send(line);
    auto answer = responder_->read_line(10s);
    return answer ? *answer : "no answer: " + responder_->error_output();
  }

  // Collects browser events until `done` holds for what was seen, or the time is up.
  bool await_events(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checked before reading, since the events wanted may have been collected by an earlier wait.
    while (!done()) {
      // The limit covers the whole wait, not each line: after 10 of 15 seconds the next read gets
      // at most 5. Less than a millisecond left rounds to 0 and counts as time up.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto line = browser_->read_line(left);
      if (!line) return done();
      events_.push_back(json::parse(*line));
    }
    return true;
  }

  // Gives the first match, or null. The pointer goes into events_, so it holds only until a later
  // wait appends to it.
  const json* find(std::string_view event, std::string_view type, std::string_view name) const {
    for (const auto& e : events_) {
      if (e.value("event", "") == event && e.value("type", "") == type &&
          e.value("name", "") == name) {
        return &e;
      }
    }
    return nullptr;
  }
  // The last resolution of a service (an update replaces what was added).
  const json* resolved(std::string_view type, std::string_view name) const {
    // Scans to the end so that a later update wins. Removals are not considered: a withdrawn
    // service still resolves here, and a test for its absence must look for a "removed" event.
    const json* last = nullptr;
    for (const auto& e : events_) {
      const auto ev = e.value("event", "");
      if ((ev == "added" || ev == "updated") && e.value("type", "") == type &&
          e.value("name", "") == name) {
        last = &e;
      }
    }
    return last;
  }
  // Failure text: the events so far, then what the advertiser wrote to standard error.
  std::string seen() const {
    std::string out;
    for (const auto& e : events_) out += e.dump() + "\n";
    return out + responder_->error_output();
  }

  std::unique_ptr<NetnsPair> netns_;
  std::unique_ptr<LineChild> browser_;
  std::unique_ptr<LineChild> responder_;
  std::vector<json> events_;
};

const std::string kLivingTcp = std::string("Living Room PC.") + kTcp;
const std::string kLivingUdp = std::string("Living Room PC.") + kUdp;

TEST_F(DnsSdInNamespaces, BrowserResolvesBothServicesWithSrvTxtAndAddress) {
  // The two ports differ, so a mix-up between the services would show. The name is the rest of the
  // line, spaces included.
  ASSERT_EQ(command("advertise 47800 47801 0a1b2c3d Living Room PC"),
            "ok\t" + kLivingTcp + "\t" + kLivingUdp);
  // The services may be resolved in either order, so both are awaited before any is examined.
  ASSERT_TRUE(await_events([&] {
    return resolved(kTcp, kLivingTcp) != nullptr && resolved(kUdp, kLivingUdp) != nullptr;
  })) << seen();

  // Both services carry the same TXT entries, the QUIC port included. They compare as an array, so
  // their order counts.
  const json txt = {"v=1", "name=Living Room PC", "quic=47801", "id=0a1b2c3d"};
  for (const auto& [type, name, port] :
       {std::tuple{kTcp, kLivingTcp, 47800}, std::tuple{kUdp, kLivingUdp, 47801}}) {
    SCOPED_TRACE(type);
    const json& e = *resolved(type, name);
    // The host name is the device name in lower case with hyphens for spaces.
    EXPECT_EQ(e["server"], "living-room-pc.local.");
    EXPECT_EQ(e["port"], port);
    EXPECT_EQ(e["txt"], txt);
    // The server's IPv4 address on the link, beside which only its link-local IPv6 one.
    bool has_ipv4 = false;
    for (const auto& a : e["addresses"]) {
      const auto text = a.get<std::string>();
      has_ipv4 = has_ipv4 || text == NetnsPair::kServerAddress;
      EXPECT_TRUE(text == NetnsPair::kServerAddress || text.starts_with("fe80:")) << text;
    }
    EXPECT_TRUE(has_ipv4) << e.dump();
  }
}

TEST_F(DnsSdInNamespaces, NameChangeReplacesTheRegistration) {
  ASSERT_EQ(command("advertise 47800 47801 0a1b2c3d Living Room PC"),
            "ok\t" + kLivingTcp + "\t" + kLivingUdp);
  ASSERT_TRUE(await_events([&] {
    return resolved(kTcp, kLivingTcp) != nullptr && resolved(kUdp, kLivingUdp) != nullptr;
  })) << seen();

  const std::string den_tcp = std::string("Den.") + kTcp;
  // The "-" leaves out the QUIC port, so only the TCP service is answered and announced.
  ASSERT_EQ(command("advertise 47802 - 0a1b2c3d Den"), "ok\t" + den_tcp);
  ASSERT_TRUE(await_events([&] {
    // Replacement is complete only when both old services are reported removed and the new one is
    // resolved.
    return find("removed", kTcp, kLivingTcp) && find("removed", kUdp, kLivingUdp) &&
           resolved(kTcp, den_tcp);
  })) << seen();

  const json& den = *resolved(kTcp, den_tcp);
  EXPECT_EQ(den["server"], "den.local.");
  EXPECT_EQ(den["port"], 47802);
  EXPECT_EQ(den["txt"], json({"v=1", "name=Den", "id=0a1b2c3d"}));
  EXPECT_EQ(resolved(kUdp, std::string("Den.") + kUdp), nullptr) << "no QUIC, no UDP service";
}

TEST_F(DnsSdInNamespaces, StopSendsGoodbyes) {
  // Without goodbye packets a browser keeps the services for their record lifetime
  // (minutes), far beyond the wait below.
  ASSERT_EQ(command("advertise 47800 47801 0a1b2c3d Living Room PC"),
            "ok\t" + kLivingTcp + "\t" + kLivingUdp);
  ASSERT_TRUE(await_events([&] {
    return resolved(kTcp, kLivingTcp) != nullptr && resolved(kUdp, kLivingUdp) != nullptr;
  })) << seen();

  // With nothing advertised the answer has no names after "ok".
  ASSERT_EQ(command("withdraw"), "ok");
  ASSERT_TRUE(await_events(
      [&] { return find("removed", kTcp, kLivingTcp) && find("removed", kUdp, kLivingUdp); }, 8s))
      << seen();
}

TEST_F(DnsSdInNamespaces, ProgramEndSendsGoodbyes) {
  const std::string den_tcp = std::string("Den.") + kTcp;
  ASSERT_EQ(command("advertise 47800 - 0a1b2c3d Den"), "ok\t" + den_tcp);
  ASSERT_TRUE(await_events([&] { return resolved(kTcp, den_tcp) != nullptr; })) << seen();

  // End of input ends the program's read loop; main then returns 0 and destroys the advertiser,
  // which has to withdraw without being told to.
  responder_->close_input();
  ASSERT_TRUE(responder_->wait_exit(10s));
  EXPECT_EQ(responder_->exit_code(), 0);
  // The browser has its own process and namespace, so it can still report the removal after the
  // advertiser has exited.
  ASSERT_TRUE(await_events([&] { return find("removed", kTcp, den_tcp) != nullptr; }, 8s))
      << seen();
}

TEST_F(DnsSdInNamespaces, LongNonAsciiNameIsCutAtACharacterBoundary) {
  // 63 characters of 4 bytes each: 252 bytes, more than a label or a TXT string holds.
  const std::string clef = "\U0001D11E";
  const std::string name = repeat(clef, 63);
  // A label holds 63 bytes: 15 clefs take 60, and a 16th would need 64.
  const std::string instance_tcp = repeat(clef, 15) + "." + kTcp;
  ASSERT_EQ(command("advertise 47800 - 0a1b2c3d " + name), "ok\t" + instance_tcp);
  ASSERT_TRUE(await_events([&] { return resolved(kTcp, instance_tcp) != nullptr; })) << seen();

  const json& e = *resolved(kTcp, instance_tcp);
  // None of the clefs goes into the host name, which is plain "pc" here.
  EXPECT_EQ(e["server"], "pc.local.");
  // A TXT string holds 255 bytes: "name=" and 62 clefs take 5 + 248 = 253, while all 63 would take
  // 257. The TXT name is therefore cut separately and keeps far more than the label.
  EXPECT_EQ(e["txt"], json({"v=1", "name=" + repeat(clef, 62), "id=0a1b2c3d"}));
}

}  // namespace

}  // namespace ferrun_server::advertise::netns_test
