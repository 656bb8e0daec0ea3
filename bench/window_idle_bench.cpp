// The window's idle cost: the real window and frame loop of QuorvelServer under a virtual
// X server of its own (Mesa's software OpenGL), with a fake backend that hands out the
// same snapshot of a running server, once visible and idle, once hidden in a (fake) tray.
// Prints the process's CPU time per second of wall time (every thread, the renderer's
// included), the frames built per second and how many of them were rendered (a frame that
// would draw the picture on screen again is not), measured after a warm-up, and the
// resident memory of the visible window. The library holds one title, in Latin letters or,
// with --east-asian, in East Asian ones (the window then loads the system's CJK font).
//
//   window_idle_bench [SECONDS] [--east-asian]    (default 10 s per case)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "bench/support/resident.hpp"
#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/glfw_window.hpp"
#include "ferrun_gui/testing/fake_host_link.hpp"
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

HostSnapshot one_title_snapshot(bool east_asian) {
  auto s = testing::running_snapshot();
  ferrun_core::library::LibraryItem item{.id =
                                             *ferrun_core::ItemId::from_base32("aaaaaaaaaaaaaaab")};
  item.title = east_asian ? "東京の夜 (1997)" : "Tokyo Night (1997)";
  ferrun_core::library::LibraryPart part{.id =
                                             *ferrun_core::PartId::from_base32("aaaaaaaaaaaaaaac")};
  part.file_name = east_asian ? "東京の夜 (1997).mkv" : "Tokyo Night (1997).mkv";
  item.parts.push_back(std::move(part));
  s.library = ferrun_core::library::library_snapshot_from_items(2, 0, {std::move(item)}, {}, {});
  return s;
}

struct Figures {
  double cpu_percent = 0;
  double frames_per_second = 0;
  double rendered_per_second = 0;
  double resident_mib = 0;
};

Figures measure(bool hidden, bool east_asian, std::chrono::seconds duration) {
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
  services.start_backend =
      [east_asian](app::RepaintFn) -> std::expected<std::unique_ptr<HostLink>, GuiError> {
    return std::unique_ptr<HostLink>(
        std::make_unique<testing::FakeHostLink>(one_title_snapshot(east_asian)));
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
    figures.resident_mib = ferrun_bench::resident_mib();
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
  std::chrono::seconds duration(10);
  bool east_asian = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--east-asian") == 0) {
      east_asian = true;
    } else {
      duration = std::chrono::seconds(std::stoi(argv[i]));
    }
  }
  auto display = testing::test_display();
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }
  std::printf(
      "QuorvelServer window, 1180x720, fake backend, Xvfb :%d, Mesa software GL, %llds, one "
      "title in %s\n",
      *display, static_cast<long long>(duration.count()),
      east_asian ? "East Asian letters" : "Latin letters");
  const auto visible = measure(false, east_asian, duration);
  std::printf(
      "visible, idle: %.3f %% of one core, %.2f frames/s built, %.2f rendered "
      "(goal < 2 %%), resident %.1f MiB\n",
      visible.cpu_percent, visible.frames_per_second, visible.rendered_per_second,
      visible.resident_mib);
  const auto hidden = measure(true, east_asian, duration);
  std::printf(
      "hidden:        %.3f %% of one core, %.2f frames/s built, %.2f rendered "
      "(goal < 0.2 %%)\n",
      hidden.cpu_percent, hidden.frames_per_second, hidden.rendered_per_second);
  return 0;
}
