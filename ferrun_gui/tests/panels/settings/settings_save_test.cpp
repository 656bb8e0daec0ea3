// A save from the Settings page through a real composed backend (loopback only, no DNS-SD):
// the port edited in the page's draft, "Save" clicked in the header, the action applied
// by the window, and the server found on the new port, with the port notice shown.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "ferrun_core/testing/http_text.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/app/app.hpp"
#include "ferrun_gui/app/pages.hpp"
#include "ferrun_gui/host/action_tasks.hpp"
#include "ferrun_gui/panels/settings/editor.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"
#include "ferrun_gui/testing/fake_host_link.hpp"
#include "ferrun_gui/testing/imgui_frame.hpp"

namespace ferrun_gui::panels::settings_save_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using compose::testing::wait_long;

// A port nobody listens on now, from the kernel's ephemeral range.
std::uint16_t free_port() {
  // Binding to port 0 lets the kernel pick a free port. The acceptor closes on return, which gives
  // the port back for a server to bind; the number is not reserved in the meantime.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The answer of a GET of /v1/ping on 127.0.0.1:`port` over TCP; 0 when nothing answers.
int ping_status(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  // A refused connection counts as an answer of 0 rather than an error, so a test can ask about a
  // port that the server has left.
  if (ec) return 0;
  asio::write(socket, asio::buffer(ferrun_core::test::http_request("GET", "/v1/ping")), ec);
  if (ec) return 0;
  std::string raw;
  // With no completion condition the read goes on until the server closes the connection. That end
  // of file also arrives in `ec`, so it is not checked here, and whatever came in is parsed.
  asio::read(socket, asio::dynamic_buffer(raw), ec);
  return ferrun_core::test::parse_answer(raw).status;
}

bool is_running(const HostSnapshot& s) {
  return std::holds_alternative<ferrun_core::ServerStatus::Running>(s.server.status.value);
}

// The bounding box of the vertices drawn in `color` above `max_y`: where the accent
// button of the header lies.
std::optional<ImVec4> drawn_box(ImU32 color, float max_y) {
  // Stays empty until a vertex matches, so "no box" means that the colour was not drawn there. The
  // tests read that as a greyed button.
  std::optional<ImVec4> box;
  // ImGui keeps the draw data of the last rendered frame, so a frame has to be run before the box
  // is asked for.
  const ImDrawData* data = ImGui::GetDrawData();
  for (int i = 0; data != nullptr && i < data->CmdListsCount; ++i) {
    for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
      // The packed colour is compared whole, alpha included: an accent drawn faded does not count.
      if (v.col != color || v.pos.y > max_y) continue;
      // The box starts at the first match, not at zero, or the window's origin would always be
      // part of it. x and y hold the left and top edges, z and w the right and bottom.
      if (!box) box = ImVec4(v.pos.x, v.pos.y, v.pos.x, v.pos.y);
      box->x = std::min(box->x, v.pos.x);
      box->y = std::min(box->y, v.pos.y);
      box->z = std::max(box->z, v.pos.x);
      box->w = std::max(box->w, v.pos.y);
    }
  }
  return box;
}

// Exactly one action is asked for, so a click that queues a save twice, or a save beside something
// else, fails too.
bool queued_save(const app::Actions& actions) {
  return actions.size() == 1 && std::holds_alternative<UiAction::SaveSettings>(actions[0].value);
}

