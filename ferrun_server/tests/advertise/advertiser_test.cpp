// Replacement and withdrawal of the advertisement, over a responder double that counts what
// it was asked to register and what was withdrawn.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_server/advertise/advertiser.hpp"

namespace ferrun_server::advertise::advertiser_test {

namespace adv = ferrun_server::advertise;

namespace {

// Checks when the advertiser registers, replaces and withdraws, by giving it a factory that writes
// to a shared ledger. An accepted start stores the registration and raises the live count;
// destroying the returned responder lowers it, so the count tells how many registrations the
// advertiser still holds. Tests keep the ledger through a shared pointer and read it after apply
// has returned.
struct Ledger {
  std::mutex mutex;
  // Accepted registrations in order; a refused start leaves no entry here.
  std::vector<adv::ServiceRegistration> started;
  int live = 0;
  // The calling thread of each start, refused ones included.
  std::vector<std::thread::id> threads;
  std::optional<std::string> refuse;  // the next start fails with this text
};

class CountingResponder final : public adv::Responder {
 public:
  explicit CountingResponder(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}
  // Withdrawal is seen as destruction. This takes the ledger's mutex, so a responder must not be
  // destroyed while the same thread holds it.
  ~CountingResponder() override {
    std::lock_guard lock(ledger_->mutex);
    --ledger_->live;
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

class CountingFactory final : public adv::ResponderFactory {
 public:
  explicit CountingFactory(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}
  std::expected<std::unique_ptr<adv::Responder>, adv::MdnsError> start(
      const adv::ServiceRegistration& reg) override {
    std::lock_guard lock(ledger_->mutex);
    ledger_->threads.push_back(std::this_thread::get_id());
    if (ledger_->refuse) {
      // The exchange clears the refusal while taking its text, so exactly one start fails and the
      // next one succeeds.
      auto text = *std::exchange(ledger_->refuse, std::nullopt);
      return std::unexpected(adv::MdnsError{text});
    }
    ledger_->started.push_back(reg);
    // Counted here, under the lock already held; a responder constructor that locked the same
    // mutex would deadlock.
    ++ledger_->live;
    return std::make_unique<CountingResponder>(ledger_);
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

// Has both ports, so it yields two service names, one for TCP and one for UDP.
const adv::AdvertiseRequest kDen{"Den", "0a1b2c3d", 47800, 47800};

// 22 CJK characters take 66 bytes: the announcement carries the first 21 and says so.
TEST(Advertiser, ANameTooLongForDnsIsAnnouncedCutWithAWarning) {
  std::string name;
  for (int i = 0; i < 22; ++i) name += "\u540d";
  ferrun_core::testing::LogCapture logs;
  auto ledger = std::make_shared<Ledger>();
  adv::Advertiser advertiser(std::make_shared<CountingFactory>(ledger));
  ASSERT_TRUE(advertiser.apply(adv::AdvertiseRequest{name, "0a1b2c3d", 47800, std::nullopt}));
  ASSERT_EQ(ledger->started.size(), 1u);
  // A DNS label holds 63 bytes, which is 21 whole characters of 3 bytes, so this byte cut splits
  // none of them.
  const std::string cut = name.substr(0, 63);
  EXPECT_EQ(ledger->started[0].instance, cut);
  // The TXT entry keeps the full name: "name=" and 66 bytes make 71, well within the 255 bytes of
  // a TXT string.
  EXPECT_EQ(ledger->started[0].txt[1], "name=" + name);
  const auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "warning ferrun_server::advertise: the device name is longer than a DNS-SD "
            "name; it is announced cut name=" +
                name + " announced=" + cut);
}

TEST(Advertiser, EqualRequestRegistersOnceAndAChangeReplaces) {
  ferrun_core::testing::LogCapture logs;
  auto ledger = std::make_shared<Ledger>();
  adv::Advertiser advertiser(std::make_shared<CountingFactory>(ledger));

  ASSERT_TRUE(advertiser.apply(kDen).has_value());
  // An equal request must succeed without touching the factory; the whole log is compared below,
  // so it must not log a second line either.
  ASSERT_TRUE(advertiser.apply(kDen).has_value());
  EXPECT_EQ(ledger->started.size(), 1u);
  EXPECT_EQ(advertiser.names(),
            (std::vector<std::string>{"Den._vorivoz._tcp.local.", "Den._vorivoz._udp.local."}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "info ferrun_server::advertise: Bonjour advertising "
                              "names=\"Den._vorivoz._tcp.local., Den._vorivoz._udp.local.\""}));

  // The rows build on each other: each differs from the request before it in one field, so a
  // replacement can only come from that field.
  struct Change {
    const char* what;
    adv::AdvertiseRequest request;
  } changes[] = {
      {"name", {"Office", "0a1b2c3d", 47800, 47800}},
      {"TCP port", {"Office", "0a1b2c3d", 47801, 47800}},
      {"QUIC gone", {"Office", "0a1b2c3d", 47801, std::nullopt}},
      {"server id", {"Office", "ffffffff", 47801, std::nullopt}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const auto before = ledger->started.size();
    ASSERT_TRUE(advertiser.apply(c.request).has_value());
    // Exactly one new start per change, even when the request covers two services.
    EXPECT_EQ(ledger->started.size(), before + 1);
    EXPECT_EQ(ledger->started.back(), adv::dns_sd_registration(c.request));
    EXPECT_EQ(ledger->live, 1) << "the old registration is withdrawn";
  }
  EXPECT_EQ(advertiser.names(), (std::vector<std::string>{"Office._vorivoz._tcp.local."}));

  // An empty request withdraws: the responder is destroyed and no new start follows.
  ASSERT_TRUE(advertiser.apply(std::nullopt).has_value());
  EXPECT_EQ(ledger->live, 0);
  EXPECT_FALSE(advertiser.active());
  EXPECT_TRUE(advertiser.names().empty());
}

TEST(Advertiser, FailedRegistrationKeepsNoneAndTheNextTryRegisters) {
  auto ledger = std::make_shared<Ledger>();
  adv::Advertiser advertiser(std::make_shared<CountingFactory>(ledger));
  ASSERT_TRUE(advertiser.apply(kDen).has_value());

  // Set after the first apply, so it hits the replacement and not the original registration.
  ledger->refuse = "Bad state";
  const adv::AdvertiseRequest office{"Office", "0a1b2c3d", 47800, 47800};
  const auto failed = advertiser.apply(office);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Bad state");
  EXPECT_FALSE(advertiser.active());
  // The old responder is gone although the new one never started, so a failed change leaves
  // nothing advertised.
  EXPECT_EQ(ledger->live, 0) << "the old advertisement went when it was replaced";

  // The same request again must reach the factory. Had the failed one been remembered as applied,
  // it would pass for an equal request and register nothing.
  ASSERT_TRUE(advertiser.apply(office).has_value());
  EXPECT_TRUE(advertiser.active());
  EXPECT_EQ(ledger->live, 1);
}

TEST(Advertiser, AsyncApplyRunsOnTheBlockingPool) {
  auto ledger = std::make_shared<Ledger>();
  auto advertiser = std::make_shared<adv::Advertiser>(std::make_shared<CountingFactory>(ledger));
  boost::asio::thread_pool pool(1);
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, adv::advertiser_apply(advertiser, pool.get_executor(), kDen), boost::asio::use_future);
  // The coroutine runs on this thread and returns here only when finished, so the future below is
  // ready.
  io.run();
  EXPECT_TRUE(done.get().has_value());
  ASSERT_EQ(ledger->threads.size(), 1u);
  // A start on this thread would mean that the registration had blocked the io_context.
  EXPECT_NE(ledger->threads[0], std::this_thread::get_id());
  pool.join();
}

}  // namespace

}  // namespace ferrun_server::advertise::advertiser_test
