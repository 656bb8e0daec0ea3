/*
 * Checks how settings.json is loaded, repaired, set aside and saved. Loading sorts files into
 * groups: a missing file gives defaults, a damaged one gives defaults plus a notice, one with
 * single bad values is repaired with a notice for each repair, and one from a newer schema or with
 * a read error fails outright. Saving validates first and refuses to replace a newer file. Tests
 * on the SettingsFile fixture use a real temporary directory; the failure tests use
 * MemoryFileSystem, where a chosen operation on a chosen path can be made to fail.
 */
#include "ferrun_core/settings/store.hpp"

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/settings/validate.hpp"
#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/memory_file_system.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::settings::store_test {
namespace {

using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// Gives each test its own temporary directory. The file sits one level down in config, which does
// not exist at first, so a test can also see whether loading creates it.
class SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir / "config/settings.json"; }
  // Where a damaged file is moved. Tests check this path in both directions: present after damage,
  // absent after a mere repair.
  std::filesystem::path bad_path() const { return dir / "config/settings.json.bad"; }

  // Writes the text as the settings file and loads it. For inputs where the load itself must fail,
  // call load_settings_with_notices directly, as this helper counts that as a test failure.
  LoadedSettings load_text(std::string_view text) {
    write_file(path(), text);
    auto loaded = load_settings_with_notices(fs, path());
    // The message is only built when the check fails, so error() is not called on a load that
    // succeeded.
    EXPECT_TRUE(loaded) << loaded.error().message();
    // After a failed load the test goes on with default values instead of reading a result that is
    // not there.
    return loaded.value_or(LoadedSettings{});
  }

  TempDir dir;
  fs::RealFileSystem fs;
};

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
  auto loaded = load_settings_with_notices(fs, path());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(settings_equal(loaded->settings, Settings{}));
  EXPECT_TRUE(loaded->notices.empty());
  // Loading must not leave anything behind, not even the directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
}

TEST_F(SettingsFile, DamagedFilesAreSetAside) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The first reason is taken from the parser itself, so the row does not depend on its wording.
  // The schema rows show that only a whole number without a sign is accepted: 1.0 and -1 count as
  // damage just as "1" and null do.
  const std::vector<Case> cases = {
      {"{", json::parse_tree("{").error().text()},
      {"[]", "not a JSON object"},
      {"\"settings\"", "not a JSON object"},
      {R"({"schema": 1.0})", "schema is not a number"},
      {R"({"schema": -1})", "schema is not a number"},
      {R"({"schema": "1"})", "schema is not a number"},
      {R"({"schema": null})", "schema is not a number"},
  };
  // Makes sure the parser's reason gives a position, as the row above would pass with any text.
  ASSERT_NE(cases[0].reason.find(" at line 1 column "), std::string::npos) << cases[0].reason;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto loaded = load_text(c.text);
    EXPECT_TRUE(settings_equal(loaded.settings, Settings{}));
    EXPECT_EQ(loaded.notices, std::vector<std::string>{"damaged (" + c.reason +
                                                       "); using the default settings, the file "
                                                       "was kept as " +
                                                       bad_path().string()});
    EXPECT_FALSE(std::filesystem::exists(path()));
    // The path is the same for every case, so each damaged file must replace the one set aside
    // before it.
    EXPECT_EQ(read_file(bad_path()), c.text);
  }
}

TEST_F(SettingsFile, FileOverTheLimitIsLeftInPlace) {
  // Exactly at the limit is still read.
  std::string at_limit = "{}";
  // Padded with spaces, which JSON allows after the value, so the text still parses as an empty
  // object and gives no notice.
  at_limit.resize(kSettingsFileLimit, ' ');
  EXPECT_TRUE(load_text(at_limit).notices.empty());

  // One byte over the limit. The content would still be valid JSON, so size alone decides.
  at_limit.push_back(' ');
  auto loaded = load_text(at_limit);
  EXPECT_EQ(loaded.notices,
            std::vector<std::string>{"damaged (the file is far larger than any settings file); "
                                     "using the default settings"});
  // Unlike other damage, the file stays where it is and the notice does not mention a kept copy.
  EXPECT_EQ(std::filesystem::file_size(path()), kSettingsFileLimit + 1);
  EXPECT_FALSE(std::filesystem::exists(bad_path()));
}