// The header's buttons in ImGui frames: Save only for an edited draft, Revert beside it,
// and Apply on the rename confirmation.
TEST(SettingsHeader, ButtonsQueueWhatTheyStandFor) {
  app::App app;
  app_merge_snapshot(app, testing::running_snapshot());
  testing::HeadlessFrame ui;
  app::Actions out;
  std::uint32_t titles = 0;
  // `titles` and the settings are captured by reference: changing them between frames changes what
  // the next frame draws.
  const auto header = [&] { settings_page_header("Settings", app.settings, titles, out); };
  ui.run(header);
  EXPECT_FALSE(drawn_box(to_u32(current_palette().accent), 60)) << "Save is greyed when clean";

  app.settings.draft_settings.app.theme = ferrun_core::settings::ThemePreference::Dark;
  ui.run(header);
  const auto save = drawn_box(to_u32(current_palette().accent), 60);
  ASSERT_TRUE(save);
  const float save_x = (save->x + save->z) / 2;
  const float save_y = (save->y + save->w) / 2;
  ui.click(save_x, save_y, header);
  ASSERT_TRUE(queued_save(out));
  // Emptied after each check, because the searching loops below stop as soon as `out` holds
  // something.
  out.clear();

  // Revert lies left of Save on the same row.
  for (float x = save->x - 2; x > save->x - 120 && out.empty(); x -= 3) ui.click(x, save_y, header);
  // The loop clicked leftwards from 2 pixels beside Save in steps of 3, at most 40 times, and
  // stopped at the first click that queued anything. The button is found without knowing its
  // width.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<UiAction::RevertSettings>(out[0].value));
  out.clear();

  // A rename with titles in the library asks first; Apply below the header sends.
  titles = 3;
  app.settings.draft_settings.library.strip_site_prefix = false;
  // Nothing here applies the queued revert, so the draft is still edited and the position found
  // for Save earlier is used again.
  ui.click(save_x, save_y, header);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(app.settings.awaiting_confirmation());
  ui.run(header);
  EXPECT_FALSE(drawn_box(to_u32(current_palette().accent), 60)) << "Save is greyed while asked";
  for (float y = save->w + 10; y < 300 && out.empty(); y += 3) ui.click(30, y, header);
  // Found by clicking down a column at x = 30, starting 10 pixels under Save, until something was
  // queued.
  ASSERT_TRUE(queued_save(out)) << "Apply sends the draft";
  EXPECT_FALSE(app.settings.awaiting_confirmation());
  EXPECT_FALSE(std::get<UiAction::SaveSettings>(out[0].value).settings->library.strip_site_prefix);
}

// A composed backend on loopback, TCP only (the listener is what a port change moves),
// with its settings and state under `tmp`.
std::unique_ptr<compose::BackendHost> loopback_host(const std::filesystem::path& tmp,
                                                    std::uint16_t port) {
  const auto videos = tmp / "videos";
  std::filesystem::create_directories(videos);
  compose::HostConfig config;
  config.backend.dirs = compose::testing::dirs_under(tmp / "app");
  config.backend.settings = compose::testing::loopback_settings(videos, port);
  // `free_port` tries a port for TCP only, so a QUIC listener on the same number could still find
  // its UDP port taken.
  config.backend.settings.network.enable_quic = false;
  config.backend.default_device_name = "Test PC";
  config.backend.listen_address = asio::ip::make_address("127.0.0.1");
  // No window waits for a repaint; the tests poll the snapshot instead.
  config.repaint = [] {};
  config.refresh_checks_at_start = false;
  return std::make_unique<compose::BackendHost>(
      std::move(config), std::make_unique<compose::HostRuntime>(compose::RuntimeOptions{
                             .workers = 2, .blocking_threads = 4, .thread_name = "server-rt"}));
}

