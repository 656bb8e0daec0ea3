// The live-enhancer supervisor with a stand-in program of ours that takes the real one's
// command line, records how it was started and answers on the loopback port it was given.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "ferrun_core/testing/log_capture.hpp"
#include "ferrun_core/testing/manual_clock.hpp"
#include "ferrun_core/testing/process_gone.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/enhancer/locate.hpp"
#include "ferrun_server/enhancer/supervisor.hpp"

namespace ferrun_server::enhancer::supervisor_test {

namespace fs = std::filesystem;
namespace enh = ferrun_server::enhancer;
using ferrun_core::testing::LogCapture;
using ferrun_core::testing::ManualClock;
using ferrun_core::testing::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kExe(enh::kEnhancerExeName);

// A server installed in "<tmp>/apps/server/bin", with the environment the test sets.
struct Install {
  // Members are initialised in declaration order and destroyed in reverse, so the temporary folder
  // must stay first: program_dir is built from it, and it outlives everything below.
  TempDir tmp;
  fs::path program_dir = tmp / "apps" / "server" / "bin";
  std::map<std::string, std::string, std::less<>> env;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  boost::asio::thread_pool pool{2};

  Install() { fs::create_directories(program_dir); }
  // Waits for work still queued on the pool while env and clock exist, since a destructor's body
  // runs before the members are destroyed.
  ~Install() { pool.join(); }

  // The variable lookup holds `this` and reads env on each call, so a change to env shows through
  // a reader made earlier, and the Install must outlive it. The program path is only a name: no
  // file is created there.
  ferrun_jobs::EnvironmentReader reader() {
    return ferrun_jobs::EnvironmentReader{
        .variable = [this](std::string_view name) -> std::optional<std::string> {
          // The map's transparent std::less<> lets find take the string_view without building a
          // string first.
          auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .program_path = [dir = program_dir] { return std::optional(dir / "ferrun_server"); },
    };
  }
  std::shared_ptr<enh::EnhancerSupervisor> supervisor() {
    return enh::enhancer_supervisor_from_env(pool.get_executor(),
                                             {.env = reader(), .clock = clock});
  }
};

void plant(const fs::path& at) {
  fs::create_directories(at.parent_path());
  // Throws if something already stands at `at`, so a test that plants twice in one place has to
  // remove the first link.
  fs::create_symlink(FERRUN_FAKE_ENHANCER, at);
}

struct Started {
  pid_t pid = 0;
  std::vector<std::string> lines;
};

std::vector<Started> records_in(const fs::path& dir) {
  std::vector<Started> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    // The folder usually holds the planted link as well, so whatever lacks the record prefix is
    // passed over.
    if (!name.starts_with("started-")) continue;
    Started s;
    // "started-" is 8 characters long, so "started-4711" gives 4711.
    s.pid = std::stoi(name.substr(8));
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) s.lines.push_back(line);
    out.push_back(std::move(s));
  }
  return out;
}

// The record of `pid`, once the program has written it all.
std::optional<Started> await_record(const fs::path& dir, pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& s : records_in(dir)) {
      // A full record has 12 lines: eight command-line arguments, the working directory and the
      // three standard streams. The child writes it in its own time, so a shorter one means
      // looking again.
      if (s.pid == pid && s.lines.size() == 12) return s;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The pid that the supervisor's INFO line names.
pid_t spawned_pid(const LogCapture& logs, std::size_t nth = 0) {
  std::size_t seen = 0;
  for (const auto& line : logs.lines()) {
    const auto at = line.find("spawned QuorvelLiveEnhancer.exe on loopback pid=");
    if (at == std::string::npos) continue;
    // Skips the 4 characters of "pid=", and stoi stops at the space after the number: "pid=4711
    // addr=..." gives 4711.
    if (seen++ == nth) return std::stoi(line.substr(line.find("pid=") + 4));
  }
  return 0;
}

// A zombie still has its /proc entry, so false means that the process has ended and has also been
// reaped. That is stricter than await_ended.
bool process_exists(pid_t pid) {
  return fs::exists("/proc/" + std::to_string(pid));
}

// Waits until the process has ended (a zombie counts: its parent has not reaped it yet).
bool await_ended(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ferrun_core::testing::process_gone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// GET /v1/enhanced/status on the loopback port, retried while the program starts.
std::string status_answer(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, because one whose connect failed cannot portably be used
    // again. SOCK_CLOEXEC keeps it out of programs started meanwhile.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // "Connection: close" asks the server to end the connection after its answer, which is what
      // lets the read loop below finish.
      const std::string request =
          "GET /v1/enhanced/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, request.data(), request.size());
      std::string answer;
      char chunk[512];
      ssize_t n = 0;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) answer.append(chunk, n);
      ::close(fd);
      // Keeps the status line only. With no line break in the answer, find gives npos and the
      // whole text is returned.
      return answer.substr(0, answer.find("\r\n"));
    }
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return "no answer";
}