TEST_F(SettingsFile, NewerSchemaIsRefusedAndLeftUntouched) {
  // The bad folders value would give a notice in a file of the current schema. Here the error
  // speaks only of the schema, so the version decides before the content is judged.
  const std::string text = R"({"schema": 2, "folders": 5})";
  write_file(path(), text);
  auto loaded = load_settings_with_notices(fs, path());
  // An error and not a set of defaults: a caller given defaults might save them over the newer
  // file.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "invalid settings: schema: settings.json was written by a newer version of the app "
            "(schema 2, this one understands 1); it was left untouched");
  EXPECT_EQ(read_file(path()), text);
  EXPECT_FALSE(std::filesystem::exists(bad_path()));
}

TEST_F(SettingsFile, RepairsLeaveNotices) {
  struct Case {
    const char* name;
    std::string text;
    // Complete and in order. A missing, extra or repeated notice fails the row.
    std::vector<std::string> notices;
    // May be null for rows where the notices say enough; the loop tests it before calling.
    std::function<void(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {"schema 0",
       R"({"schema": 0})",
       {"schema: unknown settings version; using the default for schema"},
       [](const Settings& s) { EXPECT_EQ(s.schema, 1u); }},
      {"folders not a list",
       R"({"folders": {"path": "/a", "enabled": true}})",
       {"folders: not a list; ignored"},
       [](const Settings& s) { EXPECT_TRUE(s.folders.empty()); }},
      {"folders null", R"({"folders": null})", {"folders: not a list; ignored"}, nullptr},
      {"bad folder elements",
       R"({"folders": [{"enabled": true}, 5, ["/ok", true]]})",
       {"folders[0]: missing field `path`; skipped",
        "folders[1]: invalid type: integer `5`, expected struct LibraryFolder; skipped"},
       [](const Settings& s) {
         // The entry written as an array survives. The indexes in the notices are positions in the
         // file, so dropping folders[0] does not renumber folders[1].
         ASSERT_EQ(s.folders.size(), 1u);
         EXPECT_EQ(s.folders[0].path, "/ok");
       }},
      {"blank and duplicate folders",
       R"({"folders": [["/srv/Videos", true], ["/srv/videos", true], ["/srv/Videos/", false],
                       ["  ", true]]})",
       {"folders: /srv/Videos/ is listed twice; using the default for folders"},
       [](const Settings& s) {
         // "/srv/Videos/" equals the first entry apart from its trailing slash and is dropped as a
         // duplicate, while "/srv/videos" differs in case and stays. The blank entry goes without
         // a notice of its own.
         ASSERT_EQ(s.folders.size(), 2u);
         EXPECT_EQ(s.folders[0].path, "/srv/Videos");
         EXPECT_EQ(s.folders[1].path, "/srv/videos");
       }},
      {"unusable folders are dropped and nothing else",
       R"({"folders": [["/srv/a", true], ["/tmp\u0000/etc", true], ["rel", false],
                       ["/srv/b", true]], "network": {"port": 8080}})",
       {"folders: /tmp\\0/etc contains a NUL character; using the default for folders"},
       [](const Settings& s) {
         // Two entries are dropped, the one with a NUL and the relative one, but only the first
         // problem gets a notice. The usable folders and the port are kept.
         ASSERT_EQ(s.folders.size(), 2u);
         EXPECT_EQ(s.folders[0].path, "/srv/a");
         EXPECT_EQ(s.folders[1].path, "/srv/b");
         EXPECT_EQ(s.network.port, 8080);
       }},
      {"unusable path settings go absent, one at a time",
       R"({"folders": [["/srv/a", true]], "cache": {"dir": "cache", "limit_gib": 5},
           "tools": {"ffmpeg_path": "ffmpeg", "ffprobe_path": "/usr/bin/ffprobe\u0000"}})",
       {"cache.dir: cache is not an absolute path; using the default for cache.dir",
        "tools.ffmpeg_path: ffmpeg is not an absolute path; using the default for "
        "tools.ffmpeg_path",
        "tools.ffprobe_path: /usr/bin/ffprobe\\0 contains a NUL character; using the default "
        "for tools.ffprobe_path"},
       [](const Settings& s) {
         // Each path is checked by itself, so one bad path costs neither the other members of its
         // section nor the folders.
         EXPECT_FALSE(s.cache.dir);
         EXPECT_EQ(s.cache.limit_gib, 5u);
         EXPECT_FALSE(s.tools.ffmpeg_path);
         EXPECT_FALSE(s.tools.ffprobe_path);
         ASSERT_EQ(s.folders.size(), 1u);
       }},
      {"a section that is not one",
       R"({"library": 5, "network": {"port": 8080}})",
       {"library: invalid type: integer `5`, expected struct LibrarySettings; using the defaults "
        "of the section"},
       [](const Settings& s) {
         // Only the section that could not be read falls back to its defaults; its neighbour keeps
         // port 8080.
         EXPECT_EQ(s.library, LibrarySettings{});
         EXPECT_EQ(s.network.port, 8080);
       }},
      {"one bad key",
       R"({"library": {"settle_seconds": 4000, "strip_site_prefix": false}})",
       {"library.settle_seconds: 4000 is outside 0..=3600; using the default for "
        "library.settle_seconds"},
       [](const Settings& s) {
         // 4000 is a valid number but out of range, so only this key returns to its default of 10
         // and the other key of the section keeps the file's value.
         EXPECT_EQ(s.library.settle_seconds, 10u);
         EXPECT_FALSE(s.library.strip_site_prefix);
       }},
      {"stream window out of range",
       R"({"transport": {"stream_window_mib": 300, "connection_window_mib": 100}})",
       {"transport.stream_window_mib: 300 is outside 1..=256; using the default for "
        "transport.stream_window_mib"},
       [](const Settings& s) {
         // 300 is out of range and becomes 8. The connection window of 100 is then large enough
         // and is kept.
         EXPECT_EQ(s.transport.stream_window_mib, 8u);
         EXPECT_EQ(s.transport.connection_window_mib, 100u);
       }},
      {"connection window partner reset",
       R"({"transport": {"stream_window_mib": 200, "connection_window_mib": 100}})",
       {"transport.connection_window_mib: must be at least stream_window_mib; using the default "
        "for transport.connection_window_mib",
        "transport.connection_window_mib: must be at least stream_window_mib; using the default "
        "for transport.connection_window_mib"},
       [](const Settings& s) {
         // A connection window of 100 is below the stream window of 200. Its default of 32 is
         // still below 200, so the same complaint comes a second time, and then the stream window
         // goes back to 8. That is why the notice appears twice and both values end up at their
         // defaults.
         EXPECT_EQ(s.transport.stream_window_mib, 8u);
         EXPECT_EQ(s.transport.connection_window_mib, 32u);
       }},
      {"keep-alive partner reset",
       R"({"transport": {"idle_timeout_seconds": 5, "keep_alive_seconds": 5}})",
       {"transport.keep_alive_seconds: must be non-zero and lower than idle_timeout_seconds; "
        "using the default for transport.keep_alive_seconds",
        "transport.keep_alive_seconds: must be non-zero and lower than idle_timeout_seconds; "
        "using the default for transport.keep_alive_seconds"},
       [](const Settings& s) {
         // The same pattern: a keep-alive of 5 is not lower than a timeout of 5, and its default
         // is 5 as well, so resetting it changes nothing. Only when the timeout returns to 30 does
         // the pair fit.
         EXPECT_EQ(s.transport.keep_alive_seconds, 5u);
         EXPECT_EQ(s.transport.idle_timeout_seconds, 30u);
       }},
      {"optional members go absent",
       R"({"network": {"device_name": ""}, "transport": {"tcp_send_buffer_kib": 1}})",
       {"network.device_name: 1-63 printable characters; using the default for "
        "network.device_name",
        "transport.tcp_send_buffer_kib: 1 is outside 64..=65536; using the default for "
        "transport.tcp_send_buffer_kib"},
       [](const Settings& s) {
         // For an optional member the default is to be absent, so an empty name becomes no name
         // and does not stay an empty string.
         EXPECT_FALSE(s.network.device_name);
         EXPECT_FALSE(s.transport.tcp_send_buffer_kib);
       }},
      {"unknown members are ignored",
       R"({"extra": [1, 2], "app": {"theme": "dark", "x": 1}})",
       {},
       [](const Settings& s) { EXPECT_EQ(s.app.theme, ThemePreference::Dark); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_text(c.text);
    EXPECT_EQ(loaded.notices, c.notices);
    // Whatever was repaired, the result must pass the full validation; otherwise the loaded
    // settings could not be saved again.
    EXPECT_TRUE(validate_settings(loaded.settings));
    if (c.check) c.check(loaded.settings);
    // A repaired file is not damaged, so it is not moved aside.
    EXPECT_FALSE(std::filesystem::exists(bad_path()));
  }
}

