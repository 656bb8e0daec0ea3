// The App: construction, the snapshot merge, the per-frame logic and the actions.
#include "ferrun_gui/app/app.hpp"

#include <algorithm>

#include "ferrun_core/log.hpp"
#include "ferrun_core/overloaded.hpp"
#include "ferrun_gui/model/library.hpp"
#include "ferrun_gui/widgets/speed_graph.hpp"

namespace ferrun_gui::app {

namespace {

namespace settings = ferrun_core::settings;

// The rows hold the records they were made from, and a hidden window takes no snapshots:
// kept, they would hold every record the library has since replaced beside the host's
// new ones. Showing the window refreshes at once, which makes them again.
void release_library_rows(App& app) {
  app.library.view.rows = {};
  app.library_rows.revision.reset();
}

void show_window(App& app, WindowSystem& window) {
  app.hidden = false;
  app.backend->set_window_visible(true);
  app.last_refresh.reset();
  window.show_and_focus();
}

void quit(App& app, WindowSystem& window) {
  app.quitting = true;
  window.close();
}

void refresh(App& app) {
  app_merge_snapshot(app, app.backend->snapshot());
  if (app.recheck.pending) {
    app.recheck.pending = false;
    app.backend->send(HostAction{UiAction::RunDiagnostics{}});
  }
  app.last_refresh = app.clock();
}

void open_picker(App& app, PickFor what, std::string_view title) {
  if (!app.picker) return;
  // The one that is open keeps the user's attention; a second would only stack behind it.
  if (!app.picker->open(std::move(what), std::string(title))) {
    ferrun_core::log::debug(kAppLogTarget, "a picker is open already");
  }
}

void picker_closed(App& app, PickDone done) {
  if (!done.chosen) return;
  if (!std::holds_alternative<PathTarget>(done.what.value)) {
    app.backend->send(HostAction{UiAction::AddFolder{std::move(*done.chosen)}});
    return;
  }
  auto& draft = app.settings.draft_settings;
  switch (std::get<PathTarget>(done.what.value)) {
    case PathTarget::CacheDir:
      draft.cache.dir = std::move(*done.chosen);
      break;
    case PathTarget::Ffmpeg:
      draft.tools.ffmpeg_path = std::move(*done.chosen);
      break;
    case PathTarget::Ffprobe:
      draft.tools.ffprobe_path = std::move(*done.chosen);
      break;
  }
}

// The rows' East Asian characters into the glyph set; only rows that hold some are read.
void note_east_asian_glyphs(App& app) {
  for (const model::TitleRow& row : app.library.view.rows) {
    if (!row.east_asian_text) continue;
    if (app.east_asian.glyphs.add_text(row.title())) app.east_asian.glyphs_grew = true;
    for (const auto& part : row.item().parts) {
      if (app.east_asian.glyphs.add_text(part.file_name.view())) app.east_asian.glyphs_grew = true;
    }
  }
}

}  // namespace

void WindowCommands::push(WindowCommand command) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(command);
  }
  if (wake_) wake_();
}

std::vector<WindowCommand> WindowCommands::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(waiting_, {});
}

App::~App() {
  // The session thread holds the backend host's shared state: it ends first, so that the
  // host releases the running stack while its runtime, whose strands the stack holds,
  // still exists. The backend's shutdown waits for the server's orderly stop; the threads
  // that may still call into the window end after it.
  session_events_guard.reset();
  picker.reset();
  backend.reset();
  dialogs.reset();
  tray.reset();
  show_request_guard.reset();
}

std::string_view pick_path_title(PathTarget target) {
  switch (target) {
    case PathTarget::CacheDir:
      return "Choose the cache folder";
    case PathTarget::Ffmpeg:
      return "Choose ffmpeg";
    case PathTarget::Ffprobe:
      break;
  }
  return "Choose ffprobe";
}

