/*
 * Checks how settings are turned into JSON and back, compared and printed for debugging. Reading
 * goes through read_as, which parses a text, reads it as one section or one folder and writes the
 * result back out, so a table can compare values and errors alike as plain strings. The remaining
 * tests build Settings directly and check the exact default JSON, path equality and the debug
 * text. Many expected strings spell out default values, so changing a default means changing them
 * here too.
 */
#include "ferrun_core/settings/settings.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::settings::settings_test {
namespace {

// Parses, reads and writes again, so the returned string shows the complete value with its
// defaults filled in. A failure comes back as text too, with "parse error: " or "error: " in front
// to tell the two stages apart.
template <class T>
std::string read_as(std::string_view text) {
  auto tree = json::parse_tree(text);
  if (!tree) return "parse error: " + tree.error().text();
  auto r = [&] {
    // A folder has its own reader because it has no defaults to fall back on; the sections share
    // one template. The branch not taken is discarded, so the lambda has a single return type for
    // each T.
    if constexpr (std::is_same_v<T, LibraryFolder>) {
      return read_folder(*tree);
    } else {
      return read_section<T>(*tree);
    }
  }();
  if (!r) return "error: " + r.error().text();
  return json::try_to_json(*r).value();
}

// Compared character by character, so member order, the indent of two spaces and the null for
// absent options are all part of the file format. There is no line end after the last brace; the
// store adds it when saving.
constexpr const char* kDefaultJson = R"({
  "schema": 1,
  "folders": [],
  "library": {
    "strip_site_prefix": true,
    "hide_short_clips_under_sec": 150,
    "settle_seconds": 10,
    "watch_mode": "auto",
    "poll_interval_seconds": 30,
    "full_rescan_minutes": 60
  },
  "network": {
    "port": 47800,
    "accept_only_local_clients": true,
    "enable_quic": true,
    "advertise_bonjour": true,
    "device_name": null
  },
  "transport": {
    "congestion": "bbr",
    "initial_rtt_ms": 10,
    "stream_window_mib": 8,
    "connection_window_mib": 32,
    "max_bidi_streams": 64,
    "initial_mtu": 1200,
    "keep_alive_seconds": 5,
    "idle_timeout_seconds": 30,
    "udp_buffer_mib": 4,
    "tcp_send_buffer_kib": null,
    "tcp_nodelay": true
  },
  "remux": {
    "mode": "automatic",
    "transcode_audio": true,
    "patched_serving": true,
    "max_cache_fill_percent": 90
  },
  "cache": {
    "dir": null,
    "limit_gib": 64
  },
  "tools": {
    "ffmpeg_path": null,
    "ffprobe_path": null
  },
  "jobs": {
    "thumbnails": true,
    "detect_vr_content": true,
    "max_probe": 2,
    "max_thumb": 2,
    "max_remux": 1,
    "pause_while_streaming": true
  },
  "app": {
    "autostart": false,
    "start_minimized": false,
    "close_to_tray": true,
    "theme": "system"
  }
})";

TEST(SettingsTree, DefaultsWrittenInDeclarationOrder) {
  EXPECT_EQ(settings_to_json(Settings{}).value(), kDefaultJson);
}

TEST(SettingsTree, PathsThatAreNotUtf8CannotBeWritten) {
  Settings s;
  // The byte 0xff cannot occur in valid UTF-8, while a POSIX path may contain it. Writing has to
  // report an error, since JSON text could not carry the path unchanged.
  s.folders.push_back({"/media/\xff", true});
  EXPECT_EQ(settings_to_json(s).error().text(), "path contains invalid UTF-8 characters");
}

