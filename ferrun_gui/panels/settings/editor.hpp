// The settings draft and its save cycle, shared by the Settings and Transport pages: the
// `SettingsEditor` (saved copy, editable draft, refusal message, rename confirmation, port
// notice), the texts it shows, the Settings page's own texts, and the two drawing entry
// points, the shared header and the Settings page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrun_core/settings/change.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/records/ui_action.hpp"
#include "ferrun_jobs/tools_found.hpp"

namespace ferrun_gui::model {
struct PageContext;
}  // namespace ferrun_gui::model

namespace ferrun_gui::panels {

using ferrun_core::settings::Settings;

// A save held back because titles may get other names.
struct PendingRename {
  std::uint32_t title_count = 0;
  ferrun_core::settings::SettingsChange change;
};

// The text of a field being typed into, kept apart from the draft: the draft takes the
// trimmed text, and a field rebuilt from it would lose a space typed before the next word.
// Outside editing the field shows the draft's value again.
class FieldEdits {
 public:
  // What the field `id` shows: its own text while edited, else the draft's text.
  std::string shown(std::string_view id, std::string_view draft_text) const;
  // The user changed the text: the field keeps it as typed, and the draft takes it with
  // white space trimmed from both ends, none when nothing remains.
  std::optional<std::string> typed(std::string_view id, std::string text);
  // The field is not being edited (any more): it follows the draft from now on.
  void release(std::string_view id);
  bool editing(std::string_view id) const;

 private:
  std::map<std::string, std::string, std::less<>> open_;
};

struct SettingsEditor {
  // The backend's settings as last seen; replaced only when a snapshot brings others.
  Settings saved_settings;
  // The copy the pages edit in place.
  Settings draft_settings = ferrun_core::settings::clone_settings(saved_settings);
  // Why the last Save found the draft invalid; kept until the next Save or Revert.
  std::optional<std::string> draft_error;
  std::optional<PendingRename> pending_rename;
  // The new port of the last change sent that moved it.
  std::optional<std::uint16_t> port_notice;
  FieldEdits field_edits;

  bool dirty() const;
  bool awaiting_confirmation() const { return pending_rename.has_value(); }
};

using SettingsToSend = std::shared_ptr<const Settings>;

// What a Save press comes to.
struct SaveRefused {};   // the draft is invalid; draft_error says why
struct SaveHeldBack {};  // pending_rename waits for Apply or Cancel
using SaveOutcome = std::variant<SaveRefused, SaveHeldBack, SettingsToSend>;

// Validates the draft (setting or clearing draft_error); true when it passes.
bool validate_draft(SettingsEditor& editor);
SaveOutcome request_save(SettingsEditor& editor, std::uint32_t title_count);
// Apply on the confirmation: the draft as it is now, or none without a pending rename.
std::optional<SettingsToSend> confirm_rename(SettingsEditor& editor);
// Revert: the draft becomes the saved settings again; the port notice stays.
void revert_draft(SettingsEditor& editor);
// New saved settings from a snapshot: an unedited draft follows them whole, an edited one
// takes only their folder list.
void follow_saved_settings(SettingsEditor& editor, const Settings& settings);

std::optional<std::string> rename_confirmation_text(const SettingsEditor& editor);
std::optional<std::string> port_notice_text(const SettingsEditor& editor);

// The status line under a tool's path: what the backend's last lookup found.
enum class ToolName { Ffmpeg, Ffprobe };
// `configured` is the saved path of that program: the line says when the last lookup could
// not run it and used another one (or none) instead.
std::string tool_status_text(const std::optional<ferrun_jobs::ToolsFound>& tools, ToolName which,
                             const std::optional<std::filesystem::path>& configured = {});

// A path as a field shows it; bytes that are not UTF-8 are replaced.
std::string path_display_text(const std::filesystem::path& path);

// A single-line field for an optional text of the draft, showing `hint` while empty: the
// field keeps what is typed and `value` takes it trimmed, none when nothing remains.
void optional_text_field(FieldEdits& edits, const char* id, const char* hint, float width,
                         std::optional<std::string>& value);

// The shared header: title, "Unsaved changes", "Revert", "Save", the refusal line, the
// rename confirmation and the port notice. Queues SaveSettings and RevertSettings.
void settings_page_header(std::string_view title, SettingsEditor& editor, std::uint32_t title_count,
                          app::Actions& out);

// The Settings page: the header, then the six cards in the "settings-scroll" area.
void settings_page(const model::PageContext& page, SettingsEditor& editor, app::Actions& out);
// Unsaved while the draft differs from the saved settings.
app::Attention settings_attention(const SettingsEditor& editor);

}  // namespace ferrun_gui::panels
