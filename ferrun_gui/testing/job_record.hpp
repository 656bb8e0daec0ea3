// A job record for the window's tests: one part and item, the rest as given.
#pragma once

#include <optional>
#include <string>

#include "ferrun_core/library/job_records.hpp"

namespace ferrun_gui::testing {

// Builds a JobRecord from the caller's stage, file name, state, progress and error, so that a test
// writes out just the fields it cares about.
inline ferrun_core::library::JobRecord job_record(ferrun_core::library::PipelineStage stage,
                                                  std::string file,
                                                  ferrun_core::library::JobRecordState state,
                                                  float progress = 0,
                                                  std::optional<std::string> error = std::nullopt) {
  // Both ids are the same in every record made here, so records differ only by the arguments. The
  // parse results are dereferenced without a check: the literals must stay well-formed ids.
  return ferrun_core::library::JobRecord{
      .part_id = *ferrun_core::PartId::parse("p_aaaaaaaaaaaaaaaa"),
      .stage = stage,
      .item_id = *ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa"),
      .file_name = std::move(file),
      .error = std::move(error),
      .progress = progress,
      .state = state};
}

}  // namespace ferrun_gui::testing
