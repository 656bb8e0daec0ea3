// The name of a job's stage as the user reads it, in the window and in notices.
#pragma once

#include <string_view>

#include "ferrun_core/library/job_records.hpp"

namespace ferrun_jobs {

// "Checking", "Probing", "Detecting VR layout", "Thumbnail", "Remuxing", "Converting sound".
std::string_view stage_display_name(ferrun_core::library::PipelineStage stage);

}  // namespace ferrun_jobs