TEST_F(SettingsFile, NoticesAreLogged) {
  // Has to exist before the load, or the lines would be missed.
  ferrun_core::testing::LogCapture logs;
  load_text(R"({"schema": 0, "folders": 1})");
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The folders line comes first although schema stands first in the file, so the order of the log
  // is not the order of the text.
  EXPECT_EQ(lines[0],
            "warning ferrun_core::settings::store: settings.json: folders: not a list; "
            "ignored file=" +
                path().string());
  EXPECT_EQ(lines[1],
            "warning ferrun_core::settings::store: settings.json: schema: unknown settings "
            "version; using the default for schema file=" +
                path().string());
}

TEST(SettingsFileFailures, ReadErrorsAndFailedSetAside) {
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  fs->add_file("/c/settings.json", "{");
  // Setting a file aside writes its content to the .bad path, so failing that write stands for a
  // full disk at that moment.
  fs->fail("/c/settings.json.bad", fs::MemoryFileSystem::Op::WriteAtomic,
           IoError::from_errno(ENOSPC));
  auto loaded = load_settings_with_notices(*fs, "/c/settings.json");
  // Failing to set the file aside does not fail the load. The defaults are still used and the
  // notice carries the reason.
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->notices.size(), 1u);
  EXPECT_TRUE(
      loaded->notices[0].ends_with("); using the default settings, it could not be set "
                                   "aside: " +
                                   IoError::from_errno(ENOSPC).text()))
      << loaded->notices[0];
  // The damaged text must survive in its old place, since no copy of it could be made.
  EXPECT_EQ(fs->contents("/c/settings.json"), "{");

  // Now reading itself fails. That says nothing about the content, so the load reports an error
  // rather than treating the file as missing or damaged.
  fs->fail("/c/settings.json", fs::MemoryFileSystem::Op::ReadLimited, IoError::from_errno(EIO));
  auto failed = load_settings(*fs, "/c/settings.json");
  ASSERT_FALSE(failed);
  // Checked with ASSERT because the next line follows the pointer.
  ASSERT_NE(failed.error().io_source(), nullptr);
  EXPECT_EQ(failed.error().io_source()->os_code(), EIO);
}

