// The Linux tray: no tray without a StatusNotifier host on the session bus, the indicator
// library loaded or refused with its reason, and the icon's PNG file, written once.
#include "ferrun_gui/shell/platform/ayatana_tray.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gio/gio.h>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/env_lookup.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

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

// A private session bus of our own (a Unix socket); ended with the test.
struct PrivateBus {
  std::string address;
  int pid = 0;
  PrivateBus() {
    FILE* daemon =
        ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (daemon == nullptr) return;
    char line[512] = {};
    char pid_text[32] = {};
    if (std::fgets(line, sizeof line, daemon) != nullptr &&
        std::fgets(pid_text, sizeof pid_text, daemon) != nullptr) {
      address = line;
      while (!address.empty() && address.back() == '\n') address.pop_back();
      pid = std::atoi(pid_text);
    }
    ::pclose(daemon);
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

TEST(AyatanaTray, ABusWithoutATrayHostMeansNoTray) {
  const PrivateBus bus;
  ASSERT_GT(bus.pid, 0) << "dbus-daemon did not start";
  TempDir dir;
  AyatanaTray platform(dir.path(), env_of({{"DBUS_SESSION_BUS_ADDRESS", bus.address}}));
  tray::TrayHandlerSlots slots;
  const auto made = platform.create(menu(), slots);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "no tray host is running on the session bus");
}

// The toolkit, once started, stays in its process with caches it never frees: the tray is
// made in a child of the test, which reports by its exit code and ends without the leak
// check.
TEST(AyatanaTray, WithATrayHostOnTheBusTheMenuIsMadeAndItsMarksFollow) {
  const PrivateBus bus;
  ASSERT_GT(bus.pid, 0) << "dbus-daemon did not start";
  const auto display = ferrun_gui::testing::test_display();
  ASSERT_TRUE(display.has_value()) << display.error();
  TempDir dir;
  const auto made_in_child = [&] {
    // The child's own bus daemon and folder go with it (it ends without destructors).
    const auto leave = [&](int code) {
      ::kill(bus.pid, SIGTERM);
      std::error_code ec;
      std::filesystem::remove_all(dir.path(), ec);
      std::_Exit(code);
    };
    const auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      leave(1);
    };
    // The indicator finds its bus in the process's environment, as in a desktop session.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    // A stand-in tray host: the watcher's name, owned on the private bus.
    GError* error = nullptr;
    GDBusConnection* host = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (host == nullptr) fail(error->message);
    GVariant* owned = g_dbus_connection_call_sync(
        host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (owned == nullptr) fail(error->message);

    AyatanaTray platform(dir.path(), env_of({{"DBUS_SESSION_BUS_ADDRESS", bus.address}}));
    tray::TrayHandlerSlots slots;
    const tray::TrayMenu with_mark{{{"Show window", false}, {"Start at login", true}},
                                   "Quorvel Server",
                                   tray::tray_icon_pixels()};
    auto made = platform.create(with_mark, slots);
    if (!made) fail(made.error());
    auto& icon = **made;
    if (icon.item_ids() != std::vector<std::string>{"item-0", "item-1"}) fail("item ids");
    if (icon.checked("item-1")) fail("marked before it was set");
    icon.set_checked("item-1", true);
    if (!icon.checked("item-1")) fail("the mark was not set");
    icon.set_checked("item-1", false);
    if (icon.checked("item-1")) fail("the mark was not taken off");
    // A plain item carries no mark, whatever it is told.
    icon.set_checked("item-0", true);
    if (icon.checked("item-0")) fail("a plain item took a mark");
    if (!icon.set_tooltip("Quorvel Server: 2 clients")) fail("tooltip");
    platform.dispatch();
    if (!std::filesystem::exists(dir / "quorvel-server-tray.png")) fail("no icon file");
    made->reset();
    leave(0);
  };
  // An earlier test of this process may have started GLib's D-Bus thread, which a fork
  // does not copy: a forked child would wait on it until the call times out. The child
  // runs this test anew in a fresh process instead.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(made_in_child(), ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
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
