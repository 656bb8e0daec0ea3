// The windowed program's start-up sequence and process entry.
#include "ferrun_gui/entry.hpp"

#include <exception>
#include <iostream>
#include <optional>

#include "ferrun_core/log.hpp"
#include "ferrun_gui/compose/platform/memory.hpp"
#include "ferrun_gui/shell/failure_dialog.hpp"
#include "ferrun_gui/shell/instance.hpp"
#include "ferrun_gui/shell/logging/setup.hpp"

namespace ferrun_gui {

namespace settings = ferrun_core::settings;

app::WindowOutcome gui_main(const GuiStart& start) {
  std::optional<settings::InstanceLock> lock;
  std::shared_ptr<logging::DailyLogFile> log_file;

  // Without app folders there is no lock and no logging at all; the window still opens.
  auto dirs = settings::app_dirs_from_env(start.env);
  if (!dirs) {
    ferrun_core::log::warn(kGuiLogTarget,
                           "no data directory: starting without the single-instance lock",
                           {{"err", dirs.error().message()}});
  } else {
    auto decision = instance_lock_or_show(dirs->data_dir);
    auto* run = std::get_if<InstanceDecision::Run>(&decision.value);
    if (run == nullptr) return {};
    lock = std::move(run->lock);

    auto logging = start.logging_init(*dirs);
    if (logging) {
      log_file = std::move(*logging);
    } else {
      *start.err << "logging to a file is unavailable: " << logging.error().message() << "\n"
                 << std::flush;
    }
  }

  const bool start_minimized = has_minimized_flag(start.args);
  auto outcome = start.run_window(std::move(lock), start_minimized);
  if (!outcome) {
    ferrun_core::log::error(kGuiLogTarget, "the window could not be opened",
                            {{"err", outcome.error().text()}});
    start.failure_dialog(failure_dialog_body(outcome.error().text()));
  }
  if (log_file) {
    log_file->wait_for_writes();
    log_file.reset();
  }
  return outcome;
}

int gui_process_main(int argc, char** argv) {
  // Before any thread: the window's (the GL driver's among them) start before the
  // backend's runtime, and each that allocated first would keep an arena of its own.
  compose::platform::allocator_arenas_limit();
  logging::logging_drop_until_init();
  GuiStart start;
  start.env = settings::process_env;
  start.args.assign(argv, argv + argc);
  start.run_window = app::gui_run_window;
  start.logging_init = [](const settings::AppDirs& dirs) {
    return logging::logging_init(dirs, settings::process_env);
  };
  start.failure_dialog = [](std::string_view body) {
    show_failure_dialog(settings::process_env, body, std::cerr);
  };
  start.err = &std::cerr;
  try {
    const auto outcome = gui_main(start);
    if (outcome) return 0;
    std::cerr << "Error: " << outcome.error().debug() << "\n" << std::flush;
    return kExitWindowFailed;
  } catch (...) {
    const auto error = std::current_exception();
    logging::log_panic(error, "main");
    std::cerr << logging::panic_description(error, "main") << "\n" << std::flush;
    return kExitPanic;
  }
}

}  // namespace ferrun_gui
