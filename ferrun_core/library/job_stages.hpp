// The stages of a file's jobs, each with everything the system says of it in one row: its
// name, the kind the job events report, and how many of its jobs run at once. A new stage
// is a new row here, an enumerator, its payload and result, and its executor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/settings/settings.hpp"

namespace ferrun_core::library {

// The order is the stage number and the order in which a file's jobs are listed.
enum class PipelineStage : std::uint8_t { Plan, Probe, Detect, Thumb, Remux, Audio };

struct JobStage {
  PipelineStage stage;
  // What the job events call its jobs; none for a stage whose jobs report nothing.
  std::optional<JobKind> kind;
  // Its name in the state files, the snapshots and the logs; the key its label is found by.
  std::string_view name;
  // How many of its jobs run at once, unless a setting says.
  std::uint32_t default_limit;
  // The setting that says so instead; none for a fixed limit.
  std::uint32_t settings::JobSettings::*limit_setting;
};

inline constexpr std::array<JobStage, 6> kJobStages{{
    {PipelineStage::Plan, std::nullopt, "plan", 4, nullptr},
    {PipelineStage::Probe, JobKind::Probe, "probe", settings::JobSettings{}.max_probe,
     &settings::JobSettings::max_probe},
    // The layout check runs ffprobe as well, and reports as a probe.
    {PipelineStage::Detect, JobKind::Probe, "detect", 1, nullptr},
    {PipelineStage::Thumb, JobKind::Thumb, "thumb", settings::JobSettings{}.max_thumb,
     &settings::JobSettings::max_thumb},
    {PipelineStage::Remux, JobKind::Remux, "remux", settings::JobSettings{}.max_remux,
     &settings::JobSettings::max_remux},
    {PipelineStage::Audio, JobKind::Audio, "audio", 1, nullptr},
}};

constexpr bool job_stages_in_order() {
  for (std::size_t i = 0; i < kJobStages.size(); ++i) {
    if (static_cast<std::size_t>(kJobStages[i].stage) != i) return false;
  }
  return true;
}
static_assert(job_stages_in_order(), "kJobStages holds each stage at its number");

constexpr const JobStage& job_stage(PipelineStage stage) {
  return kJobStages[static_cast<std::size_t>(stage)];
}

inline constexpr std::array<PipelineStage, kJobStages.size()> kPipelineStages = [] {
  std::array<PipelineStage, kJobStages.size()> out{};
  for (std::size_t i = 0; i < kJobStages.size(); ++i) out[i] = kJobStages[i].stage;
  return out;
}();

// How many of the stage's jobs run at once under these settings.
constexpr std::uint32_t job_stage_limit(const JobStage& stage, const settings::JobSettings& jobs) {
  return stage.limit_setting != nullptr ? jobs.*stage.limit_setting : stage.default_limit;
}

}  // namespace ferrun_core::library

namespace ferrun_core::json {

template <>
struct EnumInfo<library::PipelineStage> {
  static constexpr std::array<std::string_view, library::kJobStages.size()> names = [] {
    std::array<std::string_view, library::kJobStages.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = library::kJobStages[i].name;
    return out;
  }();
};

}  // namespace ferrun_core::json
