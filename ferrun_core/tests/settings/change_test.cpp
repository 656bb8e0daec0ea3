/*
 * Runs diff_settings over pairs of settings and checks which SettingsChange flags come back. A
 * table row starts from default Settings, makes one edit to both sides and a second edit to the
 * new side alone; flags() then turns the result into letters that are compared with the row's
 * string. Every row is also diffed in the opposite direction and must give an equal result. Rows
 * with an empty expected string pin down edits that raise no flag, such as the theme or a
 * respelled path.
 */
#include "ferrun_core/settings/change.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace ferrun_core::settings::change_test {
namespace {

// The flags as letters, so a table row reads at a glance: R rebind, P port, A readvertise,
// F folders, V library view, L planning, J jobs, Q quic params, S autostart.
std::string flags(const SettingsChange& c) {
  // Letters are appended in this fixed order, so expected strings must use it too: a port change
  // is RPA, and PAR would fail although it names the same flags.
  std::string out;
  if (c.rebind_listeners) out += 'R';
  if (c.port_changed) out += 'P';
  if (c.readvertise) out += 'A';
  if (c.folders_changed) out += 'F';
  if (c.library_view_changed) out += 'V';
  if (c.planning_changed) out += 'L';
  if (c.jobs_changed) out += 'J';
  if (c.quic_params_changed) out += 'Q';
  if (c.autostart_changed) out += 'S';
  return out;
}

// A new flag needs a letter in flags() as well as a row here; without the letter only the any()
// check could notice it.
TEST(DiffSettings, FlagsPerChange) {
  using Edit = std::function<void(Settings&)>;
  struct Case {
    const char* name;
    Edit before;  // applied to both values first
    Edit after;   // applied to the new value only
    const char* expected;
  };
  // A real function that does nothing, since the loop calls before and after unconditionally and
  // an empty std::function would throw.
  const Edit none = [](Settings&) {};
  // Both folders start enabled and in a known order, so the folder rows can swap, respell, disable
  // or extend the list.
  const Edit two_folders = [](Settings& s) { s.folders = {{"/a", true}, {"/b", true}}; };
  const Edit autostart_on = [](Settings& s) { s.app.autostart = true; };
  const std::vector<Case> cases = {
      {"equal", none, none, ""},
      {"port", none, [](Settings& s) { s.network.port = 8080; }, "RPA"},
      {"port and a transport member", none,
       [](Settings& s) {
         // The rtt edit alone gives Q, yet with a port change the row expects RPA: once the
         // listeners are to be rebound, Q stays off.
         s.network.port = 8080;
         s.transport.initial_rtt_ms = 20;
       },
       "RPA"},
      {"enable_quic", none, [](Settings& s) { s.network.enable_quic = false; }, "RA"},
      {"udp buffer", none, [](Settings& s) { s.transport.udp_buffer_mib = 8; }, "R"},
      {"tcp buffer set", none, [](Settings& s) { s.transport.tcp_send_buffer_kib = 256; }, "R"},
      {"rtt", none, [](Settings& s) { s.transport.initial_rtt_ms = 20; }, "Q"},
      {"congestion", none, [](Settings& s) { s.transport.congestion = Congestion::Cubic; }, "Q"},
      {"nodelay", none, [](Settings& s) { s.transport.tcp_nodelay = false; }, "Q"},
      {"idle", none, [](Settings& s) { s.transport.idle_timeout_seconds = 60; }, "Q"},
      {"device name to empty", none, [](Settings& s) { s.network.device_name = ""; }, "A"},
      {"bonjour", none, [](Settings& s) { s.network.advertise_bonjour = false; }, "A"},
      {"folders swapped", two_folders, [](Settings& s) { std::swap(s.folders[0], s.folders[1]); },
       "F"},
      {"folder path respelled", two_folders, [](Settings& s) { s.folders[0].path = "/a/"; }, ""},
      {"folder path case", two_folders, [](Settings& s) { s.folders[0].path = "/A"; }, "F"},
      {"folder disabled", two_folders, [](Settings& s) { s.folders[1].enabled = false; }, "F"},
      {"folder added", two_folders,
       [](Settings& s) {
         s.folders.push_back({"/c", true});
       },
       "F"},
      {"watch mode", none, [](Settings& s) { s.library.watch_mode = WatchMode::PollingOnly; }, "F"},
      {"rescan", none, [](Settings& s) { s.library.full_rescan_minutes = 5; }, "F"},
      {"hide clips", none, [](Settings& s) { s.library.hide_short_clips_under_sec = 0; }, "V"},
      {"site prefix", none, [](Settings& s) { s.library.strip_site_prefix = false; }, "V"},
      {"settle", none, [](Settings& s) { s.library.settle_seconds = 20; }, "L"},
      {"cache fill", none, [](Settings& s) { s.remux.max_cache_fill_percent = 50; }, "L"},
      {"remux mode", none, [](Settings& s) { s.remux.mode = RemuxMode::Off; }, "L"},
      {"cache limit", none, [](Settings& s) { s.cache.limit_gib = 5; }, "J"},
      {"cache dir", none, [](Settings& s) { s.cache.dir = "/c"; }, "J"},
      {"ffprobe", none, [](Settings& s) { s.tools.ffprobe_path = "/usr/bin/ffprobe"; }, "J"},
      {"ffprobe respelled", [](Settings& s) { s.tools.ffprobe_path = "/usr/bin/ffprobe"; },
       [](Settings& s) { s.tools.ffprobe_path = "/usr//bin/ffprobe"; }, ""},
      {"max probe", none, [](Settings& s) { s.jobs.max_probe = 4; }, "J"},
      {"start minimized, autostart off", none, [](Settings& s) { s.app.start_minimized = true; },
       ""},
      {"start minimized, autostart on", autostart_on,
       [](Settings& s) { s.app.start_minimized = true; }, "S"},
      {"autostart on", none,
       [](Settings& s) {
         // Two edits that each concern autostart still give a single S. With autostart off on both
         // sides, start_minimized alone gives nothing.
         s.app.autostart = true;
         s.app.start_minimized = true;
       },
       "S"},
      {"theme", none, [](Settings& s) { s.app.theme = ThemePreference::Dark; }, ""},
      {"close to tray", none, [](Settings& s) { s.app.close_to_tray = false; }, ""},
      {"local clients", none, [](Settings& s) { s.network.accept_only_local_clients = false; }, ""},
      {"schema", none, [](Settings& s) { s.schema = 0; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings old_settings;
    c.before(old_settings);
    // Copied after the shared edit, so the two values differ only by what the row's after does.
    Settings new_settings = old_settings;
    c.after(new_settings);
    const auto change = diff_settings(old_settings, new_settings);
    EXPECT_EQ(flags(change), c.expected);
    // Ties any() to the flags: it must be false exactly when no letter is expected. The
    // string_view makes this a comparison of text, not of pointers.
    EXPECT_EQ(change.any(), std::string_view(c.expected) != "");
    // The diff has no direction: turning autostart off must raise the same flag as turning it on.
    EXPECT_EQ(diff_settings(new_settings, old_settings), change);
  }
}

}  // namespace
}  // namespace ferrun_core::settings::change_test
