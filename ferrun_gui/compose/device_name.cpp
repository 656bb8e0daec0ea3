// The default device name.
#include "ferrun_gui/compose/device_name.hpp"

#include "ferrun_core/utf8.hpp"
#include "ferrun_gui/compose/platform/hostname.hpp"

namespace ferrun_gui::compose {

namespace {

namespace utf8 = ferrun_core::utf8;

bool usable(const std::optional<std::string>& value) {
  // Validity is checked before trimming, and a value of white space alone counts as missing.
  return value && utf8::is_valid(*value) && !utf8::trim_white_space(*value).empty();
}

}  // namespace

std::string default_device_name_from(const ferrun_core::settings::EnvLookup& env,
                                     const HostnameQuery& hostname) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    // A blank or invalid COMPUTERNAME does not end the search; HOSTNAME is tried next. The value
    // is returned as it stands, with any white space around it.
    if (auto value = env(name); usable(value)) return *value;
  }
  if (hostname) {
    // The command's output is trimmed because it normally ends with a line break: "den\n" gives
    // "den". A failed run, a non-zero exit, invalid UTF-8 or blank output leads to the fallback
    // name.
    if (auto run = hostname(); run && run->exit_code == 0 && utf8::is_valid(run->out)) {
      const std::string_view trimmed = utf8::trim_white_space(run->out);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::string(kFallbackDeviceName);
}

std::string default_device_name() {
  return default_device_name_from(ferrun_core::settings::process_env, platform::run_hostname);
}

}  // namespace ferrun_gui::compose
