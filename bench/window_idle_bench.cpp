// The window's idle cost: the real window and frame loop of QuorvelServer under a virtual
// X server of its own (Mesa's software OpenGL), with a fake backend that hands out the
// same snapshot of a running server, once visible and idle, once hidden in a (fake) tray.
// Prints the process's CPU time per second of wall time (every thread, the renderer's
// included), the frames built per second and how many of them were rendered (a frame that
// would draw the picture on screen again is not), measured after a warm-up.
//
//   window_idle_bench [SECONDS]    (default 10 per case)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/glfw_window.hpp"
#include "ferrun_gui/testing/fake_backend.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace {

using namespace ferrun_gui;
using Clock = std::chrono::steady_clock;

class QuietIcon final : public tray::TrayIconHandle {
 public:
  const std::vector<std::string>& item_ids() const override { return ids_; }
  bool checked(std::string_view) const override { return false; }
  void set_checked(std::string_view, bool) override {}
  std::expected<void, std::string> set_tooltip(std::string_view) override { return {}; }

 private:
  std::vector<std::string> ids_{"show", "pause", "quit"};
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Figures {
  double cpu_percent = 0;
  double frames_per_second = 0;
  double rendered_per_second = 0;
};

Figures measure(bool hidden, std::chrono::seconds duration) {
  auto window = app::GlfwWindow::open(app::WindowOptions{});
  if (!window) {
    std::fprintf(stderr, "no window: %s\n", window.error().text().c_str());
    std::exit(1);
  }
  std::optional<tray::TraySender> keep_sender;
  app::AppServices services;
  services.make_tray = [&](tray::RepaintFn) -> std::expected<tray::Tray, std::string> {
    auto [sender, receiver] = tray::tray_channel();
    keep_sender.emplace(std::move(sender));
    return tray::Tray{.commands = std::move(receiver),
                      .icon = std::make_unique<QuietIcon>(),
                      .pause_id = "pause"};
  };
  services.start_backend = [](app::RepaintFn) -> std::expected<std::unique_ptr<Backend>, GuiError> {
    return std::unique_ptr<Backend>(std::make_unique<testing::FakeBackend>());
  };
  services.dialogs = std::make_unique<testing::FakeDialogs>();
  services.repaint = &app::GlfwWindow::wake;
  auto app = app::app_new(**window, std::move(services), std::nullopt, hidden);
  if (!app->hidden) (*window)->show_and_focus();

  Figures figures;
  std::thread timer([&, commands = app->commands] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto frames_before = (*window)->frames_built();
    const auto rendered_before = (*window)->frames_drawn();
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(duration);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    figures.cpu_percent = 100.0 * (cpu_seconds() - cpu_before) / wall;
    figures.frames_per_second =
        static_cast<double>((*window)->frames_built() - frames_before) / wall;
    figures.rendered_per_second =
        static_cast<double>((*window)->frames_drawn() - rendered_before) / wall;
    commands->push(app::WindowCommand::CloseForGood);
  });
  (*window)->run(*app);
  timer.join();
  app.reset();
  window->reset();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::stoi(argv[1]) : 10);
  auto display = testing::test_display();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  std::printf("QuorvelServer window, 1180x720, fake backend, Xvfb :%d, Mesa software GL, %llds\n",
              *display, static_cast<long long>(duration.count()));
  const auto visible = measure(false, duration);
  std::printf(
      "visible, idle: %.3f %% of one core, %.2f frames/s built, %.2f rendered "
      "(goal < 2 %%)\n",
      visible.cpu_percent, visible.frames_per_second, visible.rendered_per_second);
  const auto hidden = measure(true, duration);
  std::printf(
      "hidden:        %.3f %% of one core, %.2f frames/s built, %.2f rendered "
      "(goal < 0.2 %%)\n",
      hidden.cpu_percent, hidden.frames_per_second, hidden.rendered_per_second);
  return 0;
}
