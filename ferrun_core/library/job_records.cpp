// Stage names, the stage of a request and of a result, and the age order of job versions.
#include "ferrun_core/library/job_records.hpp"

namespace ferrun_core::library {

std::string_view pipeline_stage_name(PipelineStage stage) {
  return json::enum_name(stage);
}

PipelineStage job_request_stage(const JobRequest& request) {
  return static_cast<PipelineStage>(request.payload.index());
}

PayloadBox::PayloadBox(JobPayload payload) : stage_(static_cast<PipelineStage>(payload.index())) {
  if (stage_ != PipelineStage::Plan && stage_ != PipelineStage::Probe) {
    held_ = std::make_unique<const JobPayload>(std::move(payload));
  }
}

JobPayload PayloadBox::payload() const {
  if (held_) return *held_;
  if (stage_ == PipelineStage::Probe) return ProbeParams{};
  return PlanParams{};
}

bool job_version_older(const JobVersion& a, const JobVersion& b) {
  return a.mtime_ms < b.mtime_ms;
}

std::optional<PipelineStage> JobResult::success_stage() const {
  if (value.index() >= kPipelineStages.size()) return std::nullopt;
  return static_cast<PipelineStage>(value.index());
}

}  // namespace ferrun_core::library
