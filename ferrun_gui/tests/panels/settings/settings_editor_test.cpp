// The settings draft's save cycle, step by step: Save with an invalid draft, with a rename
// risk and otherwise, Apply, Cancel, Revert, snapshots that bring the backend's settings,
// and the port notice; then the texts and the edit buffer of the text fields.
#include <gtest/gtest.h>

#include <functional>

#include "ferrun_gui/panels/settings/editor.hpp"

namespace ferrun_gui::panels::settings_editor_test {
namespace {

namespace settings = ferrun_core::settings;

// One session with the editor: what the header would send, and what the backend answers.
struct Session {
  SettingsEditor editor;
  // Grows by one for each copy that would go to the backend, in order; accepted() answers the
  // newest.
  std::vector<SettingsToSend> sent;

  // The first settings come in the same way as later snapshots. The new editor has no edits, so
  // its draft follows whole and each session starts clean.
  Session() {
    Settings start;
    start.folders = {{"/srv/videos", true}};
    follow_saved_settings(editor, start);
  }
  // request_save has three outcomes: a refusal, a question about renamed titles, or settings to
  // send. Only the last one adds to sent; the others show in the editor's state. The number of
  // titles decides whether a change of naming needs the question.
  void save(std::uint32_t titles) {
    auto outcome = request_save(editor, titles);
    if (auto* copy = std::get_if<SettingsToSend>(&outcome)) sent.push_back(*copy);
  }
  // confirm_rename returns nothing when no question is open, so a second Apply or one after Revert
  // sends nothing.
  void apply() {
    if (auto copy = confirm_rename(editor)) sent.push_back(*copy);
  }
  // The backend took the last settings sent and a snapshot brings them back.
  void accepted() { follow_saved_settings(editor, *sent.back()); }
};

// The defaults describe a clean editor that has sent nothing, so a step names only what differs.
// sent is the total since the start of the scenario, not the number sent by the step.
struct Expect {
  std::size_t sent = 0;
  bool dirty = false;
  std::optional<std::string> error{};  // the refusal line
  bool awaiting = false;
  std::optional<std::uint16_t> notice{};  // the port the shown notice names
};

// A step acts on the session left by the step before it, and the whole expected state is checked
// afterwards.
struct Step {
  const char* what;
  std::function<void(Session&)> act;
  Expect expect;
};

// The steps of one scenario share a session, so their order is part of the test.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// The scenario sets the connection window to 4, which is refused with this line, and then to 8,
// which is accepted for sending.
const std::string kSmallConnectionWindow =
    "invalid settings: transport.connection_window_mib: must be at least stream_window_mib";

// Changes the draft alone. The saved port follows only when accepted() brings the sent settings
// back.
void set_port(Session& s, std::uint16_t port) {
  s.editor.draft_settings.network.port = port;
}

// Compares all five observable states after every step, so a side effect on a state the step is
// not about fails too.
void check(const Session& s, const Expect& e) {
  EXPECT_EQ(s.sent.size(), e.sent);
  EXPECT_EQ(s.editor.dirty(), e.dirty);
  EXPECT_EQ(s.editor.draft_error, e.error);
  EXPECT_EQ(s.editor.awaiting_confirmation(), e.awaiting);
  const auto notice = port_notice_text(s.editor);
  EXPECT_EQ(notice.has_value(), e.notice.has_value());
  // Both sides must hold a value before they are read; a mismatch has already been reported by the
  // line above.
  if (notice && e.notice) {
    const auto port = std::to_string(*e.notice);
    // Position 0 means that the text starts with this sentence. The port has to appear again in
    // the part about the firewall rules.
    EXPECT_EQ(notice->find("The port is now " + port + "."), 0u) << *notice;
    EXPECT_NE(notice->find("do not cover " + port + "."), std::string::npos);
  }
}

TEST(SettingsEditor, SaveCycle) {
  // How a port change runs through the table: the edit makes the draft dirty, Save adds a copy to
  // sent and arms the notice, but the draft stays dirty and no notice shows. Only accepted() makes
  // the saved settings equal the draft, which ends dirty, and makes the saved port equal the armed
  // 47801, which shows the notice.
  const std::vector<Scenario> scenarios = {
      {"a clean draft, an edit, and an edit back",
       {
           {"start", [](Session&) {}, {}},
           {"edit",
            [](Session& s) { s.editor.draft_settings.app.theme = settings::ThemePreference::Dark; },
            {.dirty = true}},
           {"edit back",
            [](Session& s) {
              // System is the value the session started with. dirty() goes false again because the
              // draft equals the saved settings, not because an edit was undone.
              s.editor.draft_settings.app.theme = settings::ThemePreference::System;
            },
            {}},
       }},
      {"an invalid draft is refused, and the line stays until the next Save",
       {
           {"edit",
            [](Session& s) { s.editor.draft_settings.transport.connection_window_mib = 4; },
            {.dirty = true}},
           {"save",
            [](Session& s) { s.save(5); },
            {.dirty = true, .error = kSmallConnectionWindow}},
           {"correct by hand",
            [](Session& s) { s.editor.draft_settings.transport.connection_window_mib = 8; },
            {.dirty = true, .error = kSmallConnectionWindow}},
           {"save again", [](Session& s) { s.save(5); }, {.sent = 1, .dirty = true}},
           {"accepted", [](Session& s) { s.accepted(); }, {.sent = 1}},
       }},
      {"Revert ends a refusal",
       {
           {"edit",
            [](Session& s) { s.editor.draft_settings.network.device_name = std::string(64, 'x'); },
            {.dirty = true}},
           {"save",
            [](Session& s) { s.save(0); },
            {.dirty = true,
             .error = "invalid settings: network.device_name: 1-63 printable characters"}},
           {"revert", [](Session& s) { revert_draft(s.editor); }, {}},
       }},
      {"a rename with titles waits for Apply, which sends later edits too",
       {
           {"edit",
            [](Session& s) {
              // Two changes at once: the prefix setting affects titles and so brings up the
              // question, and the port shows that the notice is armed when the settings are sent
              // by Apply as well.
              s.editor.draft_settings.library.strip_site_prefix = false;
              set_port(s, 47801);
            },
            {.dirty = true}},
           {"save", [](Session& s) { s.save(12); }, {.dirty = true, .awaiting = true}},
           {"edit while asked",
            [](Session& s) { s.editor.draft_settings.jobs.thumbnails = false; },
            {.dirty = true, .awaiting = true}},
           {"apply", [](Session& s) { s.apply(); }, {.sent = 1, .dirty = true}},
           {"a second apply sends nothing",
            [](Session& s) { s.apply(); },
            {.sent = 1, .dirty = true}},
           {"accepted", [](Session& s) { s.accepted(); }, {.sent = 1, .notice = 47801}},
       }},
      {"Apply keeps the change seen at Save: a port moved after it arms no notice",
       {
           {"edit",
            [](Session& s) { s.editor.draft_settings.library.strip_site_prefix = false; },
            {.dirty = true}},
           {"save", [](Session& s) { s.save(2); }, {.dirty = true, .awaiting = true}},
           {"edit while asked",
            [](Session& s) { set_port(s, 47801); },
            {.dirty = true, .awaiting = true}},
           {"apply", [](Session& s) { s.apply(); }, {.sent = 1, .dirty = true}},
           {"accepted", [](Session& s) { s.accepted(); }, {.sent = 1}},
       }},
      {"a rename with an empty library is sent at once",
       {
           {"edit",
            [](Session& s) { s.editor.draft_settings.library.hide_short_clips_under_sec = 0; },
            {.dirty = true}},
           {"save", [](Session& s) { s.save(0); }, {.sent = 1, .dirty = true}},
       }},
      {"titles alone ask nothing when the view stays",
       {
           {"edit",
            [](Session& s) { s.editor.draft_settings.library.settle_seconds = 20; },
            {.dirty = true}},
           {"save", [](Session& s) { s.save(12); }, {.sent = 1, .dirty = true}},
       }},
      {"Cancel and Revert close the confirmation",
       {
           {"edit",
            [](Session& s) { s.editor.draft_settings.library.hide_short_clips_under_sec = 30; },
            {.dirty = true}},
           {"save", [](Session& s) { s.save(1); }, {.dirty = true, .awaiting = true}},
           {"cancel", [](Session& s) { s.editor.pending_rename.reset(); }, {.dirty = true}},
           {"save", [](Session& s) { s.save(1); }, {.dirty = true, .awaiting = true}},
           {"revert", [](Session& s) { revert_draft(s.editor); }, {}},
           {"apply after revert", [](Session& s) { s.apply(); }, {}},
       }},
      {"the port notice shows once the saved port matches, until Dismiss",
       {
           {"edit", [](Session& s) { set_port(s, 47801); }, {.dirty = true}},
           {"save", [](Session& s) { s.save(3); }, {.sent = 1, .dirty = true}},
           {"accepted", [](Session& s) { s.accepted(); }, {.sent = 1, .notice = 47801}},
           {"revert keeps it",
            [](Session& s) { revert_draft(s.editor); },
            {.sent = 1, .notice = 47801}},
           {"dismiss", [](Session& s) { s.editor.port_notice.reset(); }, {.sent = 1}},
       }},
      {"a refused port change never shows the notice",
       {
           {"edit", [](Session& s) { set_port(s, 47802); }, {.dirty = true}},
           {"save", [](Session& s) { s.save(0); }, {.sent = 1, .dirty = true}},
           {"another snapshot, old port",
            [](Session& s) {
              // The backend's settings with one more folder but the old port, as if the port
              // change had not been taken. The draft keeps 47802 and stays dirty, and since the
              // saved port does not match the armed one no notice shows.
              Settings other = s.editor.saved_settings;
              other.folders.push_back({"/srv/more", true});
              follow_saved_settings(s.editor, other);
            },
            {.sent = 1, .dirty = true}},
       }},
      {"a later send without a port change removes the notice",
       {
           {"edit", [](Session& s) { set_port(s, 47801); }, {.dirty = true}},
           {"save", [](Session& s) { s.save(0); }, {.sent = 1, .dirty = true}},
           {"accepted", [](Session& s) { s.accepted(); }, {.sent = 1, .notice = 47801}},
           {"edit",
            [](Session& s) { s.editor.draft_settings.jobs.thumbnails = false; },
            {.sent = 1, .dirty = true, .notice = 47801}},
           {"save", [](Session& s) { s.save(0); }, {.sent = 2, .dirty = true}},
           {"accepted", [](Session& s) { s.accepted(); }, {.sent = 2}},
       }},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A new session for each scenario, so no draft, question or notice carries over.
    Session session;
    for (const auto& step : scenario.steps) {
      SCOPED_TRACE(step.what);
      step.act(session);
      check(session, step.expect);
    }
  }
}

TEST(SettingsEditor, WhatIsSentIsACopyOfTheDraft) {
  Session s;
  set_port(s, 47810);
  s.editor.draft_settings.library.strip_site_prefix = false;
  // With two titles and a changed prefix setting, Save asks instead of sending.
  s.save(2);
  ASSERT_TRUE(s.sent.empty());
  // Edited while the question is open: Apply takes the draft as it is at that moment, so this 5
  // goes out too.
  s.editor.draft_settings.cache.limit_gib = 5;
  s.apply();
  ASSERT_EQ(s.sent.size(), 1u);
  EXPECT_TRUE(settings::settings_equal(*s.sent[0], s.editor.draft_settings));
  // Editing on after the send must not reach the settings already handed over, which still have to
  // read 5.
  s.editor.draft_settings.cache.limit_gib = 6;
  EXPECT_EQ(s.sent[0]->cache.limit_gib, 5u) << "the draft stays the editor's own";
  // The port is stored here although the saved settings still have the old one; port_notice_text
  // keeps quiet until the two agree.
  EXPECT_EQ(s.editor.port_notice, 47810) << "the change stored at Save arms the notice";
}

TEST(SettingsEditor, AnEditedDraftTakesOnlyTheNewFoldersFromASnapshot) {
  Session s;
  // This edit makes the draft dirty, so the snapshot below is merged instead of replacing it.
  s.editor.draft_settings.network.device_name = "Den";
  Settings backend = s.editor.saved_settings;
  // The snapshot differs in two places: the folders, which the dirty draft takes over, and
  // close_to_tray, which it does not.
  backend.folders.push_back({"/srv/more", true});
  backend.app.close_to_tray = false;
  follow_saved_settings(s.editor, backend);
  // The saved side follows the snapshot completely even when the draft does not, so dirty()
  // compares against what the backend has now.
  EXPECT_TRUE(settings::settings_equal(s.editor.saved_settings, backend));
  EXPECT_EQ(s.editor.draft_settings.folders, backend.folders);
  EXPECT_EQ(s.editor.draft_settings.network.device_name, "Den");
  EXPECT_TRUE(s.editor.draft_settings.app.close_to_tray) << "the draft's own value stays";

  // An unedited draft follows whole.
  Session clean;
  follow_saved_settings(clean.editor, backend);
  EXPECT_FALSE(clean.editor.dirty());
  EXPECT_FALSE(clean.editor.draft_settings.app.close_to_tray);
}

TEST(SettingsEditor, RenameConfirmationCountsTitles) {
  // The part of the text that is the same for every count; only the number and the noun in front
  // of it vary.
  const std::string rest =
      " get another name. Choices you made for a title (layout, eye swap, custom title) follow "
      "it where the files are the same; resume positions of renamed titles are forgotten, and a "
      "headset that is showing one of them sees it disappear and reappear.";
  SettingsEditor editor;
  // With no question pending there is no text at all.
  EXPECT_FALSE(rename_confirmation_text(editor));
  // One title takes the singular and the other counts the plural.
  for (const auto& [count, noun] : std::vector<std::pair<std::uint32_t, std::string>>{
           {1, "title"}, {3, "titles"}, {12, "titles"}}) {
    // The change is left empty because the text depends on the count alone.
    editor.pending_rename = PendingRename{.title_count = count, .change = {}};
    EXPECT_EQ(rename_confirmation_text(editor),
              "This changes how file names turn into titles, so up to " + std::to_string(count) +
                  " " + noun + rest);
  }
}

TEST(SettingsEditor, PortNoticeText) {
  SettingsEditor editor;
  // The notice needs both values to be equal: the port armed by a send and the port the backend
  // has saved.
  editor.saved_settings.network.port = 47801;
  editor.port_notice = 47801;
  EXPECT_EQ(port_notice_text(editor),
            "The port is now 47801. Headsets that stored this PC's old address must be added "
            "again (Bonjour finds the PC by itself), and firewall rules made for the old port "
            "do not cover 47801.");
  // port_notice is still set, but a saved port that differs from it hides the text again.
  editor.saved_settings.network.port = 47800;
  EXPECT_FALSE(port_notice_text(editor));
}

TEST(SettingsEditor, ToolStatusDescribesTheLastLookup) {
  // No lookup has run yet, which is not the same as a lookup without a result: the text must not
  // claim that the tool is missing.
  EXPECT_EQ(tool_status_text(std::nullopt, ToolName::Ffmpeg), "Not looked for yet.");
  EXPECT_EQ(tool_status_text(std::nullopt, ToolName::Ffprobe), "Not looked for yet.");
  ferrun_jobs::ToolsFound found;
  found.ffprobe.found = ferrun_jobs::FoundTool{.path = "/usr/bin/ffprobe", .version = "5.1"};
  // A path that was tried without success but was not given by the user is not named in the text;
  // only the general advice appears.
  found.ffmpeg.tried = {"/usr/bin/ffmpeg"};
  EXPECT_EQ(tool_status_text(found, ToolName::Ffmpeg),
            "Not found: install ffmpeg or enter its path.");
  EXPECT_EQ(tool_status_text(found, ToolName::Ffprobe), "Using /usr/bin/ffprobe");
  // The byte 0xFF cannot occur in UTF-8. It is shown as U+FFFD, the bytes EF BF BD, so that a path
  // with an odd name still gives valid text.
  found.ffmpeg.found = ferrun_jobs::FoundTool{.path = "/opt/\xff/ffmpeg", .version = "5.1"};
  EXPECT_EQ(tool_status_text(found, ToolName::Ffmpeg), "Using /opt/\xEF\xBF\xBD/ffmpeg");
}

TEST(SettingsEditor, ToolStatusSaysWhenTheGivenPathDoesNotRun) {
  const std::filesystem::path given = "/opt/broken/ffprobe";
  ferrun_jobs::ToolsFound tools;
  // The given path is called not running only when it is among the tried paths and is not the one
  // found. In the second case it was tried and /usr/bin/ffprobe was found, so both are named; in
  // the fourth it was not tried, so only the found one is.
  const struct {
    const char* name;
    std::vector<std::filesystem::path> tried;
    std::optional<std::filesystem::path> found;
    std::optional<std::filesystem::path> configured;
    const char* text;
  } cases[] = {
      {"the given path runs", {given}, given, given, "Using /opt/broken/ffprobe"},
      {"it does not, and the search found another",
       {given, "/usr/bin/ffprobe"},
       "/usr/bin/ffprobe",
       given,
       "Using /usr/bin/ffprobe (/opt/broken/ffprobe does not run)"},
      {"it does not, and nothing else runs",
       {given, "/usr/bin/ffprobe"},
       std::nullopt,
       given,
       "Not found: /opt/broken/ffprobe does not run. Install ffmpeg or enter its path."},
      // A path saved after the last lookup was not tried yet: nothing is said about it.
      {"not tried yet", {"/usr/bin/ffprobe"}, "/usr/bin/ffprobe", given, "Using /usr/bin/ffprobe"},
      {"no path given",
       {"/usr/bin/ffprobe"},
       "/usr/bin/ffprobe",
       std::nullopt,
       "Using /usr/bin/ffprobe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.ffprobe.tried = c.tried;
    // The same object serves all cases, so the last result has to be cleared first. Otherwise the
    // case in which nothing runs would keep the path found before it.
    tools.ffprobe.found.reset();
    if (c.found) tools.ffprobe.found = ferrun_jobs::FoundTool{.path = *c.found, .version = "5.1"};
    EXPECT_EQ(tool_status_text(tools, ToolName::Ffprobe, c.configured), c.text);
  }
}

// Typing into a text field: the field keeps what is typed, the draft the trimmed value.
TEST(FieldEdits, TheFieldKeepsWhatIsTypedAndTheDraftTakesItTrimmed) {
  // An empty draft value means that nothing is left after trimming, whether the field holds blanks
  // or no text.
  struct Case {
    const char* typed;
    std::optional<std::string> draft;
  };
  const std::vector<Case> keystrokes = {
      {"D", "D"},
      {"Den", "Den"},
      {"Den ", "Den"},  // the space stays in the field
                        // while it is edited
      {"Den P", "Den P"},
      {"Den PC", "Den PC"},
      {" Den PC\t", "Den PC"},
      {"  ", std::nullopt},
      {"", std::nullopt},
  };
  FieldEdits edits;
  std::optional<std::string> draft = "Old";
  // The second argument is what the field shows while it has no buffer of its own.
  EXPECT_EQ(edits.shown("name", *draft), "Old") << "before editing, the draft shows";
  for (const auto& k : keystrokes) {
    SCOPED_TRACE(k.typed);
    // typed stores the raw text as the field's buffer and returns the trimmed value for the draft.
    // Showing the trimmed value while typing would swallow the space in "Den " before the P of
    // "Den PC" could follow.
    draft = edits.typed("name", k.typed);
    EXPECT_EQ(draft, k.draft);
    // The next frame builds the field from its own text, not from the trimmed draft.
    EXPECT_EQ(edits.shown("name", draft.value_or("")), k.typed);
  }
  draft = edits.typed("name", "Den ");
  // Dropping the buffer ends the edit, so the field falls back to the draft and the trailing space
  // disappears.
  edits.release("name");
  EXPECT_EQ(edits.shown("name", draft.value_or("")), "Den") << "after editing, the draft shows";
  // Buffers are kept by field name, so typing in "name" leaves "other" showing its own draft
  // value.
  EXPECT_EQ(edits.shown("other", "x"), "x") << "fields keep their own buffers";
}

}  // namespace
}  // namespace ferrun_gui::panels::settings_editor_test
