// What a page of the window reads besides its own state: the last host snapshot, what the
// window derived from its library, the saved settings and the frame's palette; and the one
// request a page makes of the frame loop. Records only, so that a page sees nothing of the
// backend's services.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_gui/compose/snapshot.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::model {

// The counts of the library the status line and pages show.
struct LibrarySummary {
  std::uint32_t titles = 0;
  std::uint32_t parts = 0;
  std::uint32_t settling = 0;
  std::uint32_t processing = 0;
  std::uint32_t unsupported = 0;
  std::uint32_t errors = 0;
  std::uint32_t short_clips = 0;
};

// What the window derives from the snapshot's library besides the Library page's rows.
struct LibraryRows {
  // The library revision and the clock minute the rows were built for.
  std::optional<std::uint64_t> revision;
  std::optional<std::int64_t> minute;
  LibrarySummary summary;
  // The saved library may still be on its way (see library_may_be_loading).
  bool loading = true;
  bool east_asian_text = false;
};

struct PageContext {
  // Whole but for its library, for which `library_rows` and the Library page's rows stand.
  const compose::HostSnapshot& snapshot;
  const LibraryRows& library_rows;
  // The backend's settings as last seen (the settings draft's saved copy).
  const ferrun_core::settings::Settings& saved_settings;
  const Palette& palette;
  // A page that animates asks for its next frame this soon. Null where no page is drawn
  // (the navigation's badges).
  std::optional<std::chrono::milliseconds>* frame_within = nullptr;
};

}  // namespace ferrun_gui::model
