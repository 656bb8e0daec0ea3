// The settings draft's save cycle and the texts of the settings header and page.
#include <fmt/format.h>

#include "ferrun_core/settings/validate.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"

namespace ferrun_gui::panels {

namespace settings = ferrun_core::settings;

// Keeps the settings draft and its save cycle, with no drawing in it. Pages edit the draft in
// place; a save validates it, compares it with the saved copy and then returns a clone to send,
// refuses, or waits for a confirmation. Sending leaves the saved copy alone: follow_saved_settings
// replaces it once other settings come in, and that is what makes the draft clean after a save.
// The texts are computed from the same editor state, so they appear and vanish with it.
std::string FieldEdits::shown(std::string_view id, std::string_view draft_text) const {
  const auto open = open_.find(id);
  return open == open_.end() ? std::string(draft_text) : open->second;
}

std::optional<std::string> FieldEdits::typed(std::string_view id, std::string text) {
  // Copied out before `text` is moved into the map. Typing "My " keeps "My " in the field and
  // returns "My" for the draft.
  std::string trimmed(ferrun_core::utf8::trim_white_space(text));
  const auto open = open_.find(id);
  if (open == open_.end()) {
    open_.emplace(std::string(id), std::move(text));
  } else {
    open->second = std::move(text);
  }
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

void FieldEdits::release(std::string_view id) {
  const auto open = open_.find(id);
  if (open != open_.end()) open_.erase(open);
}

bool FieldEdits::editing(std::string_view id) const {
  return open_.find(id) != open_.end();
}

bool SettingsEditor::dirty() const {
  return !settings::settings_equal(draft_settings, saved_settings);
}

namespace {

// A clone, so edits made to the draft after sending cannot change the settings already on their
// way.
SettingsToSend draft_copy(const SettingsEditor& editor) {
  return std::make_shared<const Settings>(settings::clone_settings(editor.draft_settings));
}

// A change that leaves the port alone also clears an earlier notice.
void arm_port_notice(SettingsEditor& editor, const settings::SettingsChange& change) {
  editor.port_notice = change.port_changed
                           ? std::optional<std::uint16_t>(editor.draft_settings.network.port)
                           : std::nullopt;
}

}  // namespace

bool validate_draft(SettingsEditor& editor) {
  const auto valid = settings::validate_settings(editor.draft_settings);
  if (!valid) {
    editor.draft_error = valid.error().message();
    return false;
  }
  editor.draft_error.reset();
  return true;
}

SaveOutcome request_save(SettingsEditor& editor, std::uint32_t title_count) {
  if (!validate_draft(editor)) return SaveRefused{};
  const auto change = settings::diff_settings(editor.saved_settings, editor.draft_settings);
  // With no titles there is nothing to rename, so the change goes out at once. With 12 titles and
  // a changed library view nothing is sent yet, and the port notice is armed only on Apply.
  if (title_count != 0 && change.library_view_changed) {
    editor.pending_rename = PendingRename{.title_count = title_count, .change = change};
    return SaveHeldBack{};
  }
  arm_port_notice(editor, change);
  return draft_copy(editor);
}

std::optional<SettingsToSend> confirm_rename(SettingsEditor& editor) {
  if (!editor.pending_rename) return std::nullopt;
  // Copied before the reset, which destroys the pending rename it lives in.
  const auto change = editor.pending_rename->change;
  editor.pending_rename.reset();
  // Edits made since Save travel along unchecked: the backend validates again.
  arm_port_notice(editor, change);
  return draft_copy(editor);
}

void revert_draft(SettingsEditor& editor) {
  editor.draft_settings = settings::clone_settings(editor.saved_settings);
  editor.draft_error.reset();
  editor.pending_rename.reset();
}

void follow_saved_settings(SettingsEditor& editor, const Settings& incoming) {
  if (settings::settings_equal(incoming, editor.saved_settings)) return;
  // Must be read before the saved copy is replaced, or an untouched draft would differ from the
  // new settings and count as edited.
  const bool unedited = !editor.dirty();
  editor.saved_settings = settings::clone_settings(incoming);
  if (unedited) {
    editor.draft_settings = settings::clone_settings(incoming);
  } else {
    // A save sends the whole draft. If a folder was added while the user was editing the port,
    // keeping the old list here would make the next Save drop that folder again.
    editor.draft_settings.folders = incoming.folders;
  }
}

std::optional<std::string> rename_confirmation_text(const SettingsEditor& editor) {
  if (!editor.pending_rename) return std::nullopt;
  const auto n = editor.pending_rename->title_count;
  return fmt::format(
      "This changes how file names turn into titles, so up to {} title{} get another name. "
      "Choices you made for a title (layout, eye swap, custom title) follow it where the "
      "files are the same; resume positions of renamed titles are forgotten, and a headset "
      "that is showing one of them sees it disappear and reappear.",
      n, n == 1 ? "" : "s");
}

std::optional<std::string> port_notice_text(const SettingsEditor& editor) {
  // Shown only once the saved settings carry the new port. After a change from 8000 to 9000 is
  // sent, nothing appears until the saved copy says 9000, and a later move to another port hides
  // it.
  if (!editor.port_notice || *editor.port_notice != editor.saved_settings.network.port) {
    return std::nullopt;
  }
  const auto port = *editor.port_notice;
  return fmt::format(
      "The port is now {}. Headsets that stored this PC's old address must be added again "
      "(Bonjour finds the PC by itself), and firewall rules made for the old port do not "
      "cover {}.",
      port, port);
}

std::string path_display_text(const std::filesystem::path& path) {
  return ferrun_core::utf8::text_from_bytes_lossy(path.native());
}

std::string tool_status_text(const std::optional<ferrun_jobs::ToolsFound>& tools, ToolName which,
                             const std::optional<std::filesystem::path>& configured) {
  if (!tools) return "Not looked for yet.";
  const auto& lookup = which == ToolName::Ffmpeg ? tools->ffmpeg : tools->ffprobe;
  // The lookup tries a configured path first; when that one did not run, the search went on
  // to the usual places, and the user should know that the path they gave is not used.
  const bool given_unusable = configured && !lookup.tried.empty() &&
                              lookup.tried.front() == *configured &&
                              (!lookup.found || lookup.found->path != *configured);
  // If the first path tried is not the configured one, as after a new path was saved but not
  // looked up, no blame is put on it. With /opt/a/ffmpeg tried first and /usr/bin/ffmpeg found,
  // the line reads "Using /usr/bin/ffmpeg (/opt/a/ffmpeg does not run)".
  const std::string given = given_unusable ? path_display_text(*configured) : std::string();
  if (!lookup.found) {
    if (given_unusable)
      return "Not found: " + given + " does not run. Install ffmpeg or enter its path.";
    return "Not found: install ffmpeg or enter its path.";
  }
  const std::string using_text = "Using " + path_display_text(lookup.found->path);
  if (given_unusable) return using_text + " (" + given + " does not run)";
  return using_text;
}

}  // namespace ferrun_gui::panels
