// race check: it starts threads.
#include "ferrun_jobs/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"

namespace ferrun_jobs::process_test {
namespace {

using ferrun_core::testing::TempDir;
using ferrun_core::testing::ThreadedRuntime;
using testing::kToolDouble;
using Outcome = std::expected<std::string, ToolError>;

// Error texts quote the program's path between backquotes, so the expected texts are built from
// the same path that is run.
std::string helper_text() {
  return kToolDouble.string();
}

TEST(RunOutput, OutcomesByExitAndOutput) {
  struct Case {
    std::string name;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::string> output;  // the success, or else the error text
    std::string error;
  };
  // The doubled backslashes reach the tool as two characters, which it turns into bytes itself:
  // `\\n` is printed as one newline. In the invalid stderr case the byte FF becomes the three
  // bytes EF BF BD (U+FFFD), and the blanks and CR LF around the text are trimmed. C3 28 is not
  // UTF-8 because C3 must be followed by a continuation byte and 28 is none; on stdout that is an
  // error, not a replacement.
  const std::vector<Case> cases = {
      {"stdout is kept untrimmed", kToolDouble, {"out:  hello\\n\\n"}, "  hello\n\n", ""},
      {"exit 1 gives the trimmed stderr",
       kToolDouble,
       {"err:boom\\n", "exit:1"},
       std::nullopt,
       "`" + helper_text() + "` exited with exit code: 1: boom"},
      {"stderr is ignored on success", kToolDouble, {"err:noise\\n", "out:ok"}, "ok", ""},
      {"invalid stderr bytes are replaced",
       kToolDouble,
       {"err:  bad \\xff byte \\r\\n", "exit:2"},
       std::nullopt,
       "`" + helper_text() + "` exited with exit code: 2: bad \xEF\xBF\xBD byte"},
      {"stdout that is not UTF-8",
       kToolDouble,
       {"out:\\xc3\\x28"},
       std::nullopt,
       "`" + helper_text() + "` printed non-UTF-8 output"},
      {"a missing program fails to start",
       "/nonexistent/ffprobe",
       {},
       std::nullopt,
       "could not start `/nonexistent/ffprobe`: No such file or directory (os error 2)"},
      {"a folder fails to start",
       "/",
       {},
       std::nullopt,
       "could not start `/`: Permission denied (os error 13)"},
  };
  ThreadedRuntime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two layers come back: the outer one says whether block_on got a result at all, the inner one
    // holds the output or the ToolError. The outer one must be checked first, before the inner one
    // is touched.
    auto result = rt.block_on(run_output(c.program, c.args));
    ASSERT_TRUE(result.has_value());
    if (c.output) {
      ASSERT_TRUE(result->has_value()) << result->error().message();
      EXPECT_EQ(**result, *c.output);
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ(result->error().message(), c.error);
    }
  }
}

// Both pipes hold far more than a pipe buffer: reading one while the other fills up would
// leave the child blocked forever.
TEST(RunOutput, ReadsBothPipesAtOnce) {
  ThreadedRuntime rt;
  std::string lots_of_err = "err:";
  // A printed line is 29 characters and a newline, so one argument makes 2000 x 30 = 60,000 bytes.
  // It is passed twice, before and after the 300,000 bytes of stdout, so a reader that drains one
  // pipe first gets stuck whichever it picks.
  for (int i = 0; i < 2000; ++i) lots_of_err += "line of standard error output\\n";
  auto result = rt.block_on(run_output(kToolDouble, {lots_of_err, "outfill:300000", lots_of_err}));
  ASSERT_TRUE(result && result->has_value());
  ASSERT_EQ((*result)->size(), 300000U);
  // One letter more than the alphabet, to show that the pattern starts at its beginning and wraps
  // from z to a.
  EXPECT_EQ((*result)->substr(0, 27), "abcdefghijklmnopqrstuvwxyza");
}

TEST(RunOutput, ChildGetsNullStdinAndNoInheritedDescriptors) {
  // A descriptor the server left inheritable by mistake must still stay out of the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A failed open gives -1, and a number below 3 would be hidden among the standard descriptors,
  // so either would let the test pass without proving anything. Without O_CLOEXEC the descriptor
  // would survive an exec.
  ASSERT_GE(leaked, 3);
  ThreadedRuntime rt;
  // Runs while the extra descriptor is still open; closing it earlier would leave nothing to
  // inherit.
  auto result = rt.block_on(run_output(kToolDouble, {"stdin", "fds"}));
  ::close(leaked);
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, "stdin:0\nfds:0,1,2\n");
}

TEST(RunOutputWithin, LimitKillsTheChildAndReportsWholeSeconds) {
  TempDir dir;
  ThreadedRuntime rt;
  // The run returns only text or an error, so the child writes its pid to a file for the test to
  // look it up afterwards.
  const auto pid_file = dir / "pid";
  // Just under whole seconds, so the text shows them cut; long enough for the stand-in to
  // start and write its pid on a loaded machine.
  auto result = rt.block_on(run_output_within(kToolDouble, {"pidfile:" + pid_file.string(), "hang"},
                                              std::chrono::milliseconds(2900)));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // 2900 ms is cut to 2 s, where rounding would give 3.
  EXPECT_EQ(result->error().message(), "timed out after 2 s");
  const auto pid = testing::read_pid(pid_file);
  ASSERT_TRUE(pid);
  // Polled, so the test does not depend on the process having vanished at the very moment the run
  // returned.
  EXPECT_TRUE(testing::wait_for([&] { return testing::process_gone(*pid); }));
}

TEST(RunOutputWithin, FinishedRunIsNotCut) {
  ThreadedRuntime rt;
  // The limit is only an upper bound: the child ends right after printing, and its output must
  // come back in place of a timeout error.
  auto result = rt.block_on(
      run_output_within(kToolDouble, {"out:ffmpeg version 5.1"}, std::chrono::seconds(10)));
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, "ffmpeg version 5.1");
}

TEST(ChildKill, KillsARunningChildAndLeavesAReapedOneAlone) {
  ThreadedRuntime rt;
  auto done = rt.block_on([]() -> asio::awaitable<bool> {
    auto child = Child::start(co_await asio::this_coro::executor, [] {
      auto c = command_new(kToolDouble, false);
      c.args = {"hang"};
      return c;
    }());
    if (!child) co_return false;
    // Read before the kill, so that the process can still be looked up once the child has been
    // reaped.
    const pid_t pid = (*child)->process().pid();
    co_await child_kill(**child);
    // Checked without polling: child_kill has to have reaped the child by the time it returns.
    const bool gone = (*child)->process().reaped() && testing::process_gone(pid);
    // Waiting on a child that was already reaped still yields its exit status, here the signal
    // that ended it.
    auto status = co_await (*child)->wait();
    co_await child_kill(**child);  // reaped already: nothing happens
    co_return gone&& status && status->signal == SIGKILL;
  }());
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
}

}  // namespace
}  // namespace ferrun_jobs::process_test
