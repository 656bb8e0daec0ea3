// The built program against hostile input and a hostile machine: deep JSON, output that
// cannot be written, stuck and missing tools, signals, few descriptors, damaged settings
// files and error texts that must name what failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ferrun_cli/json_output.hpp"
#include "ferrun_cli/testing/program.hpp"
#include "ferrun_cli/testing/runtime.hpp"
#include "ferrun_core/testing/process_gone.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

// POSIX leaves this declaration to the program. `start_cli` passes it on, so a program started
// there inherits the test's own environment.
extern char** environ;

namespace programs::cli::hostile_use_test {
namespace {

using ferrun_cli::testing::base_environment;
using ferrun_cli::testing::run_binary;
using ferrun_cli::testing::run_cli;
using ferrun_cli::testing::write_script;
using ferrun_core::testing::read_file;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

// An answer that parses but lists no streams. It contains no single quote, so the scripts can echo
// it inside single quotes.
constexpr std::string_view kProbeJson =
    R"({"streams":[],"format":{"format_name":"mov,mp4,m4a,3gp,3g2,mj2","duration":"1.0"}})";

// The program run by a shell that first applies `prelude` (redirections, limits).
ferrun_cli::testing::ProgramRun run_cli_after(
    const std::string& prelude, const std::vector<std::string>& args,
    const ferrun_cli::testing::Environment& env = base_environment()) {
  // With `sh -c`, the word after the script becomes $0 and the rest "$@", so arguments with spaces
  // stay whole. `exec` replaces the shell, so the limits and redirections carry over and the exit
  // status is the program's own.
  std::vector<std::string> words{"-c", prelude + "; exec \"$0\" \"$@\"", FERRUN_CLI_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  return run_binary("/bin/sh", words, env);
}

using ferrun_core::testing::process_gone;

// Looks every 20 ms until all processes are gone or the limit has passed. The first look comes
// before the clock is checked, and an empty list counts as gone at once.
bool all_gone_within(const std::vector<pid_t>& pids, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool gone = true;
    for (const pid_t pid : pids) gone = gone && process_gone(pid);
    if (gone) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file that does not exist yet gives an empty list, so a test can poll it while the scripts are
// still starting.
std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// A folder of `count` files the library takes as videos.
std::filesystem::path video_folder(const TempDir& tmp, int count) {
  const auto folder = tmp / "videos";
  for (int i = 0; i < count; ++i) {
    // The content is only filler: the name makes the library take the file as a video, and the
    // tests' own ffprobe scripts decide what a probe says.
    write_file(folder / ("clip " + std::to_string(i) + ".mkv"), std::string(4096, 'v'));
  }
  return folder;
}

TEST(HostileUse, DeepJsonIsRefusedWithItsPosition) {
  TempDir tmp;
  // Far more open brackets than a parser that calls itself for each level should follow; the same
  // text serves as settings and as ffprobe output.
  const std::string deep(50'000, '[');
  write_file(tmp / "data/config/settings.json", deep);
  // The shell sees tr '\0' '[', which turns 50,000 zero bytes into as many open brackets.
  write_script(tmp / "ffprobe", "head -c 50000 /dev/zero | tr '\\0' '['\n");
  write_file(tmp / "clip.mp4", std::string(4096, 'v'));
  // With nothing to probe in the named folder, the dump tests the settings file alone.
  std::filesystem::create_directories(tmp / "empty");

  // The damaged settings are set aside and the run goes on with the defaults.
  const auto dump = run_cli({"dump-library", "--data-dir", (tmp / "data").string(), "--ffprobe",
                             (tmp / "ffprobe").string(), (tmp / "empty").string()});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_FALSE(std::filesystem::exists(tmp / "data/config/settings.json"));
  // The damaged text is kept byte for byte, so the user can still repair it.
  EXPECT_EQ(read_file(tmp / "data/config/settings.json.bad"), deep);

  const auto probe =
      run_cli({"probe", "--ffprobe", (tmp / "ffprobe").string(), (tmp / "clip.mp4").string()});
  EXPECT_EQ(probe.status, 1);
  EXPECT_EQ(probe.out, "");
  // The first 512 brackets are accepted and the next one goes a level too deep, hence column 513.
  // Standard output stays empty.
  EXPECT_EQ(probe.err,
            "error: probe output not understood: ffprobe output is not JSON: nested deeper than "
            "512 levels at line 1 column 513\n");
}

TEST(HostileUse, OutputThatCannotBeWrittenFails) {
  TempDir tmp;
  // A working ffprobe, so the commands that use it have a result to print and fail only at the
  // writing.
  write_script(tmp / "ffprobe", "echo '" + std::string(kProbeJson) + "'\n");
  const auto folder = video_folder(tmp, 2);
  const auto ffprobe = (tmp / "ffprobe").string();
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},
      {"--version"},
      {"tools"},
      {"scan", folder.string()},
      {"probe", "--ffprobe", ffprobe, (folder / "clip 0.mkv").string()},
      {"dump-library", "--data-dir", (tmp / "data").string(), "--ffprobe", ffprobe,
       folder.string()},
  };
  // /dev/full accepts the open and fails each write with ENOSPC, while `>&-` starts the program
  // with no descriptor 1 at all. In that state a file opened later could be given number 1;
  // expecting EBADF also shows that the output did not land in one.
  const struct {
    const char* prelude;
    const char* reason;
  } sinks[] = {
      {"exec >/dev/full", "No space left on device (os error 28)"},
      {"exec >&-", "Bad file descriptor (os error 9)"},
  };
  for (const auto& sink : sinks) {
    for (const auto& args : commands) {
      SCOPED_TRACE(sink.prelude + (" " + args.front()));
      // The prelude touches only standard output, so the error text can still be read from
      // standard error.
      const auto run = run_cli_after(sink.prelude, args);
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("error: could not write the output: " + std::string(sink.reason)),
                std::string::npos)
          << run.err;
    }
  }
}

// A stream that takes `room` bytes and then fails like a full disk.
class FillingBuffer final : public std::streambuf {
 public:
  explicit FillingBuffer(std::size_t room) : room_(room) {}
  std::string taken;

 protected:
  // The buffer sets up no put area, so each character arrives here and the count is exact. A call
  // with eof carries no character and reports success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (taken.size() == room_) {
      // Returning eof only tells the stream that it failed; the reason in the message the test
      // expects has to come from errno.
      errno = ENOSPC;
      return traits_type::eof();
    }
    taken.push_back(traits_type::to_char_type(c));
    return c;
  }

