// Settings validation.
#include "ferrun_core/settings/validate.hpp"

#include <set>

#include <fmt/format.h>

#include "ferrun_core/fs/path_display.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_core::settings {

namespace {

using Check = std::expected<void, CoreError>;

// Turns a Settings value into either success or one error naming the member at fault, without
// changing the value. Each helper returns an empty Check on success and builds its failure through
// one function, which puts the key in front of the text. The entry point gathers the results in an
// array and hands back the first failure. The path, blank and key helpers outside the anonymous
// namespace are open to other callers, so their results must stay in step with what the folder
// check accepts.
Check problem(std::string_view key, std::string_view text) {
  return std::unexpected(CoreError::invalid_settings(fmt::format("{}: {}", key, text)));
}

// Both bounds are allowed: with 2 to 3600, a value of 2 passes and 1 gives "1 is outside
// 2..=3600".
Check range(std::string_view key, std::uint64_t value, std::uint64_t min, std::uint64_t max) {
  if (value >= min && value <= max) return {};
  return problem(key, fmt::format("{} is outside {}..={}", value, min, max));
}

Check check_path(std::string_view key, const std::optional<std::filesystem::path>& path) {
  // An unset path is valid; a path that is set but empty is not, since the next check reports it.
  if (!path) return {};
  if (auto bad = path_setting_problem(*path)) return problem(key, *bad);
  return {};
}

Check check_folders(const std::vector<LibraryFolder>& folders) {
  std::set<std::string> keys;
  for (const auto& folder : folders) {
    const auto text = folder_path_text(folder);
    // Runs before the path check, so a folder of spaces is reported as an empty path, not as a
    // relative one.
    if (is_blank(text)) return problem("folders", "empty path");
    if (auto bad = path_setting_problem(folder.path)) return problem("folders", *bad);
    // Insertion fails when an earlier folder has the same key: after "/srv/a", the entry "/srv/a/"
    // also reduces to "/srv/a" and is refused.
    if (!keys.insert(folder_key(text)).second) {
      return problem("folders", text + " is listed twice");
    }
  }
  return {};
}

Check check_device_name(const std::optional<std::string>& name) {
  if (!name) return {};
  bool control = false;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name->size();) {
    const auto d = utf8::decode(*name, i);
    i += d.len;
    // Counts decoded characters, not bytes, so 63 two-byte letters (126 bytes) still fit the
    // limit.
    ++chars;
    if (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F)) control = true;
  }
  // An absent name has already passed; a present but empty one fails here because empty text
  // counts as blank.
  if (is_blank(*name) || chars > 63 || control) {
    return problem("network.device_name", "1-63 printable characters");
  }
  return {};
}

}  // namespace

std::string folder_path_text(const LibraryFolder& folder) {
  const std::string& raw = folder.path.native();
  if (utf8::is_valid(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto d = utf8::decode(raw, i);
    i += d.len;
    utf8::append(out, d.cp);
  }
  return out;
}

std::optional<std::string> path_setting_problem(const std::filesystem::path& path) {
  if (path.empty()) return "empty path";
  if (path.native().find('\0') != std::string::npos) {
    return fs::path_display(path) + " contains a NUL character";
  }
  if (!path.is_absolute()) return fs::path_display(path) + " is not an absolute path";
  return std::nullopt;
}

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    i += d.len;
    // An undecodable byte counts as content, so text holding one is never blank.
    if (!d.valid || !utf8::is_white_space(d.cp)) return false;
  }
  return true;
}

// The root "/" reduces to an empty key and "/srv/a//" to "/srv/a".
std::string folder_key(std::string_view path_text) {
  while (!path_text.empty() && path_text.back() == '/') path_text.remove_suffix(1);
  return std::string(path_text);
}

std::expected<void, CoreError> validate_settings(const Settings& s) {
  const auto& lib = s.library;
  const auto& tr = s.transport;
  // Every check runs while the array is built; its order only decides which failure is reported.
  // Rules across members sit after the range of the first one: windows of 64 (stream) and 32
  // (connection) pass both ranges, then fail the comparison.
  const Check checks[] = {
      s.schema == kSettingsSchema ? Check{} : problem("schema", "unknown settings version"),
      check_folders(s.folders),
      range("library.hide_short_clips_under_sec", lib.hide_short_clips_under_sec, 0, 86400),
      range("library.settle_seconds", lib.settle_seconds, 0, 3600),
      range("library.poll_interval_seconds", lib.poll_interval_seconds, 2, 3600),
      range("library.full_rescan_minutes", lib.full_rescan_minutes, 1, 10080),
      check_device_name(s.network.device_name),
      range("transport.initial_rtt_ms", tr.initial_rtt_ms, 1, 2000),
      range("transport.stream_window_mib", tr.stream_window_mib, 1, 256),
      range("transport.connection_window_mib", tr.connection_window_mib, 1, 512),
      tr.connection_window_mib >= tr.stream_window_mib
          ? Check{}
          : problem("transport.connection_window_mib", "must be at least stream_window_mib"),
      range("transport.max_bidi_streams", tr.max_bidi_streams, 1, 1024),
      range("transport.initial_mtu", tr.initial_mtu, 1200, 1400),
      range("transport.idle_timeout_seconds", tr.idle_timeout_seconds, 5, 3600),
      tr.keep_alive_seconds != 0 && tr.keep_alive_seconds < tr.idle_timeout_seconds
          ? Check{}
          : problem("transport.keep_alive_seconds",
                    "must be non-zero and lower than idle_timeout_seconds"),
      range("transport.udp_buffer_mib", tr.udp_buffer_mib, 1, 64),
      tr.tcp_send_buffer_kib
          ? range("transport.tcp_send_buffer_kib", *tr.tcp_send_buffer_kib, 64, 65536)
          : Check{},
      range("remux.max_cache_fill_percent", s.remux.max_cache_fill_percent, 10, 100),
      check_path("cache.dir", s.cache.dir),
      range("cache.limit_gib", s.cache.limit_gib, 1, 1000000),
      check_path("tools.ffmpeg_path", s.tools.ffmpeg_path),
      check_path("tools.ffprobe_path", s.tools.ffprobe_path),
      range("jobs.max_probe", s.jobs.max_probe, 1, 16),
      range("jobs.max_thumb", s.jobs.max_thumb, 1, 16),
      range("jobs.max_remux", s.jobs.max_remux, 1, 8),
  };
  for (const auto& c : checks) {
    if (!c) return c;
  }
  return {};
}

}  // namespace ferrun_core::settings
