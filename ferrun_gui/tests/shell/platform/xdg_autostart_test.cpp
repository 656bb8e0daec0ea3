// The XDG autostart entry on a temporary config folder.
#include "ferrun_gui/shell/platform/xdg_autostart.hpp"

#include <map>

#include <gtest/gtest.h>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/env_lookup.hpp"

namespace ferrun_gui::platform::xdg_autostart_test {
namespace {

using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

using ferrun_gui::testing::env_of;

// Checks start at log-in on Linux, from the choice of the desktop entry's path through writing,
// reading back and removing the file. Environment lookups are passed in and entries live in
// temporary folders, so the user's real configuration is not touched. A path taken from the
// environment goes to an XdgAutostart, whose set writes or removes the entry and whose query
// returns its Exec value. The parser of that value and the backend built straight from the
// environment are also checked on their own.
TEST(AutostartEntryPath, ConfigHomeWhenAbsoluteElseHome) {
  EXPECT_EQ(autostart_entry_path(env_of({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}})).value(),
            "/c/autostart/com.quorvel.server.desktop");
  // A relative XDG_CONFIG_HOME is passed over as if unset, and the path is built from HOME
  // instead.
  EXPECT_EQ(autostart_entry_path(env_of({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}})).value(),
            "/h/.config/autostart/com.quorvel.server.desktop");
  EXPECT_EQ(autostart_entry_path(env_of({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})).value(),
            "/h/.config/autostart/com.quorvel.server.desktop");
  // With neither variable there is no folder to build on, so the result is an error and not a
  // relative path.
  EXPECT_FALSE(autostart_entry_path(env_of({})));
}

TEST(XdgAutostart, EnableQueryToggleAndDisable) {
  TempDir config;
  const auto entry = autostart_entry_path(env_of({{"XDG_CONFIG_HOME", config.path().string()}}));
  ASSERT_TRUE(entry);
  XdgAutostart autostart(*entry);
  // A missing file is a plain "no", not an error.
  EXPECT_EQ(autostart.is_registered().value(), false);

  // The second argument chooses between writing and removing the entry, and the third adds
  // --minimized. The folder autostart does not exist yet, so set has to make it.
  ASSERT_TRUE(autostart.set("/opt/Quorvel Server/QuorvelServer", true, true));
  EXPECT_EQ(read_file(config / "autostart" / "com.quorvel.server.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvel Server\n"
            "Exec=\"/opt/Quorvel Server/QuorvelServer\" --minimized\n"
            "Terminal=false\n");
  EXPECT_EQ(autostart.query().value(), "\"/opt/Quorvel Server/QuorvelServer\" --minimized");
  EXPECT_EQ(autostart.is_registered().value(), true);

  // Setting an entry that already exists rewrites it, so the old --minimized does not linger.
  ASSERT_TRUE(autostart.set("/opt/Quorvel Server/QuorvelServer", true, false));
  EXPECT_EQ(autostart.query().value(), "\"/opt/Quorvel Server/QuorvelServer\"");

  ASSERT_TRUE(autostart.set("/opt/Quorvel Server/QuorvelServer", false, false));
  EXPECT_FALSE(std::filesystem::exists(*entry));
  EXPECT_EQ(autostart.is_registered().value(), false);
  // Nothing left to remove: success, and nothing made.
  ASSERT_TRUE(autostart.set("/opt/Quorvel Server/QuorvelServer", false, false));
  // The folder itself stays, with no leftover file in it.
  EXPECT_TRUE(std::filesystem::is_empty(config / "autostart"));
}

TEST(XdgAutostart, AnyPathSurvivesTheEntrysQuotingAndEscapes) {
  TempDir config;
  XdgAutostart autostart(config / "autostart" / "q.desktop");
  // Two layers of escaping meet here. Quoting for Exec puts a backslash before quotes, backticks,
  // dollars and backslashes, then the entry's string escapes double each backslash and write the
  // tab as \t. So the single backslash in the path becomes two, then four in the file, and the
  // percent sign is doubled.
  const std::filesystem::path odd = "/o \"q\"/$HOME/`x`/back\\slash/100%/tab\tend";
  ASSERT_TRUE(autostart.set(odd, true, false));
  const auto text = read_file(config / "autostart" / "q.desktop");
  EXPECT_NE(
      text.find(
          "Exec=\"/o \\\\\"q\\\\\"/\\\\$HOME/\\\\`x\\\\`/back\\\\\\\\slash/100%%/tab\\tend\"\n"),
      std::string::npos)
      << text;
  // Reading back undoes only the string escapes: the result still carries the Exec quoting.
  EXPECT_EQ(autostart.query().value(), desktop_exec_value(odd, false));
}

TEST(XdgAutostart, AnEntryWithoutExecIsNoRegistrationAndIsLeftAlone) {
  TempDir config;
  const auto entry = config / "autostart" / "q.desktop";
  // The Exec here belongs to another group, so it must not count as a registration. Turning the
  // start off then succeeds without deleting a file that someone else wrote.
  write_file(entry, "[Other]\nExec=x\n[Desktop Entry]\nName=someone else's\n");
  XdgAutostart autostart(entry);
  EXPECT_EQ(autostart.is_registered().value(), false);
  ASSERT_TRUE(autostart.set("/q", false, false));
  EXPECT_TRUE(std::filesystem::exists(entry));
}

TEST(XdgAutostart, AFolderThatCannotBeMadeFailsWithTheRegisterText) {
  TempDir config;
  // A plain file where the folder should be makes creating it fail, even for root.
  write_file(config / "autostart", "a file");
  XdgAutostart autostart(config / "autostart" / "q.desktop");
  const auto set = autostart.set("/q", true, false);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("could not register the start at log-in: "))
      << set.error().message();
}

TEST(DesktopEntryExec, ReadsTheExecOfTheMainGroup) {
  // Carriage returns and blanks around the equals sign are not part of the value.
  EXPECT_EQ(desktop_entry_exec("[Desktop Entry]\r\nExec = \"/a b\" --minimized\r\n"),
            "\"/a b\" --minimized");
  // The key has to match whole: Executable only begins with Exec.
  EXPECT_EQ(desktop_entry_exec("[Desktop Entry]\nExecutable=x\nExec=y\n"), "y");
  EXPECT_EQ(desktop_entry_exec("Exec=outside any group\n"), std::nullopt);
  // In the file's own text, a doubled backslash reads as one and \s reads as a space.
  EXPECT_EQ(desktop_entry_exec("[Desktop Entry]\nExec=a\\\\b\\sc\n"), "a\\b c");
}

TEST(OwnProgramPath, IsThisProgramsFile) {
  const auto path = own_program_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // This is the name of the test executable, so renaming that build target means changing it here.
  EXPECT_EQ(path->filename(), "ferrun_gui_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(AutostartBackendFromEnv, RegistersAtTheEnvironmentsEntry) {
  TempDir config;
  auto backend = autostart_backend_from_env(env_of({{"XDG_CONFIG_HOME", config.path().string()}}));
  ASSERT_TRUE(backend);
  ASSERT_TRUE((*backend)->set("/q", true, false));
  EXPECT_TRUE(std::filesystem::exists(config / "autostart" / "com.quorvel.server.desktop"));
  EXPECT_FALSE(autostart_backend_from_env(env_of({})));
}

}  // namespace
}  // namespace ferrun_gui::platform::xdg_autostart_test