 private:
  std::size_t room_;
};

TEST(HostileUse, ADiskThatFillsMidwayIsAFailure) {
  std::vector<std::string> paths;
  // Each path has at least 28 characters, so 400 of them need over 11,000 bytes, well past the
  // 4096 the buffer takes.
  for (int i = 0; i < 400; ++i) paths.push_back("/videos/a long enough name " + std::to_string(i));
  FillingBuffer buffer(4096);
  std::ostream out(&buffer);
  const auto printed = ferrun_cli::print_json_pretty(out, paths);
  ASSERT_FALSE(printed.has_value());
  EXPECT_EQ(ferrun_cli::cli_error_display(printed.error()),
            "could not write the output: No space left on device (os error 28)");
  // All the room was used, so the failure came in the middle of the document and not at its first
  // byte.
  EXPECT_EQ(buffer.taken.size(), 4096U);

  // The same list into a stream with enough room succeeds, so the failure above is due to the
  // stream and not to the data.
  std::ostringstream roomy;
  EXPECT_TRUE(ferrun_cli::print_json_pretty(roomy, paths).has_value());
}

TEST(HostileUse, AStuckFfprobeIsGivenUpAtTheProbeLimit) {
  TempDir tmp;
  // `exec` keeps the process id, so the number written by the shell is that of the sleep that
  // follows.
  write_script(tmp / "ffprobe", "echo $$ >> '" + (tmp / "pids").string() + "'\nexec sleep 30\n");
  write_file(tmp / "clip.mp4", std::string(4096, 'v'));
  // The command runs inside the test process here, because the probe limit is set through its
  // context.
  ferrun_cli::testing::CommandRuntime runtime;
  auto context = runtime.context();
  context.probe_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = runtime.block_on(ferrun_cli::cli_run(
      {ferrun_cli::CliCommand::Probe{tmp / "clip.mp4", tmp / "ffprobe"}}, context));
  // There are two layers: the outer one says that the run produced an outcome, the inner one
  // whether the command succeeded.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  // The limit of 300 ms appears as 1 s in the message, not as 0 s.
  EXPECT_EQ(ferrun_cli::cli_error_display(outcome->error()),
            "probe output not understood: reading the file took longer than 1 s (is its drive "
            "reachable?)");
  // The script sleeps for 30 s, so ending within 20 s shows that the probe was given up and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(all_gone_within(pids_in(tmp / "pids"), std::chrono::seconds(10)));
}

// Starts the program without waiting for it, both output streams to files.
pid_t start_cli(const std::vector<std::string>& args, const std::filesystem::path& output) {
  // Returns the process id, or -1 when the start failed. The caller has to collect the process
  // with waitpid.
  std::vector<std::string> argv{FERRUN_CLI_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> words;
  // The pointers lead into the strings of `argv`, so they are taken only after the last insert,
  // which could move the strings, and `argv` must live until the spawn. The null after them ends
  // the list, as exec requires.
  for (auto& a : argv) words.push_back(a.data());
  words.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Standard error is a duplicate of descriptor 1 and not a second open of the file, so both share
  // one write position and do not overwrite each other. The file must be opened first.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(HostileUse, NoFfprobeOutlivesTheProgramWhateverEndsIt) {
  // The first three signals can be handled by the program; SIGKILL cannot, so in that case its
  // children must end without any cleanup by the program.
  for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir tmp;
    const auto folder = video_folder(tmp, 3);
    const auto pid_file = tmp / "pids";
    write_script(tmp / "ffprobe", "echo $$ >> '" + pid_file.string() + "'\nexec sleep 30\n");
    // Three jobs for three files, so all three ffprobe scripts can be running together when the
    // signal arrives.
    const pid_t program =
        start_cli({"dump-library", "--jobs", "3", "--data-dir", (tmp / "data").string(),
                   "--ffprobe", (tmp / "ffprobe").string(), folder.string()},
                  tmp / "output");
    ASSERT_GT(program, 0);
    const auto end = std::chrono::steady_clock::now() + ferrun_core::testing::kDeadline;
    // The signal must wait until each script has written its id; sent earlier, it could end the
    // program before there are children to outlive it.
    while (pids_in(pid_file).size() < 3 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto children = pids_in(pid_file);
    ASSERT_EQ(children.size(), 3U) << read_file(tmp / "output");

    ::kill(program, sig);
    int status = 0;
    // Waiting comes before the output is read, so that the program has written all it will write.
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    if (sig == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      // The program catches these signals and exits by itself with the shell's convention: SIGHUP,
      // 1, gives 129, SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
      EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
      EXPECT_NE(read_file(tmp / "output").find("error: stopped by SIG"), std::string::npos)
          << read_file(tmp / "output");
    }
    EXPECT_TRUE(all_gone_within(children, std::chrono::seconds(10)));
  }
}

// An ffprobe that cannot be started, for want of descriptors or because it is not there,
// fails the probes it was to run and not the command: every file is still listed.
TEST(HostileUse, AToolThatCannotStartFailsItsFilesNotTheCommand) {
  TempDir tmp;
  const auto folder = video_folder(tmp, 12);
  // The pause of a second makes the probes of the eight jobs overlap, so their descriptors are in
  // use at the same time.
  write_script(tmp / "ffprobe", "sleep 1\necho '" + std::string(kProbeJson) + "'\n");
  const auto data = (tmp / "data").string();
  const struct {
    const char* name;
    std::string prelude;
    std::string ffprobe;
    // False when the outcome depends on timing: under the descriptor limit some probes may start
    // and others not.
    bool every_probe_fails;
  } cases[] = {
      {"no descriptors left", "ulimit -n 20", (tmp / "ffprobe").string(), false},
      {"a mistyped ffprobe", "true", (tmp / "no-such-ffprobe").string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_cli_after(c.prelude, {"dump-library", "--jobs", "8", "--data-dir", data,
                                               "--ffprobe", c.ffprobe, folder.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto doc = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << run.out;
    ASSERT_EQ(doc["items"].size(), 12U);
    for (const auto& item : doc["items"]) {
      SCOPED_TRACE(item["title"].dump());
      const auto& reason = item["parts"][0]["playable"]["reason"];
      // Where probes may succeed, only the items in the error state are held to the reason; the
      // count of 12 above already shows that no file was lost.
      if (c.every_probe_fails || item["state"] == "error") {
        EXPECT_EQ(reason, "ffprobe could not read the file");
      }
    }
  }
}

TEST(HostileUse, DamagedSettingsAreAllKeptAndOnlyRegularFilesRead) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "empty");
  const auto config = tmp / "data/config";
  const std::vector<std::string> args = {"dump-library", "--data-dir", (tmp / "data").string(),
                                         "--ffprobe",    "/bin/false", (tmp / "empty").string()};
  // The newest damaged file takes the name .bad, and the one that had it moves to the next free
  // number: "{second" pushes "{first" to .bad.1, then "{third" pushes "{second" to .bad.2.
  for (const char* damaged : {"{first", "{second", "{third"}) {
    write_file(config / "settings.json", damaged);
    const auto run = run_cli(args);
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(read_file(config / "settings.json.bad"), "{third");
  EXPECT_EQ(read_file(config / "settings.json.bad.1"), "{first");
  EXPECT_EQ(read_file(config / "settings.json.bad.2"), "{second");

  // Removed so that the last check can tell whether the next run sets anything aside.
  std::filesystem::remove(config / "settings.json.bad");
  // This succeeds only because the last run moved settings.json away. Opening a FIFO for reading
  // normally blocks until a writer comes, so a program that did not look at the file type first
  // would hang here.
  ASSERT_EQ(::mkfifo((config / "settings.json").c_str(), 0600), 0);
  const auto fifo = run_cli(args);
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.err, "error: could not read the settings file " +
                          (config / "settings.json").string() + ": not a regular file\n");
  // What is not a regular file is refused and left where it was, unlike damaged text, which is
  // moved aside.
  EXPECT_TRUE(std::filesystem::is_fifo(config / "settings.json"));
  EXPECT_FALSE(std::filesystem::exists(config / "settings.json.bad"));
}

TEST(HostileUse, ErrorTextsNameWhatFailed) {
  TempDir tmp;
  // This makes settings.json itself a folder, so reading it fails with EISDIR; a plain file used
  // as the data folder below gives ENOTDIR instead.
  std::filesystem::create_directories(tmp / "folder-settings/config/settings.json");
  write_file(tmp / "a-file", "not a folder");
  auto no_home = base_environment();
  no_home.erase("HOME");
  const struct {
    std::vector<std::string> args;
    ferrun_cli::testing::Environment env;
    // A command line that is not understood exits with 2, a command that fails while running with
    // 1.
    int status;
    std::string err;
  } cases[] = {
      {{"dump-library", "--data-dir", (tmp / "folder-settings").string(), "/x"},
       base_environment(),
       1,
       "error: could not read the settings file " +
           (tmp / "folder-settings/config/settings.json").string() +
           ": Is a directory (os error 21)\n"},
      {{"dump-library", "--data-dir", (tmp / "a-file").string(), "/x"},
       base_environment(),
       1,
       "error: could not read the settings file " + (tmp / "a-file/config/settings.json").string() +
           ": Not a directory (os error 20)\n"},
      {{"dump-library", "/x"},
       no_home,
       1,
       "error: i/o error: the environment variable HOME is not set\n"},
      {{"serv"},
       base_environment(),
       2,
       "error: unrecognized subcommand 'serv'\nRun with --help for more information.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = run_cli(c.args, c.env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(HostileUse, ToolsAreHandedAbsolutePathsOnly) {
  TempDir tmp;
  const auto seen = tmp / "argument";
  // The loop leaves the last argument in `last`, where the file to probe is expected. printf adds
  // no line end, so the recorded text can be compared exactly.
  write_script(tmp / "ffprobe", "for a; do last=$a; done\nprintf '%s' \"$last\" > '" +
                                    seen.string() + "'\necho '" + std::string(kProbeJson) + "'\n");
  // The temporary folder may be reached through a symbolic link, while a process sees its working
  // folder with links resolved, so the expected paths start from the resolved form.
  const auto cwd = std::filesystem::canonical(tmp.path());
  // FFmpeg's tools read text before a colon, such as "pipe:" or "concat:", as a protocol. A path
  // that starts with a slash cannot be taken that way; the last name checks an ordinary relative
  // path.
  for (const char* name : {"a:b.mp4", "pipe:0.mp4", "concat:x.mp4", "sub/clip.mp4"}) {
    SCOPED_TRACE(name);
    write_file(tmp / name, std::string(4096, 'v'));
    const auto run =
        run_cli({"probe", "--ffprobe", (tmp / "ffprobe").string(), name}, base_environment(), cwd);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(seen), (cwd / name).string());
  }
}

}  // namespace
}  // namespace programs::cli::hostile_use_test