TEST(SettingsTree, SectionReaders) {
  // Taken from a default value rather than spelled out, so these rows state that an empty object,
  // an empty array or a null option equals the defaults, whatever those are.
  const std::string lib_defaults = json::to_json(LibrarySettings{});
  const std::string net_defaults = json::to_json(NetworkSettings{});
  struct Case {
    // Already the finished string: read_as runs while the table is being built, before the first
    // comparison.
    std::string got;
    std::string expected;
  };
  // Arrays are read by position: [false] sets only strip_site_prefix and leaves the other five
  // members at their defaults, while seven values for six members are an error. Numbers are
  // checked against the member's type: 65536 is one more than a u16 can hold, 256 one more than a
  // u8, and 8080.0 is refused because it is written as a floating point number. Unknown members
  // are ignored. A folder is stricter than a section: both of its members must be present.
  const std::vector<Case> cases = {
      {read_as<LibrarySettings>("{}"), lib_defaults},
      {read_as<LibrarySettings>("[]"), lib_defaults},
      {read_as<LibrarySettings>("[false]"),
       R"({"strip_site_prefix":false,"hide_short_clips_under_sec":150,"settle_seconds":10,)"
       R"("watch_mode":"auto","poll_interval_seconds":30,"full_rescan_minutes":60})"},
      {read_as<LibrarySettings>("[true,1,2,\"auto\",3,4,5]"),
       "error: invalid length 7, expected fewer elements in array"},
      {read_as<LibrarySettings>("5"),
       "error: invalid type: integer `5`, expected struct LibrarySettings"},
      // Members are read in name order: full_rescan_minutes fails before settle_seconds.
      {read_as<LibrarySettings>(R"({"settle_seconds":"x","full_rescan_minutes":"y"})"),
       "error: invalid type: string \"y\", expected u32"},
      {read_as<LibrarySettings>(R"({"watch_mode":"polling_only"})"),
       R"({"strip_site_prefix":true,"hide_short_clips_under_sec":150,"settle_seconds":10,)"
       R"("watch_mode":"polling_only","poll_interval_seconds":30,"full_rescan_minutes":60})"},
      {read_as<LibrarySettings>(R"({"watch_mode":{"polling_only":null}})"),
       read_as<LibrarySettings>(R"({"watch_mode":"polling_only"})")},
      {read_as<LibrarySettings>(R"({"watch_mode":"Auto"})"),
       "error: unknown variant `Auto`, expected `auto` or `polling_only`"},
      {read_as<LibrarySettings>(R"({"watch_mode":{"auto":1}})"),
       "error: invalid type: integer `1`, expected unit"},
      {read_as<LibrarySettings>(R"({"watch_mode":{}})"),
       "error: invalid value: map, expected map with a single key"},
      {read_as<LibrarySettings>(R"({"watch_mode":3})"),
       "error: invalid type: integer `3`, expected string or map"},
      {read_as<AppSettings>(R"({"theme":"blue"})"),
       "error: unknown variant `blue`, expected one of `system`, `light`, `dark`"},
      {read_as<NetworkSettings>(R"({"port":8080,"colour":"red"})"),
       R"({"port":8080,"accept_only_local_clients":true,"enable_quic":true,)"
       R"("advertise_bonjour":true,"device_name":null})"},
      {read_as<NetworkSettings>(R"({"port":65536})"),
       "error: invalid value: integer `65536`, expected u16"},
      {read_as<NetworkSettings>(R"({"port":-1})"),
       "error: invalid value: integer `-1`, expected u16"},
      {read_as<NetworkSettings>(R"({"port":8080.0})"),
       "error: invalid type: floating point `8080.0`, expected u16"},
      {read_as<NetworkSettings>(R"({"port":"8080"})"),
       "error: invalid type: string \"8080\", expected u16"},
      {read_as<NetworkSettings>(R"({"enable_quic":1})"),
       "error: invalid type: integer `1`, expected a boolean"},
      {read_as<NetworkSettings>(R"({"device_name":null})"), net_defaults},
      {read_as<NetworkSettings>(R"({"device_name":""})"),
       R"({"port":47800,"accept_only_local_clients":true,"enable_quic":true,)"
       R"("advertise_bonjour":true,"device_name":""})"},
      {read_as<NetworkSettings>(R"({"device_name":5})"),
       "error: invalid type: integer `5`, expected a string"},
      {read_as<RemuxPolicy>(R"({"max_cache_fill_percent":256})"),
       "error: invalid value: integer `256`, expected u8"},
      {read_as<TransportSettings>(R"({"tcp_send_buffer_kib":256,"congestion":"cubic"})"),
       R"({"congestion":"cubic","initial_rtt_ms":10,"stream_window_mib":8,)"
       R"("connection_window_mib":32,"max_bidi_streams":64,"initial_mtu":1200,)"
       R"("keep_alive_seconds":5,"idle_timeout_seconds":30,"udp_buffer_mib":4,)"
       R"("tcp_send_buffer_kib":256,"tcp_nodelay":true})"},
      {read_as<CacheSettings>(R"({"dir":"/var/cache/q"})"),
       R"({"dir":"/var/cache/q","limit_gib":64})"},
      {read_as<ToolSettings>(R"({"ffmpeg_path":true})"),
       "error: invalid type: boolean `true`, expected path string"},
      {read_as<JobSettings>("null"),
       "error: invalid type: unit value, expected struct JobSettings"},
      {read_as<LibraryFolder>(R"({"path":"/srv/v","enabled":true,"x":0})"),
       R"({"path":"/srv/v","enabled":true})"},
      {read_as<LibraryFolder>(R"(["/srv/v",false])"), R"({"path":"/srv/v","enabled":false})"},
      {read_as<LibraryFolder>(R"({"path":"/srv/v"})"), "error: missing field `enabled`"},
      {read_as<LibraryFolder>(R"({"enabled":true})"), "error: missing field `path`"},
      {read_as<LibraryFolder>(R"(["/srv/v"])"),
       "error: invalid length 1, expected struct LibraryFolder with 2 elements"},
      {read_as<LibraryFolder>(R"(["/srv/v",true,1])"),
       "error: invalid length 3, expected fewer elements in array"},
      {read_as<LibraryFolder>("\"/srv/v\""),
       "error: invalid type: string \"/srv/v\", expected struct LibraryFolder"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Rows have no names, so a failure is reported by its position in the table, counted from
    // zero.
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].got, cases[i].expected);
  }
}

