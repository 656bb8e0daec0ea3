// The failure summary, the conversion sink and the duration check of read-back files.
// race check: it starts threads.
#include <gtest/gtest.h>

#include "ferrun_jobs/jobs/common.hpp"
#include "ferrun_jobs/tests/support/body_fixture.hpp"

namespace ferrun_jobs::jobs::common_test {
namespace {

using testing::RecordingProgress;

// The cases fix the order of the work: take the first line that is not blank, remove the paths,
// strip quotes, blanks and punctuation from the ends, then cut to 200 characters. The fallback is
// used when nothing is left.
TEST(ErrorSummary, CasesFromToolOutput) {
  const std::string long_line(500, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::filesystem::path> paths;
    std::string want;
  };
  // If the shorter path went first, "/x/a.mp4.tmp: could not" would leave ".tmp: could not"
  // behind. In the quoted case both paths go, giving "'' vs '': mismatch"; trimming then takes the
  // quotes at the start but not those in the middle. An empty path has to be passed over, since an
  // empty string is found at every position.
  const std::vector<Case> cases = {
      {"blank lines before, CR LF after",
       "\n\nD:\\Videos\\a.mkv: Invalid data found when processing input\r\n",
       {"D:\\Videos\\a.mkv"},
       "Invalid data found when processing input"},
      {"the forward-slash form is removed too",
       "D:/Videos/a.mkv: Invalid data",
       {"D:\\Videos\\a.mkv"},
       "Invalid data"},
      {"the longer path goes first",
       "/x/a.mp4.tmp: could not write header for /x/a.mp4",
       {"/x/a.mp4", "/x/a.mp4.tmp"},
       "could not write header for"},
      {"every occurrence goes",
       "'/v/a.mkv' vs '/v/a.mkv': mismatch",
       {"/v/a.mkv"},
       "vs '': mismatch"},
      {"only a path and a colon", "/v/a.mkv:", {"/v/a.mkv"}, "fallback"},
      {"quotes and punctuation around", "`\"Broken pipe\";,", {}, "Broken pipe"},
      {"empty text", "", {}, "fallback"},
      {"blank text", " \t\r\n  \n", {}, "fallback"},
      {"only the first line counts", "first\nmuch more telling second", {}, "first"},
      {"a long line is cut to 200 characters", long_line, {}, std::string(200, 'x')},
      {"empty paths are left out", "a : b", {""}, "a : b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_summary(c.text, c.paths, "fallback"), c.want);
  }
}

// Each é takes two bytes in UTF-8, so 200 characters are 400 bytes. Counting bytes would keep only
// 100 of them, and could split a character in other texts.
TEST(ErrorSummary, CountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";  // é
  const std::string summary = error_summary(text, {}, "fallback");
  EXPECT_EQ(summary.size(), 400U);
  EXPECT_EQ(summary.substr(0, 2), "\xC3\xA9");
}

// The tail is ordered oldest first. The search goes back from the newest line past ffmpeg's
// general closing remarks to the line that names the cause.
TEST(ConversionFailureLine, PassesOverFfmpegsTrailers) {
  struct Case {
    std::deque<std::string> tail;
    std::string want;
  };
  // In the first case two trailers are skipped, not just one. In the third, "older cause" is not
  // chosen because a newer telling line follows it. When every line is a trailer the text is still
  // "Conversion failed!" rather than nothing; only an empty tail gives an empty string.
  const std::vector<Case> cases = {
      {{"[mp4 @ 0x55d1] Tag hvc1 incompatible with output codec id '27' ([7][0][0][0])",
        "Could not write header for output file #0 (incorrect codec parameters ?): Invalid "
        "argument",
        "Error initializing output stream 0:1 -- "},
       "[mp4 @ 0x55d1] Tag hvc1 incompatible with output codec id '27' ([7][0][0][0])"},
      {{"Stream map '0:a:0' matches no streams.", "To ignore this, add a trailing '?' to the map."},
       "Stream map '0:a:0' matches no streams."},
      {{"older cause", "/x/in.mkv: Invalid data found when processing input", "Conversion failed!"},
       "/x/in.mkv: Invalid data found when processing input"},
      {{"[libx264 @ 0x1] width not divisible by 2 (1281x720)",
        "Error while opening encoder for output stream #0:0 - maybe incorrect parameters",
        "Conversion failed!"},
       "[libx264 @ 0x1] width not divisible by 2 (1281x720)"},
      {{"Conversion failed!"}, "Conversion failed!"},
      {{"only line"}, "only line"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(conversion_failure_line(c.tail), c.want);
  }
}

TEST(ConversionSink, KeepsTheNewestEightErrorLines) {
  RecordingProgress progress;
  ConversionSink sink(10.0, progress);
  for (int i = 1; i <= 9; ++i) sink.on_stderr_line(fmt::format("line {}", i));
  ASSERT_EQ(sink.stderr_tail().size(), 8U);
  EXPECT_EQ(sink.stderr_tail().front(), "line 2");
  EXPECT_EQ(sink.stderr_tail().back(), "line 9");
}

// With 3.0 s, 1500000 µs gives 0.5. ffmpeg's out_time_ms is in microseconds too, so 2999999 is
// almost 1.0 and is held at 0.99. The "progress=continue" line gives no report. A missing, zero or
// negative duration has to give none at all, as there is nothing to divide by.
TEST(ConversionSink, ReportsProgressOnlyWithADuration) {
  const std::string lines = "out_time_us=1500000\nprogress=continue\nout_time_ms=2999999\n";
  // Only a view of the text: lines has to live as long as bytes is used.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size());
  struct Case {
    std::optional<double> duration;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {3.0, {0.5F, 0.99F}},
      {std::nullopt, {}},
      {0.0, {}},
      {-4.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.duration ? *c.duration : -1.0);
    RecordingProgress progress;
    ConversionSink sink(c.duration, progress);
    // Split across chunks: a line may arrive in pieces.
    sink.on_stdout(bytes.subspan(0, 7));
    // The first chunk ended after "out_tim", inside the key. The sink has to keep that piece and
    // join it with this one, or the 0.5 report would be lost.
    sink.on_stdout(bytes.subspan(7));
    EXPECT_EQ(progress.reports(), c.want);
  }
}

TEST(DurationMismatch, ToleranceIsOnePercentAtLeastAQuarterSecond) {
  struct Case {
    std::optional<double> expected;
    std::optional<double> probed;
    std::optional<std::string> want;
  };
  // The tolerance is the larger of 0.25 s and one percent, and its edges still pass. For 10 s one
  // percent is only 0.1, so 0.25 counts and 9.75 is accepted. For 3600 s it is 36 s: 3564 and 3636
  // pass, 3637 does not. Without an expected duration nothing is compared, even if the probed one
  // is missing.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 3.0, std::nullopt},
      {10.0, std::nullopt, "the converted file has no duration"},
      {10.0, 9.75, std::nullopt},
      {10.0, 10.25, std::nullopt},
      {10.0, 9.7, "the converted file is 9.7 s long instead of 10.0 s"},
      {100.0, 99.0, std::nullopt},
      {100.0, 101.0, std::nullopt},
      {100.0, 101.5, "the converted file is 101.5 s long instead of 100.0 s"},
      {3600.0, 3564.0, std::nullopt},
      {3600.0, 3636.0, std::nullopt},
      {3600.0, 3637.0, "the converted file is 3637.0 s long instead of 3600.0 s"},
  };
  for (const auto& c : cases) {
    // In the trace -1 stands for a missing value.
    SCOPED_TRACE(fmt::format("{} vs {}", c.expected.value_or(-1), c.probed.value_or(-1)));
    EXPECT_EQ(duration_mismatch("the converted file", c.expected, c.probed), c.want);
  }
}

// The unit is 2^30 bytes: 3 << 29 is one and a half of them, which whole-number division would
// print as 1.
TEST(GibOneDecimal, PrintsOneDecimal) {
  EXPECT_EQ(gib_one_decimal(std::uint64_t{64} << 30), "64.0");
  EXPECT_EQ(gib_one_decimal(std::uint64_t{3} << 29), "1.5");
  EXPECT_EQ(gib_one_decimal(0), "0.0");
}

}  // namespace
}  // namespace ferrun_jobs::jobs::common_test
