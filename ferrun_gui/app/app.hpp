// The window's application object, App, and the two operations the frame loop runs every
// frame: app_logic (tray and window commands, close-to-tray, theme, fonts, the snapshot at
// most every 250 ms) and app_ui (navigation, status bar, central panel with the current
// page, then the frame's actions). The App lives on the main thread only; other threads
// reach it through WindowCommands and the tray's channel.
//
// Pages: each page is a row of the page table (pages.hpp) with its label, its badge and
// `void NAME_page(const model::PageContext& page, NAME_STATE& state, Actions& out)` in
// panels/NAME/page.*; it reads the App's last snapshot through the context (never the App or
// the host), draws with the shared widgets (widgets/widgets.hpp) in the frame's theme
// (current_palette()), edits its own page state and appends what the user asked for to `out`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/settings/settings.hpp"
#include "ferrun_gui/app/picker.hpp"
#include "ferrun_gui/app/show_request.hpp"
#include "ferrun_gui/fonts/glyph_set.hpp"
#include "ferrun_gui/fonts/imgui_fonts.hpp"
#include "ferrun_gui/host/link.hpp"
#include "ferrun_gui/model/page_context.hpp"
#include "ferrun_gui/panels/connections/page.hpp"
#include "ferrun_gui/panels/diagnostics/page.hpp"
#include "ferrun_gui/panels/library/page.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/records/actions.hpp"
#include "ferrun_gui/records/panel.hpp"
#include "ferrun_gui/records/window_system.hpp"
#include "ferrun_gui/shell/session.hpp"
#include "ferrun_gui/shell/tray/tray.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::app {

inline constexpr std::string_view kAppLogTarget = "ferrun_gui::app";
inline constexpr std::string_view kWindowTitle = "Quorvel Server";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 720;
inline constexpr int kWindowMinWidth = 860;
inline constexpr int kWindowMinHeight = 520;
inline constexpr std::chrono::milliseconds kRefreshPeriod{250};

// Requests from other threads (the show-request and session threads) for the frame loop.
enum class WindowCommand : std::uint8_t { ShowWindow, CloseForGood };

class WindowCommands {
 public:
  // `wake` makes the frame loop run soon; any thread.
  explicit WindowCommands(std::function<void()> wake) : wake_(std::move(wake)) {}
  void push(WindowCommand command);
  std::vector<WindowCommand> take();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::vector<WindowCommand> waiting_;
};

using model::LibraryRows;
using model::LibrarySummary;

// The font for East Asian titles, tried once the rows hold any.
struct EastAsianFont {
  // The East Asian characters of the rows' texts, and whether the set grew since the font
  // was last given it (the atlas is rebuilt only then).
  fonts::EastAsianGlyphs glyphs;
  bool glyphs_grew = false;
  bool tried = false;
  // The font once read, kept to be given a grown set without reading it again.
  std::optional<fonts::FontData> font;
  std::string name;
};

// The checks run again after a snapshot brings another port or other tool paths.
struct RecheckOnSettings {
  std::optional<std::uint16_t> port;
  std::optional<ferrun_core::settings::ToolSettings> tools;
  bool pending = false;
};

// A stopped server and an empty log, until the first snapshot.
HostSnapshot snapshot_before_first();

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What app_new builds the App from; the program passes the real ones (run_window.cpp),
// tests their fakes.
struct AppServices {
  // The tray icon with its menu; the error text when there is none.
  std::function<std::expected<tray::Tray, std::string>(tray::RepaintFn)> make_tray;
  // Runs GTK's (the tray's) pending work; once a frame and while hidden.
  std::function<void()> tray_dispatch;
  // Keeps the tray's platform alive as long as the tray.
  std::shared_ptr<void> tray_platform;
  // The backend host; the error when it could not start.
  std::function<std::expected<std::unique_ptr<HostLink>, GuiError>(RepaintFn)> start_backend;
  std::unique_ptr<NativeDialogs> dialogs;
  // The session thread for the backend's handler; `session_over` closes the window.
  std::function<std::optional<SessionEvents>(const SessionHandler&,
                                             std::function<void()> session_over)>
      start_session;
  // Asks the window for a frame from any thread.
  std::function<void()> repaint;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  std::filesystem::path fonts_dir = fonts::kSystemFontsDir;
  std::chrono::milliseconds show_request_period = kShowRequestPeriod;
};

struct App {
  // Owned services; members are destroyed in reverse order, so these go last: the
  // backend first, then the dialogs, the tray, the show-request thread and the session
  // thread.
  std::optional<SessionEvents> session_events_guard;
  std::unique_ptr<ShowRequestWatcher> show_request_guard;
  std::shared_ptr<void> tray_platform;
  std::optional<tray::Tray> tray;
  std::unique_ptr<NativeDialogs> dialogs;
  std::unique_ptr<PickerThread> picker;  // on `dialogs`; none without them
  std::unique_ptr<HostLink> backend;
  std::shared_ptr<WindowCommands> commands;
  std::function<void()> tray_dispatch;
  Clock clock;
  std::filesystem::path fonts_dir;

  // The last host snapshot, whole but for its library, for which the Library page's rows
  // stand; the pages read it.
  HostSnapshot snapshot = snapshot_before_first();
  LibraryRows library_rows;

  // The pages' own state.
  panels::LibraryPageState library;
  panels::ConnectionsPageState connections;
  panels::SettingsEditor settings;  // the Settings and Transport pages' draft
  panels::DiagnosticsPageState diagnostics;

  // The frame loop.
  RecheckOnSettings recheck;
  // A page that animates asks for its next frame this soon; taken after the frame's pages.
  std::optional<std::chrono::milliseconds> frame_within;
  Panel panel = Panel::Library;
  std::optional<std::chrono::steady_clock::time_point> last_refresh;
  bool quitting = false;
  bool hidden = false;
  bool fonts_ready = false;
  EastAsianFont east_asian;
  std::optional<ferrun_core::settings::ThemePreference> applied_theme;

  // The two styles and the fonts; the frame's palette follows dark_mode.
  ThemeStyle dark_style;
  ThemeStyle light_style;
  fonts::ImGuiFontToolkit fonts;
  bool dark_mode = false;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  const Palette& palette() const { return palette_for(dark_mode); }
};

// Builds the App: tray, backend (a FailedHostLink when it cannot start), the first
// snapshot, dialogs, the visibility, the show-request and session threads.
std::unique_ptr<App> app_new(WindowSystem& window, AppServices services,
                             std::optional<std::filesystem::path> show_request_folder,
                             bool start_minimized);

void app_merge_snapshot(App& app, HostSnapshot snapshot);

// Whether an empty library in `s` may only not have been built yet: the server is starting,
// or the library has not been built since the start (a library with files is built as soon
// as it has loaded them) while a folder's first scan is still running. The Library page
// shows its first-run state only when this is false.
bool library_may_be_loading(const HostSnapshot& s);
void follow_saved_settings(App& app, const ferrun_core::settings::Settings& settings);

// The frame's state work; also run while hidden (no drawing then).
void app_logic(App& app, WindowSystem& window);
// The frame's drawing inside an ImGui frame, then its actions.
void app_ui(App& app, WindowSystem& window);

// Applies the frame's actions in order: the window's own kinds here, the rest sent.
void apply_frame_actions(App& app, WindowSystem& window, Actions actions);

// The picker title and the draft field of a PickPath target.
std::string_view pick_path_title(PathTarget target);

}  // namespace ferrun_gui::app
