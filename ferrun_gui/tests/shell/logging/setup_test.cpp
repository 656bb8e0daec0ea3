// The windowed program's filter from the environment, and its logger: one filter in front
// of the file and the tail, both with the same line.
#include "ferrun_gui/shell/logging/setup.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "ferrun_core/log.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_gui::logging::setup_test {
namespace {

namespace level = spdlog::level;
using ferrun_core::testing::ManualClock;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;

// Checks how a filter text decides which events pass, then runs real log calls through the default
// spdlog logger into a daily file and an in-memory tail. Events go from the ferrun_core log
// functions through one filter to both sinks, stamped from a manual clock, so exact lines can be
// compared. The default logger and the field style are process-wide, so a guard object swaps them
// in and puts them back. The text made for an uncaught exception is checked last.
TEST(GuiLogFilter, FallsBackToInfoUnlessTheWholeValueParses) {
  struct Case {
    std::optional<std::string> value;
    const char* target;
    level::level_enum event;
    bool passes;
  };
  // One bad part discards the whole value: with "debug,nonsense" a debug event is still refused,
  // because the filter falls back to info instead of keeping the half that parses. A target with
  // its own level overrides the general one, so trace passes for ferrun_gui::host while plain
  // ferrun_gui stays at warn.
  const std::vector<Case> cases = {
      {std::nullopt, "ferrun_gui", level::info, true},
      {std::nullopt, "ferrun_gui", level::debug, false},
      {"nonsense", "ferrun_gui", level::info, true},
      {"nonsense", "ferrun_gui", level::debug, false},
      {"debug,nonsense", "ferrun_gui", level::debug, false},
      {"debug,nonsense", "ferrun_gui", level::info, true},
      {"\xff", "ferrun_gui", level::info, true},
      {"", "ferrun_gui", level::warn, false},
      {"", "ferrun_gui", level::err, true},
      {"debug", "ferrun_gui", level::debug, true},
      {"warn,ferrun_gui::host=trace", "ferrun_gui::host", level::trace, true},
      {"warn,ferrun_gui::host=trace", "ferrun_gui", level::info, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, which would otherwise show only true against false. The
    // level appears as its number.
    SCOPED_TRACE(c.value.value_or("(unset)") + " / " + std::to_string(c.event));
    EXPECT_EQ(gui_log_filter(c.value).allows(c.target, c.event), c.passes);
  }
}

// Installs the logger for the test's lifetime, with the windowed program's field style.
class Installed {
 public:
  // The current default logger is saved in the initializer list, before the body replaces it.
  explicit Installed(std::shared_ptr<spdlog::logger> logger) : previous_(spdlog::default_logger()) {
    spdlog::set_default_logger(std::move(logger));
    ferrun_core::log::set_field_style(ferrun_core::log::FieldStyle::Plain);
  }
  // The logger goes back to the saved one, while the field style goes back to Quoted, a fixed
  // value, whatever was set before.
  ~Installed() {
    ferrun_core::log::set_field_style(ferrun_core::log::FieldStyle::Quoted);
    spdlog::set_default_logger(previous_);
  }
  // A copy would restore the process-wide logger a second time, at the wrong moment.
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(GuiLogger, TheFileAndTheTailGetTheSameLinesOfWhatTheFilterLetsThrough) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  // The clock counts milliseconds, so the last three of the six fraction digits are zero in each
  // expected line.
  clock->unix_ms = 1'740'816'930'250;  // 2025-03-01T08:15:30.250Z
  auto file = DailyLogFile::open(dir / "logs", clock);
  ASSERT_TRUE(file);
  auto tail = log_buffer_new(kLogTailLines);
  {
    // The general info level drops the debug event below, and ferrun_jobs=warn also covers the
    // longer target ferrun_jobs::queue, so its info event is dropped too. The inner scope puts the
    // former logger back before the results are read.
    Installed installed(
        gui_logger_new("test", gui_log_filter("info,ferrun_jobs=warn"), *file, tail, clock));
    ferrun_core::log::info("ferrun_gui::logging", "Quorvel Server 0.1.0 started");
    ferrun_core::log::debug("ferrun_gui", "not written");
    ferrun_core::log::info("ferrun_jobs::queue", "not written either");
    ferrun_core::log::warn("ferrun_gui::instance", "starting without the single-instance lock",
                           {{"err", "could not take the single-instance lock: Is a directory"}});
    ferrun_core::log::error("ferrun_gui::logging", "panic: panicked at thread 'x':\nboom");
  }
  EXPECT_EQ(read_file(dir / "logs" / "server.log"),
            "2025-03-01T08:15:30.250000Z  INFO ferrun_gui::logging: Quorvel Server 0.1.0 started\n"
            "2025-03-01T08:15:30.250000Z  WARN ferrun_gui::instance: starting without the "
            "single-instance lock err=could not take the single-instance lock: Is a directory\n"
            "2025-03-01T08:15:30.250000Z ERROR ferrun_gui::logging: panic: panicked at thread "
            "'x':\nboom\n");
  // The tail holds lines, not events: the error's text contains a newline, so three events give
  // four entries, the last without a stamp. Asking for 200 returns just what is held.
  EXPECT_EQ(tail->tail(200),
            (std::vector<std::string>{
                "2025-03-01T08:15:30.250000Z  INFO ferrun_gui::logging: Quorvel Server 0.1.0 "
                "started",
                "2025-03-01T08:15:30.250000Z  WARN ferrun_gui::instance: starting without the "
                "single-instance lock err=could not take the single-instance lock: Is a directory",
                "2025-03-01T08:15:30.250000Z ERROR ferrun_gui::logging: panic: panicked at thread "
                "'x':",
                "boom"}));
}

TEST(GuiLogger, AFileThatCannotBeWrittenStillLeavesTheTail) {
  TempDir dir;
  auto clock = std::make_shared<ManualClock>();
  auto file = DailyLogFile::open(dir / "logs", clock);
  ASSERT_TRUE(file);
  auto tail = log_buffer_new(10);
  // The next day's roll-over cannot open the live file: the folder is gone.
  std::filesystem::remove_all(dir / "logs");
  // 86'400'000 ms is exactly one day, so the date changes whatever time of day the clock began at.
  clock->advance_ms(86'400'000);
  {
    Installed installed(gui_logger_new("test", gui_log_filter(std::nullopt), *file, tail, clock));
    ferrun_core::log::info("ferrun_gui", "kept in memory");
  }
  // Fatal on mismatch, because the next line indexes the first entry.
  ASSERT_EQ(tail->tail(10).size(), 1U);
  EXPECT_TRUE(tail->tail(10)[0].ends_with("Z  INFO ferrun_gui: kept in memory"));
  // The failed roll-over must not bring the removed folder back.
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

TEST(PanicDescription, LocationLineThenTheMessage) {
  EXPECT_EQ(panic_description(std::make_exception_ptr(std::runtime_error("boom")), "server-rt"),
            "panicked at thread 'server-rt':\nboom");
  // A thrown int has no what() to quote, so a fixed text stands in its place. A null pointer below
  // means that no exception was in flight, and gets its own text.
  EXPECT_EQ(panic_description(std::make_exception_ptr(42), "main"),
            "panicked at thread 'main':\nan exception that is not a std::exception");
  EXPECT_EQ(panic_description(nullptr, "main"),
            "panicked at thread 'main':\nterminate called without an active exception");
}

}  // namespace
}  // namespace ferrun_gui::logging::setup_test
