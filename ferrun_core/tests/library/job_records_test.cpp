// Job records: a request's stage is its payload, a result's success position is its stage,
// and the age order of two versions of one job.
#include "ferrun_core/library/job_records.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::library::job_records_test {
namespace {

// Only the payload varies between requests; ids, path and file name are fixed, so a stage that
// differs between two requests can only come from the payload. The parse results are dereferenced
// unchecked, so both id literals must stay parseable.
JobRequest request_with(JobPayload payload) {
  return JobRequest{.payload = std::move(payload),
                    .item_id = *item_id_parse("i_aaaaaaaaaaaaaaaa"),
                    .part_id = *part_id_parse("p_aaaaaaaaaaaaaaaa"),
                    .path = "/v/a.mkv",
                    .file_name = "a.mkv"};
}

TEST(JobRecords, RequestStageFollowsPayload) {
  const struct {
    JobPayload payload;
    PipelineStage stage;
    std::string_view name;
  } cases[] = {
      {PlanParams{}, PipelineStage::Plan, "plan"},
      {ProbeParams{}, PipelineStage::Probe, "probe"},
      {DetectParams{}, PipelineStage::Detect, "detect"},
      {ThumbParams{}, PipelineStage::Thumb, "thumb"},
      {RemuxParams{}, PipelineStage::Remux, "remux"},
      {AudioParams{}, PipelineStage::Audio, "audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(job_request_stage(request_with(c.payload)), c.stage);
    // Independent of the request: this ties the enum value to its text, so a wrong name fails even
    // when the payload maps to the right stage.
    EXPECT_EQ(pipeline_stage_name(c.stage), c.name);
  }
}

TEST(JobRecords, ResultSuccessStageIsItsPosition) {
  const struct {
    JobResult result;
    // Empty for a result that is no stage's success, as in the Failed and Cancelled rows.
    std::optional<PipelineStage> stage;
  } cases[] = {
      {JobResult::Plan{std::make_shared<const PatchPlan>()}, PipelineStage::Plan},
      {JobResult::Probe{}, PipelineStage::Probe},
      {JobResult::Detect{}, PipelineStage::Detect},
      {JobResult::Thumb{}, PipelineStage::Thumb},
      {JobResult::Remux{}, PipelineStage::Remux},
      {JobResult::Audio{}, PipelineStage::Audio},
      {JobResult::Failed{"ffmpeg failed"}, std::nullopt},
      {JobResult::Cancelled{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows carry no name, so the index of the held alternative labels a failing one.
    SCOPED_TRACE(c.result.value.index());
    EXPECT_EQ(c.result.success_stage(), c.stage);
  }
  // A plan delivered for a probe job is not that job's success.
  EXPECT_NE(JobResult(JobResult::Plan{}).success_stage(), PipelineStage::Probe);
}

// Both directions are asked, so equal ages must answer false twice: {100, 7} and {200, 7} share
// the time 7 and neither is older, yet they compare unequal. An unsigned comparison would see -3
// as larger than 2 and flip the third row.
TEST(JobRecords, OlderVersionIsTheLowerModificationTime) {
  const struct {
    JobVersion a, b;
    bool a_older, b_older, equal;
  } cases[] = {
      {{100, 5}, {100, 7}, true, false, false},
      {{100, 7}, {200, 7}, false, false, false},  // equal age, different versions
      {{100, -3}, {100, 2}, true, false, false},  // signed comparison
      {{100, 7}, {100, 7}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a.mtime_ms << " vs " << c.b.mtime_ms);
    EXPECT_EQ(job_version_older(c.a, c.b), c.a_older);
    EXPECT_EQ(job_version_older(c.b, c.a), c.b_older);
    EXPECT_EQ(c.a == c.b, c.equal);
  }
}

}  // namespace
}  // namespace ferrun_core::library::job_records_test
