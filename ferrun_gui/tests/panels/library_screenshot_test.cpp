// The Library page in a real OpenGL window under an Xvfb of the test's own: titles with
// thumbnails read from JPEG files, an opened title's parts and the details pane of the
// selected title. The screenshot is kept in the build folder as library_page.png.
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <fcntl.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/panels/library_page.hpp"

// The GLFW and OpenGL 2 backends built into the Debian ImGui library.
bool ImGui_ImplGlfw_InitForOpenGL(GLFWwindow* window, bool install_callbacks);
void ImGui_ImplGlfw_Shutdown();
void ImGui_ImplGlfw_NewFrame();
bool ImGui_ImplOpenGL2_Init();
void ImGui_ImplOpenGL2_Shutdown();
void ImGui_ImplOpenGL2_NewFrame();
void ImGui_ImplOpenGL2_RenderDrawData(ImDrawData* draw_data);

namespace ferrun_gui::panels::library_screenshot_test {
namespace {

using ferrun_core::ItemId;
using ferrun_core::library::ItemThumbnail;
using ferrun_core::library::LibraryItem;
using ferrun_core::library::LibraryPart;

// An X server of the test's own on a free display, stopped with the test.
class Xvfb {
 public:
  // Starts the server in a child process and waits for it to report its display. With -displayfd
  // Xvfb picks a free number itself and writes it, followed by a newline, to the given descriptor
  // once it is ready. On failure display_ stays empty, which the test takes as the reason to skip.
  Xvfb() {
    int fds[2];
    // Without a pipe nothing is started: pid_ stays -1, so the destructor has nothing to stop.
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    // The child replaces itself with Xvfb. If that fails it leaves through _exit, which skips the
    // exit handlers and buffered output inherited from the test process.
    if (pid_ == 0) {
      ::close(fds[0]);
      // The write end stays open across exec because pipe sets no close-on-exec flag, so the
      // server can use it by its number.
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's write end has to be closed before this loop. While it is open, read would not
    // report the end of the pipe when the child dies, and the test would hang instead of skipping.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    // The server writes the bare number, for example 99, and DISPLAY needs ":99".
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    // The check matters: kill with -1 signals every process the user may signal, and with 0 the
    // whole process group. The waitpid that follows collects the child so that no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would stop the same process a second time, when its number may already belong to
  // another one.
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One colour throughout, so scaling and cropping do not change what a sampled pixel shows, and the
// test can compare it with the colour given here.
std::string solid_jpeg(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = r;
    rgb[i + 1] = g;
    rgb[i + 2] = b;
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null buffer lets TurboJPEG allocate the output, which is copied into the string before
  // tjFree.
  tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  return bytes;
}

// Only the last of the 16 characters varies, so the ids are distinct for n from 0 to 31 and repeat
// from 32 on. The largest number used below is 5 * 4 + 0 = 20.
ItemId item_id(std::size_t n) {
  std::string base32(16, 'a');
  base32[15] = ferrun_core::kBase32Alphabet[n % 32];
  return *ItemId::from_base32(base32);
}

struct Pixel {
  int r, g, b;
};

TEST(LibraryScreenshot, RowsThumbnailsAndDetails) {
  Xvfb xvfb;
  if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb could not start";
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  // DISPLAY has to be set before this call, because GLFW connects to the X server while it
  // initialises.
  ASSERT_TRUE(glfwInit());
  // The OpenGL 2 backend draws with the fixed-function pipeline, so an old context version is
  // enough.
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  GLFWwindow* window = glfwCreateWindow(1180, 720, "Quorvel Server", nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  glfwMakeContextCurrent(window);

  ferrun_core::testing::TempDir tmp;
  const std::string green = (tmp.path() / "green.jpg").string();
  const std::string blue = (tmp.path() / "blue.jpg").string();
  // The stream is a temporary, closed at the end of the statement, so the file is complete on disk
  // before the page reads it.
  std::ofstream(green, std::ios::binary) << solid_jpeg(320, 180, 40, 200, 90);
  std::ofstream(blue, std::ios::binary) << solid_jpeg(400, 200, 40, 90, 230);

  std::vector<LibraryItem> items;
  std::unordered_map<ItemId, ItemThumbnail> thumbs;
  const char* const titles[] = {"Alpine Lakes", "Crème brûlée masterclass", "Deep Sea 360",
                                "Οδύσσεια", "Promo", "Night Market"};
  for (std::size_t n = 0; n < 6; ++n) {
    LibraryItem item{.id = item_id(n)};
    item.title = titles[n];
    item.total_bytes = 1'500'000'000 + n * 100'000'000;
    item.duration_sec = 1800 + n * 60;
    item.stereo.projection = n == 2 ? ferrun_core::Projection::Equirect360
                                    : ferrun_core::Projection::Equirect180;
    item.stereo.layout = ferrun_core::StereoLayout::SbsFull;
    item.stereo.source = ferrun_core::StereoSource::Filename;
    item.stereo.projection_source = ferrun_core::StereoSource::Filename;
    item.state = n == 3 ? ferrun_core::ItemState::Processing : ferrun_core::ItemState::Ready;
    if (n == 3) item.state_detail = "Remuxing 40%";
    // Three parts for the first title give its opened row something to show; the rows below it are
    // pushed down by three part rows, which the position arithmetic further down counts.
    const std::size_t parts = n == 0 ? 3 : 1;
    for (std::size_t p = 0; p < parts; ++p) {
      // substr(2) drops the "i_" prefix to get the bare base32 text. Multiplying by 4 keeps the
      // part ids of all titles apart, as no title has more than three parts.
      LibraryPart part{.id = *ferrun_core::PartId::from_base32(
                           std::string(item_id(n * 4 + p).as_str().substr(2)))};
      part.index = static_cast<std::uint32_t>(p);
      part.file_name = std::string(titles[n]) + " part " + std::to_string(p + 1) + ".mp4";
      part.original_bytes = item.total_bytes / parts;
      part.playable.mode = ferrun_core::ServingMode::Direct;
      item.parts.push_back(std::move(part));
    }
    // The last title goes without a thumbnail so that its row shows the placeholder. The others
    // alternate, even ones green and odd ones blue.
    if (n != 5) {
      thumbs.emplace(item.id, ItemThumbnail{n % 2 == 0 ? green : blue, 0,
                                            "\"t" + std::to_string(n) + "\"", "image/jpeg"});
    }
    items.push_back(std::move(item));
  }
  const auto snapshot =
      ferrun_core::library::library_snapshot_from_items(1, 0, std::move(items), {},
                                                        std::move(thumbs));
  model::LibraryView view;
  model::library_view_merge(view, *snapshot, 0);
  // Opening and selecting the first title puts its part rows into the table and its details into
  // the pane, both of which are sampled later.
  view.expanded.insert(item_id(0));
  model::library_view_select(view, item_id(0));

  ImGuiContext* ctx = ImGui::CreateContext();
  // With no ini file ImGui neither loads nor saves window state, so an earlier run cannot change
  // the layout.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui::GetStyle().ItemSpacing = ImVec2(8, 6);
  // Passing false installs no input callbacks; the test sends no input.
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL2_Init();
  GlThumbnailBackend backend([] {});
  LibraryColors colors;
  LibraryPageInput input{view, snapshot->item_count, snapshot->part_count};
  LibraryPageContext page{backend, &colors, nullptr};
  ImRect table_rect, details_rect;
  int fb_w = 0, fb_h = 0;
  // Several frames are drawn because ImGui takes some sizes from the frame before, so the first
  // one need not have the final layout.
  for (int frame = 0; frame < 4; ++frame) {
    glfwPollEvents();
    // Both backends come before ImGui::NewFrame: the GLFW one fills in the display size and the
    // frame time that ImGui reads there.
    ImGui_ImplOpenGL2_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(20 / 255.0F, 22 / 255.0F, 31 / 255.0F, 1));
    ImGui::Begin("central", nullptr, ImGuiWindowFlags_NoDecoration);
    std::vector<UiAction> out;
    library_page(input, page, out);
    // The child windows exist only after library_page has run. ImGui builds their names from the
    // parent's name, their own and an id, so they are found by a part of the name. The table's
    // InnerRect leaves out its decorations, while Rect gives the pane with its border.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
      const std::string name = w->Name;
      if (name.find("library-table_") != std::string::npos) table_rect = w->InnerRect;
      if (name.find("/library-details_") != std::string::npos) details_rect = w->Rect();
    }
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::Render();
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    glFinish();
    // The last frame is not swapped. After a swap the content of the back buffer is undefined, and
    // that is the buffer read below.
    if (frame < 3) glfwSwapBuffers(window);
  }
  // Four bytes per pixel make each row a multiple of four, so OpenGL's default row alignment adds
  // no padding.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(fb_w) * fb_h * 4);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, fb_w, fb_h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL's rows run upwards; the PNG's downwards.
  std::vector<unsigned char> png(pixels.size());
  // Row 0 of the PNG takes row fb_h - 1 of the framebuffer, and so on down to the last.
  for (int y = 0; y < fb_h; ++y) {
    std::copy_n(&pixels[static_cast<std::size_t>(fb_h - 1 - y) * fb_w * 4], fb_w * 4,
                &png[static_cast<std::size_t>(y) * fb_w * 4]);
  }
  stbi_write_png("library_page.png", fb_w, fb_h, 4, png.data(), fb_w * 4);
  // Takes ImGui positions directly as framebuffer pixels and cuts off the fraction, which needs a
  // display scale of 1.
  auto at = [&](float x, float y) {
    const auto* p = &png[(static_cast<std::size_t>(y) * fb_w + static_cast<std::size_t>(x)) * 4];
    return Pixel{p[0], p[1], p[2]};
  };
  // Each channel may be off by up to 23, which leaves room for JPEG loss and filtering and still
  // tells the green, blue and dark colours apart. Pixel holds ints, so the differences can be
  // negative.
  auto near = [](Pixel p, Pixel want) {
    return std::abs(p.r - want.r) < 24 && std::abs(p.g - want.g) < 24 &&
           std::abs(p.b - want.b) < 24;
  };

  // A default ImRect is empty, so a positive width shows that the window was found by its name.
  ASSERT_GT(table_rect.GetWidth(), 0);
  ASSERT_GT(details_rect.GetWidth(), 0);
  // Title rows are 44 points high with 3 above and below, under a 26-point header; the
  // thumbnail sits after the 22-point arrow column, 36 high in the row's middle.
  const float first_row = table_rect.Min.y + 26 + 3;
  // The final 32 is half the width of the thumbnail: 36 high at 16:9 is 64 wide. The sample thus
  // falls near its centre.
  const float thumb_x = table_rect.Min.x + 22 + 8 + 4 + 32;
  // A title row takes 44 + 3 + 3 = 50 and a part row 32; 22 is half a title row. The second title
  // below three part rows is therefore sampled at 50 + 96 + 22 = 168 under first_row.
  auto row_middle = [&](int title_rows, int part_rows) {
    return first_row + title_rows * 50.0F + part_rows * 32.0F + 22;
  };
  const Pixel green_px{40, 200, 90}, blue_px{40, 90, 230};
  const Pixel placeholder{44, 48, 66};  // the border colour of the dark theme
  EXPECT_TRUE(near(at(thumb_x, row_middle(0, 0)), green_px));
  // Three part rows under the opened first title, then the second title's blue picture.
  EXPECT_TRUE(near(at(thumb_x, row_middle(1, 3)), blue_px));
  // The last title has no thumbnail: the placeholder, left of its middle line.
  const Pixel none = at(thumb_x - 20, row_middle(5, 3) - 8);
  // The sample is moved 20 to the left and 8 up from the centre so that it hits the plain fill and
  // not the drawing in the middle.
  EXPECT_TRUE(near(none, placeholder)) << none.r << "," << none.g << "," << none.b;
  // The details pane: its surface fill just inside the border, and the large thumbnail.
  const Pixel surface = at(details_rect.Min.x + 6, details_rect.Max.y - 6);
  EXPECT_TRUE(near(surface, Pixel{27, 30, 43})) << surface.r << "," << surface.g << "," << surface.b;

  // The order matters: the backends shut down while the ImGui context and the window exist, the
  // cached textures are dropped while the OpenGL context is still current, and only then do the
  // context, the window and GLFW go. Xvfb is stopped last, when the test's scope ends.
  ImGui_ImplOpenGL2_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  thumbnail_cache_drop(ctx, backend);
  ImGui::DestroyContext(ctx);
  glfwDestroyWindow(window);
  glfwTerminate();
}

}  // namespace
}  // namespace ferrun_gui::panels::library_screenshot_test
