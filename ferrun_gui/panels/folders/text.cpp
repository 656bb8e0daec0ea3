// What the Folders page says about each folder.
#include <fmt/format.h>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_gui/panels/folders/page.hpp"
#include "ferrun_gui/widgets/format.hpp"

namespace ferrun_gui::panels {

// Decides what the Status cell of a folder says by matching the saved folder with the server's
// record for the same path. The search is linear and the first match wins; the pointer it returns
// points into the caller's vector and lasts only as long as that does.
const FolderWatchStatus* folder_status_of(const std::vector<FolderWatchStatus>& statuses,
                                          const std::filesystem::path& path) {
  for (const auto& status : statuses) {
    if (ferrun_core::fs::same_path(status.path, path)) return &status;
  }
  return nullptr;
}

FolderStatusCell folder_status_cell(const ferrun_core::settings::LibraryFolder& folder,
                                    const std::vector<FolderWatchStatus>& statuses,
                                    std::int64_t now_ms) {
  using Look = FolderStatusCell::Look;
  // The switch comes first: a folder turned off reads "Not watched" whatever the server still
  // reports about it.
  if (!folder.enabled) return {.look = Look::NotWatched, .text = "Not watched"};
  const FolderWatchStatus* status = folder_status_of(statuses, folder.path);
  // The default cell has the Empty look, for which the page draws nothing.
  if (status == nullptr) return {};
  if (std::holds_alternative<FolderWatchStatus::Scanning>(status->state)) {
    return {.look = Look::Pill, .text = "Scanning...", .tone = Tone::Info};
  }
  if (const auto* unreadable = std::get_if<FolderWatchStatus::Unreadable>(&status->state)) {
    return {
        .look = Look::Pill, .text = "Cannot be read: " + unreadable->message, .tone = Tone::Warn};
  }
  std::string text = fmt::format("{} file{}", status->files, status->files == 1 ? "" : "s");
  // Without a scan time only the count is shown, such as "1 file" or "0 files".
  if (status->scanned_ms) text += ", scanned " + format_relative_time(now_ms, *status->scanned_ms);
  return {.look = Look::Pill, .text = std::move(text), .tone = Tone::Good};
}

}  // namespace ferrun_gui::panels
