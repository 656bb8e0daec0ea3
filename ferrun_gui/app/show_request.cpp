// The show-request thread.
#include "ferrun_gui/app/show_request.hpp"

#include <pthread.h>

#include "ferrun_core/settings/app_dirs.hpp"

namespace ferrun_gui::app {

ShowRequestWatcher::ShowRequestWatcher(std::filesystem::path data_dir,
                                       std::function<void()> on_request,
                                       std::chrono::milliseconds period)
    : data_dir_(std::move(data_dir)), on_request_(std::move(on_request)), period_(period) {
  // Started in the body, when every member is initialised, since run uses the mutex, the condition
  // and the flag at once.
  thread_ = std::thread([this] { run(); });
}

ShowRequestWatcher::~ShowRequestWatcher() {
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the thread's check
    // of the flag and its sleep, which would delay the join by up to a period.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ShowRequestWatcher::run() {
  ::pthread_setname_np(::pthread_self(), "show-request");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The file check and the callback run unlocked, so the destructor can set the flag meanwhile;
    // its join still waits for a callback in progress.
    lock.unlock();
    if (ferrun_core::settings::take_show_request(data_dir_)) on_request_();
    lock.lock();
    wake_.wait_for(lock, period_, [this] { return stopping_; });
  }
}

}  // namespace ferrun_gui::app