TEST(SettingsSave, APortChangeFromTheSettingsPageMovesTheServer) {
  ferrun_core::testing::TempDir tmp;
  const std::uint16_t old_port = free_port();
  auto host = loopback_host(tmp.path(), old_port);
  // The server comes up on the host's own threads, so a ping sent before it reports Running could
  // find nobody listening.
  ASSERT_TRUE(wait_long([&] { return is_running(host->snapshot()); }));
  ASSERT_EQ(ping_status(old_port), 204);

  app::App app;
  // The link takes the host over and `host` is null from here on; the backend is reached through
  // `app.backend`.
  app.backend = std::make_unique<LiveHostLink>(std::move(host));
  app.panel = app::Panel::Settings;
  // Merged before the draft is edited, so that the edit is made against the backend's saved
  // settings.
  app_merge_snapshot(app, app.backend->snapshot());
  ASSERT_EQ(app.settings.saved_settings.network.port, old_port);

  testing::HeadlessFrame ui;
  testing::FakeWindowSystem window;
  app::Actions actions;
  const auto page = [&] { settings_page(page_context(app), app.settings, actions); };
  // Picked while the server still holds the old port, so the kernel cannot hand out the same
  // number twice.
  const std::uint16_t new_port = free_port();
  app.settings.draft_settings.network.port = new_port;  // what the port's drag value does
  ui.run(page);
  const auto save = drawn_box(to_u32(current_palette().accent), 60);
  ASSERT_TRUE(save) << "the Save button is drawn in the accent colour";
  ASSERT_TRUE(actions.empty());
  ui.click((save->x + save->z) / 2, (save->y + save->w) / 2, page);
  ASSERT_EQ(actions.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<UiAction::SaveSettings>(actions[0].value));
  EXPECT_EQ(std::get<UiAction::SaveSettings>(actions[0].value).settings->network.port, new_port);
  apply_frame_actions(app, window, std::move(actions));
  // A moved-from vector has no promised content; clearing it makes it empty for certain.
  actions.clear();

  // Each poll merges a fresh snapshot into the app. Both halves are needed: the saved setting
  // tells that the change was taken, the listener's address that the server has moved.
  ASSERT_TRUE(wait_long([&] {
    app_merge_snapshot(app, app.backend->snapshot());
    return app.settings.saved_settings.network.port == new_port &&
           app.snapshot.server.tcp_address && app.snapshot.server.tcp_address->port() == new_port;
  }));
  EXPECT_EQ(ping_status(new_port), 204) << "a TCP client reaches the server on the new port";
  // Nobody should answer here, which gives 0; any status but 204 passes.
  EXPECT_NE(ping_status(old_port), 204);
  EXPECT_EQ(app.settings.saved_settings.network.port, new_port);
  EXPECT_FALSE(app.settings.dirty());
  const auto notice = port_notice_text(app.settings);
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("The port is now " + std::to_string(new_port) + "."), std::string::npos);
  EXPECT_TRUE(app.recheck.pending) << "the firewall check follows the new port";
}

TEST(SettingsSave, AToolPathThatDoesNotRunIsNamedUnderItsField) {
  ferrun_core::testing::TempDir tmp;
  auto host = loopback_host(tmp.path(), free_port());
  ASSERT_TRUE(wait_long([&] { return is_running(host->snapshot()); }));
  app::App app;
  app.backend = std::make_unique<LiveHostLink>(std::move(host));
  app_merge_snapshot(app, app.backend->snapshot());

  const auto broken = tmp / "ffprobe-that-is-not";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // backend hears of the path. The file exists but cannot be started as a program.
  std::ofstream(broken) << "not a program";
  // Only the tool's path differs from the saved settings, and the action is sent straight to the
  // backend without drawing the page.
  auto edited = ferrun_core::settings::clone_settings(app.settings.saved_settings);
  edited.tools.ffprobe_path = broken;
  app.backend->send(HostAction{UiAction::SaveSettings{
      std::make_shared<const ferrun_core::settings::Settings>(std::move(edited))}});
  ASSERT_TRUE(wait_long([&] {
    app_merge_snapshot(app, app.backend->snapshot());
    return app.settings.saved_settings.tools.ffprobe_path == broken;
  }));
  ASSERT_TRUE(app.recheck.pending) << "the tools are looked for again";

  app.backend->send(HostAction{UiAction::RunDiagnostics{}});
  // The order guards the reads: `tools` must be set and `tried` not empty before `front()` is
  // looked at. Waiting for the checks to end as well keeps a half-finished run from being judged.
  ASSERT_TRUE(wait_long([&] {
    app_merge_snapshot(app, app.backend->snapshot());
    return app.snapshot.tools && !app.snapshot.tools->ffprobe.tried.empty() &&
           app.snapshot.tools->ffprobe.tried.front() == broken && !app.snapshot.checks_running;
  }));
  const auto line = tool_status_text(app.snapshot.tools, ToolName::Ffprobe,
                                     app.settings.saved_settings.tools.ffprobe_path);
  const std::string says = broken.string() + " does not run";
  EXPECT_NE(line.find(says), std::string::npos) << line;
  // Depends on the machine: where another ffprobe is found, the line names both, as in "Using
  // /usr/bin/ffprobe (<broken path> does not run)". Without one only the failure is checked.
  if (app.snapshot.tools->ffprobe.found) {
    EXPECT_EQ(line,
              "Using " + app.snapshot.tools->ffprobe.found->path.string() + " (" + says + ")");
  }
}

}  // namespace
}  // namespace ferrun_gui::panels::settings_save_test
