// The pieces of "serve" checked in-process: the run's settings (one-run changes, never
// saved), the status lines, and a Ctrl+C listener that cannot be installed, after which
// the backend is still shut down in order.
#include "ferrun_cli/serve.hpp"

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "ferrun_cli/dirs.hpp"
#include "ferrun_cli/testing/demo_clips.hpp"
#include "ferrun_cli/testing/http_get.hpp"
#include "ferrun_cli/testing/runtime.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_cli::serve_test {
namespace {

using ferrun_core::settings::LibraryFolder;
using ferrun_core::settings::Settings;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;
namespace ip = boost::asio::ip;

// value() throws when the settings cannot be turned into text, so a test stops there instead of
// saving and comparing something meaningless.
std::string settings_text(const Settings& settings) {
  return ferrun_core::settings::settings_to_json(settings).value();
}

// Runs serve_settings on a saved file with a port and folders given for one run, then compares the
// file with the text first written.
TEST(ServeSettings, OneRunChangesAreAppliedAndNeverSaved) {
  TempDir tmp;
  Settings saved;
  saved.folders = {LibraryFolder{"/v/Videos", false}, LibraryFolder{"/v/Kept", true}};
  saved.network.port = 47810;
  const auto text = settings_text(saved);
  write_file(tmp / "d/config/settings.json", text);

  ServeArgs args;
  // Of the four paths two are new. "/v/Videos/" matches the saved entry and "/v/new//" matches
  // "/v/new", so the two saved folders grow to four.
  args.folders = {"/v/Videos/", "/v/new", "/v/new//", "/v/Kept/../Kept"};
  // 0 is a port given by the user, not a missing one, so it must replace the saved 47810.
  args.port = 0;
  testing::CommandRuntime runtime;
  auto run =
      runtime.block_on(serve_settings(args, cli_data_dir_paths(tmp / "d"), runtime.context()));
  // The outer value says the command finished under the runtime, the inner one holds its settings
  // or its error. Both are checked before `**run` unwraps them.
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value()) << cli_error_display(run->error());
  const Settings& s = **run;
  EXPECT_EQ(s.network.port, 0);
  // The saved disabled folder stays disabled; inner parts are compared as written.
  const std::vector<LibraryFolder> expected = {
      {"/v/Videos", false}, {"/v/Kept", true}, {"/v/new", true}, {"/v/Kept/../Kept", true}};
  EXPECT_TRUE(ferrun_core::settings::folders_equal(s.folders, expected))
      << ferrun_core::settings::settings_debug_fmt(s);
  EXPECT_EQ(read_file(tmp / "d/config/settings.json"), text);
}

TEST(ServeSettings, WithoutPortTheSavedOneStands) {
  TempDir tmp;
  Settings saved;
  saved.network.port = 47810;
  write_file(tmp / "d/config/settings.json", settings_text(saved));
  testing::CommandRuntime runtime;
  // Empty arguments carry no port and no folders, so the file alone decides the result.
  auto run = runtime.block_on(serve_settings({}, cli_data_dir_paths(tmp / "d"), runtime.context()));
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->network.port, 47810);
  EXPECT_TRUE((*run)->folders.empty());
}

TEST(ServeSettings, DemoClipsJoinTheFoldersAndShortClipsAreListed) {
  const auto demo = testing::demo_clips_folder();
  ASSERT_TRUE(demo.has_value()) << demo.error();
  TempDir tmp;
  ServeArgs args;
  args.folders = {"/v/mine"};
  // The demo folder is expected after the folder named in the arguments, both enabled.
  args.demo_folder = DemoFolder{*demo};
  testing::CommandRuntime runtime;
  auto run =
      runtime.block_on(serve_settings(args, cli_data_dir_paths(tmp / "d"), runtime.context()));
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(run->has_value()) << cli_error_display(run->error());
  EXPECT_TRUE(ferrun_core::settings::folders_equal(
      (*run)->folders, {LibraryFolder{"/v/mine", true}, LibraryFolder{*demo, true}}));
  EXPECT_EQ((*run)->library.hide_short_clips_under_sec, 0U);
  // There was no settings file before the run, so one found now could only have been written by
  // the command.
  EXPECT_FALSE(std::filesystem::exists(tmp / "d/config/settings.json")) << "nothing is saved";
}

