/*
 * These tests cover where the app keeps its files and how its instances coordinate through the
 * data directory. Directories are derived from an injected environment lookup, so the real
 * environment plays no part. The lock tests use real files and forked processes, because the lock
 * has to hold between processes and end with its holder. A show request is a small file that one
 * call writes and another consumes.
 */
#include "ferrun_core/settings/app_dirs.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::settings::app_dirs_test {
namespace {

using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// The lambda owns the map, so the lookup stays valid after the caller's argument is gone. A name
// missing from the map gives nullopt, whereas one mapped to "" gives an empty string, which lets
// the cases tell unset from empty.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppDirs, FromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string config;  // empty: an error is expected, with `data` as its text
    std::string data;
  };
  // Config and data are chosen separately, each falling back to HOME. With an empty APPDATA and a
  // relative XDG_CONFIG_HOME, config comes from /h/.config while data still comes from /l. If
  // either one needs HOME and it is unset, the whole call fails, even when the other could be
  // found.
  const std::vector<Case> cases = {
      {"windows variables",
       {{"APPDATA", "/r"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}},
       "/r/Quorvel Server",
       "/l/Quorvel Server"},
      {"xdg variables",
       {{"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}},
       "/xc/Quorvel Server",
       "/xd/Quorvel Server"},
      {"home only",
       {{"HOME", "/h"}},
       "/h/.config/Quorvel Server",
       "/h/.local/share/Quorvel Server"},
      {"empty and relative values are unset",
       {{"APPDATA", ""}, {"XDG_CONFIG_HOME", "rel"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}},
       "/h/.config/Quorvel Server",
       "/l/Quorvel Server"},
      {"nothing", {}, "", "the environment variable HOME is not set"},
      {"appdata empty, nothing else",
       {{"APPDATA", ""}, {"LOCALAPPDATA", "/l"}},
       "",
       "the environment variable HOME is not set"},
      {"local app data missing",
       {{"APPDATA", "/r"}},
       "",
       "the environment variable HOME is not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dirs = app_dirs_from_env(env_of(c.vars));
    if (c.config.empty()) {
      ASSERT_FALSE(dirs);
      ASSERT_NE(dirs.error().io_source(), nullptr);
      EXPECT_EQ(dirs.error().io_source()->kind(), IoKind::NotFound);
      EXPECT_EQ(*dirs.error().source_text(), c.data);
      continue;
    }
    ASSERT_TRUE(dirs) << dirs.error().message();
    EXPECT_EQ(dirs->config_dir, c.config);
    EXPECT_EQ(dirs->data_dir, c.data);
    EXPECT_EQ(dirs->cache_dir, c.data + "/cache");
    EXPECT_EQ(dirs->logs_dir, c.data + "/logs");
  }
}

TEST(AppDirs, FilePaths) {
  // The fields are in the order config, data, cache, logs. Only the settings file belongs to the
  // config directory; the other three go to data.
  const AppDirs dirs{"/c", "/d", "/d/cache", "/d/logs"};
  EXPECT_EQ(settings_file_path(dirs), "/c/settings.json");
  EXPECT_EQ(server_id_path(dirs), "/d/server_id");
  EXPECT_EQ(user_state_path(dirs), "/d/user.json");
  EXPECT_EQ(library_state_path(dirs), "/d/library.json");
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir dir;
  const auto data = dir / "data/nested";
  {
    // The lock lasts as long as this object, so the inner scope decides when it is released. The
    // missing parent folders are created on the way.
    auto first = acquire_instance_lock(data);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->data_dir(), data);
    EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));

    // The refusal must also work within one process. A POSIX record lock alone would not do that,
    // since it belongs to the process and would be granted again.
    auto second = acquire_instance_lock(data);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().already_running());
    EXPECT_EQ(second.error().message(),
              "another copy of the app is already running with this data directory");
  }
  EXPECT_TRUE(acquire_instance_lock(data));
  // The file outlives the lock, so its presence does not mean that an instance is running.
  EXPECT_TRUE(std::filesystem::exists(data / "instance.lock"));
}

TEST(InstanceLock, ExcludesOtherProcessesAndDiesWithThem) {
  TempDir dir;
  const auto data = dir.path();
  {
    auto held = acquire_instance_lock(data);
    ASSERT_TRUE(held);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status, 0 meaning it was refused. It leaves with _exit so
    // that no destructors run in it; the TempDir copy would otherwise clean up the directory the
    // parent is still using.
    if (child == 0) {
      auto r = acquire_instance_lock(data);
      ::_exit(!r && r.error().already_running() ? 0 : 1);
    }
    int status = 0;
    // Waiting inside the scope keeps the parent's lock held while the child tries to take it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child was not refused";
  }
  // A process that ends without letting go still releases the lock.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Status 0 now means the child got the lock. _exit skips the destructor of r, so only the end of
  // the process can free it.
  if (child == 0) {
    auto r = acquire_instance_lock(data);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(acquire_instance_lock(data));
}

TEST(InstanceLock, KeepsTheContentsOfAnExistingLockFile) {
  TempDir dir;
  // Taking the lock must not truncate or rewrite a file that is already there.
  write_file(dir / "instance.lock", "12345");
  auto lock = acquire_instance_lock(dir.path());
  ASSERT_TRUE(lock);
  EXPECT_EQ(read_file(dir / "instance.lock"), "12345");
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnIoError) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so creating the folder fails with
  // ENOTDIR. Callers can tell this from a running instance by already_running().
  write_file(dir / "file", "x");
  auto lock = acquire_instance_lock(dir / "file/data");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().already_running());
  EXPECT_EQ(lock.error().message(),
            "could not take the single-instance lock: " + IoError::from_errno(ENOTDIR).text());
}

TEST(ShowRequest, IsTakenOnce) {
  TempDir dir;
  const auto data = dir / "data";
  // The data directory does not exist yet, which counts as no request; the first request creates
  // it.
  EXPECT_FALSE(take_show_request(data));
  ASSERT_TRUE(request_instance_show(data));
  // Repeated requests do not pile up: the file still reads "show", and a single take clears both.
  ASSERT_TRUE(request_instance_show(data));
  EXPECT_EQ(read_file(data / "show.request"), "show");
  EXPECT_TRUE(take_show_request(data));
  EXPECT_FALSE(take_show_request(data));
  EXPECT_FALSE(std::filesystem::exists(data / "show.request"));

  write_file(dir / "file", "x");
  EXPECT_EQ(request_instance_show(dir / "file/data").error().kind(), IoKind::NotADirectory);
}

}  // namespace
}  // namespace ferrun_core::settings::app_dirs_test
