// The host's side of the window's actions: folder and settings changes to the settings
// applier in the order sent, pausing the jobs, dismissing the notices, and the tasks:
// rescans and retries, a title's overrides, deleting a title's files, clearing and showing
// the cache, the checks, the self-test and the firewall fix. They run once the backend
// runs (dropped before that). Nothing here waits on the window's thread: the work is a task
// on the host runtime, whose outcome is a notice in the next snapshot.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/sync/blocking.hpp"
#include "ferrun_gui/compose/host.hpp"
#include "ferrun_gui/records/ui_action.hpp"
#include "ferrun_gui/shell/firewall.hpp"
#include "ferrun_gui/shell/selftest/http_client.hpp"

namespace ferrun_gui {

inline constexpr std::string_view kIgnoredNotRunning = "ignored: the backend is not running";
inline constexpr std::string_view kRescanLabel = "Rescan";
inline constexpr std::string_view kRetryLabel = "Retrying the failed jobs";
inline constexpr std::string_view kOverridesLabel = "The change to the title";
inline constexpr std::string_view kTitleGone =
    "That title is no longer in the library: nothing was deleted.";
inline constexpr std::string_view kNotInLibraryFolder = "it is not inside a library folder";
inline constexpr std::string_view kCacheNotOpened = "The cache folder could not be opened: ";

// Shows a folder to the user; the child it starts is reaped on the pool given.
using FolderOpener = std::function<std::expected<void, std::string>(
    const std::filesystem::path&, ferrun_core::sync::BlockingExecutor)>;

// What the actions start outside the backend; the system's by default.
struct ActionServices {
  FirewallFixRun firewall_fix = firewall_fix_run;
  FolderOpener open_folder;  // xdg-open with the process's PATH when empty
  selftest::HttpLimits selftest_limits{};
};

// The host's dispatch: one arm per kind of HostAction. Dropped with a DEBUG line unless
// the backend runs; a command the ended settings applier cannot take is dropped silently.
void host_send_action(const compose::HostHandle& host, HostAction action,
                      const ActionServices& services);

// Blocking: deletes the title's files that lie inside an enabled library folder, tells the
// library which went, forgets their cache files, and says how it went.
compose::Notice delete_title_files(const ferrun_core::ItemId& item,
                                   const compose::RunningStack& stack);

// The notices of the other tasks, by outcome.
compose::Notice cache_cleared_notice(const std::expected<std::uint64_t, std::string>& freed);
compose::Notice firewall_fix_notice(
    const std::expected<std::expected<FirewallFixOutcome, ferrun_core::IoError>, std::string>&
        outcome);

}  // namespace ferrun_gui
