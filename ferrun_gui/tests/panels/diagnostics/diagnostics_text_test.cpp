// The Diagnostics page's texts on tables: job rows and counts, the cache's fill, the
// self-test pills and the text "Copy log" copies.
#include "ferrun_gui/panels/diagnostics/text.hpp"

#include <gtest/gtest.h>

#include "ferrun_gui/testing/job_record.hpp"

namespace ferrun_gui::panels::diagnostics_text_test {
namespace {

using ferrun_core::library::JobQueueStatus;
using ferrun_core::library::JobRecord;
using ferrun_core::library::JobRecordState;
using ferrun_core::library::PipelineStage;
using T = Tone;

using ferrun_gui::testing::job_record;

TEST(ToolRows, FfmpegThenFfprobeWithPathAndVersionOnlyWhenFound) {
  // ffmpeg is found at the second path tried and ffprobe at none of its two. The missing tool
  // keeps its row, with no path and an empty version.
  ferrun_jobs::ToolsFound tools;
  tools.ffmpeg.tried = {"/opt/ff/ffmpeg", "/usr/bin/ffmpeg"};
  tools.ffmpeg.found = ferrun_jobs::FoundTool{"/usr/bin/ffmpeg", "ffmpeg version 5.1.6"};
  tools.ffprobe.tried = {"/opt/ff/ffprobe", "/usr/bin/ffprobe"};
  EXPECT_EQ(tool_rows(tools),
            (std::vector<ToolRow>{{"ffmpeg", "/usr/bin/ffmpeg", "ffmpeg version 5.1.6"},
                                  {"ffprobe", std::nullopt, ""}}));
  // The paths of both tools in one list, ffmpeg's first, each in the order tried. Finding ffmpeg
  // does not take its paths out.
  EXPECT_EQ(tools_searched(tools),
            (std::vector<std::string>{"/opt/ff/ffmpeg", "/usr/bin/ffmpeg", "/opt/ff/ffprobe",
                                      "/usr/bin/ffprobe"}));
  EXPECT_TRUE(tools_searched(ferrun_jobs::ToolsFound{}).empty());
}

TEST(JobRows, RunningThenQueuedThenFailedWithTheirCaptionsAndPills) {
  JobQueueStatus jobs;
  // Progress is a fraction, shown as a whole percentage: 0.423 gives 42%, 0.996 rounds up to 100%,
  // and a job that has just started shows 0% and not an empty pill.
  jobs.running = {job_record(PipelineStage::Remux, "a.mkv", JobRecordState::Running, 0.423F),
                  job_record(PipelineStage::Thumb, "b.mp4", JobRecordState::Running, 0.996F),
                  job_record(PipelineStage::Probe, "c.mp4", JobRecordState::Running, 0.0F)};
  jobs.queued = {job_record(PipelineStage::Plan, "d.mp4", JobRecordState::Queued),
                 job_record(PipelineStage::Detect, "e.mp4", JobRecordState::Queued)};
  // The first failure has an error text, which becomes its pill; the second has none and falls
  // back to "failed".
  jobs.failures = {
      job_record(PipelineStage::Audio, "f.mkv", JobRecordState::Failed, 0, "ffmpeg exited"),
      job_record(PipelineStage::Remux, "g.mkv", JobRecordState::Failed)};
  // The rows keep the order within each list, and the order of the lists decides the rest. The
  // tone follows the state: info for running, muted for queued, bad for failed.
  EXPECT_EQ(job_rows(jobs), (std::vector<JobRow>{
                                {"Remuxing", "a.mkv", {"42%", T::Info}},
                                {"Thumbnail", "b.mp4", {"100%", T::Info}},
                                {"Probing", "c.mp4", {"0%", T::Info}},
                                {"Checking", "d.mp4", {"queued", T::Muted}},
                                {"Detecting VR layout", "e.mp4", {"queued", T::Muted}},
                                {"Converting sound", "f.mkv", {"ffmpeg exited", T::Bad}},
                                {"Remuxing", "g.mkv", {"failed", T::Bad}},
                            }));
  EXPECT_TRUE(job_rows(JobQueueStatus{}).empty());
}

TEST(JobCounts, CountAllQueuedJobsAndSayWhenPaused) {
  JobQueueStatus jobs;
  EXPECT_EQ(job_counts_text(jobs), "0 running, 0 queued");
  jobs.running = {job_record(PipelineStage::Remux, "a", JobRecordState::Running),
                  job_record(PipelineStage::Remux, "b", JobRecordState::Running)};
  jobs.queued = {job_record(PipelineStage::Plan, "c", JobRecordState::Queued)};
  // One queued job is listed but the total says 15, and the text must show the total. The running
  // count, 2, is that of the listed jobs.
  jobs.queued_total = 15;
  jobs.paused = true;
  EXPECT_EQ(job_counts_text(jobs), "2 running, 15 queued (paused)");
}

TEST(CacheFill, IsTheShareOfTheLimitCappedAtFullAndEmptyWithoutALimit) {
  // A limit of 0 must give an empty bar and not a division by zero, even with 5000 bytes in use
  // (5000 / 1024 = 4.88, shown as 4.9 KiB). 3 GiB of 2 GiB would be 1.5 and is capped at 1, while
  // the text still shows the true figures.
  const struct {
    std::uint64_t total;
    std::uint64_t limit;
    float fill;
    const char* text;
  } cases[] = {
      {0, 0, 0.0F, "0 B of 0 B"},
      {5000, 0, 0.0F, "4.9 KiB of 0 B"},
      {512, 1024, 0.5F, "512 B of 1.0 KiB"},
      {3ULL << 30, 2ULL << 30, 1.0F, "3.0 GiB of 2.0 GiB"},
      {0, 20ULL << 30, 0.0F, "0 B of 20.0 GiB"},
  };
  for (const auto& c : cases) {
    ferrun_jobs::CacheUsage usage;
    usage.total_bytes = c.total;
    usage.limit_bytes = c.limit;
    // The fill is a float, so it is compared with a tolerance of a few representable steps; the
    // text names the case on failure.
    EXPECT_FLOAT_EQ(cache_fill(usage), c.fill) << c.text;
    EXPECT_EQ(cache_fill_text(usage), c.text);
  }
}

TEST(SelfTestPills, TheSummaryIsRedOnlyWhenACheckFailed) {
  using compose::CheckStatus;
  // A skipped check counts neither as passed nor as failed: the count stays 0 and, with no
  // failure, the tone stays good.
  compose::SelfTestReport skipped{
      {{"a", "x", CheckStatus::Skipped}, {"b", "y", CheckStatus::Skipped}}, 1};
  EXPECT_EQ(selftest_summary_pill(skipped), (Pill{"0 checks passed", T::Good}));
  // One failure changes both text and tone. The failures are then counted against all checks, here
  // 1 of 2.
  compose::SelfTestReport failed{{{"a", "", CheckStatus::Passed}, {"b", "", CheckStatus::Failed}},
                                 1};
  EXPECT_EQ(selftest_summary_pill(failed), (Pill{"1 of 2 checks failed", T::Bad}));
  EXPECT_EQ(check_pill(CheckStatus::Passed), (Pill{"pass", T::Good}));
  EXPECT_EQ(check_pill(CheckStatus::Failed), (Pill{"fail", T::Bad}));
  EXPECT_EQ(check_pill(CheckStatus::Skipped), (Pill{"skipped", T::Muted}));
}

TEST(CopyLog, JoinsTheLinesWithoutATrailingLineFeed) {
  EXPECT_EQ(copy_log_text({}), "");
  EXPECT_EQ(copy_log_text({"one"}), "one");
  // The empty middle line is kept, so two line feeds follow each other. Line feeds stand between
  // lines alone, which is why "one" by itself gets none.
  EXPECT_EQ(copy_log_text({"one", "", "three"}), "one\n\nthree");
}

}  // namespace
}  // namespace ferrun_gui::panels::diagnostics_text_test
