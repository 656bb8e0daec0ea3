// The picker's thread and its hand-over to the frame loop.
#include "ferrun_gui/app/picker.hpp"

#include "ferrun_gui/records/window_system.hpp"

namespace ferrun_gui::app {

PickerThread::~PickerThread() {
  if (!thread_.joinable()) return;
  dialogs_.cancel();
  thread_.join();
}

bool PickerThread::open(PickFor what, std::string title) {
  {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
  }
  // The previous picker's thread has handed over its answer: it is ending or ended.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this, what, title = std::move(title)] {
    const bool folder = !std::holds_alternative<PathTarget>(what.value) ||
                        std::get<PathTarget>(what.value) == PathTarget::CacheDir;
    auto chosen = folder ? dialogs_.pick_folder(title) : dialogs_.pick_file(title);
    {
      std::lock_guard lock(mutex_);
      done_ = PickDone{what, std::move(chosen)};
    }
    if (wake_) wake_();
  });
  return true;
}

bool PickerThread::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

std::optional<PickDone> PickerThread::take() {
  std::lock_guard lock(mutex_);
  if (!done_) return std::nullopt;
  busy_ = false;
  return std::exchange(done_, std::nullopt);
}

}  // namespace ferrun_gui::app
