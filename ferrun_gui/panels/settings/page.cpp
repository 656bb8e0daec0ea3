// The Settings page: the shared header, then the cards "Network", "Library", "Playback
// files", "Background work", "Tools" and "This app", each control editing the draft.
#include <imgui.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/widgets/theme.hpp"
#include "ferrun_gui/widgets/widgets.hpp"

namespace ferrun_gui::panels {

namespace settings = ferrun_core::settings;

namespace {

// Draws the Settings page by letting each card write its controls straight into the editor's
// draft, while saving and reverting stay with the shared header. Text and path fields go through
// FieldEdits, which keeps the text as typed while the draft takes the trimmed value. The Browse
// buttons queue an action instead of changing the draft. The tool status lines are the one place
// where the cards read the saved settings. The page is redrawn from the draft on each call, so
// controls need no copy of their values between frames.
constexpr float kPathFieldWidth = 320;
constexpr float kNameFieldWidth = 320;

// Lets an ImGui text field grow a std::string. On a resize event the string takes the new length
// and ImGui gets the data pointer again, because resize may have moved the characters; with the
// old pointer it would write into freed memory.
int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

// A single-line field on a std::string; true when the user changed the text.
bool input_text(const char* id, const char* hint, std::string& text) {
  // The size passed counts the terminating zero: a string with room for 15 characters offers ImGui
  // 16 bytes. The string's address goes along as user data so that grow_string can reach it.
  return ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                                  ImGuiInputTextFlags_CallbackResize, grow_string, &text);
}

// A text field for an optional text of the draft: while the user types, the field keeps its
// own text and the draft the trimmed value.
template <class Value, class FromText, class ToText>
void draft_text_field(FieldEdits& edits, const char* id, const char* hint, float width,
                      std::optional<Value>& value, FromText from_text, ToText to_text) {
  std::string text = edits.shown(id, value ? to_text(*value) : std::string());
  ImGui::SetNextItemWidth(width);
  if (input_text(id, hint, text)) {
    // Typing " PC " keeps those spaces in the field and puts "PC" into the draft; typing spaces
    // alone sets the draft's value to none.
    auto trimmed = edits.typed(id, text);
    value = trimmed ? std::optional<Value>(from_text(std::move(*trimmed))) : std::nullopt;
  }
  // IsItemActive asks about the last item drawn, so this has to follow the input directly. Once
  // the field loses focus its own text is dropped, and the next frame shows the draft's trimmed
  // value.
  if (!ImGui::IsItemActive()) edits.release(id);
}

void path_field(FieldEdits& edits, const char* id, std::optional<std::filesystem::path>& value,
                const char* placeholder, PathTarget target, app::Actions& out) {
  // The Browse buttons share one label, so two of them in the same table would get the same ImGui
  // ID without this. The key used in `edits` is the plain `id` and is not affected.
  ImGui::PushID(id);
  draft_text_field(
      edits, id, placeholder, kPathFieldWidth, value,
      [](std::string t) { return std::filesystem::path(std::move(t)); },
      [](const std::filesystem::path& p) { return path_display_text(p); });
  ImGui::SameLine();
  if (ImGui::Button("Browse\xE2\x80\xA6")) out.push_back({UiAction::PickPath{target}});
  ImGui::PopID();
}

template <class Number>
void drag_number(const char* id, Number& value, std::uint32_t min, std::uint32_t max,
                 const char* format, const char* tooltip = nullptr) {
  // DragScalar reads and writes 32 bits, so a narrower field must go through a local, or its
  // neighbours would be overwritten.
  std::uint32_t v = value;
  // Only an edit is clamped: a saved value outside the field's range (port 0 lets the
  // system choose) is shown as it is and leaves the draft unchanged.
  if (ImGui::DragScalar(id, ImGuiDataType_U32, &v, 1.0f, &min, &max, format,
                        ImGuiSliderFlags_AlwaysClamp)) {
    // With a range of 1 to 65535, a typed 70000 is stored as 65535, which still fits a 16-bit
    // field after the cast.
    value = static_cast<Number>(std::clamp(v, min, max));
  }
  if (tooltip != nullptr && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tooltip);
}

template <class Enum, std::size_t N>
void settings_combo(const char* id, Enum& value,
                    const std::array<std::pair<Enum, const char*>, N>& choices) {
  // A value that matches none of the choices shows the first name, but stays as it is until the
  // user picks something. The list must not be empty.
  const char* current = choices.front().second;
  float width = 0;
  for (const auto& [choice, name] : choices) {
    if (choice == value) current = name;
    width = std::max(width, ImGui::CalcTextSize(name).x);
  }
  const ImGuiStyle& style = ImGui::GetStyle();
  // Room for the widest name, the padding on both sides and the arrow: 150 + 2 * 4 + 20 gives 178,
  // which wins over a theme width of 120.
  ImGui::SetNextItemWidth(
      std::max(current_theme().style ? current_theme().style->combo_width : 120.0f,
               width + style.FramePadding.x * 2 + ImGui::GetFrameHeight()));
  // BeginCombo is false while the list is closed, and EndCombo may be called only after it
  // returned true.
  if (!ImGui::BeginCombo(id, current)) return;
  for (const auto& [choice, name] : choices) {
    if (ImGui::Selectable(name, choice == value)) value = choice;
  }
  ImGui::EndCombo();
}

// Two columns, labels at the left, controls at the right; 14 between the columns and 6
// between the rows.
bool grid_begin(const char* id) {
  // ImGui puts the padding on both sides of a cell, so 7 + 7 makes the 14 between columns and 3 +
  // 3 the 6 between rows. The style stays pushed until grid_end.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 3));
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX)) {
    // Popped here because callers call grid_end only after true; a second pop would unbalance
    // ImGui's style stack.
    ImGui::PopStyleVar();
    return false;
  }
  ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);
  return true;
}

