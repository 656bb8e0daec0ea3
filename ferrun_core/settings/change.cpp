// Change detection between two settings values.
#include "ferrun_core/settings/change.hpp"

namespace ferrun_core::settings {

// Compares two settings values member by member and turns the differences into flags, which the
// controller works out before it runs the appliers and returns once the change is saved. Members
// that no flag covers, such as theme, close_to_tray and accept_only_local_clients, leave any()
// false even though settings_equal tells the two values apart.
bool SettingsChange::any() const {
  return rebind_listeners || port_changed || readvertise || folders_changed ||
         library_view_changed || planning_changed || jobs_changed || quic_params_changed ||
         autostart_changed;
}

SettingsChange diff_settings(const Settings& a, const Settings& b) {
  const auto &na = a.network, &nb = b.network;
  const auto &la = a.library, &lb = b.library;
  const auto &ta = a.transport, &tb = b.transport;
  SettingsChange c;
  c.port_changed = na.port != nb.port;
  c.rebind_listeners = c.port_changed || na.enable_quic != nb.enable_quic ||
                       ta.udp_buffer_mib != tb.udp_buffer_mib ||
                       ta.tcp_send_buffer_kib != tb.tcp_send_buffer_kib;
  c.readvertise = c.port_changed || na.device_name != nb.device_name ||
                  na.enable_quic != nb.enable_quic || na.advertise_bonjour != nb.advertise_bonjour;
  // folders_equal compares by position, so listing the same folders in another order also raises
  // this flag.
  c.folders_changed = !folders_equal(a.folders, b.folders) || la.watch_mode != lb.watch_mode ||
                      la.poll_interval_seconds != lb.poll_interval_seconds ||
                      la.full_rescan_minutes != lb.full_rescan_minutes;
  c.library_view_changed = la.hide_short_clips_under_sec != lb.hide_short_clips_under_sec ||
                           la.strip_site_prefix != lb.strip_site_prefix;
  c.planning_changed = la.settle_seconds != lb.settle_seconds || a.remux != b.remux;
  c.jobs_changed =
      a.jobs != b.jobs || !optional_paths_equal(a.tools.ffmpeg_path, b.tools.ffmpeg_path) ||
      !optional_paths_equal(a.tools.ffprobe_path, b.tools.ffprobe_path) ||
      !optional_paths_equal(a.cache.dir, b.cache.dir) || a.cache.limit_gib != b.cache.limit_gib;
  // Reads rebind_listeners, so it must come after it. Raising initial_rtt_ms from 10 to 20 sets
  // only this flag; raising udp_buffer_mib from 4 to 8 sets only rebind_listeners.
  c.quic_params_changed = !c.rebind_listeners && ta != tb;
  // start_minimized counts only when autostart is on in both values.
  c.autostart_changed =
      a.app.autostart != b.app.autostart ||
      (a.app.autostart && b.app.autostart && a.app.start_minimized != b.app.start_minimized);
  return c;
}

}  // namespace ferrun_core::settings
