/*
 * Runs default_device_name_from against tables of environment variables and hostname results, then
 * against the machine's real hostname program. Both sources are passed in as callables, so the
 * cases need no change to the process environment. COMPUTERNAME is tried before HOSTNAME, the
 * program's output comes after both, and "PC" is the answer when none of them is usable.
 */
#include "ferrun_gui/compose/device_name.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "ferrun_gui/compose/platform/hostname.hpp"

namespace ferrun_gui::compose::device_name_test {
namespace {

struct NameCase {
  std::string name;
  std::map<std::string, std::string> env;
  // nullopt means that the program could not be started; otherwise the exit code comes first, then
  // the raw output.
  std::optional<HostnameOutput> hostname;
  std::string expected;
  bool asks_hostname;
};

TEST(DefaultDeviceName, FirstUsableSourceWins) {
  const std::string invalid_utf8 = "\xff\xfe";
  const std::vector<NameCase> cases = {
      {"computer name kept with its blanks",
       {{"COMPUTERNAME", "  Desk PC "}, {"HOSTNAME", "h"}},
       HostnameOutput{0, "other\n"},
       "  Desk PC ",
       false},
      {"blank computer name skipped",
       {{"COMPUTERNAME", " \t "}, {"HOSTNAME", "box"}},
       HostnameOutput{0, "other\n"},
       "box",
       false},
      {"empty computer name skipped",
       {{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}},
       std::nullopt,
       "box",
       false},
      {"computer name not UTF-8 skipped",
       {{"COMPUTERNAME", invalid_utf8}},
       HostnameOutput{0, "h"},
       "h",
       true},
      {"unicode blanks only skipped",
       {{"HOSTNAME", "\u3000\u00a0"}},
       HostnameOutput{0, "h\n"},
       "h",
       true},
      {"hostname output trimmed", {}, HostnameOutput{0, " studio\r\n"}, "studio", true},
      {"hostname failing", {}, HostnameOutput{1, "studio\n"}, "PC", true},
      {"hostname printing blanks", {}, HostnameOutput{0, " \n"}, "PC", true},
      {"hostname output not UTF-8", {}, HostnameOutput{0, invalid_utf8}, "PC", true},
      {"hostname not started", {}, std::nullopt, "PC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = [&](std::string_view key) -> std::optional<std::string> {
      auto it = c.env.find(std::string(key));
      // An absent key gives nullopt while a key set to "" gives an empty string, so the table can
      // tell unset from empty.
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    int runs = 0;
    auto hostname = [&] {
      ++runs;
      return c.hostname;
    };
    EXPECT_EQ(default_device_name_from(env, hostname), c.expected);
    // The program must not run when a variable already gave the name, and must not run twice when
    // none did.
    EXPECT_EQ(runs, c.asks_hostname ? 1 : 0);
  }
}

// The system's own "hostname" names this machine as the kernel does.
TEST(DefaultDeviceName, SystemHostnameProgramIsRead) {
  char buffer[256] = {};
  // The last byte stays zero, so the buffer ends as a string even if a long name is cut without a
  // terminator.
  ASSERT_EQ(::gethostname(buffer, sizeof buffer - 1), 0);
  auto run = platform::run_hostname();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 0);
  // With no variables set, the result has to come from the program.
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(default_device_name_from(none, platform::run_hostname), std::string(buffer));
}

}  // namespace
}  // namespace ferrun_gui::compose::device_name_test