TEST_F(SettingsFile, SaveThenLoadRoundTripsByteForByte) {
  auto shared_fs = std::make_shared<fs::RealFileSystem>();
  JsonSettingsStore store(path(), shared_fs);
  Settings s;
  // A name with an accent and a disabled folder, so the round trip covers text beyond ASCII and a
  // value of false.
  s.folders = {{"/srv/Vidéos", true}, {"/mnt/nas/vr", false}};
  // The quotes must be escaped on writing and restored on reading.
  s.network.device_name = "Living \"room\"";
  s.transport.tcp_send_buffer_kib = 512;
  s.transport.congestion = Congestion::Cubic;
  s.remux.max_cache_fill_percent = 75;
  s.cache.dir = "/var/cache/q";
  s.app.theme = ThemePreference::Light;
  ASSERT_TRUE(store.save(s));

  const std::string first = read_file(path());
  EXPECT_TRUE(first.starts_with("{\n  \"schema\": 1,\n  \"folders\": [\n    {\n      \"path\""));
  EXPECT_TRUE(first.ends_with("}\n"));
  EXPECT_FALSE(first.ends_with("\n\n"));
  // No temporary file may be left next to the finished one.
  EXPECT_FALSE(std::filesystem::exists(dir / "config/settings.json.tmp"));

  auto loaded = store.load_with_notices();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->notices.empty());
  EXPECT_TRUE(settings_equal(loaded->settings, s));
  ASSERT_TRUE(save_settings(store, loaded->settings));
  // Saving what was loaded gives the same bytes, so loading and saving over and over does not make
  // the file drift.
  EXPECT_EQ(read_file(path()), first);
}