std::unique_ptr<App> app_new(WindowSystem& window, AppServices services,
                             std::optional<std::filesystem::path> show_request_folder,
                             bool start_minimized) {
  auto app = std::make_unique<App>();
  app->clock = services.clock;
  app->fonts_dir = services.fonts_dir;
  app->commands = std::make_shared<WindowCommands>(services.repaint);
  app->tray_dispatch = services.tray_dispatch;
  app->tray_platform = services.tray_platform;

  tray::RepaintFn tray_repaint = services.repaint;
  if (services.make_tray) {
    auto made = services.make_tray(tray_repaint);
    if (made) {
      app->tray.emplace(std::move(*made));
    } else {
      ferrun_core::log::warn(kAppLogTarget, "tray icon unavailable, continuing without it",
                             {{"err", made.error()}});
    }
  }

  auto repaint = std::make_shared<const std::function<void()>>(services.repaint);
  auto started = services.start_backend(repaint);
  if (started) {
    app->backend = std::move(*started);
  } else {
    ferrun_core::log::error(kAppLogTarget, "backend did not start",
                            {{"err", started.error().message()}});
    app->backend = std::make_unique<FailedHostLink>(started.error());
  }

  app->settings.draft_settings = settings::clone_settings(app->settings.saved_settings);
  app_merge_snapshot(*app, app->backend->snapshot());
  if (app->recheck.pending) {
    app->recheck.pending = false;
    app->backend->send(HostAction{UiAction::RunDiagnostics{}});
  }
  app->last_refresh = app->clock();

  app->dialogs = std::move(services.dialogs);
  if (app->dialogs) app->picker = std::make_unique<PickerThread>(*app->dialogs, services.repaint);

  app->hidden = start_minimized && app->tray.has_value();
  app->backend->set_window_visible(!app->hidden);
  if (app->hidden) {
    window.hide();
    release_library_rows(*app);
  }

  if (show_request_folder) {
    try {
      app->show_request_guard = std::make_unique<ShowRequestWatcher>(
          *show_request_folder,
          [commands = app->commands] { commands->push(WindowCommand::ShowWindow); },
          services.show_request_period);
    } catch (const std::system_error&) {
      // The program runs without the show request.
    }
  }

  if (auto handler = app->backend->session_handler(); handler && services.start_session) {
    auto events = services.start_session(
        *handler, [commands = app->commands] { commands->push(WindowCommand::CloseForGood); });
    if (events) app->session_events_guard.emplace(std::move(*events));
  }
  return app;
}

void follow_saved_settings(App& app, const settings::Settings& incoming) {
  panels::follow_saved_settings(app.settings, incoming);
}

HostSnapshot snapshot_before_first() {
  HostSnapshot s;
  s.server =
      compose::server_status_empty(ferrun_core::ServerStatus(ferrun_core::ServerStatus::Stopped{}));
  s.log_tail = std::make_shared<const std::vector<std::string>>();
  return s;
}

bool library_may_be_loading(const HostSnapshot& s) {
  if (std::holds_alternative<ferrun_core::ServerStatus::Starting>(s.server.status.value)) {
    return true;
  }
  if (!s.library || s.library->item_count > 0 || s.library->generated_ms != 0) return false;
  return std::ranges::any_of(s.server.folder_statuses, [](const auto& folder) {
    return std::holds_alternative<ferrun_core::watch::FolderWatchStatus::Scanning>(folder.state);
  });
}

void app_merge_snapshot(App& app, HostSnapshot s) {
  LibraryRows& rows = app.library_rows;
  rows.loading = library_may_be_loading(s);
  const std::int64_t minute =
      s.taken_ms >= 0 ? s.taken_ms / 60000 : -((-(s.taken_ms + 1)) / 60000) - 1;
  const std::uint64_t revision = s.library ? s.library->revision : 0;
  const bool rebuild =
      !rows.revision || *rows.revision != revision || !rows.minute || *rows.minute != minute;

  panels::speed_history_record(app.connections.speed_history, s.taken_ms, s.connections);
  if (!s.log_tail) s.log_tail = std::make_shared<const std::vector<std::string>>();

  if (s.settings) {
    follow_saved_settings(app, *s.settings);
    RecheckOnSettings& recheck = app.recheck;
    const std::uint16_t port = s.settings->network.port;
    if (recheck.port && *recheck.port != port) recheck.pending = true;
    recheck.port = port;
    // The tool lines under the paths tell what the last lookup found; after new paths they
    // would keep naming the old programs until the next check.
    if (recheck.tools && *recheck.tools != s.settings->tools) recheck.pending = true;
    recheck.tools = s.settings->tools;
  }

  if (rebuild && s.library) {
    const auto& library = *s.library;
    model::library_rows_rebuild(app.library.view.rows, library, s.taken_ms);
    rows.summary = LibrarySummary{.titles = library.item_count,
                                  .parts = library.part_count,
                                  .settling = library.settling_count,
                                  .processing = library.processing_count,
                                  .unsupported = library.unsupported_count,
                                  .errors = library.error_count,
                                  .short_clips = library.short_clip_count};
    // From what the rebuild found: looking through every text again would cost a merge of
    // 20,000 titles as much as the rebuild.
    rows.east_asian_text =
        std::ranges::any_of(app.library.view.rows, &model::TitleRow::east_asian_text);
    if (rows.east_asian_text) note_east_asian_glyphs(app);
    model::library_view_reconcile(app.library.view);
    rows.revision = revision;
    rows.minute = minute;
  }
  // The rows are the window's view of the library: kept here, an old library would stay
  // alive beside the host's new one for as long as the window is hidden.
  s.library.reset();
  app.snapshot = std::move(s);
}

