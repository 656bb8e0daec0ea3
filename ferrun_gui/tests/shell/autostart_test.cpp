// race check: it starts threads.
// The autostart applier: which settings changes reach the registration, with what, on
// which thread, and how a failed registration is reported.
#include "ferrun_gui/shell/autostart.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "ferrun_core/testing/runtime.hpp"

namespace ferrun_gui::autostart_test {
namespace {

namespace settings = ferrun_core::settings;

// One call to set as the fake saw it. The defaulted equality lets a test compare the whole list of
// calls at once, so an extra or repeated call fails as well.
struct SetCall {
  std::filesystem::path program;
  bool enabled;
  bool start_minimized;
  bool on_pool;
  bool operator==(const SetCall&) const = default;
};

// Stands in for the system's registration: it registers nothing, records each call to set, and
// returns the failure the test has chosen, if there is one.
class RecordingRegistration final : public AutostartRegistration {
 public:
  explicit RecordingRegistration(boost::asio::thread_pool& pool) : pool_(pool) {}
  std::expected<bool, GuiError> is_registered() override { return false; }
  std::expected<void, GuiError> set(const std::filesystem::path& program, bool enabled,
                                    bool start_minimized) override {
    // The call arrives on a pool thread while the test's own thread reads the list later, so both
    // sides take this mutex.
    std::lock_guard lock(mutex);
    // The last field is true only when the caller is a worker thread of pool_ itself. The call is
    // recorded before the failure is looked at, so failed calls are in the list too.
    calls.push_back(
        {program, enabled, start_minimized, pool_.get_executor().running_in_this_thread()});
    if (failure) return std::unexpected(GuiError::autostart(*failure));
    return {};
  }

  std::mutex mutex;
  std::vector<SetCall> calls;
  // Set this before apply is started: the test writes it without the lock, and set reads it from a
  // pool thread.
  std::optional<std::string> failure;

 private:
  // Only a reference, so the pool must outlive this object. The tests declare the pool first,
  // which destroys it last.
  boost::asio::thread_pool& pool_;
};

// Builds a snapshot that differs from another only in the arguments; the port stands for a setting
// that has nothing to do with autostart.
settings::SettingsSnapshot with_app(bool autostart, bool start_minimized,
                                    std::uint16_t port = 47800) {
  auto s = std::make_shared<settings::Settings>();
  s->app.autostart = autostart;
  s->app.start_minimized = start_minimized;
  s->network.port = port;
  return s;
}

// The quotes belong to the value: without them the space in the path would split the program's
// name in two.
TEST(RunValueData, TheQuotedPathThenTheFlagWhenAsked) {
  EXPECT_EQ(run_value_data("/opt/Quorvel Server/QuorvelServer", false),
            "\"/opt/Quorvel Server/QuorvelServer\"");
  EXPECT_EQ(run_value_data("/opt/Quorvel Server/QuorvelServer", true),
            "\"/opt/Quorvel Server/QuorvelServer\" --minimized");
}

TEST(AutostartApplier, OnlyChangesThatTouchAutostartRegisterAndTheyRunOnThePool) {
  struct Case {
    const char* name;
    settings::SettingsSnapshot old_settings;
    settings::SettingsSnapshot new_settings;
    // Empty means that set must not be called at all.
    std::optional<std::pair<bool, bool>> set;  // enabled, start_minimized
  };
  // The values passed on are those of the new settings, even when turning off: (true, true) to
  // (false, true) registers {false, true}. A changed start_minimized matters only while autostart
  // is on.
  const std::vector<Case> cases = {
      {"turned on", with_app(false, false), with_app(true, false), std::pair{true, false}},
      {"turned on, hidden", with_app(false, true), with_app(true, true), std::pair{true, true}},
      {"turned off", with_app(true, true), with_app(false, true), std::pair{false, true}},
      {"hidden toggled while on", with_app(true, false), with_app(true, true),
       std::pair{true, true}},
      {"hidden toggled while off", with_app(false, false), with_app(false, true), std::nullopt},
      {"another setting", with_app(true, false), with_app(true, false, 5000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own pool and backend, so the recorded calls are those of this case alone.
    boost::asio::thread_pool pool(2);
    ferrun_core::testing::ThreadedRuntime runtime(pool, 2);
    auto backend = std::make_shared<RecordingRegistration>(pool);
    auto applier =
        std::make_shared<AutostartApplier>("/opt/q/QuorvelServer", backend, pool.get_executor());
    EXPECT_STREQ(applier->name(), "autostart");
    // The result has two layers: done is what block_on reports about the run, and *done is the
    // applier's own answer.
    const auto done = runtime.block_on(applier->apply(c.old_settings, c.new_settings));
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(*done);
    std::lock_guard lock(backend->mutex);
    if (!c.set) {
      EXPECT_TRUE(backend->calls.empty());
      continue;
    }
    EXPECT_EQ(backend->calls,
              (std::vector<SetCall>{{"/opt/q/QuorvelServer", c.set->first, c.set->second, true}}));
  }
}

TEST(AutostartApplier, AFailedRegistrationIsTheAutostartApplyError) {
  boost::asio::thread_pool pool(1);
  ferrun_core::testing::ThreadedRuntime runtime(pool, 1);
  auto backend = std::make_shared<RecordingRegistration>(pool);
  backend->failure = "could not register the start with Windows: denied";
  AutostartApplier applier("/q", backend, pool.get_executor());
  const auto done = runtime.block_on(applier.apply(with_app(false, false), with_app(true, false)));
  ASSERT_TRUE(done.has_value());
  // The run itself completed, so the failure sits in the inner layer. Its message is the backend's
  // text with "autostart: " in front.
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().message(),
            "autostart: could not register the start with Windows: denied");
}

}  // namespace
}  // namespace ferrun_gui::autostart_test
