// race check: the host behind the window's backend runs on a runtime of its own.
// The window's backends: the stand-in after a failed host start, the host's own dropping
// actions while the backend is not running, the debug form of actions, and host_start's
// failures before anything runs.
#include "ferrun_gui/host/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_gui::backend_test {
namespace {

namespace asio = boost::asio;
namespace compose = ferrun_gui::compose;
using ferrun_core::testing::TempDir;

// Wraps the text as a core state error, so a test has a GuiError without a real failure. The test
// below compares with error.message(), not with the text passed in, so wording the conversion may
// add does not matter.
GuiError core_error(const std::string& text) {
  return GuiError{GuiError::Core{ferrun_core::CoreError::state(text)}};
}

// The order of steps carries the proof: the settings action goes out while the notice is still
// shown, so a count of one afterwards means it was neither answered with a second notice nor took
// the first one away.
TEST(FailedBackend, ShowsWhyUntilDismissedAndTakesNothingElse) {
  const GuiError error = core_error("boom");
  FailedHostLink backend(error);
  auto s = backend.snapshot();
  ASSERT_EQ(s.notices.size(), 1u);
  EXPECT_EQ(s.notices[0].text, std::string(kFailedBackendPrefix) + error.message());
  EXPECT_EQ(s.notices[0].kind, compose::NoticeKind::Error);
  EXPECT_EQ(s.server.status, ferrun_core::ServerStatus(ferrun_core::ServerStatus::Stopped{}));
  EXPECT_EQ(s.taken_ms, 0);
  EXPECT_FALSE(s.firewall_fix_available);
  EXPECT_TRUE(
      ferrun_core::settings::settings_equal(*s.settings, ferrun_core::settings::Settings{}));
  EXPECT_EQ(s.library->revision, 0u);
  // Checked before the next line reads through the pointer, so a null log tail ends the test with
  // a message instead of a crash.
  ASSERT_NE(s.log_tail, nullptr);
  EXPECT_TRUE(s.log_tail->empty());
  EXPECT_FALSE(backend.session_handler());

  ferrun_core::settings::Settings changed;
  // The port has to differ from the default, or an accepted save would look the same as a dropped
  // one.
  changed.network.port = 1234;
  backend.send(
      {UiAction::SaveSettings{std::make_shared<const ferrun_core::settings::Settings>(changed)}});
  EXPECT_EQ(backend.snapshot().settings->network.port,
            ferrun_core::settings::Settings{}.network.port);
  EXPECT_EQ(backend.snapshot().notices.size(), 1u);
  backend.send({UiAction::DismissNotices{}});
  EXPECT_TRUE(backend.snapshot().notices.empty());
  // Asked twice on purpose: a dismissed notice must not come back with a later snapshot.
  EXPECT_TRUE(backend.snapshot().notices.empty());
}

TEST(UiAction, DebugFormNamesTheVariantAndItsPayload) {
  const auto id = ferrun_core::ItemId::parse("i_aaaaaaaaaaaaaaaa");
  ASSERT_TRUE(id);
  // The table pins the format: text and paths in quotes, booleans as words, enum values by name,
  // ids in their own wrapper, and no parentheses when the variant carries nothing.
  const std::pair<UiAction, std::string> cases[] = {
      {{UiAction::Rescan{}}, "Rescan"},
      {{UiAction::AddFolder{"/srv/videos"}}, "AddFolder(\"/srv/videos\")"},
      {{UiAction::SetFolderEnabled{"/a", false}}, "SetFolderEnabled(\"/a\", false)"},
      {{UiAction::PauseJobs{true}}, "PauseJobs(true)"},
      {{UiAction::ShowPanel{app::Panel::Diagnostics}}, "ShowPanel(Diagnostics)"},
      {{UiAction::DeleteTitle{*id}}, "DeleteTitle(ItemId(\"i_aaaaaaaaaaaaaaaa\"))"},
      {{UiAction::Quit{}}, "Quit"},
  };
  for (const auto& [action, text] : cases) EXPECT_EQ(ui_action_debug(action), text);
}

// Keeps the host in its starting state for as long as the gate stays shut. The parameters are
// taken by value because the coroutine frame outlives the call that made it; a reference could
// dangle once the coroutine is suspended.
asio::awaitable<std::expected<compose::ComposedBackend, compose::ComposeError>> never_composes(
    ferrun_core::sync::ShutdownSignal gate, compose::BackendConfig,
    ferrun_core::sync::BlockingExecutor) {
  co_await gate.wait();
  co_return std::unexpected(compose::ComposeError::task_failed("never"));
}

TEST(HostBackend, WhileStartingEveryActionIsDroppedWithADebugLine) {
  TempDir tmp;
  ferrun_core::testing::LogCapture logs;
  compose::HostConfig config;
  config.backend.dirs = {.config_dir = tmp / "c",
                         .data_dir = tmp / "d",
                         .cache_dir = tmp / "d/cache",
                         .logs_dir = tmp / "d/logs"};
  // Nothing in this test opens the gate, so composing cannot finish and both actions below meet a
  // host that is still starting.
  const ferrun_core::sync::ShutdownSignal gate;
  config.compose = [gate](compose::BackendConfig c, ferrun_core::sync::BlockingExecutor pool) {
    return never_composes(gate, std::move(c), pool);
  };
  // The config is moved into the host here, so the folders and the compose function have to be set
  // before this line.
  LiveHostLink backend(std::make_unique<compose::BackendHost>(
      std::move(config), std::make_unique<compose::HostRuntime>(compose::RuntimeOptions{
                             .workers = 1, .blocking_threads = 1, .thread_name = "server-rt"})));
  // Put straight into the host and not through send, so a notice exists even though actions are
  // dropped. With it there, a count of one after DismissNotices shows the dismissal had no effect.
  compose::host_push_notice(*backend.host(), {"kept"});
  backend.send({UiAction::AddFolder{"/srv/videos"}});
  backend.send({UiAction::DismissNotices{}});
  EXPECT_EQ(backend.snapshot().notices.size(), 1u) << "not even a dismissal is taken";
  std::vector<std::string> ignored;
  // The capture may hold lines from other parts of the host, so the test picks its own by their
  // prefix. They stay in sending order: AddFolder first, DismissNotices second.
  for (const auto& line : logs.lines()) {
    if (line.starts_with("debug ferrun_gui::host: ignored: the backend is not running action=")) {
      ignored.push_back(line);
    }
  }
  ASSERT_EQ(ignored.size(), 2u);
  // Variant name and path are looked for separately, so the check does not depend on how the log
  // writes the quotes around the path.
  EXPECT_NE(ignored[0].find("AddFolder("), std::string::npos) << ignored[0];
  EXPECT_NE(ignored[0].find("/srv/videos"), std::string::npos) << ignored[0];
  EXPECT_TRUE(ignored[1].ends_with("action=DismissNotices")) << ignored[1];

  // Unlike an action, the window's visibility is taken while the host is still starting.
  backend.set_window_visible(false);
  EXPECT_FALSE(backend.host()->window_visible.load());
  // Two calls give two objects at different addresses whose contents compare equal.
  auto first = backend.session_handler();
  auto second = backend.session_handler();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_EQ(**first, **second);
}

TEST(HostStart, FailsBeforeAnythingRunsWithoutFoldersOrWithANewerSettingsFile) {
  TempDir tmp;
  std::map<std::string, std::string> env;
  // The map is captured by reference, so filling it later changes what the same lookup answers.
  // The first host_start below sees no variables at all, the second sees three.
  auto lookup = [&env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto none = host_start({.env = lookup, .repaint = nullptr});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "i/o error: the environment variable HOME is not set");

  // Every folder named here lies under the temporary directory, which keeps the test out of the
  // user's own settings.
  env = {{"APPDATA", (tmp / "roaming").string()},
         {"LOCALAPPDATA", (tmp / "local").string()},
         {"XDG_CONFIG_HOME", (tmp / "xdg").string()}};
  const auto settings_file = tmp / "roaming" / "Quorvel Server" / "settings.json";
  const std::string newer = "{\"schema\": 4000000}";
  // The exact text is kept in a variable so it can be compared after the refusal: a start that
  // rewrote or migrated the file before failing would be caught.
  ferrun_core::testing::write_file(settings_file, newer);
  auto refused = host_start({.env = lookup, .repaint = nullptr});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("newer"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(ferrun_core::testing::read_file(settings_file), newer) << "left untouched";
}

}  // namespace
}  // namespace ferrun_gui::backend_test
