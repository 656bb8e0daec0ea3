/*
 * Checks where the program keeps its files, how saved settings are read and how folders join the
 * library list. The tests for per-user folders pass in an environment lookup of their own, so the
 * machine's variables do not matter, and the settings test works in a temp folder. No state is
 * shared, so the tests can run in any order.
 */
#include "ferrun_cli/dirs.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_cli::dirs_test {
namespace {

using ferrun_core::settings::LibraryFolder;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// A relative folder stays relative: it is not resolved against the current folder.
TEST(CliDirs, PortableFoldersAreJoinedAsWritten) {
  const auto dirs = cli_data_dir_paths("rel/D");
  EXPECT_EQ(dirs.config_dir, "rel/D/config");
  EXPECT_EQ(dirs.data_dir, "rel/D/data");
  EXPECT_EQ(dirs.cache_dir, "rel/D/cache");
  EXPECT_EQ(dirs.logs_dir, "rel/D/logs");
}

TEST(CliDirs, PerUserFoldersComeFromTheEnvironment) {
  // Builds a lookup that knows APPDATA and, when `local` is true, LOCALAPPDATA; other names count
  // as not set.
  const auto env_with = [](bool local) {
    return [local](std::string_view name) -> std::optional<std::string> {
      if (name == "APPDATA") return "/r";
      if (name == "LOCALAPPDATA" && local) return "/l";
      return std::nullopt;
    };
  };
  const auto dirs = cli_app_dirs(std::nullopt, env_with(true));
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->config_dir, "/r/Quorvel Server");
  EXPECT_EQ(dirs->cache_dir, "/l/Quorvel Server/cache");

  // With a folder given, the result comes from that folder even though LOCALAPPDATA is not set in
  // this lookup.
  const auto portable = cli_app_dirs(std::filesystem::path("/p"), env_with(false));
  ASSERT_TRUE(portable.has_value());
  EXPECT_EQ(portable->data_dir, "/p/data");

  const auto missing = cli_app_dirs(std::nullopt, env_with(false));
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().get_if<CliError::Core>(), nullptr);
  EXPECT_EQ(cli_error_display(missing.error()),
            "i/o error: the environment variable HOME is not set");
}

TEST(CliDirs, SettingsLoadWithDefaultsAndRepairAndNeverWrite) {
  TempDir tmp;
  const auto dirs = cli_data_dir_paths(tmp.path());
  // No settings file is a normal first run and gives the defaults. The config folder must not
  // appear as a side effect of reading.
  auto missing = cli_load_settings(dirs);
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->folders.empty());
  EXPECT_FALSE(std::filesystem::exists(dirs.config_dir));

  write_file(
      dirs.config_dir / "settings.json",
      R"({"schema":1,"folders":[{"path":"/v","enabled":true}],"tools":{"ffprobe_path":"/opt/ffprobe"}})");
  auto loaded = cli_load_settings(dirs);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->folders.size(), 1U);
  EXPECT_EQ(loaded->tools.ffprobe_path, std::filesystem::path("/opt/ffprobe"));

  // A schema number this program does not accept is an error. Falling back to the defaults here
  // would hide the user's saved folders from the run.
  write_file(dirs.config_dir / "settings.json", R"({"schema":99})");
  auto newer = cli_load_settings(dirs);
  ASSERT_FALSE(newer.has_value());
  EXPECT_NE(newer.error().get_if<CliError::Core>(), nullptr);
}

TEST(CliDirs, FoldersAddUniqueByKey) {
  // `added` is applied in order to a copy of `before`, and `after` is the complete list expected,
  // including order, spelling and the enabled flags.
  struct Case {
    const char* name;
    std::vector<LibraryFolder> before;
    std::vector<std::filesystem::path> added;
    std::vector<LibraryFolder> after;
  };
  const std::vector<Case> cases = {
      {"new folder is enabled", {}, {"/v"}, {{"/v", true}}},
      {"trailing separators do not count", {{"/v", true}}, {"/v/", "/v//"}, {{"/v", true}}},
      {"disabled entry stays disabled", {{"/v/", false}}, {"/v"}, {{"/v/", false}}},
      {"letter case counts here", {{"/v", true}}, {"/V"}, {{"/v", true}, {"/V", true}}},
      {"inner separators compare as written",
       {{"/a/b", true}},
       {"/a//b"},
       {{"/a/b", true}, {"/a//b", true}}},
      {"two spellings on one line add one", {}, {"/w", "/w/"}, {{"/w", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folders = c.before;
    // Paths go in one at a time, so a later one is compared with those just added: "/w" goes in
    // first and "/w/" then finds it.
    for (const auto& p : c.added) folders_add_unique(folders, p);
    EXPECT_EQ(folders, c.after);
  }
}

}  // namespace
}  // namespace ferrun_cli::dirs_test