void grid_end() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

// Starts a new row and leaves the cursor in the control column, so the widget drawn next lands
// beside this label. The label is lowered by the frame padding to line up with that widget's text.
void grid_label(const char* label) {
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  ImGui::TableSetColumnIndex(1);
}

void network_card(SettingsEditor& editor) {
  auto& network = editor.draft_settings.network;
  card_begin("Network");
  if (grid_begin("network")) {
    grid_label("Port (TCP and UDP)");
    drag_number("##port", network.port, 1, 65535, "%u");
    grid_label("Name shown on the headset");
    // With no name set, the field is empty and shows the hint, and the draft holds none rather
    // than an empty string.
    optional_text_field(editor.field_edits, "##device-name", "this PC's name", kNameFieldWidth,
                        network.device_name);
    grid_end();
  }
  ImGui::Checkbox("Accept only clients on the local network", &network.accept_only_local_clients);
  ImGui::Checkbox("Advertise this PC with Bonjour", &network.advertise_bonjour);
  hint_text(
      "There is no password and the stream is not encrypted: anyone on the local network can "
      "read the library. Use this on networks you trust.");
  card_end();
}

void library_card(SettingsEditor& editor) {
  auto& library = editor.draft_settings.library;
  card_begin("Library");
  ImGui::Checkbox("Remove site names like \"example.com@\" from file names",
                  &library.strip_site_prefix);
  if (grid_begin("library")) {
    grid_label("Hide clips shorter than");
    // The upper limit of 86400 seconds is 24 hours; the 3600 below is one hour.
    drag_number("##hide-short", library.hide_short_clips_under_sec, 0, 86400, "%u s",
                "0 turns the hiding off");
    grid_label("A file must be unchanged for");
    drag_number("##settle", library.settle_seconds, 0, 3600, "%u s",
                "So a file that is still being copied is not read");
    grid_label("Folder watching");
    settings_combo(
        "##watch-mode", library.watch_mode,
        std::array{std::pair{settings::WatchMode::Auto, "Notifications + polling"},
                   std::pair{settings::WatchMode::PollingOnly, "Polling only (network drives)"}});
    grid_end();
  }
  // Announces the held-back save: request_save asks first when the library view changed and there
  // are titles.
  hint_text(
      "Changing the site-name option or the clip length renames titles: you are asked before it "
      "is applied, your per-title choices follow the title, and resume positions of renamed "
      "titles are forgotten.");
  card_end();
}

void playback_card(SettingsEditor& editor, app::Actions& out) {
  auto& draft = editor.draft_settings;
  card_begin("Playback files");
  if (grid_begin("remux")) {
    grid_label("Convert files the headset cannot play");
    settings_combo("##remux-mode", draft.remux.mode,
                   std::array{std::pair{settings::RemuxMode::Automatic, "Automatically"},
                              std::pair{settings::RemuxMode::Off, "Never"}});
    grid_end();
  }
  ImGui::Checkbox("Convert audio the headset cannot decode (DTS, TrueHD, FLAC)",
                  &draft.remux.transcode_audio);
  ImGui::Checkbox("Fix the HEVC tag while sending instead of converting",
                  &draft.remux.patched_serving);
  // The checkboxes above span the whole card, so the first table was closed before them. This one
  // needs an id of its own, since ImGui tables with the same id share their column state.
  if (grid_begin("cache")) {
    grid_label("Cache folder");
    path_field(editor.field_edits, "##cache-dir", draft.cache.dir, "default location",
               PathTarget::CacheDir, out);
    grid_label("Cache size limit");
    drag_number("##cache-limit", draft.cache.limit_gib, 1, 1'000'000, "%u GiB");
    grid_end();
  }
  card_end();
}

