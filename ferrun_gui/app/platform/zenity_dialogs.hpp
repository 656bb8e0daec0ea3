// The window's folder and file pickers on Linux: zenity's file selection, started from an
// argument vector and waited for on the picker's thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/process/exit_status.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_gui/records/window_system.hpp"

namespace ferrun_gui::platform {

enum class PickerKind : std::uint8_t { Folder, File };

// zenity's arguments (after the program) for a picker with `title`, no filter and no
// starting folder.
std::vector<std::string> zenity_picker_args(PickerKind kind, std::string_view title);

// The chosen path from zenity's exit and output: none when cancelled, failed or empty.
std::optional<std::filesystem::path> zenity_picker_result(
    const ferrun_core::process::ExitStatus& status, std::string_view output);

class ZenityDialogs final : public app::NativeDialogs {
 public:
  explicit ZenityDialogs(ferrun_core::settings::EnvLookup env) : env_(std::move(env)) {}
  std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
  std::optional<std::filesystem::path> pick_file(std::string_view title) override;
  void cancel() override;

 private:
  std::optional<std::filesystem::path> pick(PickerKind kind, std::string_view title);
  ferrun_core::settings::EnvLookup env_;
  std::mutex mutex_;
  // The zenity that runs, until its output has ended; it is reaped only after that, so the
  // id cannot name another process while it is kept here.
  pid_t running_ = -1;      // guarded by mutex_
  bool cancelled_ = false;  // guarded by mutex_
};

}  // namespace ferrun_gui::platform
