// The GLFW window, its OpenGL 2 context, Dear ImGui's back ends and the frame loop.
#include "ferrun_gui/app/glfw_window.hpp"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <imgui.h>

#include <cstdio>
#include <cstring>

#include "ferrun_core/log.hpp"
#include "ferrun_gui/app/frame.hpp"
#include "ferrun_gui/shell/tray/tray.hpp"

namespace ferrun_gui::app {

namespace {

using SteadyClock = std::chrono::steady_clock;

// GLFW reports its errors through a callback; the last one is the reason an open failed.
std::string& last_glfw_error() {
  static std::string text;
  return text;
}

void on_glfw_error(int code, const char* description) {
  last_glfw_error() = description != nullptr ? description : "error " + std::to_string(code);
}

std::string glfw_failure(std::string_view what) {
  std::string text(what);
  if (!last_glfw_error().empty()) text += ": " + last_glfw_error();
  return text;
}

// The major version of the context's OpenGL, from its version text ("2.1 Mesa 22.3.6").
int gl_major_version() {
  const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  if (version == nullptr) return 0;
  int major = 0;
  if (std::sscanf(version, "%d", &major) != 1) return 0;
  return major;
}

}  // namespace

std::array<std::uint8_t, 4> Screenshot::at(int x, int y) const {
  const auto i = static_cast<std::size_t>((y * width + x) * 4);
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

std::expected<std::unique_ptr<GlfwWindow>, WindowError> GlfwWindow::open(WindowOptions options) {
  glfwSetErrorCallback(on_glfw_error);
  last_glfw_error().clear();
  if (glfwInit() == GLFW_FALSE) {
    return std::unexpected(WindowError{glfw_failure("the window system could not start")});
  }
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // Nothing drawn tests depth or stencil: the buffers would only hold a window's worth of
  // memory each, which a software driver takes from the program's own heap.
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, std::string(kWindowTitle).c_str());
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quorvel-server");
  const std::string title(kWindowTitle);
  GLFWwindow* window =
      glfwCreateWindow(options.width, options.height, title.c_str(), nullptr, nullptr);
  if (window == nullptr) {
    auto error = WindowError{glfw_failure("no OpenGL 2 window could be created")};
    glfwTerminate();
    return std::unexpected(std::move(error));
  }
  glfwMakeContextCurrent(window);
  if (const int major = gl_major_version(); major < 2) {
    glfwDestroyWindow(window);
    glfwTerminate();
    return std::unexpected(WindowError{"OpenGL 2 is not available (the driver offers OpenGL " +
                                       std::to_string(major) + ")"});
  }
  glfwSetWindowSizeLimits(window, kWindowMinWidth, kWindowMinHeight, GLFW_DONT_CARE,
                          GLFW_DONT_CARE);
  auto icon = tray::window_icon_pixels();
  GLFWimage image{tray::kWindowIconSize, tray::kWindowIconSize, icon.data()};
  glfwSetWindowIcon(window, 1, &image);
  glfwSwapInterval(1);

  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Nothing of the window is kept between runs.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL2_Init();
  if (options.visible) glfwShowWindow(window);
  return std::unique_ptr<GlfwWindow>(new GlfwWindow(window, options));
}

GlfwWindow::GlfwWindow(GLFWwindow* window, WindowOptions options)
    : window_(window), options_(std::move(options)), next_frame_(SteadyClock::now()) {
  glfwSetWindowUserPointer(window_, this);
  glfwSetWindowRefreshCallback(window_, &GlfwWindow::on_refresh);
}

GlfwWindow::~GlfwWindow() {
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext();
  glfwDestroyWindow(window_);
  glfwTerminate();
}

void GlfwWindow::wake() {
  glfwPostEmptyEvent();
}

bool GlfwWindow::frame(App& app) {
  app_logic(app, *this);
  if (app.hidden) return false;
  const bool rendered = draw(app);
  show_if_pending();
  return rendered;
}

bool GlfwWindow::draw(App& app) {
  ImGuiIO& io = ImGui::GetIO();
  auto rebuilt = app.fonts.begin_frame(*io.Fonts);
  if (!rebuilt) {
    ferrun_core::log::warn(kAppLogTarget, "the fonts could not be loaded",
                           {{"err", rebuilt.error()}});
  } else if (*rebuilt) {
    ImGui_ImplOpenGL2_DestroyFontsTexture();
    ImGui_ImplOpenGL2_CreateFontsTexture();
    // The texture holds the atlas now; its pixels (both forms, some MiB with East Asian
    // glyphs) would only wait for a rebuild, which makes them again.
    io.Fonts->ClearTexData();
    shown_.forget();
  }
  const std::uint64_t textures_before = app.library.thumbnails.textures_made();
  app_prepare_frame(app, *this);
  ImGui_ImplOpenGL2_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  app_ui(app, *this);
  ImGui::Render();
  ++frames_built_;
  if (app.library.thumbnails.textures_made() != textures_before) shown_.forget();
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  if (!shown_.changed(*ImGui::GetDrawData(), width, height)) return false;
  render(width, height);
  return true;
}

void GlfwWindow::render(int width, int height) {
  glViewport(0, 0, width, height);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
  if (options_.capture) {
    last_frame_.width = width;
    last_frame_.height = height;
    last_frame_.rgba.assign(static_cast<std::size_t>(width * height * 4), 0);
    std::vector<std::uint8_t> rows(last_frame_.rgba.size());
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    // OpenGL's rows run from the bottom up.
    const auto stride = static_cast<std::size_t>(width * 4);
    for (int y = 0; y < height; ++y) {
      std::memcpy(last_frame_.rgba.data() + static_cast<std::size_t>(y) * stride,
                  rows.data() + static_cast<std::size_t>(height - 1 - y) * stride, stride);
    }
  }
  glfwSwapBuffers(window_);
  ++frames_drawn_;
}

void GlfwWindow::on_refresh(GLFWwindow* window) {
  // The window system lost the window's pixels (exposed, mapped again): the next frame
  // renders whatever it draws. The event itself wakes the frame loop.
  if (auto* self = static_cast<GlfwWindow*>(glfwGetWindowUserPointer(window))) {
    self->shown_.forget();
  }
}

void GlfwWindow::run(App& app) {
  next_frame_ = SteadyClock::now();
  while (glfwWindowShouldClose(window_) == GLFW_FALSE) {
    if (app.hidden) {
      // No frames while hidden; the tray's toolkit still gets its turn four times a second
      // and commands from other threads wake the loop at once.
      glfwWaitEventsTimeout(std::chrono::duration<double>(kRefreshPeriod).count());
      app_logic(app, *this);
      if (app.hidden || glfwWindowShouldClose(window_) == GLFW_TRUE) continue;
      next_frame_ = SteadyClock::now();
    }
    const auto now = SteadyClock::now();
    if (next_frame_ > now) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(next_frame_ - now).count());
    } else {
      glfwPollEvents();
    }
    // Woken before the timer by input or a repaint request: ImGui settles hover and click
    // states one frame after the event, so that frame follows at once. A table or pane
    // that has just appeared is laid out over its first few frames (ImGui measures columns
    // as it draws them), so further frames follow while each still changes the picture,
    // a few at most per wake. An event that changes nothing visible costs two frames.
    const bool woken = SteadyClock::now() < next_frame_;
    next_frame_ = SteadyClock::now() + std::chrono::hours(1);
    if (woken) settling_frames_ = kSettlingFrames;
    const bool rendered = frame(app);
    if ((woken || rendered) && settling_frames_ > 0) {
      --settling_frames_;
      next_frame_ = SteadyClock::now();
    } else {
      settling_frames_ = 0;
    }
  }
}

