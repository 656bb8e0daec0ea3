// What the window asks of the platform: its native pickers and its window system. The
// program gives the desktop's (zenity, GLFW), the tests recording fakes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/settings/settings.hpp"

namespace ferrun_gui::app {

// The platform's folder and file pickers: each call blocks until the user has chosen (none
// when cancelled), so the App calls them on a PickerThread.
class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
  virtual std::optional<std::filesystem::path> pick_file(std::string_view title) = 0;
  // From another thread, when the window ends: closes the picker that is open (its call
  // then returns none) and keeps any later one from opening.
  virtual void cancel() = 0;
};

// What the App asks of the window system: the viewport commands, the frame timer, the
// theme preference and the clipboard. GLFW in the program, a recording fake in tests.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual void show_and_focus() = 0;
  virtual void hide() = 0;
  // The window closes for good at the end of this frame.
  virtual void close() = 0;
  // Whether the user asked to close the window since the last frame.
  virtual bool close_requested() = 0;
  virtual void cancel_close() = 0;
  // Another frame within `delay` even without input.
  virtual void request_frame_within(std::chrono::milliseconds delay) = 0;
  virtual void set_theme_preference(ferrun_core::settings::ThemePreference preference) = 0;
  // The theme in use: the preference, or the desktop's for System.
  virtual bool dark_mode() const = 0;
  virtual void copy_text(std::string text) = 0;
};

}  // namespace ferrun_gui::app
