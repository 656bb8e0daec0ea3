// The dispatch and the tasks it starts, each ending in a notice or a log line.
#include "ferrun_gui/host/action_tasks.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>
#include <vector>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/library/handle.hpp"
#include "ferrun_core/library/records.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/overloaded.hpp"
#include "ferrun_core/runtime/runtime.hpp"
#include "ferrun_core/safe_path.hpp"
#include "ferrun_gui/compose/blocking_step.hpp"
#include "ferrun_gui/records/byte_size.hpp"
#include "ferrun_gui/shell/platform/open_folder.hpp"
#include "ferrun_gui/shell/selftest/run.hpp"

namespace ferrun_gui {

namespace {

namespace asio = boost::asio;
namespace library = ferrun_core::library;
namespace log = ferrun_core::log;
using compose::HostHandle;
using compose::Notice;
using compose::NoticeKind;
using compose::RunningStack;
using Stack = std::shared_ptr<const RunningStack>;

constexpr std::string_view kTarget = compose::kGuiHostLogTarget;

// Pairs the push with a repaint request. Tasks that must change other state before the next frame,
// such as firewall_fix_task, call the two steps separately instead.
void post_notice(compose::HostShared& host, Notice notice) {
  compose::host_push_notice(host, std::move(notice));
  compose::host_request_repaint(host);
}

std::string curly_quoted(std::string_view title) {
  return fmt::format("\u201c{}\u201d", title);
}

// Runs one library observation on the pool and reports how it ended. The parameters are taken by
// value because the coroutine is still running after spawn_change has returned, when references to
// the caller's variables would dangle.
asio::awaitable<void> library_change_task(library::LibraryObservation observation, Stack stack,
                                          HostHandle host, std::string label) {
  // The closure holds its own copy of the library handle and the observation, so the pool thread
  // does not reach into the coroutine's variables.
  auto observe = [handle = stack->backend.library, observation = std::move(observation)] {
    return library::library_observe(*handle, observation);
  };
  // Two layers of failure come back. The outer one means the step itself broke down and goes only
  // to the log; the inner one is the library's own error and becomes a notice that starts with the
  // label.
  auto ran = co_await compose::blocking_step(host->executors.pool, observe);
  if (!ran) {
    log::error(kTarget, label + " panicked", {{"error", ran.error()}});
  } else if (!*ran) {
    compose::host_push_notice(
        *host, Notice{.text = label + ": " + ran->error().message(), .kind = NoticeKind::Error});
  }
  // Asked for on every path, success included, so that the window also shows a change that brings
  // no notice.
  compose::host_request_repaint(*host);
}

// Deletes a title's files on the pool. delete_title_files already words its result as a notice, so
// only a breakdown of the step itself needs a text here.
asio::awaitable<void> delete_title_task(ferrun_core::ItemId item, Stack stack, HostHandle host) {
  // Capturing the stack by value keeps the library, settings and cache alive until the last file
  // has been handled.
  auto remove = [item, stack] { return delete_title_files(item, *stack); };
  auto ran = co_await compose::blocking_step(host->executors.pool, remove);
  post_notice(*host, ran ? std::move(*ran)
                         : Notice{.text = "The title could not be deleted: " + ran.error(),
                                  .kind = NoticeKind::Error});
}

asio::awaitable<void> clear_cache_task(std::shared_ptr<ferrun_jobs::Cache> cache, HostHandle host) {
  auto clear = [cache] { return cache->clear(std::nullopt); };
  auto freed = co_await compose::blocking_step(host->executors.pool, clear);
  post_notice(*host, cache_cleared_notice(freed));
}

// Ends the run that the AllowFirewall branch began by setting firewall_fix_running; until this
// task clears the flag, further requests are dropped.
asio::awaitable<void> firewall_fix_task(std::uint16_t port, HostHandle host, Stack stack,
                                        FirewallFixRun fix) {
  (void)stack;  // held so that the backend outlives the fix
  auto run = [fix = std::move(fix), port] { return fix(port); };
  auto outcome = co_await compose::blocking_step(host->executors.pool, run);
  compose::host_push_notice(*host, firewall_fix_notice(outcome));
  // Cleared before the repaint request, so that the frame it leads to already finds the fix
  // finished, and before the checks, so that a new fix need not wait for them.
  host->firewall_fix_running.store(false);
  compose::host_request_repaint(*host);
  co_await compose::host_refresh_checks(host);
}

// Prefers the port the server is actually bound to over the configured one. With 9000 in the
// settings but the server listening on 9001, the result is 9001; without a TCP address it is 9000.
std::uint16_t firewall_port(const RunningStack& stack) {
  const auto status = stack.backend.server.status();
  if (status.tcp_address) return status.tcp_address->port();
  return stack.settings->current()->network.port;
}

// Creates the folder if needed, then opens it with the caller's function or, when none is given,
// the platform's. Each way of failing ends in the same notice.
void open_cache_folder(compose::HostShared& host, const RunningStack& stack,
                       const ActionServices& services) {
  const auto dir = stack.backend.cache->dir_current();
  std::error_code ec;
  // A folder that already exists is no error here, and the error_code overload reports a failure
  // through ec instead of throwing.
  std::filesystem::create_directories(dir, ec);
  // Starts out as success; each branch below overwrites it.
  std::expected<void, std::string> opened;
  if (ec) {
    opened = std::unexpected(ec.message());
  } else if (services.open_folder) {
    opened = services.open_folder(dir, host.executors.pool);
  } else {
    opened = platform::open_folder_in_viewer(dir, ferrun_core::settings::process_env,
                                             host.executors.pool);
  }
  if (!opened) {
    post_notice(host, Notice{.text = std::string(kCacheNotOpened) + opened.error(),
                             .kind = NoticeKind::Error});
  }
}

// The label serves twice: as the task's name and, copied into a string the task owns, as the start
// of its messages.
void spawn_change(const HostHandle& host, const Stack& stack,
                  library::LibraryObservation observation, std::string_view label) {
  host->tasks.spawn(library_change_task(std::move(observation), stack, host, std::string(label)),
                    label);
}

}  // namespace

// Turns one window action into a settings command, a direct call or a spawned task. Slow work goes
// into tasks, and each of those holds its own reference to the stack taken here, so it keeps
// working on that stack even if the host moves to another.
void host_send_action(const HostHandle& host, HostAction action, const ActionServices& services) {
  using A = UiAction;
  const Stack stack = compose::host_running(*host);
  if (!stack) {
    log::debug(kTarget, kIgnoredNotRunning, {{"action", ui_action_debug(action)}});
    return;
  }
  auto command = [&host](compose::SettingsCommand::Variant c) {
    (void)compose::host_send_settings(*host, compose::SettingsCommand{std::move(c)});
  };
  // The action was taken by value, so the branches may move out of its alternatives.
  std::visit(
      ferrun_core::Overloaded{
          [&](A::AddFolder& a) { command(std::move(a)); },
          [&](A::RemoveFolder& a) { command(std::move(a)); },
          [&](A::SetFolderEnabled& a) { command(std::move(a)); },
          [&](A::SaveSettings& a) {
            // A save that carries no settings is dropped.
            if (a.settings) command(std::move(a));
          },
          [&](A::PauseJobs& a) { stack->backend.jobs->queue()->set_paused(a.paused); },
          [&](A::DismissNotices&) { compose::host_dismiss_notices(*host); },
          [&](A::Rescan&) {
            // The rescan call is followed by the same observation that RetryFailedJobs sends; only
            // the label differs.
            ferrun_core::runtime::library_runtime_rescan(*stack->backend.library_runtime);
            spawn_change(host, stack, library::LibraryObservation::RetryFailed{}, kRescanLabel);
          },
          [&](A::RetryFailedJobs&) {
            spawn_change(host, stack, library::LibraryObservation::RetryFailed{}, kRetryLabel);
          },
          [&](A::SetOverrides& a) {
            if (!a.overrides) return;
            // The overrides are copied, because the action is gone by the time the task runs.
            library::LibraryObservation::OverridesSet set{a.item, *a.overrides};
            spawn_change(host, stack, std::move(set), kOverridesLabel);
          },
          [&](A::DeleteTitle& a) {
            host->tasks.spawn(delete_title_task(a.item, stack, host), "delete title");
          },
          [&](A::ClearCache&) {
            host->tasks.spawn(clear_cache_task(stack->backend.cache, host), "clear cache");
          },
          [&](A::OpenCacheFolder&) { open_cache_folder(*host, *stack, services); },
          [&](A::RunDiagnostics&) {
            host->tasks.spawn(compose::host_refresh_checks(host), "checks");
          },
          [&](A::RunSelfTest&) {
            // exchange sets the flag and returns its old value in one atomic step. Of two quick
            // requests, the first reads false and starts the test, the second reads true and
            // returns.
            if (host->selftest_running.exchange(true)) return;
            compose::host_request_repaint(*host);
            host->tasks.spawn(selftest::selftest_run(host, stack, services.selftest_limits),
                              "self-test");
          },
          [&](A::AllowFirewall&) {
            // The same guard as for the self-test; firewall_fix_task clears this flag when the
            // helper has returned.
            if (host->firewall_fix_running.exchange(true)) return;
            const std::uint16_t port = firewall_port(*stack);
            compose::host_request_repaint(*host);
            host->tasks.spawn(firewall_fix_task(port, host, stack, services.firewall_fix),
                              "firewall fix");
          },
      },
      action.value);
}

// Deletes the files of a title one by one, then tells the library and the cache about those that
// went. A failing file does not stop the rest, so the result can be partial. It blocks on disk
// access, which is why delete_title_task runs it on the pool.
Notice delete_title_files(const ferrun_core::ItemId& item, const RunningStack& stack) {
  const auto& handle = *stack.backend.library;
  std::string title;
  const auto snapshot = library::library_snapshot_current(handle);
  const auto* found = library::snapshot_item_by_id(*snapshot, item);
  if (found != nullptr) title = found->title;
  const auto files = library::library_title_files(handle, item);
  // The snapshot and the file list are read separately, so the title may be missing from either
  // one; both are needed to go on.
  if (found == nullptr || !files) {
    return Notice{.text = std::string(kTitleGone), .kind = NoticeKind::Warning};
  }

  const auto settings = stack.settings->current();
  const ferrun_core::fs::RealFileSystem fs;
  // Resolved once for all files and before the first removal, so a failure here leaves the disk
  // untouched.
  const auto roots = ferrun_core::resolve_allowed_roots(
      fs, library::enabled_folders_collect(settings->folders), stack.backend.cache->dir_current());
  if (!roots) {
    return Notice{
        .text = fmt::format("{} was not deleted: the library folders could not be checked ({}).",
                            curly_quoted(title), roots.error().message()),
        .kind = NoticeKind::Error};
  }

  std::vector<library::LibraryObservation> gone;
  std::vector<ferrun_core::library::CacheAsset> assets;
  std::vector<std::string> failures;
  for (const auto& file : *files) {
    const std::string path = file.path.string();
    std::optional<std::string> error;
    // A file that is already gone counts as deleted.
    const auto meta = fs.file_meta(file.path);
    // Only NotFound skips the check and the removal. Any other error, such as a denied permission,
    // still goes through both, so the file is not mistaken for a deleted one.
    if (meta || meta.error().kind() != ferrun_core::IoKind::NotFound) {
      // Only a file inside a library folder may go: links and ".." are resolved before
      // the comparison, and the cache folder is not a library folder.
      const auto allowed = ferrun_core::check_path_allowed(*roots, fs, file.path);
      if (!allowed || !std::holds_alternative<ferrun_core::InLibraryRoot>(allowed->place)) {
        error = std::string(kNotInLibraryFolder);
      } else if (auto removed = fs.remove_file(file.path); !removed) {
        error = removed.error().text();
      }
    }
    if (error) {
      log::warn(kTarget, "could not delete", {{"path", path}, {"error", *error}});
      failures.push_back(path + ": " + *error);
      // A file that stayed on disk must not reach the two lists below, or the library would drop
      // it and the cache would forget its outputs.
      continue;
    }
    log::info(kTarget, "deleted from disk", {{"path", path}});
    library::LibraryObservation::FileGone file_gone{file.key};
    gone.emplace_back(std::move(file_gone));
    assets.insert(assets.end(), file.outputs.begin(), file.outputs.end());
  }

  // Sent as one batch after the loop. The files are already gone by now, so a refusal can only be
  // logged and does not change the notice.
  if (!gone.empty()) {
    auto observed = library::library_observe_batch(*stack.backend.library, std::move(gone));
    if (!observed) {
      log::error(kTarget, "the library refused the deleted files",
                 {{"error", observed.error().message()}});
    }
  }
  for (const auto& asset : assets) stack.backend.cache->forget_assets(asset.path);

  // Counts the title's whole file list, failures included: three files with one locked give "1 of
  // 3 files".
  const std::size_t n = files->size();
  if (!failures.empty()) {
    std::string joined;
    for (const auto& failure : failures) {
      if (!joined.empty()) joined += "; ";
      joined += failure;
    }
    return Notice{
        .text = fmt::format(
            "{} of {} files of {} could not be deleted (another program may have them open): {}",
            failures.size(), n, curly_quoted(title), joined),
        .kind = NoticeKind::Error};
  }
  const std::string count = n == 1 ? "1 file" : fmt::format("{} files", n);
  return Notice{.text = fmt::format("{} was deleted from disk ({}).", curly_quoted(title), count),
                .kind = NoticeKind::Info};
}

Notice cache_cleared_notice(const std::expected<std::uint64_t, std::string>& freed) {
  if (!freed) {
    return Notice{.text = "The cache could not be cleared: " + freed.error(),
                  .kind = NoticeKind::Error};
  }
  return Notice{.text = "The cache was cleared: " + app::format_byte_size(*freed) + " freed.",
                .kind = NoticeKind::Info};
}

// Unwraps three layers in turn: the pool step broke down, the helper did not start, or the helper
// ran and left one of three outcomes.
Notice firewall_fix_notice(
    const std::expected<std::expected<FirewallFixOutcome, ferrun_core::IoError>, std::string>&
        outcome) {
  if (!outcome) {
    return Notice{.text = "The firewall helper failed: " + outcome.error(),
                  .kind = NoticeKind::Error};
  }
  if (!*outcome) {
    return Notice{.text = "The firewall helper could not start: " + outcome->error().text(),
                  .kind = NoticeKind::Error};
  }
  return std::visit(
      ferrun_core::Overloaded{
          [](const FirewallFixOutcome::Applied&) {
            return Notice{.text = "Windows Firewall now lets the headset in on private networks.",
                          .kind = NoticeKind::Info};
          },
          [](const FirewallFixOutcome::Cancelled&) {
            return Notice{.text =
                              "Windows did not get the administrator permission, so nothing "
                              "was changed.",
                          .kind = NoticeKind::Warning};
          },
          [](const FirewallFixOutcome::Failed& f) {
            // The exit code is optional; without one the text reads "exit code none".
            const std::string code = f.code ? std::to_string(*f.code) : "none";
            return Notice{.text = "The firewall rules could not be added (exit code " + code + ").",
                          .kind = NoticeKind::Error};
          },
      },
      (*outcome)->value);
}

}  // namespace ferrun_gui
