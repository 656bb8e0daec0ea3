// The Folders page: the library folders of the saved settings, whether each is watched and
// what the server last found in it, with Add, Remove and the Watch switch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/watch/folder_status.hpp"
#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::model {
struct PageContext;
}  // namespace ferrun_gui::model

namespace ferrun_gui::panels {

using ferrun_core::watch::FolderWatchStatus;

// The server's first record for `path`, compared as paths (separators repeated or at the
// end do not count; letter case does); null when the server does not know the folder.
const FolderWatchStatus* folder_status_of(const std::vector<FolderWatchStatus>& statuses,
                                          const std::filesystem::path& path);

// What the Status cell of a folder's row shows.
struct FolderStatusCell {
  enum class Look : std::uint8_t { Empty, NotWatched, Pill };
  Look look = Look::Empty;
  std::string text;
  Tone tone = Tone::Muted;
  bool operator==(const FolderStatusCell&) const = default;
};

FolderStatusCell folder_status_cell(const ferrun_core::settings::LibraryFolder& folder,
                                    const std::vector<FolderWatchStatus>& statuses,
                                    std::int64_t now_ms);

void folders_page(const model::PageContext& page, app::Actions& out);
// A warning while a folder cannot be read.
app::Attention folders_attention(const model::PageContext& page);

}  // namespace ferrun_gui::panels
