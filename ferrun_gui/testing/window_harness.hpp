// The real window under a virtual X server of the test's own, for tests of the window and
// its pages: a GLFW window with Mesa's software OpenGL drawing an App whose backend is a
// FakeHostLink. Draw frames, read pixels, keep the picture as a PNG in the build folder.
//
//   auto h = testing::WindowHarness::open(snapshot);
//   ASSERT_TRUE(h) << h.error();
//   (*h)->app().panel = app::Panel::Folders;
//   (*h)->set_dark(true);
//   const auto& shot = (*h)->draw();          // three frames: fonts, styles, the page
//   EXPECT_EQ(testing::rgb_at(shot, 90, 300), (Rgb{14, 16, 24}));
//   (*h)->save("folders_dark");               // <build>/screenshots/folders_dark.png
//
// One harness at a time per process (GLFW and ImGui are process-wide); the X server is
// started once per process on a free display (-displayfd) and ends with it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/glfw_window.hpp"
#include "ferrun_gui/testing/fake_host_link.hpp"
#include "ferrun_gui/widgets/theme.hpp"

namespace ferrun_gui::testing {

// The process's X server, started on first use; its display number, or why it could not
// start. DISPLAY names it from then on.
std::expected<int, std::string> test_display();

// Where screenshots go: the build folder's "screenshots".
std::filesystem::path screenshot_dir();
// Writes the picture as a PNG; false when it cannot.
bool save_png(const app::Screenshot& shot, const std::filesystem::path& path);
Rgb rgb_at(const app::Screenshot& shot, int x, int y);

class WindowHarness {
 public:
  static std::expected<std::unique_ptr<WindowHarness>, std::string> open(
      HostSnapshot first = running_snapshot());
  ~WindowHarness();
  WindowHarness(const WindowHarness&) = delete;
  WindowHarness& operator=(const WindowHarness&) = delete;

  app::App& app() { return *app_; }
  FakeHostLink& backend() { return *backend_; }
  FakeDialogs& dialogs() { return *dialogs_; }
  app::GlfwWindow& window() { return *window_; }

  // The theme of the next frames.
  void set_dark(bool dark);
  // Resizes the window (in screen points) and waits until the X server has done it; false
  // when it did not within a few seconds.
  bool resize(int width, int height);
  // The next frame takes backend().next as a fresh snapshot.
  void refresh() { app_->last_refresh.reset(); }
  // Draws `frames` frames (the first two set up the fonts) and returns the last.
  const app::Screenshot& draw(int frames = 3);
  // Saves the last frame as <screenshot_dir()>/<name>.png; its path.
  std::filesystem::path save(std::string_view name);

 private:
  WindowHarness() = default;
  std::unique_ptr<app::GlfwWindow> window_;
  FakeHostLink* backend_ = nullptr;
  FakeDialogs* dialogs_ = nullptr;
  std::unique_ptr<app::App> app_;
};

}  // namespace ferrun_gui::testing
