// The window itself: a GLFW window with an OpenGL 2 context, Dear ImGui on top of it, and
// the frame loop that waits for events with the frame timer instead of spinning. It is
// the App's WindowSystem. Only the main thread touches it; wake() may be called from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/draw_memo.hpp"
#include "ferrun_gui/app/window_error.hpp"

struct GLFWwindow;

namespace ferrun_gui::app {

struct WindowOptions {
  bool visible = true;
  // Honoured for System; none: light.
  std::optional<std::uint32_t> desktop_color_scheme = std::nullopt;
  int width = kWindowWidth;
  int height = kWindowHeight;
  // Every drawn frame is read back into last_frame() (tests).
  bool capture = false;
};

// An image read back from the window: RGBA rows, the top row first.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  // The pixel at (x, y) in framebuffer pixels from the top left.
  std::array<std::uint8_t, 4> at(int x, int y) const;
};

class GlfwWindow final : public WindowSystem {
 public:
  // Opens the window (hidden until the App's first frame says otherwise when
  // `options.visible` is false); the error when there is no display or no OpenGL 2.
  static std::expected<std::unique_ptr<GlfwWindow>, WindowError> open(WindowOptions options);
  ~GlfwWindow() override;
  GlfwWindow(const GlfwWindow&) = delete;
  GlfwWindow& operator=(const GlfwWindow&) = delete;

  // Makes the frame loop run soon; any thread.
  static void wake();

  // One frame: the font atlas, app_logic, and unless hidden the drawing; the drawing is
  // rendered and swapped only when it differs from what the window shows (then true). A
  // window asked to show is mapped after this frame, which has prepared its picture.
  bool frame(App& app);
  // Frames until the window closes for good.
  void run(App& app);
  // The last frame drawn, when the options ask for capture.
  const Screenshot& last_frame() const { return last_frame_; }

  void show_and_focus() override;
  void hide() override;
  void close() override;
  bool close_requested() override;
  void cancel_close() override;
  void request_frame_within(std::chrono::milliseconds delay) override;
  void set_theme_preference(ferrun_core::settings::ThemePreference preference) override;
  bool dark_mode() const override;
  void copy_text(std::string text) override;

  // How many frames were built by ImGui, and how many of them were rendered and swapped;
  // for the benchmark and tests.
  std::uint64_t frames_built() const { return frames_built_; }
  std::uint64_t frames_drawn() const { return frames_drawn_; }
  // Whether the window is on screen.
  bool mapped() const;

 private:
  explicit GlfwWindow(GLFWwindow* window, WindowOptions options);
  bool draw(App& app);
  void render(int width, int height);
  // Maps the window that show_and_focus asked for, once a frame has been drawn for it.
  void show_if_pending();
  static void on_refresh(GLFWwindow* window);

  GLFWwindow* window_ = nullptr;
  WindowOptions options_;
  ferrun_core::settings::ThemePreference theme_ = ferrun_core::settings::ThemePreference::System;
  std::chrono::steady_clock::time_point next_frame_;
  // Frames that may still follow the last wake at once, while ImGui settles its picture.
  static constexpr int kSettlingFrames = 4;
  int settling_frames_ = 0;
  DrawMemo shown_;
  bool show_pending_ = false;
  std::uint64_t frames_built_ = 0;
  std::uint64_t frames_drawn_ = 0;
  Screenshot last_frame_;
};

}  // namespace ferrun_gui::app