TEST_F(SettingsFile, SaveRefusesInvalidSettingsAndNewerFiles) {
  JsonSettingsStore store(path(), std::make_shared<fs::RealFileSystem>());
  Settings invalid;
  // One above the allowed 1..=8, with everything else at its default, so the message can only
  // concern this value.
  invalid.jobs.max_remux = 9;
  auto r = store.save(invalid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid settings: jobs.max_remux: 9 is outside 1..=8");
  // Validation comes before writing: there was no file before, and a refused save must not create
  // one.
  EXPECT_FALSE(std::filesystem::exists(path()));

  const std::string newer = R"({"schema": 7, "whatever": true})";
  write_file(path(), newer);
  // The settings themselves are valid here; it is the file already on disk that makes the save
  // fail. Saving therefore looks at the existing file first.
  auto refused = store.save(Settings{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid settings: schema: settings.json was written by a newer version of the app "
            "(schema 7, this one understands 1); it was left untouched");
  EXPECT_EQ(read_file(path()), newer);

  // None of these counts as a newer file. Text that cannot be read as settings, a schema of 1.5
  // and the current schema are all simply replaced.
  for (const char* in_the_way : {"not json", "[]", R"({"schema": 1.5})", R"({"schema": 1})"}) {
    SCOPED_TRACE(in_the_way);
    write_file(path(), in_the_way);
    ASSERT_TRUE(store.save(Settings{}));
    EXPECT_EQ(read_file(path()), settings_to_json(Settings{}).value() + "\n");
  }
}

TEST(SettingsFileFailures, SaveErrorsLeaveTheFile) {
  auto fs = std::make_shared<fs::MemoryFileSystem>();
  fs->add_file("/c/settings.json", "old");
  JsonSettingsStore store("/c/settings.json", fs);
  // Makes the atomic write itself fail, so the old content must still be complete afterwards.
  fs->fail("/c/settings.json", fs::MemoryFileSystem::Op::WriteAtomic, IoError::from_errno(EIO));
  auto r = store.save(Settings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_source()->os_code(), EIO);
  EXPECT_EQ(fs->contents("/c/settings.json"), "old");

  Settings bad_path;
  bad_path.folders = {{"/media/\xff", true}};
  // Lifts the write failure, so the next error can only come from turning the path into JSON.
  fs->clear_failures();
  auto j = store.save(bad_path);
  ASSERT_FALSE(j);
  // The error must be of the JSON kind, and the unchanged file below shows that conversion
  // finishes before anything is written.
  EXPECT_NE(j.error().get_if<CoreError::Json>(), nullptr);
  EXPECT_EQ(fs->contents("/c/settings.json"), "old");

  // Nothing was ever stored under this directory, so a first save must work without the caller
  // preparing it.
  JsonSettingsStore elsewhere("/new/dir/settings.json", fs);
  ASSERT_TRUE(elsewhere.save(Settings{}));
  EXPECT_TRUE(fs->contents("/new/dir/settings.json"));
}

}  // namespace
}  // namespace ferrun_core::settings::store_test