void app_logic(App& app, WindowSystem& window) {
  if (app.tray_dispatch) app.tray_dispatch();

  for (const auto command : app.commands->take()) {
    switch (command) {
      case WindowCommand::ShowWindow:
        show_window(app, window);
        break;
      case WindowCommand::CloseForGood:
        quit(app, window);
        break;
    }
  }

  if (app.picker) {
    if (auto done = app.picker->take()) picker_closed(app, std::move(*done));
  }

  if (app.tray) {
    for (const auto& command : tray::tray_take_commands(*app.tray)) {
      switch (command.kind) {
        case tray::TrayCommand::Kind::Pause:
          app.backend->send(HostAction{UiAction::PauseJobs{command.pause}});
          break;
        case tray::TrayCommand::Kind::ShowWindow:
          show_window(app, window);
          break;
        case tray::TrayCommand::Kind::Quit:
          quit(app, window);
          break;
      }
    }
  }

  if (app.tray && app.settings.saved_settings.app.close_to_tray && !app.quitting &&
      window.close_requested()) {
    window.cancel_close();
    window.hide();
    app.hidden = true;
    app.backend->set_window_visible(false);
    release_library_rows(app);
  }

  const auto theme = app.settings.saved_settings.app.theme;
  if (app.applied_theme != theme) {
    if (app.applied_theme || theme != settings::ThemePreference::System) {
      window.set_theme_preference(theme);
    }
    app.applied_theme = theme;
  }

  // Hidden, nothing is drawn: the fonts and styles wait for the first visible frame
  // instead of being prepared again at every wake.
  if (!app.fonts_ready && !app.hidden) {
    const bool ready = fonts::fonts_heading_installed(app.fonts);
    if (!ready) app.fonts.set_fonts(fonts::fonts_install());
    apply_theme(app.dark_style, dark_palette(), ready);
    apply_theme(app.light_style, light_palette(), ready);
    app.fonts_ready = ready;
  }

  if (!app.east_asian.tried && app.library_rows.east_asian_text) {
    app.east_asian.tried = true;
    const auto candidates = fonts::fonts_east_asian_candidates(app.fonts_dir);
    const auto font = fonts::fonts_first_existing(candidates);
    if (font) app.east_asian.font = fonts::fonts_read_east_asian(*font);
    if (app.east_asian.font) {
      app.east_asian.name = fonts::system_font_name(font->path);
      ferrun_core::log::info(kAppLogTarget, "loaded a font for East Asian titles",
                             {{"font", app.east_asian.name}});
    } else {
      ferrun_core::log::warn(kAppLogTarget, "no system font for East Asian titles was found");
    }
  }
  // Once the program's own fonts are in use: handed over before, the fonts' install would
  // replace it.
  if (app.fonts_ready && app.east_asian.font && app.east_asian.glyphs_grew) {
    app.east_asian.glyphs_grew = false;
    fonts::fonts_add_east_asian(app.fonts, app.east_asian.name, *app.east_asian.font,
                                app.east_asian.glyphs.ranges());
  }

  if (app.hidden) return;

  if (!app.last_refresh || app.clock() - *app.last_refresh >= kRefreshPeriod) {
    refresh(app);
    if (app.tray) tray::tray_update(*app.tray, app.snapshot.jobs.paused);
  }
  window.request_frame_within(kRefreshPeriod);
}

void apply_frame_actions(App& app, WindowSystem& window, Actions actions) {
  using A = UiAction;
  for (auto& action : actions) {
    std::visit(ferrun_core::Overloaded{
                   [&](A::ShowPanel& a) { app.panel = a.panel; },
                   [&](A::PickFolder&) {
                     open_picker(app, {PickFor::NewFolder{}}, "Add a library folder");
                   },
                   [&](A::PickPath& a) { open_picker(app, {a.target}, pick_path_title(a.target)); },
                   [&](A::RevertSettings&) { panels::revert_draft(app.settings); },
                   [&](A::CopyText& a) { window.copy_text(std::move(a.text)); },
                   [&](A::Quit&) { quit(app, window); },
                   [&]<HostKind Kind>(Kind& a) { app.backend->send(HostAction{std::move(a)}); },
               },
               action.value);
  }
}

}  // namespace ferrun_gui::app
