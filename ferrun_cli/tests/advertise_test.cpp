// "advertise" over a responder double: what is registered, what is printed, and that the
// registration is withdrawn when the time is up or refused with the server error.
#include <gtest/gtest.h>

#include <mutex>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/testing/runtime.hpp"
#include "ferrun_server/advertise/advertiser.hpp"

namespace ferrun_cli::advertise_test {
namespace {

namespace adv = ferrun_server::advertise;

// Runs cli_advertise in-process with a factory that hands out counting responders in place of real
// mDNS ones. The test, the factory and the responders share one Ledger through shared_ptr, so it
// can still be read after the command has dropped its objects. A successful start records the
// registration and raises live by one; destroying the returned responder lowers it again, so
// withdrawal is seen as destruction. Setting refuse before the run makes start fail.
struct Ledger {
  std::mutex mutex;
  std::vector<adv::ServiceRegistration> started;
  int live = 0;
  std::optional<std::string> refuse;
};

class LedgerResponder final : public adv::Responder {
 public:
  explicit LedgerResponder(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}
  ~LedgerResponder() override {
    std::lock_guard lock(ledger_->mutex);
    --ledger_->live;
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

class LedgerFactory final : public adv::ResponderFactory {
 public:
  explicit LedgerFactory(std::shared_ptr<Ledger> ledger) : ledger_(std::move(ledger)) {}
  std::expected<std::unique_ptr<adv::Responder>, adv::MdnsError> start(
      const adv::ServiceRegistration& registration) override {
    std::lock_guard lock(ledger_->mutex);
    // Checked before anything is recorded: a refused start creates no responder, so nothing would
    // ever lower the count again.
    if (ledger_->refuse) return std::unexpected(adv::MdnsError{*ledger_->refuse});
    ledger_->started.push_back(registration);
    ++ledger_->live;
    return std::make_unique<LedgerResponder>(ledger_);
  }

 private:
  std::shared_ptr<Ledger> ledger_;
};

TEST(Advertise, RegistersBothTypesUnderTheZeroIdPrintsAndWithdraws) {
  auto ledger = std::make_shared<Ledger>();
  testing::CommandRuntime runtime;
  const CliCommand::Advertise command{"Den PC", 47801, 0};
  auto done = runtime.block_on(
      cli_advertise(command, std::make_shared<LedgerFactory>(ledger), runtime.context()));
  // Two layers: the outer value is missing when the run hit its time limit, the inner one when the
  // command itself failed.
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value()) << cli_error_display(done->error());
  EXPECT_EQ(runtime.out(),
            "advertising Den PC._vorivoz._tcp.local., Den PC._vorivoz._udp.local. on port 47801 "
            "for 0 s\n");
  ASSERT_EQ(ledger->started.size(), 1U);
  EXPECT_EQ(ledger->started[0],
            adv::dns_sd_registration(adv::AdvertiseRequest{"Den PC", "00000000", 47801, 47801}));
  // Zero alone would also hold if nothing had started; with the size check above it means one
  // start and one destruction, 0 + 1 - 1.
  EXPECT_EQ(ledger->live, 0) << "withdrawn at the end";
}

TEST(Advertise, ARefusedRegistrationIsTheServerError) {
  auto ledger = std::make_shared<Ledger>();
  ledger->refuse = "Bad state";
  testing::CommandRuntime runtime;
  auto done = runtime.block_on(cli_advertise(
      CliCommand::Advertise{}, std::make_shared<LedgerFactory>(ledger), runtime.context()));
  ASSERT_TRUE(done.has_value());
  ASSERT_FALSE(done->has_value());
  EXPECT_NE(done->error().get_if<CliError::Server>(), nullptr);
  EXPECT_EQ(cli_error_display(done->error()), "mDNS error: Bad state");
  // The "advertising" line may appear only once the registration has succeeded.
  EXPECT_EQ(runtime.out(), "");
}

}  // namespace
}  // namespace ferrun_cli::advertise_test
