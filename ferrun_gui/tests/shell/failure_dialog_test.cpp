// The failure dialog on Linux: standard error always, zenity only with a display and zenity
// on PATH, run from an argument vector so that no text is read by a shell.
#include "ferrun_gui/shell/failure_dialog.hpp"

#include <sys/stat.h>

#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/env_lookup.hpp"

namespace ferrun_gui::failure_dialog_test {
namespace {

using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

using ferrun_gui::testing::env_of;

// A zenity that writes its arguments, one a line, where the test reads them.
std::filesystem::path fake_zenity(const TempDir& dir) {
  const auto bin = dir / "bin";
  // Each argument is followed by a line "--", so the boundaries between arguments can be seen even
  // when one contains line breaks. The redirection creates the args file as soon as the script
  // runs, so a missing file proves that it was not started.
  write_file(bin / "zenity", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" +
                                 (dir / "args").string() + "'\n");
  ::chmod((bin / "zenity").c_str(), 0755);
  return bin;
}

TEST(FailureDialog, ZenityOnlyWithADisplayAndTheProgramOnPath) {
  TempDir dir;
  const auto bin = fake_zenity(dir);
  // Unlike the script in bin, this one is not given the execute bit.
  write_file(dir / "other" / "zenity", "not executable");
  struct Case {
    std::map<std::string, std::string> env;
    bool shown;
  };
  // An empty DISPLAY counts as none, and either display variable is enough. The search passes over
  // a zenity that cannot be executed and an empty PATH entry, and goes on to bin. The relative
  // entry "bin" yields no command.
  const std::vector<Case> cases = {
      {{{"PATH", bin.string()}}, false},
      {{{"PATH", bin.string()}, {"DISPLAY", ""}}, false},
      {{{"PATH", bin.string()}, {"DISPLAY", ":0"}}, true},
      {{{"PATH", bin.string()}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"DISPLAY", ":0"}}, false},
      {{{"PATH", (dir / "other").string()}, {"DISPLAY", ":0"}}, false},
      {{{"PATH", (dir / "other").string() + "::" + bin.string()}, {"DISPLAY", ":0"}}, true},
      {{{"PATH", "bin"}, {"DISPLAY", ":0"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.contains("PATH") ? c.env.at("PATH") : "(no PATH)");
    const auto command = zenity_dialog_command(env_of(c.env), "body");
    ASSERT_EQ(command.has_value(), c.shown);
    if (command) {
      // The command holds the full path that the search found, not the bare name.
      EXPECT_EQ(command->front(), (bin / "zenity").string());
    }
  }
}

TEST(FailureDialog, TheTextGoesToStandardErrorAndToZenityAsOneArgument) {
  TempDir dir;
  const auto bin = fake_zenity(dir);
  // A shell would expand the substitution and the backticks and eat the quotes, so any pass
  // through one would change the text.
  const std::string body = failure_dialog_body("no \"GL\"; $(touch x) `y`");
  std::ostringstream err;
  // The args file is read right after this call, so the test relies on zenity having finished by
  // the time it returns.
  show_failure_dialog(env_of({{"PATH", bin.string()}, {"DISPLAY", ":0"}}), body, err);
  EXPECT_EQ(err.str(), body + "\n");
  // Exactly four arguments are expected. With --no-markup zenity shows the text literally, so
  // characters such as < or & need no escaping.
  EXPECT_EQ(read_file(dir / "args"),
            "--error\n--\n--no-markup\n--\n--title=Quorvel Server\n--\n--text=" + body + "\n--\n");
}

TEST(FailureDialog, WithoutADisplayOnlyStandardError) {
  TempDir dir;
  const auto bin = fake_zenity(dir);
  std::ostringstream err;
  show_failure_dialog(env_of({{"PATH", bin.string()}}), "text", err);
  EXPECT_EQ(err.str(), "text\n");
  // The fake is on PATH here, so only the missing display can have kept it from running.
  EXPECT_FALSE(std::filesystem::exists(dir / "args"));
}

}  // namespace
}  // namespace ferrun_gui::failure_dialog_test
