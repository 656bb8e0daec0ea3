// The built QuorvelServer run as a user would, beside a helper that plays the copy already
// running (the real start-up, logging and show-request thread around a window that only
// holds the lock); without a display the window cannot open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_gui/testing/env_lookup.hpp"
#include "ferrun_gui/testing/window_harness.hpp"

namespace programs::window::program_test {
namespace {

using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// A user's session without a display: PATH and the folders, sanitizer options.
std::map<std::string, std::string> session(const TempDir& home) {
  std::map<std::string, std::string> env;
  // The map starts empty, so DISPLAY is absent unless a test adds it. Only these variables are
  // passed on, and one that is unset here stays unset in the child rather than becoming empty.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Every folder variable points below the test's own temporary folder, so each test has its own
  // lock, settings and logs.
  env["HOME"] = home.path().string();
  env["APPDATA"] = (home / "roaming").string();
  env["LOCALAPPDATA"] = (home / "local").string();
  return env;
}

std::vector<std::string> env_text(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Follows the LOCALAPPDATA value given by session(); change one and the other must follow, or the
// tests look for the log in the wrong place.
std::filesystem::path data_dir(const TempDir& home) {
  return home / "local" / "Quorvel Server";
}
std::filesystem::path logs_dir(const TempDir& home) {
  return data_dir(home) / "logs";
}

ferrun_core::test::ChildRun run_program(const std::map<std::string, std::string>& env,
                                        std::vector<std::string> args = {}) {
  args.insert(args.begin(), FERRUN_GUI_PROGRAM);
  return ferrun_core::test::run_child(args, env_text(env));
}

// A child left running while the test goes on, its standard output read line by line.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2];
    // Close-on-exec keeps the child from inheriting either pipe end as it stands. The copy made on
    // descriptor 1 by adddup2 loses that flag, so it is the one write end the started program
    // keeps.
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty from the start, while standard error stays that of the test and
    // shows up in its output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    // These pointers lead into the strings of `argv`, which outlive the spawn call; the cast is
    // there because posix_spawn takes non-const pointers. Both arrays must end in a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The path in args[0] is used as given, without a search through PATH. A failure comes back as
    // the return value and not in errno, so `rc` is what gets printed.
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now; were it still open, reads would never report the
    // end of output and next_line would sit out its whole deadline.
    out_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "spawn: " << std::strerror(rc);
      // After a failed spawn there is no child, and -1 tells the destructor not to signal or wait.
      pid_ = -1;
    }
  }
  // A test that leaves early through a failed ASSERT still ends its child here. After wait_exit
  // `pid_` is -1, so a process number that has since been reused is never signalled.
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (out_ >= 0) ::close(out_);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // The next line of standard output, or none at its end or past the deadline.
  std::optional<std::string> next_line() {
    // One deadline covers the whole call, however many reads a line takes.
    const auto end = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
    for (;;) {
      // The buffer is looked at before the clock and the pipe: if one read brought "shutdown
      // started\nshutdown done\n", the second call returns its line without reading again.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round the loop, where the remaining time is worked
      // out afresh.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // At the end of output, text without a closing newline is not returned as a line.
      if (n == 0) return std::nullopt;
      if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Call it before wait_exit, which resets `pid_`.
  void send(int signal) const { ::kill(pid_, signal); }

  // The exit code (128 + signal when killed).
  int wait_exit() {
    // Waits without a deadline until the child ends, and starts again when a signal interrupts the
    // wait.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child ended by SIGTERM (15) gives 143 and one ended by SIGABRT (6) gives 134, as a shell
    // would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// "2025-03-01T08:15:30.000250Z  INFO target: message"
const std::regex kLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) .*)");

// A closing newline adds no empty line: "a\nb\n" gives two lines, "a\n\nb" gives three and an
// empty text none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // Without a further newline, `nl - start` is a huge count, which substr cuts to the end of the
    // text.
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool has_line_ending(const std::string& text, std::string_view end) {
  for (const auto& line : lines_of(text)) {
    if (std::regex_match(line, kLine) && line.ends_with(end)) return true;
  }
  return false;
}

TEST(Program, SecondCopyAsksTheRunningOneToShowItselfAndEnds) {
  TempDir home;
  const auto env = session(home);
  // The helper prints its first line only when it holds the lock, so reading that line makes sure
  // the second copy starts after the lock is taken.
  Background first({FERRUN_GUI_FIRST_COPY, "--minimized"}, env_text(env));
  ASSERT_EQ(first.next_line(), "window open minimized=yes");
  const auto log_before = read_file(logs_dir(home) / "server.log");
  EXPECT_TRUE(
      has_line_ending(log_before, " INFO ferrun_gui::logging: Quorvel Server 0.1.0 started"))
      << log_before;

  // The same environment means the same data folder, hence the same lock.
  const auto second = run_program(env);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  // The second copy never touched the log.
  EXPECT_EQ(read_file(logs_dir(home) / "server.log"), log_before);

  EXPECT_EQ(first.next_line(), "show requested");
  EXPECT_EQ(first.wait_exit(), 0);
  // The running copy's show-request thread took the request.
  EXPECT_FALSE(std::filesystem::exists(data_dir(home) / "show.request"));
}

TEST(Program, WithoutADisplayItLogsExplainsAndEndsWithOne) {
  TempDir home;
  const auto run = run_program(session(home));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string reason =
      "the window system could not start: X11: The DISPLAY environment variable is missing";
  EXPECT_EQ(run.err, "Quorvel Server could not open its window:\n\n" + reason +
                         "\n\nThe window needs OpenGL 2 or later; updating the graphics driver "
                         "may help.\nError: WindowError { message: \"" +
                         reason + "\" }\n");
  const auto log = read_file(logs_dir(home) / "server.log");
  const auto lines = lines_of(log);
  // Exactly the start message and the error; the count also catches any extra line.
  ASSERT_EQ(lines.size(), 2U) << log;
  EXPECT_TRUE(std::regex_match(lines[0], kLine));
  EXPECT_TRUE(lines[0].ends_with("Z  INFO ferrun_gui::logging: Quorvel Server 0.1.0 started"));
  EXPECT_TRUE(std::regex_match(lines[1], kLine));
  EXPECT_TRUE(
      lines[1].ends_with("Z ERROR ferrun_gui: the window could not be opened err=" + reason));
  // The lock went with the window: a new start is no second copy.
  EXPECT_EQ(run_program(session(home)).exit_code, 1);
}

TEST(Program, TheFilterVariablePicksWhatTheFileGets) {
  struct Case {
    // None leaves the variable unset, which is a different case from an empty string.
    std::optional<std::string> filter;
    bool start_message;  // INFO
  };
  // Unset, malformed and non-UTF-8 filters are expected to let INFO through, while an empty one
  // hides it like "warn". In the sixth case the longer target `ferrun_gui::logging` must win over
  // `ferrun_gui`, or the start message would be lost.
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"bogus", true}, {"info,=x", true},
      {"warn", false},      {"", false},     {"ferrun_gui=error,ferrun_gui::logging=info", true},
      {"\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(unset)"));
    TempDir home;
    auto env = session(home);
    if (c.filter) env["SPDLOG_LEVEL"] = *c.filter;
    const auto run = run_program(env);
    EXPECT_EQ(run.exit_code, 1);
    const auto log = read_file(logs_dir(home) / "server.log");
    EXPECT_EQ(log.find("Quorvel Server 0.1.0 started") != std::string::npos, c.start_message)
        << log;
    // Errors reach the file in every case, even with the empty filter.
    EXPECT_NE(log.find("ERROR ferrun_gui: the window could not be opened"), std::string::npos);
  }
}