TEST(ServeStatus, LinesShowTheBoundAddressesAndEnabledFolders) {
  Settings running;
  running.folders = {LibraryFolder{"/a", true}, LibraryFolder{"/b", false},
                     LibraryFolder{"/c", true}};
  // An address left at nullopt means that listener is not running, and its line is left out rather
  // than printed empty.
  struct Case {
    const char* name;
    std::optional<ip::tcp::endpoint> tcp;
    std::optional<ip::udp::endpoint> quic;
    std::vector<std::string> lines;
  };
  const std::string first = "Quorvel Server is running; press Ctrl+C to stop.";
  // IPv6 addresses are put in brackets so that the port's colon stands apart from those in the
  // address. Two of the three folders are enabled, which gives "folders 2" in each case.
  const std::vector<Case> cases = {
      {"both",
       ip::tcp::endpoint(ip::make_address("127.0.0.1"), 47800),
       ip::udp::endpoint(ip::make_address("127.0.0.1"), 47800),
       {first, "tcp  127.0.0.1:47800", "quic 127.0.0.1:47800", "folders 2"}},
      {"every interface, IPv6",
       ip::tcp::endpoint(ip::make_address("::"), 5000),
       ip::udp::endpoint(ip::make_address("::1"), 5000),
       {first, "tcp  [::]:5000", "quic [::1]:5000", "folders 2"}},
      {"no QUIC",
       ip::tcp::endpoint(ip::make_address("0.0.0.0"), 1),
       std::nullopt,
       {first, "tcp  0.0.0.0:1", "folders 2"}},
      {"neither", std::nullopt, std::nullopt, {first, "folders 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ferrun_server::ServerStatusSnapshot status;
    status.tcp_address = c.tcp;
    status.quic_address = c.quic;
    EXPECT_EQ(serve_status_lines(status, running), c.lines);
  }
}

// Dropped without its shutdown, the backend's tasks would go on serving; stopped in order,
// the listener is closed and the composition says so.
TEST(Serve, WithoutACtrlCListenerTheBackendIsStillShutDownInOrder) {
  TempDir tmp;
  Settings saved;
  saved.network.advertise_bonjour = false;
  write_file(tmp / "d/config/settings.json", settings_text(saved));
  // The same error is put into the listener and looked for in the result, so the test shows that
  // the cause reaches the user unchanged.
  const auto cause = ferrun_core::IoError::from_errno(EINVAL);

  // Capture starts before the command, since the line looked for is logged while it shuts down.
  ferrun_core::testing::LogCapture logs;
  testing::CommandRuntime runtime;
  auto context = runtime.context();
  // With this listener every claim fails, so the command returns by itself and the test needs no
  // signal to end it.
  context.ctrl_c = CtrlC(cause);
  ServeArgs args;
  args.data_dir = tmp / "d";
  // Port 0 lets the system pick a free one, so the real port has to be read back from the output
  // below.
  args.port = 0;
  args.bind = ip::make_address("127.0.0.1");
  auto served = runtime.block_on(cli_serve(args, context));
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(served->has_value());
  EXPECT_EQ(cli_error_display(served->error()), "i/o error: " + cause.text());

  const auto out = runtime.out();
  ASSERT_TRUE(out.starts_with("Quorvel Server is running; press Ctrl+C to stop.\ntcp  127.0.0.1:"))
      << out;
  const auto port_at = out.find(':', out.find("tcp  ")) + 1;
  const auto port = static_cast<std::uint16_t>(std::stoul(out.substr(port_at)));
  EXPECT_EQ(testing::http_get(port, "/v1/hello").status, 0) << "the listener is closed";
  const auto lines = logs.lines();
  // A closed port alone would not show an orderly stop; this line shows that the shutdown was
  // reported as finished.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "info ferrun_cli::compose: backend stopped"),
            lines.end());
  // The lock went with the command: a new run may take it.
  EXPECT_TRUE(ferrun_core::settings::acquire_instance_lock(tmp / "d/data").has_value());
}

}  // namespace
}  // namespace ferrun_cli::serve_test
