// The native picker on a thread of its own: the frame loop keeps drawing while the user
// chooses, and takes the answer in a later frame. One picker is open at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "ferrun_gui/records/actions.hpp"

namespace ferrun_gui::app {

class NativeDialogs;

// What the picker was opened for: a library folder to add, or a path field of the draft.
struct PickFor {
  struct NewFolder {
    bool operator==(const NewFolder&) const = default;
  };
  std::variant<NewFolder, PathTarget> value;
  bool operator==(const PickFor&) const = default;
};

struct PickDone {
  PickFor what;
  std::optional<std::filesystem::path> chosen;  // none: cancelled
};

class PickerThread {
 public:
  // `wake` asks the frame loop for a frame from the picker's thread.
  PickerThread(NativeDialogs& dialogs, std::function<void()> wake)
      : dialogs_(dialogs), wake_(std::move(wake)) {}
  // Closes an open picker and waits for its thread.
  ~PickerThread();
  PickerThread(const PickerThread&) = delete;
  PickerThread& operator=(const PickerThread&) = delete;

  // Opens the picker titled `title`; false (and nothing opened) while one is open or its
  // answer has not been taken yet.
  bool open(PickFor what, std::string title);
  bool busy() const;
  // The answer, once, after the picker has closed.
  std::optional<PickDone> take();

 private:
  NativeDialogs& dialogs_;
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  bool busy_ = false;             // guarded by mutex_
  std::optional<PickDone> done_;  // guarded by mutex_
  std::thread thread_;            // the window's thread only
};

}  // namespace ferrun_gui::app