TEST(Program, ALogsFolderThatCannotBeMadeLeavesTheProgramWithoutLogs) {
  TempDir home;
  // A regular file takes the folder's name, so making the folder fails with "File exists".
  write_file(logs_dir(home), "a file where the logs folder belongs");
  const auto run = run_program(session(home));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("logging to a file is unavailable: logging: " +
                                  logs_dir(home).string() + ": File exists (os error 17)\n"))
      << run.err;
}

TEST(Program, WithoutAnyFolderItStartsWithoutLockOrLogs) {
  TempDir home;
  // Built by hand instead of with session(), which would set HOME and the two data folders.
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  const auto run = ferrun_core::test::run_child({FERRUN_GUI_PROGRAM}, env_text(env), home.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("Quorvel Server could not open its window:")) << run.err;
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// Waits until `path` holds `text`, up to the deadline.
bool file_gets(const std::filesystem::path& path, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    // The log does not exist until the program has made it, so a missing file just means waiting
    // longer.
    if (std::filesystem::exists(path) && read_file(path).find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Program, UnderSigtermTheOpenWindowShutsTheBackendDownAndEndsWithZero) {
  const auto display = ferrun_gui::testing::test_display();
  ASSERT_TRUE(display) << display.error();
  TempDir home;
  auto env = session(home);
  env["DISPLAY"] = ":" + std::to_string(*display);
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";
  // Mesa's driver, unloaded at the end, keeps allocations the leak check cannot name.
  env["ASAN_OPTIONS"] = env["ASAN_OPTIONS"] + ":detect_leaks=0";
  // The settings path is worked out from the very environment the program gets, so both agree on
  // where the file is.
  const auto dirs = ferrun_core::settings::app_dirs_from_env(ferrun_gui::testing::env_of(env));
  ASSERT_TRUE(dirs);
  // Loopback only and never announced: nothing leaves the machine.
  write_file(ferrun_core::settings::settings_file_path(*dirs),
             R"({"schema":1,"network":{"port":0,"advertise_bonjour":false,)"
             R"("accept_only_local_clients":true}})");
  Background program({FERRUN_GUI_PROGRAM}, env_text(env));
  const auto log = logs_dir(home) / "server.log";
  ASSERT_TRUE(file_gets(log, "backend started")) << read_file(log);
  // Sent only after the log says the backend started, so that there is a running backend to shut
  // down.
  program.send(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  const auto text = read_file(log);
  const auto ending = text.find("the session is ending: shutting down");
  ASSERT_NE(ending, std::string::npos) << text;
  // The search begins at the ending message, so "backend stopped" counts only when it comes after
  // it.
  EXPECT_NE(text.find("backend stopped", ending), std::string::npos) << text;
}

TEST(Program, TheSessionsEndShutsDownOnceThenEndsWithZero) {
  Background child({FERRUN_GUI_SESSION_CHILD}, {});
  ASSERT_EQ(child.next_line(), "listening");
  // The signal must wait for "listening": before its session thread is set up, the child could
  // simply be killed by it.
  child.send(SIGTERM);
  EXPECT_EQ(child.next_line(), "shutdown started");
  EXPECT_EQ(child.next_line(), "shutdown done");
  EXPECT_EQ(child.next_line(), "over");
  // No line after "over" shows that the shutdown did not run a second time.
  EXPECT_EQ(child.next_line(), std::nullopt);
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(Program, ASecondEndSignalDuringTheShutdownEndsAtOnce) {
  Background child({FERRUN_GUI_SESSION_CHILD}, {});
  ASSERT_EQ(child.next_line(), "listening");
  child.send(SIGHUP);
  ASSERT_EQ(child.next_line(), "shutdown started");
  // The helper's shutdown lasts 50 ms after "shutdown started", and the second signal has to
  // arrive within that time.
  child.send(SIGTERM);
  // Death by the signal itself, 143, tells this ending from the orderly one, which gives 0.
  EXPECT_EQ(child.wait_exit(), 128 + SIGTERM);
}

TEST(Program, AnExceptionEscapingAThreadIsLoggedBeforeTheProcessEnds) {
  TempDir home;
  Background first({FERRUN_GUI_FIRST_COPY, "--throw-on-thread"}, env_text(session(home)));
  // The exception is thrown before the helper's window code runs, so nothing was printed on
  // standard output.
  EXPECT_EQ(first.next_line(), std::nullopt);
  EXPECT_EQ(first.wait_exit(), 128 + SIGABRT);
  const auto lines = lines_of(read_file(logs_dir(home) / "server.log"));
  // The start message, the panic header and the exception's text, which follows on a line of its
  // own without a timestamp.
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_TRUE(std::regex_match(lines[1], kLine));
  EXPECT_TRUE(std::regex_search(
      lines[1], std::regex(R"(Z ERROR ferrun_gui::logging: panic: panicked at thread '[^']+':$)")))
      << lines[1];
  EXPECT_EQ(lines[2], "boom on a thread");
}

}  // namespace
}  // namespace programs::window::program_test
