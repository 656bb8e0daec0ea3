// The built QuorvelServer under a virtual X server of the test's own, with its real
// backend on the demo clips, driven by the X server's own input events as a user would
// drive it: the Library page lists the demo titles with their thumbnails, a click on a
// title opens its details, the Diagnostics page's self-test runs and shows its rows, and
// "Quit" shuts the backend down in order (the library's state file written, no child
// left, exit 0).
// The pictures read back from the X server are kept in the build folder's screenshots.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ferrun_cli/testing/demo_clips.hpp"
#include "ferrun_core/settings/app_dirs.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/window_harness.hpp"
#include "ferrun_gui/widgets/theme.hpp"

// Xlib's macros (None, Status, Bool...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace programs::window::window_program_test {
namespace {

using namespace std::chrono_literals;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
using ferrun_gui::Rgb;
using ferrun_gui::app::Screenshot;
using ferrun_gui::testing::rgb_at;

// The program with its own environment, its output streams into one file.
class Program {
 public:
  Program(const std::map<std::string, std::string>& env, const std::filesystem::path& output) {
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = FERRUN_GUI_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code (128 + signal when killed), or none while it still runs at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

// The test's connection to the X server: finds the program's window, reads its pixels and
// moves and clicks the pointer through the XTEST extension.
class XSession {
 public:
  explicit XSession(int display) {
    display_ = XOpenDisplay((":" + std::to_string(display)).c_str());
  }
  ~XSession() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  bool connected() const { return display_ != nullptr; }

  // Waits for a viewable top-level window of that title.
  bool find_window(const std::string& title, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      ::Window root_return = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children,
                     &count) != 0) {
        for (unsigned int i = 0; i < count && window_ == 0; ++i) {
          char* name = nullptr;
          XWindowAttributes attributes;
          if (XFetchName(display_, children[i], &name) != 0 && name != nullptr) {
            if (title == name && XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable) {
              window_ = children[i];
            }
            XFree(name);
          }
        }
        if (children != nullptr) XFree(children);
      }
      if (window_ != 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  Screenshot grab() {
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, window_, &attributes);
    Screenshot shot;
    XImage* image = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return shot;
    shot.width = attributes.width;
    shot.height = attributes.height;
    shot.rgba.reserve(static_cast<std::size_t>(shot.width * shot.height * 4));
    const auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
      }
      return static_cast<std::uint8_t>((pixel >> shift) & 0xFF);
    };
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        shot.rgba.push_back(channel(pixel, image->red_mask));
        shot.rgba.push_back(channel(pixel, image->green_mask));
        shot.rgba.push_back(channel(pixel, image->blue_mask));
        shot.rgba.push_back(255);
      }
    }
    XDestroyImage(image);
    return shot;
  }

  // A left click at (x, y) of the window: moved there, pressed, released, with time for a
  // frame between the steps.
  void click(int x, int y) {
    move(x, y);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(150ms);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(150ms);
  }

  // Places the window at the screen's top left at this size (no window manager runs, so
  // the X server does it at once; the program draws the new size with its next frame).
  void resize(int width, int height) {
    XMoveResizeWindow(display_, window_, 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    XFlush(display_);
  }

  // Turns the wheel `steps` times down (or up) with the pointer at (x, y).
  void scroll(int x, int y, int steps, bool down = true) {
    move(x, y);
    const unsigned int wheel = down ? 5 : 4;
    for (int i = 0; i < steps; ++i) {
      XTestFakeButtonEvent(display_, wheel, True, CurrentTime);
      XTestFakeButtonEvent(display_, wheel, False, CurrentTime);
      XFlush(display_);
      std::this_thread::sleep_for(20ms);
    }
  }

  void move(int x, int y) {
    int root_x = 0, root_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &root_x, &root_y,
                          &child);
    XTestFakeMotionEvent(display_, DefaultScreen(display_), root_x, root_y, CurrentTime);
    XFlush(display_);
    std::this_thread::sleep_for(150ms);
  }

 private:
  ::Display* display_ = nullptr;
  ::Window window_ = 0;
};

