// xdg-open as a child process, reaped off the caller's thread.
#include "ferrun_gui/shell/platform/open_folder.hpp"

#include <boost/asio/post.hpp>

#include "ferrun_core/process/child_process.hpp"
#include "ferrun_gui/shell/failure_dialog.hpp"

namespace ferrun_gui::platform {

std::expected<void, std::string> open_folder_in_viewer(const std::filesystem::path& folder,
                                                       const ferrun_core::settings::EnvLookup& env,
                                                       ferrun_core::sync::BlockingExecutor reaper) {
  const auto program = find_on_path(env, kFolderViewer);
  if (!program) return std::unexpected(std::string(kFolderViewer) + " was not found on PATH");
  auto child = ferrun_core::process::ChildProcess::spawn(
      {.program = *program, .args = {folder.string()}, .null_output = true});
  if (!child) return std::unexpected(child.error().text());
  // Dropping the child would kill it: it is kept until it ends by itself.
  boost::asio::post(reaper, [child = std::move(*child)]() mutable { (void)child.wait(); });
  return {};
}

}  // namespace ferrun_gui::platform
