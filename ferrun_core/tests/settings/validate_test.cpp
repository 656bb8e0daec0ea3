/*
 * Checks validate_settings against tables of settings, where a case starts from a default
 * Settings, changes a few fields and names the outcome. Only one problem comes back per call, so
 * cases that break several rules at once pin which rule is tried first. The first table covers
 * every kind of rule: schema, folders, number ranges, the device name, comparisons between fields,
 * and paths. The second looks only at how the length of a device name is counted. Expected texts
 * are compared whole, so a change of wording or of a limit in the validator has to be made here
 * too.
 */
#include "ferrun_core/settings/validate.hpp"

#include <functional>

#include <gtest/gtest.h>

namespace ferrun_core::settings::validate_test {
namespace {

// Keeps the given order, which the duplicate cases rely on, and makes every folder enabled. A path
// taken from a const char* ends at its first NUL, so the NUL cases build theirs by hand instead.
std::vector<LibraryFolder> folders(std::initializer_list<const char*> paths) {
  std::vector<LibraryFolder> out;
  for (const char* p : paths) out.push_back({p, true});
  return out;
}

TEST(ValidateSettings, FirstProblemInTableOrder) {
  // Each letter takes two bytes in UTF-8, so 63 of them are 126 bytes. The lambdas further down
  // capture this string by reference, so it has to stay alive until the loop has run them.
  const std::string accented63 = [] {
    std::string s;
    for (int i = 0; i < 63; ++i) s += "é";
    return s;
  }();
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::string expected;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"defaults", [](Settings&) {}, ""},
      {"schema 0 wins over everything",
       [](Settings& s) {
         // Three rules are broken here, the version, a blank folder and a job limit of 0, and only
         // the version is reported.
         s.schema = 0;
         s.folders = folders({""});
         s.jobs.max_remux = 0;
       },
       "schema: unknown settings version"},
      {"schema 2", [](Settings& s) { s.schema = 2; }, "schema: unknown settings version"},
      {"blank folder first",
       [](Settings& s) {
         // U+3000 is the ideographic space, so blank means white space beyond ASCII too. Such a
         // path is not absolute either, yet it is reported as empty.
         s.folders = folders({" \t\u3000", "/a", "/a"});
       },
       "folders: empty path"},
      {"duplicate before a blank",
       [](Settings& s) {
         // Folders are judged one entry at a time: the second entry already fails as a duplicate,
         // so the blank third one is not reached. The message quotes the later entry as it was
         // written, with its slash.
         s.folders = folders({"/a", "/a/", ""});
       },
       "folders: /a/ is listed twice"},
      {"trailing separators do not count",
       [](Settings& s) {
         // Both spellings reduce to /srv/v for the comparison, whichever comes first in the list.
         s.folders = folders({"/srv/v//", "/srv/v"});
       },
       "folders: /srv/v is listed twice"},
      {"root and its double",
       [](Settings& s) {
         // The root consists of nothing but a separator, so dropping trailing separators must
         // still leave both spellings with the same key.
         s.folders = folders({"/", "//"});
       },
       "folders: // is listed twice"},
      {"case differs: two folders",
       [](Settings& s) {
         s.folders = folders({"/srv/Videos", "/srv/videos"});
       },
       ""},
      {"white space is part of the key",
       [](Settings& s) {
         // White space matters only for deciding that a path is blank; a trailing space is not
         // trimmed before paths are compared.
         s.folders = folders({"/srv/v", "/srv/v "});
       },
       ""},
      {"a disabled folder counts",
       [](Settings& s) {
         s.folders = folders({"/a", "/a"});
         // Turning off the first entry does not free its path for the second one.
         s.folders[0].enabled = false;
       },
       "folders: /a is listed twice"},
      {"not UTF-8 becomes the replacement character",
       [](Settings& s) {
         // The byte 0xff cannot occur in UTF-8, so the message shows U+FFFD in its place. The
         // escape ends at the slash because a slash is not a hex digit.
         s.folders = folders({"/a\xff", "/a\xff/"});
       },
       "folders: /a\uFFFD/ is listed twice"},
      {"hide 0", [](Settings& s) { s.library.hide_short_clips_under_sec = 0; }, ""},
      {"hide 86400", [](Settings& s) { s.library.hide_short_clips_under_sec = 86400; }, ""},
      {"hide 86401", [](Settings& s) { s.library.hide_short_clips_under_sec = 86401; },
       "library.hide_short_clips_under_sec: 86401 is outside 0..=86400"},
      {"settle", [](Settings& s) { s.library.settle_seconds = 4000; },
       "library.settle_seconds: 4000 is outside 0..=3600"},
      {"poll 1", [](Settings& s) { s.library.poll_interval_seconds = 1; },
       "library.poll_interval_seconds: 1 is outside 2..=3600"},
      {"rescan 0", [](Settings& s) { s.library.full_rescan_minutes = 0; },
       "library.full_rescan_minutes: 0 is outside 1..=10080"},
      {"device name of 63 accented letters (126 bytes)",
       [&](Settings& s) { s.network.device_name = accented63; }, ""},
      {"device name of 64 characters",
       [&](Settings& s) { s.network.device_name = accented63 + "e"; },
       "network.device_name: 1-63 printable characters"},
      {"device name with spaces around", [](Settings& s) { s.network.device_name = "  Den  "; },
       ""},
      {"device name with a tab", [](Settings& s) { s.network.device_name = "a\tb"; },
       "network.device_name: 1-63 printable characters"},
      {"device name with C1 control", [](Settings& s) { s.network.device_name = "a\u0085b"; },
       "network.device_name: 1-63 printable characters"},
      {"device name empty", [](Settings& s) { s.network.device_name = ""; },
       "network.device_name: 1-63 printable characters"},
      {"device name of spaces", [](Settings& s) { s.network.device_name = "   "; },
       "network.device_name: 1-63 printable characters"},
      {"rtt", [](Settings& s) { s.transport.initial_rtt_ms = 0; },
       "transport.initial_rtt_ms: 0 is outside 1..=2000"},
      {"stream window range before the comparison",
       [](Settings& s) {
         // 300 is over the limit of 256 and also more than the connection window of 100; the range
         // error is the one reported.
         s.transport.stream_window_mib = 300;
         s.transport.connection_window_mib = 100;
       },
       "transport.stream_window_mib: 300 is outside 1..=256"},
      {"connection range before the comparison",
       [](Settings& s) { s.transport.connection_window_mib = 600; },
       "transport.connection_window_mib: 600 is outside 1..=512"},
      {"connection below stream",
       [](Settings& s) {
         // Both values are within their own ranges, 200 up to 256 and 100 up to 512, so only the
         // comparison can fail. The error is filed under the connection window.
         s.transport.stream_window_mib = 200;
         s.transport.connection_window_mib = 100;
       },
       "transport.connection_window_mib: must be at least stream_window_mib"},
      {"equal windows",
       [](Settings& s) {
         s.transport.stream_window_mib = 100;
         s.transport.connection_window_mib = 100;
       },
       ""},
      {"streams", [](Settings& s) { s.transport.max_bidi_streams = 1025; },
       "transport.max_bidi_streams: 1025 is outside 1..=1024"},
      {"mtu 1500", [](Settings& s) { s.transport.initial_mtu = 1500; },
       "transport.initial_mtu: 1500 is outside 1200..=1400"},
      {"mtu 1400", [](Settings& s) { s.transport.initial_mtu = 1400; }, ""},
      {"idle range before keep-alive",
       [](Settings& s) {
         // A keep-alive of 5 is not below an idle timeout of 4 either, but the range of the
         // timeout is checked first.
         s.transport.idle_timeout_seconds = 4;
         s.transport.keep_alive_seconds = 5;
       },
       "transport.idle_timeout_seconds: 4 is outside 5..=3600"},
      {"keep-alive equal to idle",
       [](Settings& s) { s.transport.keep_alive_seconds = s.transport.idle_timeout_seconds; },
       "transport.keep_alive_seconds: must be non-zero and lower than idle_timeout_seconds"},
      {"keep-alive 0", [](Settings& s) { s.transport.keep_alive_seconds = 0; },
       "transport.keep_alive_seconds: must be non-zero and lower than idle_timeout_seconds"},
      {"udp buffer", [](Settings& s) { s.transport.udp_buffer_mib = 65; },
       "transport.udp_buffer_mib: 65 is outside 1..=64"},
      {"tcp buffer 32", [](Settings& s) { s.transport.tcp_send_buffer_kib = 32; },
       "transport.tcp_send_buffer_kib: 32 is outside 64..=65536"},
      {"tcp buffer 64", [](Settings& s) { s.transport.tcp_send_buffer_kib = 64; }, ""},
      {"cache fill 9", [](Settings& s) { s.remux.max_cache_fill_percent = 9; },
       "remux.max_cache_fill_percent: 9 is outside 10..=100"},
      {"cache limit", [](Settings& s) { s.cache.limit_gib = 0; },
       "cache.limit_gib: 0 is outside 1..=1000000"},
      {"probe", [](Settings& s) { s.jobs.max_probe = 17; }, "jobs.max_probe: 17 is outside 1..=16"},
      {"thumb", [](Settings& s) { s.jobs.max_thumb = 0; }, "jobs.max_thumb: 0 is outside 1..=16"},
      {"remux 9", [](Settings& s) { s.jobs.max_remux = 9; }, "jobs.max_remux: 9 is outside 1..=8"},
      {"port 0", [](Settings& s) { s.network.port = 0; }, ""},
      {"folder with a NUL",
       [](Settings& s) {
         // The length of 9 counts four characters, the NUL and four more. Without it the string
         // would stop at /tmp and the case would test a valid path. The message spells the NUL as
         // a backslash and a zero.
         s.folders = {{std::filesystem::path(std::string("/tmp\0/etc", 9)), true}};
       },
       "folders: /tmp\\0/etc contains a NUL character"},
      {"relative folder, disabled too",
       [](Settings& s) {
         s.folders = folders({"/a", "videos/films"});
         // Being disabled does not excuse a folder from having to be absolute.
         s.folders[1].enabled = false;
       },
       "folders: videos/films is not an absolute path"},
      {"unusable folder before a later duplicate",
       [](Settings& s) {
         // The second entry fails as a duplicate before the relative third one is looked at.
         s.folders = folders({"/a", "/a", "rel"});
       },
       "folders: /a is listed twice"},
      {"absolute paths with odd parts pass",
       [](Settings& s) {
         // Only the start of a path decides whether it is absolute; dot and dot-dot parts are
         // accepted as they stand.
         s.folders = folders({"/srv/../v", "/srv/./w"});
         s.cache.dir = "/var/cache/x";
         s.tools.ffmpeg_path = "/usr/bin/ffmpeg";
         s.tools.ffprobe_path = "/usr/bin/ffprobe";
       },
       ""},
      {"cache folder relative", [](Settings& s) { s.cache.dir = "cache"; },
       "cache.dir: cache is not an absolute path"},
      {"cache folder empty", [](Settings& s) { s.cache.dir = ""; }, "cache.dir: empty path"},
      {"cache folder before the cache limit",
       [](Settings& s) {
         // Three characters are kept: the slash, the c and the NUL written in the literal. The
         // limit of 0 is wrong too, but the folder is reported first.
         s.cache.dir = std::filesystem::path(std::string("/c\0", 3));
         s.cache.limit_gib = 0;
       },
       "cache.dir: /c\\0 contains a NUL character"},
      {"ffmpeg by name only", [](Settings& s) { s.tools.ffmpeg_path = "ffmpeg"; },
       "tools.ffmpeg_path: ffmpeg is not an absolute path"},
      {"ffprobe with a NUL",
       [](Settings& s) {
         // Sixteen characters of path, the NUL and the x make 18, so the part after the NUL
         // reaches the message.
         s.tools.ffprobe_path = std::filesystem::path(std::string("/usr/bin/ffprobe\0x", 18));
       },
       "tools.ffprobe_path: /usr/bin/ffprobe\\0x contains a NUL character"},
      {"tool paths before the jobs",
       [](Settings& s) {
         s.tools.ffprobe_path = "./ffprobe";
         s.jobs.max_remux = 0;
       },
       "tools.ffprobe_path: ./ffprobe is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Settings for each case keeps one change from leaking into the next.
    Settings s;
    c.change(s);
    auto r = validate_settings(s);
    if (c.expected.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a valid result.
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    // An ASSERT leaves the whole test, not just this case, because the lines below need an error
    // to read.
    ASSERT_FALSE(r);
    const auto* invalid = r.error().get_if<CoreError::InvalidSettings>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->message, c.expected);
    // The stored message is the bare text; message() puts the prefix in front of it.
    EXPECT_EQ(r.error().message(), "invalid settings: " + c.expected);
  }
}

// The piece may be several bytes long: 22 copies of a three-byte character give 66 bytes.
std::string times(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// The limit counts characters, however many bytes each takes in UTF-8; DNS-SD's byte
// limits are the announcement's to meet, not the setting's.
TEST(ValidateSettings, DeviceNameLengthIsCountedInCharacters) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Characters of one to four bytes each pass at 63 and fail at 64. The 22 three-byte characters
  // are the telling case against a byte count, since 66 bytes would already exceed 63.
  const std::vector<Case> cases = {
      {times("a", 63), true},           {times("a", 64), false},
      {times("\u00e9", 63), true},                                        // 126 bytes
      {times("\u00e9", 64), false},     {times("\u540d", 22), true},      // 66 bytes
      {times("\u540d", 63), true},                                        // 189 bytes
      {times("\u540d", 64), false},     {times("\U0001F600", 63), true},  // 252 bytes
      {times("\U0001F600", 64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.network.device_name = c.name;
    const auto result = validate_settings(s);
    if (c.valid) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(),
                "invalid settings: network.device_name: 1-63 printable characters");
    }
  }
}

}  // namespace
}  // namespace ferrun_core::settings::validate_test
