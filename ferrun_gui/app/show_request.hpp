// ShowRequestWatcher: the window's show-request thread. About once a period it deletes the
// data folder's "show.request"; when one was there, it calls `on_request` (on its own
// thread), which brings the window to the front. Dropping it stops and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace ferrun_gui::app {

inline constexpr std::chrono::milliseconds kShowRequestPeriod{1000};

class ShowRequestWatcher {
 public:
  ShowRequestWatcher(std::filesystem::path data_dir, std::function<void()> on_request,
                     std::chrono::milliseconds period = kShowRequestPeriod);
  ~ShowRequestWatcher();
  ShowRequestWatcher(const ShowRequestWatcher&) = delete;
  ShowRequestWatcher& operator=(const ShowRequestWatcher&) = delete;

 private:
  void run();

  const std::filesystem::path data_dir_;
  const std::function<void()> on_request_;
  const std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ferrun_gui::app
