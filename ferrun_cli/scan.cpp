// "scan": the candidate video files below one folder, as the library would list them.
#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "ferrun_cli/commands.hpp"
#include "ferrun_cli/dirs.hpp"
#include "ferrun_cli/json_output.hpp"
#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/watch/folder_walk.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_cli {

// Prints what could be listed even when parts of the tree could not be, and only then fails, so a
// reader gets the partial list together with a failing exit status.
std::expected<void, CliError> cli_scan(const std::filesystem::path& folder, std::ostream& out) {
  const ferrun_core::fs::RealFileSystem fs;
  const std::vector<std::filesystem::path> roots = {path_as_typed(folder)};
  const auto listing = ferrun_core::watch::folder_walk_list(
      fs, roots, ferrun_core::library::ListingOrigin::NewFolder);

  std::vector<std::string> paths;
  paths.reserve(listing.files.size());
  for (const auto& file : listing.files) paths.push_back(ferrun_jobs::path_text(file.path));
  std::sort(paths.begin(), paths.end());  // byte order: "B…" before "a…"

  // A failed print is returned first and hides any listing problem.
  if (auto printed = print_json_pretty(out, paths); !printed) return printed;
  if (!listing.problems.empty()) {
    // Only the first problem is reported, and the message names the folder as the user typed it,
    // not the absolute root that was walked.
    const auto& first = listing.problems.front();
    return std::unexpected(CliError::message(fmt::format(
        "{} could not be listed completely: {}", ferrun_jobs::path_text(folder), first.message)));
  }
  return {};
}

}  // namespace ferrun_cli
