// The window under a virtual X server of the test's own.
#include "ferrun_gui/testing/window_harness.hpp"

#include <GLFW/glfw3.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace ferrun_gui::testing {

namespace {

// The X server of this process; it dies with the process, however that ends.
class Xvfb {
 public:
  static std::expected<std::unique_ptr<Xvfb>, std::string> start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("no pipe"));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::unexpected(std::string("fork failed"));
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // The display number is written to this descriptor, which must stay open.
      const int out = ::dup(fds[1]);
      const std::string fd = std::to_string(out);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 20'000) > 0) {
      char buffer[32];
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
    if (text.find('\n') == std::string::npos) {
      return std::unexpected(std::string("Xvfb did not start (is the xvfb package installed?)"));
    }
    server->display_ = std::stoi(text);
    return server;
  }

  ~Xvfb() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int display() const { return display_; }

 private:
  explicit Xvfb(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  int display_ = -1;
};

// Mesa keeps a few allocations for the life of the process and unloads its driver at the
// end, after which the leak check cannot name them. Kept loaded, they carry the driver's
// names, which the suppressions below name.
void keep_mesa_loaded() {
  for (const char* library : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    (void)::dlopen(library, RTLD_LAZY | RTLD_NODELETE);
  }
}

}  // namespace

std::expected<int, std::string> test_display() {
  static std::mutex mutex;
  static std::unique_ptr<Xvfb> server;
  static std::string failure;
  std::lock_guard lock(mutex);
  if (!server && failure.empty()) {
    auto started = Xvfb::start();
    if (started) {
      server = std::move(*started);
      ::setenv("DISPLAY", (":" + std::to_string(server->display())).c_str(), 1);
      // Mesa's software renderer: the same pixels on every machine.
      ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      // No driver threads (the shader cache's writer, the rasterizer's workers): one still
      // at work as a test process ends can crash the leak check's thread tracer. Without
      // the cache a test also writes nothing into the home folder.
      ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
      ::setenv("LP_NUM_THREADS", "0", 1);
      keep_mesa_loaded();
    } else {
      failure = started.error();
    }
  }
  if (!server) return std::unexpected(failure);
  return server->display();
}

std::filesystem::path screenshot_dir() {
  return std::filesystem::path(FERRUN_GUI_SCREENSHOT_DIR);
}

bool save_png(const app::Screenshot& shot, const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return stbi_write_png(path.c_str(), shot.width, shot.height, 4, shot.rgba.data(),
                        shot.width * 4) != 0;
}

Rgb rgb_at(const app::Screenshot& shot, int x, int y) {
  const auto p = shot.at(x, y);
  return Rgb{p[0], p[1], p[2]};
}

std::expected<std::unique_ptr<WindowHarness>, std::string> WindowHarness::open(HostSnapshot first) {
  auto display = test_display();
  if (!display) return std::unexpected(display.error());
  auto harness = std::unique_ptr<WindowHarness>(new WindowHarness());
  auto window = app::GlfwWindow::open(app::WindowOptions{.visible = true, .capture = true});
  if (!window) return std::unexpected(window.error().text());
  harness->window_ = std::move(*window);

  auto backend = std::make_unique<FakeHostLink>(std::move(first));
  auto dialogs = std::make_unique<FakeDialogs>();
  harness->backend_ = backend.get();
  harness->dialogs_ = dialogs.get();
  app::AppServices services;
  services.make_tray = [](tray::RepaintFn) -> std::expected<tray::Tray, std::string> {
    return std::unexpected(std::string("no tray in the window tests"));
  };
  services.start_backend =
      [backend = std::make_shared<std::unique_ptr<FakeHostLink>>(std::move(backend))](
          app::RepaintFn) -> std::expected<std::unique_ptr<HostLink>, GuiError> {
    return std::unique_ptr<HostLink>(std::move(*backend));
  };
  services.dialogs = std::move(dialogs);
  services.repaint = [] {};
  harness->app_ = app::app_new(*harness->window_, std::move(services), std::nullopt, false);
  return harness;
}

WindowHarness::~WindowHarness() {
  // The frame's theme points into the App's styles.
  set_current_theme(FrameTheme{});
  app_.reset();
  window_.reset();
}

void WindowHarness::set_dark(bool dark) {
  window_->set_theme_preference(dark ? ferrun_core::settings::ThemePreference::Dark
                                     : ferrun_core::settings::ThemePreference::Light);
}

bool WindowHarness::resize(int width, int height) {
  GLFWwindow* window = glfwGetCurrentContext();
  glfwSetWindowSize(window, width, height);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    glfwPollEvents();
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    if (w == width && h == height) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const app::Screenshot& WindowHarness::draw(int frames) {
  for (int i = 0; i < frames; ++i) {
    glfwPollEvents();
    window_->frame(*app_);
  }
  return window_->last_frame();
}

std::filesystem::path WindowHarness::save(std::string_view name) {
  auto path = screenshot_dir() / (std::string(name) + ".png");
  save_png(window_->last_frame(), path);
  return path;
}

}  // namespace ferrun_gui::testing

// The leak check's suppressions for the processes that draw with Mesa.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libGLX_mesa.so\nleak:libLLVM\n";
}