std::vector<std::string> warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines()) {
    // Captured lines begin with their level, as in "warning ferrun_server::enhancer: ...", so the
    // prefix is enough to pick them.
    if (line.starts_with("warning ")) out.push_back(line);
  }
  return out;
}

// What ensure_running returns when it has no program to start or the start failed: the loopback
// address with the fixed port, and no grace period.
const enh::EnhancerTarget kFallback{
    .addr = enh::Endpoint(boost::asio::ip::address_v4::loopback(), enh::kFallbackPort),
    .start_grace_until_ms = std::nullopt};

// Each case plants the program in one place the search knows, then follows a single start through
// the returned target, the log line, the child's own record and an HTTP answer.
TEST(EnhancerSupervisor, StartsTheFoundProgramWithItsFixedCommandLine) {
  struct Case {
    const char* where;
    // Sets whatever variable the case needs and returns the path at which the program is to be
    // planted.
    fs::path (*place)(Install&);
  } cases[] = {
      {"QUORVEL_ENHANCER_EXE",
       [](Install& in) {
         // The file name differs from kExe on purpose: only the variable can lead to it.
         const auto at = in.tmp / "elsewhere" / "enhancer";
         in.env["QUORVEL_ENHANCER_EXE"] = at.string();
         return at;
       }},
      {"beside the program", [](Install& in) { return in.program_dir / kExe; }},
      {"release folder beside the program",
       [](Install& in) { return in.program_dir / "live-enhancer" / "bin" / "Release" / kExe; }},
      {"home folder",
       [](Install& in) {
         in.env["HOME"] = (in.tmp / "home").string();
         return in.tmp / "home" / "quorvel-stream" / "live-enhancer" / "bin" / "Release" / kExe;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // A new installation for each case, so that a program planted for one cannot be found by the
    // next.
    Install in;
    const auto at = c.place(in);
    // QUORVEL_ENHANCER_EXE is checked when the supervisor is made: plant first.
    plant(at);
    LogCapture logs;
    // Declared after the install and the log capture, so it is destroyed before them and kills its
    // child while the folder still exists.
    auto sup = in.supervisor();
    EXPECT_TRUE(sup->is_available());
    // The grace period lasts 2000 ms from the start, so a start at 5000 must give 7000 below.
    in.clock->mono_ms = 5000;

    const auto target = sup->ensure_running(47800);
    EXPECT_EQ(target.addr.address(), boost::asio::ip::address_v4::loopback());
    EXPECT_EQ(target.start_grace_until_ms, std::optional<std::int64_t>(7000));
    const pid_t pid = spawned_pid(logs);
    ASSERT_GT(pid, 0) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(logs.lines().back(),
              "info ferrun_server::enhancer: spawned QuorvelLiveEnhancer.exe "
              "on loopback pid=" +
                  std::to_string(pid) + " addr=127.0.0.1:" + std::to_string(target.addr.port()) +
                  " companion_port=47800");

    const auto record = await_record(at.parent_path(), pid);
    ASSERT_TRUE(record);
    // The order of the arguments counts too. The folder is made canonical because a process sees
    // its working directory with symbolic links resolved, and the parent is this test process.
    EXPECT_EQ(record->lines,
              (std::vector<std::string>{
                  "--bind", "127.0.0.1", "--port", std::to_string(target.addr.port()),
                  "--companion", "http://127.0.0.1:47800", "--parent-pid",
                  std::to_string(::getpid()), "cwd=" + fs::canonical(at.parent_path()).string(),
                  "stdin=/dev/null", "stdout=/dev/null", "stderr=/dev/null"}));
    EXPECT_EQ(status_answer(target.addr.port()), "HTTP/1.1 200 OK");
  }
}

TEST(EnhancerSupervisor, SearchLeavesOutTheFoldersAboveTheProgram) {
  Install in;
  const fs::path release = fs::path("live-enhancer") / "bin" / "Release" / kExe;
  plant(in.program_dir.parent_path().parent_path() / release);  // two levels above
  plant(in.program_dir.parent_path() / release);                // one level above
  // Both planted programs exist, so finding nothing shows that the parent folders are not
  // searched.
  EXPECT_EQ(enh::find_enhancer_exe(in.reader()), std::nullopt);
  EXPECT_EQ(enh::enhancer_exe_candidates(in.reader()),
            (std::vector<fs::path>{in.program_dir / kExe, in.program_dir / release}));

  // With both variables set, USERPROFILE wins over HOME.
  in.env["USERPROFILE"] = "/profile";
  in.env["HOME"] = "/home/user";
  EXPECT_EQ(enh::enhancer_exe_candidates(in.reader()).back(),
            fs::path("/profile/quorvel-stream") / release);
  // HOME is erased as well, so that the count shows the effect of the relative value alone: only
  // the two places near the program remain.
  in.env["USERPROFILE"] = "relative";
  in.env.erase("HOME");
  EXPECT_EQ(enh::enhancer_exe_candidates(in.reader()).size(), 2u) << "a relative home is no place";
}

TEST(EnhancerSupervisor, NothingFoundFallsBackAndTheSearchIsNotRepeated) {
  Install in;
  LogCapture logs;
  auto sup = in.supervisor();
  EXPECT_FALSE(sup->is_available());
  // Before any request the answer follows the file system.
  plant(in.program_dir / kExe);
  EXPECT_TRUE(sup->is_available());
  // Has to happen before the first ensure_running, whose search result is kept from then on.
  fs::remove(in.program_dir / kExe);

  EXPECT_EQ(sup->ensure_running(47800), kFallback);
  plant(in.program_dir / kExe);
  // The program is there again, but the first request's failed search still decides.
  EXPECT_FALSE(sup->is_available());
  EXPECT_EQ(sup->ensure_running(47800), kFallback);
  EXPECT_TRUE(records_in(in.program_dir).empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(EnhancerSupervisor, ExeVariableNamingNoFileIsIgnored) {
  // One value names a directory and the other nothing at all; in both cases the search goes on to
  // the program planted beside the server.
  for (const char* value : {"folder", "missing"}) {
    SCOPED_TRACE(value);
    Install in;
    fs::create_directories(in.tmp / "folder");
    in.env["QUORVEL_ENHANCER_EXE"] = (in.tmp / value).string();
    plant(in.program_dir / kExe);
    LogCapture logs;
    auto sup = in.supervisor();
    const auto target = sup->ensure_running(47800);
    EXPECT_NE(target, kFallback);
    EXPECT_TRUE(await_record(in.program_dir, spawned_pid(logs)));
  }
}

TEST(EnhancerSupervisor, ReusesItsChildWithTheGraceCountedFromTheStart) {
  Install in;
  plant(in.program_dir / kExe);
  LogCapture logs;
  auto sup = in.supervisor();
  in.clock->mono_ms = 10'000;
  const auto first = sup->ensure_running(47800);
  in.clock->advance_ms(1000);
  const auto second = sup->ensure_running(47800);
  EXPECT_EQ(second.addr, first.addr);
  // Started at 10000, so the grace ends at 12000 although this call comes at 11000. At 13000 it is
  // over and the field is empty.
  EXPECT_EQ(second.start_grace_until_ms, std::optional<std::int64_t>(12'000));
  in.clock->advance_ms(2000);
  EXPECT_EQ(sup->ensure_running(47800).start_grace_until_ms, std::nullopt);
  // Wait for the record before counting: the child writes it some time after the start, and an
  // early count could miss it.
  EXPECT_TRUE(await_record(in.program_dir, spawned_pid(logs)));
  EXPECT_EQ(records_in(in.program_dir).size(), 1u);
  EXPECT_TRUE(sup->child_alive());
}

TEST(EnhancerSupervisor, StartsAgainAfterTheChildEnded) {
  Install in;
  plant(in.program_dir / kExe);
  LogCapture logs;
  auto sup = in.supervisor();
  sup->ensure_running(47800);
  const pid_t first = spawned_pid(logs);
  // Also guards the kill below: a pid of 0 has no record, and kill with 0 would signal this test's
  // own process group.
  ASSERT_TRUE(await_record(in.program_dir, first));
  ::kill(first, SIGKILL);
  // The ended child stays a zombie until its parent collects it, so ensure_running can still learn
  // that signal 9 ended it.
  ASSERT_TRUE(await_ended(first));

  const auto target = sup->ensure_running(47800);
  EXPECT_EQ(warnings(logs), (std::vector<std::string>{
                                "warning ferrun_server::enhancer: QuorvelLiveEnhancer.exe exited; "
                                "will respawn status=\"signal: 9\""}));
  const pid_t second = spawned_pid(logs, 1);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(process_exists(first)) << "the ended child is reaped";
  EXPECT_EQ(status_answer(target.addr.port()), "HTTP/1.1 200 OK");

  // Noticed by the liveness check instead: forgotten without a word, started again.
  ASSERT_TRUE(await_record(in.program_dir, second));
  ::kill(second, SIGKILL);
  ASSERT_TRUE(await_ended(second));
  EXPECT_FALSE(sup->child_alive());
  sup->ensure_running(47800);
  EXPECT_GT(spawned_pid(logs, 2), 0);
  // Still the one warning from the first death; the second was taken in by child_alive, which logs
  // none.
  EXPECT_EQ(warnings(logs).size(), 1u);
}

TEST(EnhancerSupervisor, NewCompanionPortReplacesTheChildSilently) {
  Install in;
  plant(in.program_dir / kExe);
  LogCapture logs;
  auto sup = in.supervisor();
  sup->ensure_running(47800);
  const pid_t first = spawned_pid(logs);
  ASSERT_TRUE(await_record(in.program_dir, first));

  sup->ensure_running(47801);
  // No waiting is needed here: ensure_running returns only after the old child has been reaped.
  EXPECT_FALSE(process_exists(first)) << "killed and waited for before the new start";
  const auto second = await_record(in.program_dir, spawned_pid(logs, 1));
  ASSERT_TRUE(second);
  // Index 5 is the value after "--companion", counting from "--bind" at 0.
  EXPECT_EQ(second->lines[5], "http://127.0.0.1:47801");
  EXPECT_TRUE(warnings(logs).empty());
}

TEST(EnhancerSupervisor, StopAndTheLastHolderKillTheChild) {
  Install in;
  plant(in.program_dir / kExe);
  LogCapture logs;
  auto sup = in.supervisor();
  sup->stop();  // nothing to stop yet
  sup->ensure_running(47800);
  const pid_t first = spawned_pid(logs);
  ASSERT_TRUE(await_record(in.program_dir, first));
  sup->stop();
  EXPECT_FALSE(process_exists(first));
  EXPECT_FALSE(sup->child_alive());

  // A stop is not final: the next request starts a new child.
  sup->ensure_running(47800);
  const pid_t second = spawned_pid(logs, 1);
  ASSERT_TRUE(await_record(in.program_dir, second));
  // This is the only holder, so the reset destroys the supervisor, which must kill and reap the
  // child.
  sup.reset();
  EXPECT_FALSE(process_exists(second));
  EXPECT_TRUE(warnings(logs).empty());
}

TEST(EnhancerSupervisor, GivenAddressIsUsedAndNothingIsStarted) {
  Install in;
  plant(in.program_dir / kExe);
  // The space and the tab around the address must be trimmed. The program variable is set too, to
  // show that a given address takes precedence over it.
  in.env["QUORVEL_ENHANCER_ADDR"] = " 127.0.0.1:45678\t";
  in.env["QUORVEL_ENHANCER_EXE"] = (in.program_dir / kExe).string();
  auto sup = in.supervisor();
  const enh::EnhancerTarget given{
      .addr = enh::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 45678),
      .start_grace_until_ms = std::nullopt};
  EXPECT_EQ(sup->ensure_running(47800), given);
  // Another companion port changes nothing, as there is no child to replace.
  EXPECT_EQ(sup->ensure_running(47801), given);
  EXPECT_TRUE(sup->is_available());
  EXPECT_FALSE(sup->child_alive());
  EXPECT_TRUE(records_in(in.program_dir).empty());
}

TEST(EnhancerAddr, ParsesSocketAddressesOnly) {
  struct Case {
    // The texts cover trimming of Unicode spaces, IPv6 only in brackets, a port that is required,
    // unsigned and at most 65535, and invalid UTF-8. The scope case expects interface 1 to be
    // "lo", as on Linux.
    std::string text;
    std::optional<std::string> endpoint;  // address and port as asio prints them
  } cases[] = {
      {" 127.0.0.1:45678 ", "127.0.0.1:45678"},
      {"\u00a0192.168.1.5:80\u3000", "192.168.1.5:80"},
      {"[::1]:9000", "[::1]:9000"},
      {"[fe80::1%1]:9000", "[fe80::1%lo]:9000"},
      {"localhost:80", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1:80", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"\xff"
       "127.0.0.1:80",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = enh::parse_enhancer_addr(c.text);
    if (!c.endpoint) {
      EXPECT_EQ(parsed, std::nullopt);
      continue;
    }
    ASSERT_TRUE(parsed);
    std::ostringstream printed;
    printed << *parsed;
    EXPECT_EQ(printed.str(), *c.endpoint);
  }
}

TEST(EnhancerSupervisor, FailedStartIsLoggedAndTriedAgain) {
  Install in;
  // A regular file that cannot be run.
  ferrun_core::testing::write_file(in.program_dir / kExe, "not a program");
  LogCapture logs;
  auto sup = in.supervisor();
  EXPECT_EQ(sup->ensure_running(47800), kFallback);
  // Unlike an empty search, a failed start is not remembered: the second call tries again and logs
  // its own warning.
  EXPECT_EQ(sup->ensure_running(47800), kFallback);
  const auto warned = warnings(logs);
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[0].starts_with(
      "warning ferrun_server::enhancer: failed to spawn QuorvelLiveEnhancer.exe err="))
      << warned[0];
  EXPECT_TRUE(sup->is_available()) << "the program stays chosen";
}

// A clock that notes which threads read it: the supervisor reads it while it works.
class ThreadNotingClock final : public ferrun_core::Clock {
 public:
  std::int64_t now_unix_ms() const override { return 0; }
  std::int64_t now_unix_ns() const override { return 0; }
  // Const in the base class, hence the mutable members. Pool threads call it while the test thread
  // may read the list, hence the lock.
  std::int64_t monotonic_ms() const override {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    return 0;
  }
  // Returns a copy made under the lock, so the caller can walk it freely.
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> threads_;
};

TEST(EnhancerSupervisor, AsyncFormsWorkOnTheBlockingPool) {
  Install in;
  plant(in.program_dir / kExe);
  auto clock = std::make_shared<ThreadNotingClock>();
  auto sup = enh::enhancer_supervisor_from_env(in.pool.get_executor(),
                                               {.env = in.reader(), .clock = clock});
  LogCapture logs;
  boost::asio::io_context io;
  // The supervisor is a parameter taken by value, so the coroutine's frame keeps it alive across
  // each co_await.
  auto run = [](std::shared_ptr<enh::EnhancerSupervisor> s) -> boost::asio::awaitable<bool> {
    const bool available = co_await enh::enhancer_is_available(s);
    auto target = co_await enh::enhancer_ensure_running(s, 47800);
    const bool alive = co_await enh::enhancer_child_alive(s);
    co_await enh::enhancer_stop(s);
    const bool after = co_await enh::enhancer_child_alive(s);
    // A port other than the fallback's shows that a child was really started.
    co_return available&& alive && !after && target.addr.port() != enh::kFallbackPort;
  };
  auto done = boost::asio::co_spawn(io, run(sup), boost::asio::use_future);
  // Runs the coroutine on this thread, so a clock read with this thread's id would mean that
  // blocking work was done here and not on the pool.
  io.run();
  EXPECT_TRUE(done.get());
  const auto threads = clock->threads();
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(threads.empty());
  for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_FALSE(process_exists(spawned_pid(logs)));
}

}  // namespace

}  // namespace ferrun_server::enhancer::supervisor_test