// Grabs until `done` holds for a picture, up to the limit; the last picture.
template <class Done>
Screenshot grab_until(XSession& x, std::chrono::seconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  Screenshot shot = x.grab();
  while (!done(shot) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(250ms);
    shot = x.grab();
  }
  return shot;
}

// A pixel of a picture (a thumbnail of the demo's test pattern) rather than of the
// window's own muted colours.
bool vivid(Rgb c) {
  const int hi = std::max({c.r, c.g, c.b});
  const int lo = std::min({c.r, c.g, c.b});
  return hi - lo > 120;
}

// The thumbnails in the left half of the central panel: bands of rows with 8 or more
// vivid pixels each, at least 12 rows high (a thumbnail is 36); `left` is where the first
// band's vivid pixels begin.
std::vector<std::pair<int, int>> thumbnail_runs(const Screenshot& shot, int& left) {
  std::vector<std::pair<int, int>> runs;
  left = -1;
  int start = -1;
  for (int y = 0; y <= shot.height; ++y) {
    int n = 0;
    int first = -1;
    for (int x = 190; y < shot.height && x < shot.width / 2; ++x) {
      if (!vivid(rgb_at(shot, x, y))) continue;
      if (first < 0) first = x;
      ++n;
    }
    const bool on = n >= 8;
    if (on && start < 0) start = y;
    if (on && runs.empty() && (left < 0 || first < left)) left = first;
    if (!on && start >= 0) {
      if (y - start >= 12) runs.emplace_back(start, y);
      start = -1;
    }
  }
  return runs;
}

// The widest run of vivid pixels in one row of the right half, between rows y0 and y1:
// the details pane's own thumbnail, once the pane is laid out.
int widest_vivid_run(const Screenshot& shot, int y0, int y1) {
  int widest = 0;
  for (int y = y0; y < y1; ++y) {
    int run = 0;
    for (int x = shot.width / 2; x < shot.width; ++x) {
      run = vivid(rgb_at(shot, x, y)) ? run + 1 : 0;
      widest = std::max(widest, run);
    }
  }
  return widest;
}

int count_near(const Screenshot& shot, Rgb color, int x0, int y0, int x1, int y1) {
  const auto close = [](int a, int b) { return a - b <= 2 && b - a <= 2; };
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const Rgb c = rgb_at(shot, x, y);
      n += close(c.r, color.r) && close(c.g, color.g) && close(c.b, color.b) ? 1 : 0;
    }
  }
  return n;
}

// `color` at its alpha over `under`.
Rgb over(Rgb color, Rgb under) {
  const auto mix = [&](std::uint8_t c, std::uint8_t u) {
    return static_cast<std::uint8_t>((c * color.a + u * (255 - color.a) + 127) / 255);
  };
  return {mix(color.r, under.r), mix(color.g, under.g), mix(color.b, under.b)};
}

// The first row at or below `from` (up: above) in column `x` of exactly that colour.
std::optional<int> first_row(const Screenshot& shot, int x, int from, int to, Rgb color) {
  const int step = to >= from ? 1 : -1;
  for (int y = from; y != to; y += step) {
    if (rgb_at(shot, x, y) == color) return y;
  }
  return std::nullopt;
}

// Processes whose parent is this test process, other than its X server: what the
// program leaves behind is handed to this process while it is a subreaper.
std::vector<std::string> children_left() {
  std::vector<std::string> left;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, command, parent;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) command = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) parent = line.substr(line.find_first_not_of(" \t", 5));
    }
    if (parent == self && command != "Xvfb") left.push_back(name + " " + command);
  }
  return left;
}

// The window's layout as the tests of its frame know it.
constexpr int kNavWidth = 184;
constexpr int kNavEntryPitch = 32;  // 30 high, 2 apart
constexpr int kCardContentLeft = kNavWidth + 18 + 12;