// These boxes start or stop no work themselves; the flags take their way through the draft and a
// save like the other settings.
void background_card(SettingsEditor& editor) {
  auto& jobs = editor.draft_settings.jobs;
  card_begin("Background work");
  ImGui::Checkbox("Create thumbnails", &jobs.thumbnails);
  ImGui::Checkbox("Detect VR layout from the picture when the name does not say",
                  &jobs.detect_vr_content);
  ImGui::Checkbox("Do not start conversions while the headset is streaming",
                  &jobs.pause_while_streaming);
  card_end();
}

void tools_card(SettingsEditor& editor, const std::optional<ferrun_jobs::ToolsFound>& tools,
                app::Actions& out) {
  auto& draft = editor.draft_settings.tools;
  card_begin("Tools");
  if (grid_begin("tools")) {
    // Each row holds a pointer to its path in the draft, so the loop edits the draft itself and
    // not a copy inside the tuple.
    const std::array rows{
        std::tuple{"ffmpeg", "##ffmpeg-path", &draft.ffmpeg_path, PathTarget::Ffmpeg,
                   ToolName::Ffmpeg},
        std::tuple{"ffprobe", "##ffprobe-path", &draft.ffprobe_path, PathTarget::Ffprobe,
                   ToolName::Ffprobe},
    };
    for (const auto& [label, id, path, target, which] : rows) {
      grid_label(label);
      ImGui::BeginGroup();
      path_field(editor.field_edits, id, *path, "find automatically", target, out);
      // The status is judged against the saved path, not the one being typed: a path still in the
      // draft has not been sent, so the last lookup says nothing about it.
      const auto& saved = editor.saved_settings.tools;
      hint_text(tool_status_text(
          tools, which, which == ToolName::Ffmpeg ? saved.ffmpeg_path : saved.ffprobe_path));
      ImGui::EndGroup();
    }
    grid_end();
  }
  card_end();
}

void app_card(SettingsEditor& editor) {
  auto& app = editor.draft_settings.app;
  card_begin("This app");
  ImGui::Checkbox("Start when you log in", &app.autostart);
  // Read after the box above, so that ticking it enables this one in the same frame.
  ImGui::BeginDisabled(!app.autostart);
  // The box works on a copy that the draft takes only while autostart is on. Unticking autostart
  // greys this box but keeps its value, so ticking it again brings the earlier choice back.
  bool minimized = app.start_minimized;
  if (ImGui::Checkbox("...and keep the window in the tray", &minimized) && app.autostart) {
    app.start_minimized = minimized;
  }
  ImGui::EndDisabled();
  ImGui::Checkbox("Closing the window keeps the server running in the tray", &app.close_to_tray);
  if (grid_begin("theme")) {
    grid_label("Theme");
    settings_combo("##theme", app.theme,
                   std::array{std::pair{settings::ThemePreference::System, "Follow the system"},
                              std::pair{settings::ThemePreference::Light, "Light"},
                              std::pair{settings::ThemePreference::Dark, "Dark"}});
    grid_end();
  }
  card_end();
}

}  // namespace

// The same field for plain text, where both conversions hand the string through. It gives other
// pages the behaviour without the template.
void optional_text_field(FieldEdits& edits, const char* id, const char* hint, float width,
                         std::optional<std::string>& value) {
  draft_text_field(
      edits, id, hint, width, value, [](std::string t) { return t; },
      [](const std::string& t) { return t; });
}

// Compares values instead of remembering edits: changing the port from 8000 to 9000 and back to
// 8000 ends at None.
app::Attention settings_attention(const SettingsEditor& editor) {
  return settings::settings_equal(editor.draft_settings, editor.saved_settings)
             ? app::Attention::None
             : app::Attention::Unsaved;
}

void settings_page(const model::PageContext& page, SettingsEditor& editor, app::Actions& out) {
  // The title count goes to request_save and ends up as the "up to" figure in the rename
  // confirmation.
  settings_page_header("Settings", editor, page.library_rows.summary.titles, out);
  ImGui::Dummy(ImVec2(0, 6));
  // The header is drawn outside this area, so Save and Revert stay in view while the cards scroll.
  // A size of 0, 0 takes the space that is left.
  if (ImGui::BeginChild("settings-scroll", ImVec2(0, 0), false)) {
    network_card(editor);
    library_card(editor);
    playback_card(editor, out);
    background_card(editor);
    tools_card(editor, page.snapshot.tools, out);
    app_card(editor);
  }
  // Called even when BeginChild returned false, unlike the end calls of tables and combos.
  ImGui::EndChild();
}

}  // namespace ferrun_gui::panels