void GlfwWindow::show_and_focus() {
  // Mapped after the next frame: the first one after a hidden start or a long time in the
  // tray builds the fonts and lays out every table, which would otherwise leave a mapped
  // window black for as long.
  show_pending_ = true;
  shown_.forget();
}

void GlfwWindow::show_if_pending() {
  if (!show_pending_) return;
  show_pending_ = false;
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
  // A freshly mapped window has lost what was rendered into it while hidden.
  shown_.forget();
  next_frame_ = SteadyClock::now();
}

bool GlfwWindow::mapped() const {
  return glfwGetWindowAttrib(window_, GLFW_VISIBLE) == GLFW_TRUE;
}

void GlfwWindow::hide() {
  show_pending_ = false;
  glfwHideWindow(window_);
}

void GlfwWindow::close() {
  glfwSetWindowShouldClose(window_, GLFW_TRUE);
}

bool GlfwWindow::close_requested() {
  return glfwWindowShouldClose(window_) == GLFW_TRUE;
}

void GlfwWindow::cancel_close() {
  glfwSetWindowShouldClose(window_, GLFW_FALSE);
}

void GlfwWindow::request_frame_within(std::chrono::milliseconds delay) {
  const auto at = SteadyClock::now() + delay;
  if (at < next_frame_) next_frame_ = at;
}

void GlfwWindow::set_theme_preference(ferrun_core::settings::ThemePreference preference) {
  theme_ = preference;
}

bool GlfwWindow::dark_mode() const {
  return theme_is_dark(theme_, options_.desktop_color_scheme);
}

void GlfwWindow::copy_text(std::string text) {
  ImGui::SetClipboardText(text.c_str());
}

}  // namespace ferrun_gui::app
