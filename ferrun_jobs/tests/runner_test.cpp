// race check: it starts threads.
#include "ferrun_jobs/runner.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "ferrun_core/process/child_process.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_jobs/tests/support/child_watch.hpp"

namespace ferrun_jobs::runner_test {
namespace {

using ferrun_core::testing::TempDir;
using ferrun_core::testing::ThreadedRuntime;
using testing::kToolDouble;
using RunResult = std::expected<FfmpegOutcome, ToolError>;

// Copies byte for byte, so carriage returns and bytes that are not UTF-8 stay in the string for
// comparison.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Copies the kept lines, oldest first, into a vector that compares directly with the expected
// lists. The sink keeps 20 lines at most, so a case must not expect more.
std::vector<std::string> lines_of(const CaptureSink& sink) {
  return {sink.stderr_lines.begin(), sink.stderr_lines.end()};
}

struct Runner {
  ThreadedRuntime rt;
  // The short drain grace keeps the test with the held-open pipes quick: it bounds the wait for
  // output after the child has exited.
  ToolProgram tool{kToolDouble, RunnerTimings{.drain_grace = std::chrono::milliseconds(200)}};

  RunResult run(const FfmpegRun& request, CaptureSink& sink, ShutdownSignal cancel = {}) {
    // Two layers come back: the outer one says whether the runtime finished the coroutine, the
    // inner one is the run's own result.
    auto result = rt.block_on(tool.run(request, sink, cancel));
    // A run that never finished becomes an error with the text "hung", so callers check one layer
    // only. It matches neither the Cancelled check nor the expected timeout text, so a hang cannot
    // pass for either.
    if (!result)
      return std::unexpected(ToolError::io(IoError::make(ferrun_core::IoKind::TimedOut, "hung")));
    return *result;
  }
};

// A child that ran to its end gives a value whatever its exit code: code 3 is an outcome with
// success false, not a ToolError. Only code 0 sets success.
TEST(FfmpegRun, ExitCodesAreOutcomesNotErrors) {
  Runner r;
  struct Case {
    std::vector<std::string> args;
    FfmpegOutcome outcome;
  };
  const std::vector<Case> cases = {
      {{"out:done"}, {.status = {.code = 0}, .success = true}},
      {{"exit:3"}, {.status = {.code = 3}, .success = false}},
      {{"exit:255"}, {.status = {.code = 255}, .success = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    CaptureSink sink(1024);
    auto result = r.run({.args = c.args, .timeout = std::nullopt, .low_priority = false}, sink);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.outcome);
  }
}

// Both CR and LF end a line, and empty pieces are dropped, which is why CR LF does not give an
// extra entry. Text without a line end is delivered when the stream closes, as with "b" and
// "rest".
TEST(FfmpegRun, StderrIsCutIntoNonEmptyBoundedLines) {
  Runner r;
  // This is 808 bytes over the 8192 that are kept. The surplus is dropped, not passed on as a
  // second line, so "next" follows the cut line directly.
  const std::string long_line(9000, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> lines;
  };
  // The doubled backslashes reach the child as escape text, which it turns into bytes. In the
  // second case CR ends "frame=1", the next CR ends "frame=2", and the three LFs after it close
  // empty pieces that vanish. The byte FE cannot occur in UTF-8 and becomes U+FFFD, written here
  // as EF BF BD.
  const std::vector<Case> cases = {
      {"CR LF between two letters, the last one held to the end", {"err:a\\r\\nb"}, {"a", "b"}},
      {"bare carriage returns end lines too",
       {"err:frame=1\\rframe=2\\r\\n\\n\\nend\\n"},
       {"frame=1", "frame=2", "end"}},
      {"lines written in pieces", {"err:hal", "sleep:20", "err:f\\nrest"}, {"half", "rest"}},
      {"invalid bytes replaced", {"err:\\xfe!\\n"}, {"\xEF\xBF\xBD!"}},
      {"a long line keeps 8192 bytes",
       {"err:" + long_line + "\\nnext\\n"},
       {std::string(8192, 'x'), "next"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit counts stdout bytes only, so a sink of 0 still keeps stderr lines.
    CaptureSink sink(0);
    auto result = r.run({.args = c.args, .timeout = std::nullopt, .low_priority = false}, sink);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(lines_of(sink), c.lines);
  }
}

TEST(FfmpegRun, StdoutArrivesUnchanged) {
  Runner r;
  // The limit of 1,048,576 bytes is well above the 200,006 sent (200,000 plus the six of CR LF
  // "tail"), so nothing may be cut.
  CaptureSink sink(1 << 20);
  auto result = r.run(
      {.args = {"outfill:200000", "out:\\r\\ntail"}, .timeout = {}, .low_priority = false}, sink);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::string expected(200000, 'a');
  // The letters cycle with the position, so a lost or swapped chunk shows up, which a single
  // repeated letter would hide.
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
  expected += "\r\ntail";
  EXPECT_EQ(as_text(sink.stdout_bytes), expected);
  EXPECT_FALSE(sink.truncated);
}

TEST(FfmpegRun, CancelSetBeforeTheRunStartsNothing) {
  Runner r;
  // A program that does not exist: starting it would fail with Start instead.
  ToolProgram missing(std::filesystem::path("/nonexistent/ffmpeg"));
  ShutdownSignal cancel;
  cancel.trigger();
  CaptureSink sink(0);
  FfmpegRun request{.args = {}, .timeout = {}, .low_priority = false};
  auto result = r.rt.block_on(missing.run(request, sink, cancel));
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_TRUE(result->error().is<ToolError::Cancelled>());

  // The same program with a signal that is not set does fail to start, which proves that the first
  // run stopped before trying.
  ShutdownSignal clear;
  result = r.rt.block_on(missing.run(request, sink, clear));
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().message(),
            "could not start `/nonexistent/ffmpeg`: No such file or directory (os error 2)");
}

// No path, a bare name and a relative path all give NotFound. A bare "ffmpeg" is not looked up on
// PATH.
TEST(FfmpegRun, OnlyAbsoluteProgramsAreStarted) {
  Runner r;
  for (const std::optional<std::filesystem::path>& program :
       {std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>("ffmpeg"),
        std::optional<std::filesystem::path>("./bin/ffmpeg")}) {
    SCOPED_TRACE(program ? program->string() : "none");
    ToolProgram tool(program);
    CaptureSink sink(0);
    FfmpegRun request{.args = {}, .timeout = {}, .low_priority = false};
    auto result = r.rt.block_on(tool.run(request, sink, ShutdownSignal()));
    ASSERT_TRUE(result && !result->has_value());
    EXPECT_TRUE(result->error().is<ToolError::NotFound>());
  }
}

TEST(FfmpegRun, CancelDuringTheRunKillsTheChild) {
  Runner r;
  TempDir dir;
  const auto started = dir / "started";
  const auto pid_file = dir / "pid";
  // `run` takes the signal by value, so this test relies on copies sharing one state: the thread
  // triggers this object and the run sees it through its copy.
  ShutdownSignal cancel;
  // The run blocks the test's own thread, so the cancel has to come from another one. The child
  // writes its pid before it touches `started`, so the pid file is there once the cancel fires.
  std::thread trigger([&] {
    if (testing::wait_for_file(started)) cancel.trigger();
  });
  CaptureSink sink(0);
  auto result =
      r.run({.args = {"pidfile:" + pid_file.string(), "touch:" + started.string(), "hang"},
             .timeout = {},
             .low_priority = false},
            sink, cancel);
  // Join before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread ends the whole process.
  trigger.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<ToolError::Cancelled>()) << result.error().message();
  const auto pid = testing::read_pid(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(testing::process_gone(*pid));  // killed and reaped before the run returned
}

TEST(FfmpegRun, TimeoutKillsTheChildAndRoundsSecondsUp) {
  Runner r;
  TempDir dir;
  const auto pid_file = dir / "pid";
  CaptureSink sink(0);
  auto result = r.run({.args = {"pidfile:" + pid_file.string(), "err:working\\n", "hang"},
                       // Long enough for the child to write its pid on a loaded machine.
                       .timeout = std::chrono::milliseconds(2500),
                       .low_priority = false},
                      sink);
  ASSERT_FALSE(result.has_value());
  // 2500 ms is reported as 3 s, since the message rounds part of a second up.
  EXPECT_EQ(result.error().message(), "timed out after 3 s");
  const auto pid = testing::read_pid(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(testing::process_gone(*pid));
}

// Rounds up to whole seconds: 1 ns gives 1 and 1500 ms gives 2, while exact values such as 0 and 2
// s stay as they are.
TEST(FfmpegRun, TimeoutWholeSeconds) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds timeout;
    std::uint64_t seconds;
  };
  const std::vector<Case> cases = {
      {1500ms, 2}, {2s, 2}, {1ns, 1}, {999ms, 1}, {0ns, 0}, {3600s, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    EXPECT_EQ(timeout_whole_seconds(c.timeout), c.seconds);
  }
}

// The child exits, but a process it started keeps both pipes open: the run ends after the
// drain instead of waiting for that process.
TEST(FfmpegRun, OutputHeldOpenAfterTheExitIsDrainedThenLeft) {
  Runner r;
  TempDir dir;
  const auto grandchild = dir / "grandchild";
  CaptureSink sink(64);
  auto result = r.run({.args = {"out:before", "err:last words",
                                "grandchild:60000," + grandchild.string(), "exit:0"},
                       .timeout = {},
                       .low_priority = false},
                      sink);
  // The grandchild outlives the run, so it is killed before any ASSERT can leave the test and let
  // it linger.
  const auto pid = testing::read_pid(grandchild);
  if (pid) ::kill(*pid, SIGKILL);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(as_text(sink.stdout_bytes), "before");
  // This line had no line end, and the pipe never closed by itself, so the end of the drain must
  // also deliver the unfinished line.
  EXPECT_EQ(lines_of(sink), std::vector<std::string>{"last words"});
}

TEST(FfmpegRun, LowPriorityChildRunsBelowTheServer) {
  Runner r;
  // getpriority may return -1 as a valid nice value, so only errno, cleared beforehand, tells an
  // error from a result.
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  for (const bool low : {false, true}) {
    SCOPED_TRACE(low);
    CaptureSink sink(64);
    auto result = r.run({.args = {"nice"}, .timeout = {}, .low_priority = low}, sink);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // Nice values stop at 19, so a test process that already runs at 19 expects 19 for the
    // low-priority child too. Without the flag the child keeps the test's own value.
    const int expected = low ? std::min(own + ferrun_core::process::kLowPriorityNiceStep, 19) : own;
    EXPECT_EQ(as_text(sink.stdout_bytes), "nice:" + std::to_string(expected) + "\n");
  }
}

TEST(CaptureSink, KeepsAtMostTheLimit) {
  struct Case {
    std::vector<std::size_t> chunks;
    std::size_t kept;
    bool truncated;
  };
  // Truncated means that bytes were dropped, not that the limit was reached: {576, 0} fills the
  // sink exactly and stays false, {576, 1} loses one byte. For {500, 100} the first 76 bytes of
  // the second chunk are still kept.
  const std::vector<Case> cases = {
      {{1000}, 576, true},     {{576}, 576, false},    {{500, 76}, 576, false},
      {{500, 100}, 576, true}, {{576, 0}, 576, false}, {{576, 1}, 576, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunks));
    CaptureSink sink(576);
    // Counts on across chunks and wraps after 255, as the cast in the check below does: index 300
    // must hold 44. A gap or a swap at a chunk border is therefore noticed.
    std::uint8_t next = 0;
    for (std::size_t n : c.chunks) {
      std::vector<std::uint8_t> chunk(n);
      for (auto& b : chunk) b = next++;
      sink.on_stdout(chunk);
    }
    ASSERT_EQ(sink.stdout_bytes.size(), c.kept);
    for (std::size_t i = 0; i < c.kept; ++i)
      ASSERT_EQ(sink.stdout_bytes[i], static_cast<std::uint8_t>(i));
    EXPECT_EQ(sink.truncated, c.truncated);
  }
}

TEST(CaptureSink, TheTwentyFirstLinePushesOutTheFirst) {
  CaptureSink sink(0);
  for (int i = 1; i <= 21; ++i) sink.on_stderr_line("line " + std::to_string(i));
  ASSERT_EQ(sink.stderr_lines.size(), 20U);
  EXPECT_EQ(sink.stderr_lines.front(), "line 2");
  EXPECT_EQ(sink.stderr_lines.back(), "line 21");
}

TEST(FfprobeRun, FailuresBecomeProbeTexts) {
  ThreadedRuntime rt;
  const std::string helper = kToolDouble.string();
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> program;
    std::string path;  // the stand-in reads its actions from the file argument
    std::optional<std::string> json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"output as it is", kToolDouble, "out:{\"streams\": []}\\n", "{\"streams\": []}\n", ""},
      {"first non-blank stderr line", kToolDouble,
       "err:\\n   \\n  /v/a.mkv: Invalid data found  \\r\\nmore detail\\n;exit:1", std::nullopt,
       "probe output not understood: /v/a.mkv: Invalid data found"},
      {"no message", kToolDouble, "err: \\n;exit:1", std::nullopt,
       "probe output not understood: ffprobe failed without a message"},
      {"cannot start", "/nonexistent/ffprobe", "x", std::nullopt,
       "probe output not understood: ffprobe could not be started"},
      {"not found", std::nullopt, "x", std::nullopt,
       "probe output not understood: ffprobe could not be started"},
      {"not UTF-8", kToolDouble, "out:\\xff", std::nullopt,
       "probe output not understood: `" + helper + "` printed non-UTF-8 output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolProgram tool(c.program);
    auto result = rt.block_on(tool.probe_json(c.path));
    // Checks only that the coroutine finished; the probe's own result is the inner layer, checked
    // below.
    ASSERT_TRUE(result.has_value());
    if (c.json) {
      ASSERT_TRUE(result->has_value()) << result->error().message();
      EXPECT_EQ(**result, *c.json);
    } else {
      ASSERT_FALSE(result->has_value());
      EXPECT_NE(result->error().get_if<CoreError::Probe>(), nullptr);
      EXPECT_EQ(result->error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace ferrun_jobs::runner_test
