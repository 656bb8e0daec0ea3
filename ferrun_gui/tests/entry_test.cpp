// The start-up sequence in process: the single-instance step, "--minimized", the start
// without app folders, the logging set-up's failure, and what reaches the window and the
// dialog.
#include "ferrun_gui/entry.hpp"

#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/shell/instance.hpp"
#include "ferrun_gui/shell/logging/setup.hpp"

namespace ferrun_gui::entry_test {
namespace {

namespace settings = ferrun_core::settings;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// A lookup over a fixed map in place of the real environment, so the result does not depend on the
// machine. A name that is not in the map gives nullopt, as an unset variable would.
settings::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// What the sequence handed on, recorded.
struct Recorded {
  int windows = 0;
  bool had_lock = false;
  bool lock_was_held = false;  // another attempt on the folder met the lock
  bool minimized = false;
  int logging_inits = 0;
  std::vector<std::string> dialogs;
  std::ostringstream err;
};

// Builds a start whose outside effects are callbacks that write into `r`. They hold it by
// reference, so `r` must outlive the gui_main call. By default the window opens and closes without
// an error and the logging set-up succeeds.
GuiStart start_for(Recorded& r, settings::EnvLookup env, std::vector<std::string> args,
                   app::WindowOutcome window = {},
                   std::optional<GuiError> logging_error = std::nullopt) {
  GuiStart start;
  start.env = std::move(env);
  start.args = std::move(args);
  // The lock comes by value, so it is released when this callback returns.
  start.run_window = [&r, window](std::optional<settings::InstanceLock> lock, bool minimized) {
    ++r.windows;
    r.had_lock = lock.has_value();
    if (lock) {
      // A second attempt on the same folder is refused within one process too. The probe therefore
      // shows that the lock is held at the moment the window runs, not merely that a lock object
      // was passed.
      auto again = settings::acquire_instance_lock(lock->data_dir());
      r.lock_was_held = !again && again.error().already_running();
    }
    r.minimized = minimized;
    return window;
  };
  start.logging_init = [&r, logging_error](const settings::AppDirs&)
      -> std::expected<std::shared_ptr<logging::DailyLogFile>, GuiError> {
    ++r.logging_inits;
    if (logging_error) return std::unexpected(*logging_error);
    // Success with a null log file: no file is made and the process-wide logger stays as it was.
    return std::shared_ptr<logging::DailyLogFile>();
  };
  start.failure_dialog = [&r](std::string_view body) { r.dialogs.emplace_back(body); };
  start.err = &r.err;
  return start;
}

settings::EnvLookup folders_in(const TempDir& home) {
  return env_of(
      {{"APPDATA", (home / "roaming").string()}, {"LOCALAPPDATA", (home / "local").string()}});
}

// Must name the same folder that gui_main derives from LOCALAPPDATA, because the tests take the
// lock here themselves, before a start or after it. With another folder the two would never meet.
std::filesystem::path data_dir(const TempDir& home) {
  return home / "local" / "Quorvel Server";
}

// The first argument is the program's own name and is skipped, so a lone "--minimized" does not
// count. After it the position is free, but the text must match byte for byte: another letter
// case, an extra dash, a value, a trailing space or a stray byte all fail.
TEST(MinimizedFlag, OnlyTheExactArgumentAfterTheProgramCounts) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  const std::vector<Case> cases = {
      {{"QuorvelServer"}, false},
      {{"QuorvelServer", "--minimized"}, true},
      {{"QuorvelServer", "--other", "--minimized"}, true},
      {{"QuorvelServer", "--minimized", "--other"}, true},
      {{"--minimized"}, false},
      {{"--minimized", "x"}, false},
      {{"QuorvelServer", "--Minimized"}, false},
      {{"QuorvelServer", "-minimized"}, false},
      {{"QuorvelServer", "---minimized"}, false},
      {{"QuorvelServer", "--minimized=yes"}, false},
      {{"QuorvelServer", "--minimized "}, false},
      {{"QuorvelServer", "--minimized\xff"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // An argument list of one or none has no second entry to show.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(none)");
    EXPECT_EQ(has_minimized_flag(c.args), c.minimized);
  }
}

TEST(InstanceStep, TheFirstCopyRunsWithTheLockAndASecondAsksItToShow) {
  TempDir home;
  const auto dir = home / "data";
  auto first = instance_lock_or_show(dir);
  auto* run = std::get_if<InstanceDecision::Run>(&first.value);
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->lock.has_value());
  // The request file is a message to a copy that is already running, so the first copy must not
  // leave one.
  EXPECT_FALSE(std::filesystem::exists(dir / "show.request"));

  auto second = instance_lock_or_show(dir);
  // The second copy gets the decision to exit and leaves "show" in the data folder for the copy
  // that holds the lock.
  EXPECT_TRUE(std::holds_alternative<InstanceDecision::Exit>(second.value));
  EXPECT_EQ(read_file(dir / "show.request"), "show");

  // Once the first copy is gone, the next one runs.
  run->lock.reset();
  auto third = instance_lock_or_show(dir);
  auto* again = std::get_if<InstanceDecision::Run>(&third.value);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->lock.has_value());
}

// The held lock alone decides that the second copy ends; a request that cannot be delivered must
// not let two copies run on one data folder.
TEST(InstanceStep, ASecondCopyEndsEvenWhenTheRequestCannotBeWritten) {
  TempDir home;
  const auto dir = home / "data";
  auto lock = settings::acquire_instance_lock(dir);
  ASSERT_TRUE(lock);
  // A folder in the request file's place makes the write fail.
  std::filesystem::create_directories(dir / "show.request");
  auto second = instance_lock_or_show(dir);
  EXPECT_TRUE(std::holds_alternative<InstanceDecision::Exit>(second.value));
}

// A lock that fails for another reason than a running copy does not stop the program: the decision
// is still to run, with an empty lock. Here a plain file stands where the data folder should be.
TEST(InstanceStep, ALockErrorRunsWithoutTheLock) {
  TempDir home;
  write_file(home / "data", "a file, not a folder");
  auto decision = instance_lock_or_show(home / "data");
  auto* run = std::get_if<InstanceDecision::Run>(&decision.value);
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(run->lock.has_value());
}

// The full path of a normal start: folders from the environment, the lock, logging, then the
// window, which gets the lock and the flag.
TEST(GuiMain, TheFirstStartHandsTheHeldLockAndTheFlagToTheWindow) {
  TempDir home;
  Recorded r;
  const auto outcome = gui_main(start_for(r, folders_in(home), {"QuorvelServer", "--minimized"}));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(r.windows, 1);
  EXPECT_TRUE(r.had_lock);
  EXPECT_TRUE(r.lock_was_held);
  EXPECT_TRUE(r.minimized);
  EXPECT_EQ(r.logging_inits, 1);
  EXPECT_TRUE(r.dialogs.empty());
  EXPECT_EQ(r.err.str(), "");
  // The window side dropped the lock when it returned.
  EXPECT_TRUE(settings::acquire_instance_lock(data_dir(home)));
}

TEST(GuiMain, ASecondStartWritesTheShowRequestAndEndsWithSuccess) {
  TempDir home;
  // The test plays the first copy by holding the lock itself, so gui_main takes the second copy's
  // path.
  auto held = settings::acquire_instance_lock(data_dir(home));
  ASSERT_TRUE(held);
  Recorded r;
  const auto outcome = gui_main(start_for(r, folders_in(home), {"QuorvelServer"}));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(r.windows, 0);
  // The lock step comes before logging, so a second copy neither sets up logging nor makes a logs
  // folder beside the running copy's files.
  EXPECT_EQ(r.logging_inits, 0);
  EXPECT_EQ(read_file(data_dir(home) / "show.request"), "show");
  EXPECT_FALSE(std::filesystem::exists(data_dir(home) / "logs"));
}

// With neither variable set there is no folder to lock and none to log to, so both steps are
// skipped and the window still opens.
TEST(GuiMain, WithoutAppFoldersTheWindowOpensWithoutLockOrLogging) {
  Recorded r;
  const auto outcome = gui_main(start_for(r, env_of({}), {"QuorvelServer"}));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(r.windows, 1);
  EXPECT_FALSE(r.had_lock);
  EXPECT_FALSE(r.minimized);
  EXPECT_EQ(r.logging_inits, 0);
}

TEST(GuiMain, ALoggingFailureIsOneLineOnStandardErrorAndTheWindowStillOpens) {
  TempDir home;
  Recorded r;
  const auto outcome = gui_main(start_for(r, folders_in(home), {"QuorvelServer"}, {},
                                          GuiError::logging("/x/logs: Permission denied")));
  EXPECT_TRUE(outcome);
  EXPECT_EQ(r.windows, 1);
  // The second "logging:" is the error's own prefix, which its message puts before the path and
  // the reason.
  EXPECT_EQ(r.err.str(), "logging to a file is unavailable: logging: /x/logs: Permission denied\n");
}

// The error goes two ways: the dialog wraps it in advice for the user, while the returned error
// keeps the bare text for the caller.
TEST(GuiMain, AWindowThatCannotOpenShowsTheDialogAndReturnsItsError) {
  TempDir home;
  Recorded r;
  const auto outcome = gui_main(start_for(r, folders_in(home), {"QuorvelServer"},
                                          std::unexpected(app::WindowError{"no OpenGL 2"})));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), "no OpenGL 2");
  ASSERT_EQ(r.dialogs.size(), 1U);
  EXPECT_EQ(r.dialogs[0],
            "Quorvel Server could not open its window:\n\nno OpenGL 2\n\nThe window needs OpenGL 2 "
            "or later; updating the graphics driver may help.");
}

TEST(LoggingInit, ALogsFolderThatCannotBeMadeFailsBeforeAnythingIsInstalled) {
  TempDir home;
  settings::AppDirs dirs{home / "c", home / "d", home / "d" / "cache", home / "d" / "logs"};
  // A plain file in the folder's place makes creating the folder fail with the system's "File
  // exists", number 17 on Linux, which the message below spells out.
  write_file(dirs.logs_dir, "not a folder");
  const auto before = spdlog::default_logger();
  const auto made = logging::logging_init(dirs, env_of({}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "logging: " + dirs.logs_dir.string() + ": File exists (os error 17)");
  // The same logger as before and no global buffer show that the folder is made before anything
  // process-wide changes. The null buffer also relies on no earlier test in this process having
  // installed logging, one reason why the gui_main tests replace that step.
  EXPECT_EQ(spdlog::default_logger(), before);
  EXPECT_EQ(logging::log_buffer_global(), nullptr);
}

}  // namespace
}  // namespace ferrun_gui::entry_test
