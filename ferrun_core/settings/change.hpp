// Change detection: which reactions a replacement of the settings asks for, as nine flags.
// Each part that reacts to settings acts only on the flags that concern it.
#pragma once

#include "ferrun_core/settings/settings.hpp"

namespace ferrun_core::settings {

struct SettingsChange {
  bool rebind_listeners = false;      // port, enable_quic, udp_buffer_mib, tcp_send_buffer_kib
  bool port_changed = false;          // port
  bool readvertise = false;           // port, device_name, enable_quic, advertise_bonjour
  bool folders_changed = false;       // folders, watch_mode, poll interval, full rescan
  bool library_view_changed = false;  // hide_short_clips_under_sec, strip_site_prefix
  bool planning_changed = false;      // settle_seconds, every remux member
  bool jobs_changed = false;          // every jobs, tools and cache member
  bool quic_params_changed = false;   // any transport member, unless the listeners rebind
  bool autostart_changed = false;     // autostart; start_minimized while autostart stays on

  bool any() const;
  bool operator==(const SettingsChange&) const = default;
};

// Symmetric: swapping the two values gives the same flags.
SettingsChange diff_settings(const Settings& old_settings, const Settings& new_settings);

}  // namespace ferrun_core::settings
