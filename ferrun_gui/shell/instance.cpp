// The single-instance step and the start-hidden argument.
#include "ferrun_gui/shell/instance.hpp"

#include "ferrun_core/log.hpp"

namespace ferrun_gui {

namespace settings = ferrun_core::settings;

// Decides whether this copy runs, with or without the lock, or hands over to the copy that holds
// it.
InstanceDecision instance_lock_or_show(const std::filesystem::path& data_dir) {
  auto lock = settings::acquire_instance_lock(data_dir);
  if (lock) return {InstanceDecision::Run{std::move(*lock)}};
  if (lock.error().already_running()) {
    // A failed request is only logged: the other copy still holds the lock, so this one must end
    // anyway.
    if (auto shown = settings::request_instance_show(data_dir); !shown) {
      ferrun_core::log::warn(kInstanceLogTarget,
                             "could not ask the running instance to show its window",
                             {{"err", shown.error().text()}});
    }
    return {InstanceDecision::Exit{}};
  }
  // Failures other than a running copy do not keep the program from starting.
  ferrun_core::log::warn(kInstanceLogTarget, "starting without the single-instance lock",
                         {{"err", lock.error().message()}});
  return {InstanceDecision::Run{std::nullopt}};
}

bool has_minimized_flag(std::span<const std::string> args) {
  // Starts at 1 to skip the program path; an empty span is fine.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kMinimizedFlag) return true;
  }
  return false;
}

}  // namespace ferrun_gui
