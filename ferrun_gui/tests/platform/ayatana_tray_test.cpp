// The Linux tray: no tray without a StatusNotifier host on the session bus, the indicator
// library loaded or refused with its reason, and the icon's PNG file, written once.
#include "ferrun_gui/platform/ayatana_tray.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>

#include <cstdio>
#include <map>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/env_lookup.hpp"

namespace ferrun_gui::platform::ayatana_tray_test {
namespace {

using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;

using ferrun_gui::testing::env_of;

tray::TrayMenu menu() {
  return {{{"Show window", false}}, "Quorvel Server", tray::tray_icon_pixels()};
}

TEST(AyatanaTray, NoSessionBusMeansNoTray) {
  TempDir dir;
  AyatanaTray platform(dir.path(), env_of({}));
  tray::TrayHandlerSlots slots;
  const auto made = platform.create(menu(), slots);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "no tray host: no session bus");
  EXPECT_FALSE(std::filesystem::exists(dir / "quorvel-server-tray.png"));
  platform.dispatch();  // nothing started: nothing to run
}

TEST(AyatanaTray, ABusWithoutATrayHostMeansNoTray) {
  // A private session bus of our own (a Unix socket), on which no tray host listens.
  FILE* daemon =
      ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
  ASSERT_NE(daemon, nullptr);
  char address[512] = {};
  char pid_text[32] = {};
  const bool started = std::fgets(address, sizeof address, daemon) != nullptr &&
                       std::fgets(pid_text, sizeof pid_text, daemon) != nullptr;
  ::pclose(daemon);
  if (!started) GTEST_SKIP() << "no dbus-daemon here";
  std::string bus(address);
  while (!bus.empty() && bus.back() == '\n') bus.pop_back();
  const int pid = std::atoi(pid_text);
  ASSERT_GT(pid, 0);

  TempDir dir;
  AyatanaTray platform(dir.path(), env_of({{"DBUS_SESSION_BUS_ADDRESS", bus}}));
  tray::TrayHandlerSlots slots;
  const auto made = platform.create(menu(), slots);
  ::kill(pid, SIGTERM);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "no tray host is running on the session bus");
}

TEST(AyatanaTray, AnUnreachableBusMeansNoTray) {
  TempDir dir;
  const auto socket = (dir / "missing-bus").string();
  AyatanaTray platform(dir.path(), env_of({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket}}));
  tray::TrayHandlerSlots slots;
  const auto made = platform.create(menu(), slots);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().starts_with("no tray host: ")) << made.error();
}

TEST(AyatanaTray, TheIndicatorLibraryLoadsWithEveryFunctionOrSaysWhyNot) {
  // The installed library: every name the tray calls resolves, so a misspelt or vanished
  // symbol shows here rather than as a tray that never appears.
  const auto real = indicator_library_load(kIndicatorLibrary);
  ASSERT_TRUE(real.has_value()) << real.error();
  EXPECT_NE((*real)->init_check, nullptr);
  EXPECT_NE((*real)->indicator_set_title, nullptr);

  const auto missing = indicator_library_load("libquorvel-no-such-indicator.so.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "no tray: the indicator library (libquorvel-no-such-indicator.so.1) is not installed");

  // A library without the indicator's functions (the C library) is refused by name.
  const auto foreign = indicator_library_load("libc.so.6");
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), "no tray: the indicator library (libc.so.6) lacks gtk_init_check");
}

TEST(AyatanaTray, TheIconFileIsWrittenOnce) {
  TempDir dir;
  const auto icon_dir = dir / "cache" / "tray";
  const auto pixels = tray::tray_icon_pixels();
  const auto written = tray_icon_png_write(icon_dir, pixels);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, icon_dir / "quorvel-server-tray.png");
  EXPECT_FALSE(std::filesystem::exists(icon_dir / "quorvel-server-tray.png.tmp"));

  const auto png = read_file(*written);
  int width = 0, height = 0, channels = 0;
  auto* decoded =
      stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                            static_cast<int>(png.size()), &width, &height, &channels, 4);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 32);
  EXPECT_EQ(channels, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded, decoded + 4096), pixels);
  stbi_image_free(decoded);

  // A later start keeps the file as it is.
  const auto again = tray_icon_png_write(icon_dir, tray::IconPixels(4096, 0xFF));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(*again), png);

  EXPECT_FALSE(tray_icon_png_write(dir / "other", tray::IconPixels(12, 0)).has_value());
}

}  // namespace
}  // namespace ferrun_gui::platform::ayatana_tray_test
