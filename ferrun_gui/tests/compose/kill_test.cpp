// A backend killed with SIGKILL at any moment, also while it writes its state files,
// leaves the last good "library.json" and "user.json" readable, and the next start
// composes from them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/library/state_records.hpp"
#include "ferrun_gui/testing/backend_fixture.hpp"

extern char** environ;

namespace ferrun_gui::compose::kill_test {
namespace {

using namespace testing;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start_cycles(const std::filesystem::path& root, const std::filesystem::path& videos,
                   const std::filesystem::path& log) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string program = FERRUN_BACKEND_CYCLES;
  std::string root_arg = root.string();
  std::string videos_arg = videos.string();
  char* argv[] = {program.data(), root_arg.data(), videos_arg.data(), nullptr};
  Child child;
  if (::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// Reads the child's lines until it has reported `cycles` cycles in all; false at the
// deadline or when the child ended.
bool wait_cycles(const Child& child, std::string& seen, std::size_t cycles) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  auto count = [&] {
    std::size_t n = 0;
    for (std::size_t at = seen.find("cycle "); at != std::string::npos;
         at = seen.find("cycle ", at + 1)) {
      ++n;
    }
    return n;
  };
  while (count() < cycles) {
    if (std::chrono::steady_clock::now() > end) return false;
    pollfd p{.fd = child.out, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(child.out, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

template <class Record>
std::optional<Record> read_record(const std::filesystem::path& path) {
  auto parsed = ferrun_core::json::read_json<Record>(ferrun_core::testing::read_file(path));
  if (!parsed) {
    ADD_FAILURE() << path << ": " << parsed.error().message;
    return std::nullopt;
  }
  return std::move(*parsed);
}

TEST(ComposeBackendKill, StateFilesSurviveAKillAtAnyMoment) {
  ferrun_core::testing::TempDir dir;
  const auto videos = dir / "videos";
  std::filesystem::create_directories(videos);
  const auto clip = small_clip("compose_kill", "testsrc");
  ASSERT_FALSE(clip.empty());
  std::filesystem::copy_file(clip, videos / "Harbour at Dawn.mp4");
  const auto log = dir / "child.log";

  // Kill moments spread over a whole cycle: at once after a report (the next compose), a
  // little later (the watcher, the writes) and late (the next shutdown's writes).
  std::mt19937 random(33);
  std::uniform_int_distribution<int> delay_ms(0, 2500);
  std::size_t files_reported = 1;
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child child = start_cycles(dir.path(), videos, log);
    ASSERT_GT(child.pid, 0);
    std::string seen;
    const bool reported = wait_cycles(child, seen, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    // Cycles that ended before the kill each added one file.
    std::string more;
    pollfd p{.fd = child.out, .events = POLLIN, .revents = 0};
    while (::poll(&p, 1, 0) > 0) {
      char buffer[256];
      const ssize_t n = ::read(child.out, buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
    ASSERT_TRUE(reported) << ferrun_core::testing::read_file(log);
    ASSERT_TRUE(WIFSIGNALED(status)) << ferrun_core::testing::read_file(log);
    for (std::size_t at = seen.find("cycle "); at != std::string::npos;
         at = seen.find("cycle ", at + 1)) {
      ++files_reported;
    }

    const auto library =
        read_record<ferrun_core::library::PersistedState>(dir / "data" / "library.json");
    const auto user = read_record<ferrun_core::library::UserState>(dir / "data" / "user.json");
    ASSERT_TRUE(library && user);
    // Never older than the last state a finished cycle wrote.
    EXPECT_GE(library->files.size(), files_reported);
    EXPECT_FALSE(user->progress.items.empty());
  }
}

}  // namespace
}  // namespace ferrun_gui::compose::kill_test