TEST(SettingsTree, EqualityComparesPathsAsThePlatformDoes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // A trailing or doubled slash does not matter, while case and a missing leading slash do. The
  // backslash row differs because on POSIX it is an ordinary character of the name, not a
  // separator.
  const Case cases[] = {
      {"/srv/Videos", "/srv/Videos", true},  {"/srv/Videos", "/srv/Videos/", true},
      {"/srv/Videos", "/srv//Videos", true}, {"/srv/Videos", "/srv/videos", false},
      {"/srv/Videos", "srv/Videos", false},  {"/srv/Videos", "/srv/Videos\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
    Settings a, b;
    a.folders.push_back({c.a, true});
    b.folders.push_back({c.b, true});
    EXPECT_EQ(settings_equal(a, b), c.equal);
    // The same pair again as an optional tool path, since single paths must follow the same rule
    // as those in the folder list.
    a.tools.ffprobe_path = c.a;
    b.tools.ffprobe_path = c.b;
    // Makes the folder lists identical, so that only the tool path can decide the second
    // comparison.
    b.folders = a.folders;
    EXPECT_EQ(settings_equal(a, b), c.equal);
  }
  Settings a;
  Settings b = clone_settings(a);
  EXPECT_TRUE(settings_equal(a, b));
  // Changing the clone must not reach back into a; otherwise both would have the folder and still
  // be equal.
  b.folders.push_back({"/x", true});
  EXPECT_FALSE(settings_equal(a, b));
  b = clone_settings(a);
  // An empty name is not the same as an absent one, so the two must compare as different.
  b.network.device_name = "";
  EXPECT_FALSE(settings_equal(a, b));
  b = clone_settings(a);
  b.app.theme = ThemePreference::Dark;
  EXPECT_FALSE(settings_equal(a, b));
}

TEST(SettingsTree, DebugText) {
  Settings s;
  // The quotes in the path must come out escaped, or the end of the string could not be told in
  // the debug text.
  s.folders.push_back({"/srv/\"v\"", true});
  s.network.device_name = "Den";
  const auto text = settings_debug_fmt(s);
  // Only the start, two places in the middle and the end are checked, so most members can change
  // without touching this test.
  EXPECT_TRUE(text.starts_with(
      "Settings { schema: 1, folders: [LibraryFolder { path: \"/srv/\\\"v\\\"\", enabled: true }], "
      "library: LibrarySettings { strip_site_prefix: true, hide_short_clips_under_sec: 150, "
      "settle_seconds: 10, watch_mode: Auto, "))
      << text;
  // The closing brace in the pattern also requires device_name to be the last member of its
  // section. An option that is set prints as Some(...), an absent one as None.
  EXPECT_NE(text.find("device_name: Some(\"Den\") }"), std::string::npos) << text;
  EXPECT_NE(text.find("tcp_send_buffer_kib: None, tcp_nodelay: true }"), std::string::npos);
  EXPECT_TRUE(
      text.ends_with("app: AppSettings { autostart: false, start_minimized: false, "
                     "close_to_tray: true, theme: System } }"))
      << text;
}

}  // namespace
}  // namespace ferrun_core::settings::settings_test