TEST(WindowProgram, TheDemoLibraryDetailsSelfTestAndQuitAsAUserWould) {
  const auto demo = ferrun_cli::testing::demo_clips_folder();
  ASSERT_TRUE(demo.has_value()) << demo.error();
  const auto display = ferrun_gui::testing::test_display();
  ASSERT_TRUE(display) << display.error();

  TempDir home;
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  env["HOME"] = home.path().string();
  env["XDG_CONFIG_HOME"] = (home / "config").string();
  env["XDG_DATA_HOME"] = (home / "data").string();
  env["DISPLAY"] = ":" + std::to_string(*display);
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  // Mesa's driver, unloaded at the end, keeps allocations the leak check cannot name.
  env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":detect_leaks=0";
  const std::filesystem::path data = home / "data" / "Quorvel Server";

  // The demo folder with its short clips shown, on loopback only and never announced.
  ferrun_core::settings::Settings settings;
  settings.folders = {{*demo, true}};
  settings.library.hide_short_clips_under_sec = 0;
  settings.network.port = 0;
  settings.network.advertise_bonjour = false;
  settings.network.accept_only_local_clients = true;
  settings.app.theme = ferrun_core::settings::ThemePreference::Light;
  write_file(home / "config" / "Quorvel Server" / "settings.json",
             ferrun_core::settings::settings_to_json(settings).value());

  // What the program leaves running when it ends comes to this process.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoSubreaper {
    ~NoSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } no_subreaper;

  const auto output = home / "program.out";
  Program program(env, output);
  ASSERT_TRUE(program.started());
  XSession x(*display);
  ASSERT_TRUE(x.connected());
  ASSERT_TRUE(x.find_window("Quorvel Server", 60s)) << read_file(output);
  const auto shots = ferrun_gui::testing::screenshot_dir();
  const auto& p = ferrun_gui::light_palette();

  // The Library page fills with the four titles (one of them in two parts), each with
  // the thumbnail of its test pattern.
  int thumb_x = -1;
  auto library = grab_until(
      x, 120s, [&](const Screenshot& shot) { return thumbnail_runs(shot, thumb_x).size() >= 4; });
  ferrun_gui::testing::save_png(library, shots / "window_program_library.png");
  const auto thumbs = thumbnail_runs(library, thumb_x);
  ASSERT_EQ(thumbs.size(), 4u) << "thumbnails from x " << thumb_x << "; "
                               << read_file(data / "logs" / "server.log");
  // The selected page's accent bar: Library, the first entry.
  const auto bar = first_row(library, 11, 30, 200, p.accent);
  ASSERT_TRUE(bar);

  // A click on the first title's row, right of its thumbnail, opens its details below the
  // table.
  const int row_y = (thumbs[0].first + thumbs[0].second) / 2;
  x.click(thumb_x + 300, row_y);
  const int lower = library.height * 2 / 3;
  const auto changed_below = [&](const Screenshot& shot) {
    int n = 0;
    for (int y = lower; y < shot.height - 40; ++y) {
      for (int col = kNavWidth; col < shot.width; ++col) {
        n += rgb_at(shot, col, y) == rgb_at(library, col, y) ? 0 : 1;
      }
    }
    return n;
  };
  // Laid out whole with no further input: its thumbnail (192 wide) is drawn at full width,
  // not squeezed into a column still being measured.
  const auto laid_out = [&](const Screenshot& shot) {
    return changed_below(shot) > 5000 && widest_vivid_run(shot, lower, shot.height - 40) >= 150;
  };
  const auto details = grab_until(x, 10s, laid_out);
  ferrun_gui::testing::save_png(details, shots / "window_program_details.png");
  EXPECT_GT(changed_below(details), 5000) << "no details pane";
  EXPECT_GE(widest_vivid_run(details, lower, details.height - 40), 150)
      << "the details pane was left half laid out";

  // The Diagnostics page, the sixth entry; its first plain button at the cards' left
  // edge is "Run the self-test" (the Tools and firewall cards have none there).
  x.click(90, *bar - 5 + 5 * kNavEntryPitch + 15);
  const auto diagnostics = grab_until(x, 10s, [&](const Screenshot& shot) {
    return first_row(shot, 11, 30, 400, p.accent) == *bar + 5 * kNavEntryPitch;
  });
  ferrun_gui::testing::save_png(diagnostics, shots / "window_program_diagnostics.png");
  ASSERT_EQ(first_row(diagnostics, 11, 30, 400, p.accent), *bar + 5 * kNavEntryPitch)
      << "the Diagnostics entry is not selected";
  const Rgb button{241, 238, 230};
  const auto run_button =
      first_row(diagnostics, kCardContentLeft + 10, 60, diagnostics.height - 40, button);
  ASSERT_TRUE(run_button) << "no self-test button";
  const Rgb pass_fill = over(ferrun_gui::soft_fill(p, p.good), p.surface);
  const auto pills = [&](const Screenshot& shot) {
    return count_near(shot, pass_fill, kNavWidth, 0, shot.width, shot.height - 40);
  };
  const int pills_before = pills(diagnostics);
  x.click(kCardContentLeft + 20, *run_button + 8);
  // Three or more green "pass" pills more than before, and it stays so.
  auto tested = grab_until(
      x, 60s, [&](const Screenshot& shot) { return pills(shot) > pills_before + 3 * 300; });
  ferrun_gui::testing::save_png(tested, shots / "window_program_selftest.png");
  EXPECT_GT(pills(tested), pills_before + 3 * 300) << "no self-test rows";

  // Every page at the smallest and at a large size, and the Transport page scrolled to its
  // end, as pictures to look at.
  const char* const pages[] = {"library",   "folders",  "connections",
                               "transport", "settings", "diagnostics"};
  const int default_width = tested.width, default_height = tested.height;
  for (const auto& [width, height] : {std::pair{860, 520}, std::pair{1600, 1000}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    x.resize(width, height);
    for (int page = 0; page < 6; ++page) {
      x.click(90, *bar - 5 + page * kNavEntryPitch + 15);
      const auto shown = [&](const Screenshot& shot) {
        return shot.width == width && shot.height == height &&
               first_row(shot, 11, 30, 400, p.accent) == *bar + page * kNavEntryPitch;
      };
      const bool transport = std::string_view(pages[page]) == "transport";
      // From the top of the page, which keeps where it was scrolled to.
      if (transport) {
        x.scroll(width / 2, height / 2, 40, false);
        std::this_thread::sleep_for(500ms);
      }
      auto shot = grab_until(x, 10s, shown);
      const std::string name = std::string("window_program_") + pages[page] + "_" +
                               std::to_string(width) + "x" + std::to_string(height);
      ferrun_gui::testing::save_png(shot, shots / (name + ".png"));
      EXPECT_TRUE(shown(shot)) << name;
      if (transport) {
        x.scroll(width / 2, height / 2, 40);
        std::this_thread::sleep_for(500ms);
        const Screenshot end = x.grab();
        ferrun_gui::testing::save_png(end, shots / (name + "_end.png"));
        // Only the smallest window is too low for the whole page.
        if (height == 520) {
          EXPECT_NE(end.rgba, shot.rgba) << "the Transport page did not scroll";
        }
      }
    }
  }
  x.resize(default_width, default_height);
  x.click(90, *bar - 5 + 5 * kNavEntryPitch + 15);
  tested = grab_until(x, 10s, [&](const Screenshot& shot) {
    return shot.width == default_width && shot.height == default_height &&
           first_row(shot, 30, shot.height - 1, shot.height - 120, button).has_value();
  });

  // "Quit" at the foot of the navigation.
  const auto quit = first_row(tested, 30, tested.height - 1, tested.height - 120, button);
  ASSERT_TRUE(quit) << "no Quit button";
  x.click(30, *quit - 8);
  const auto code = program.wait_exit(60s);
  ASSERT_TRUE(code) << "still running after Quit";
  EXPECT_EQ(*code, 0) << read_file(output);
  const auto log = read_file(data / "logs" / "server.log");
  EXPECT_NE(log.find("backend stopped"), std::string::npos) << log;
  ASSERT_TRUE(std::filesystem::exists(data / "library.json"));
  EXPECT_NE(read_file(data / "library.json").find("Demo Harbour VR180 SBS.mp4"), std::string::npos);
  EXPECT_EQ(children_left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace programs::window::window_program_test
