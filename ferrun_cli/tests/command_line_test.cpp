/*
 * Feeds word lists to cli_parse and checks its two outcomes: a Cli with the chosen subcommand and
 * its values, or a ParseEnd with an exit status. The parse helper puts the program name in front
 * and captures both streams; serve_args builds on it for the options of serve. Usage errors must
 * write to the error stream alone, requested help and version to standard output alone. The
 * accepted command lines cover defaults, limits, repeated options and the resolving of relative
 * paths.
 */
#include "ferrun_cli/command_line.hpp"

#include <functional>
#include <sstream>

#include <gtest/gtest.h>

namespace ferrun_cli::command_line_test {
namespace {

// An empty result is not necessarily an error: requested help and version also end the run through
// ParseEnd, told apart by its status.
struct Parsed {
  std::expected<Cli, ParseEnd> result;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  // The first word is the program, as in argv, so the cases list only what follows it. Its folder
  // must not leak into the output: the version text is still "ferrun_cli 0.1.0".
  words.insert(words.begin(), "/opt/bin/ferrun_cli");
  std::ostringstream out;
  std::ostringstream err;
  auto result = cli_parse(words, out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
  // The numbers sit on limits. 18446744073709551616 is 2^64 and does not fit 64 bits; one less
  // fits, so it has to be stopped by the limit of 64 jobs, as 65 is. Port 65536 is one past the
  // largest. A bind value must be a complete bare IP address: no host name, port, brackets, scope
  // or shortened form such as 127.1.
  const std::vector<std::vector<std::string>> cases = {
      {"serv", "/x"},        // no abbreviation of subcommands
      {"scan"},              // missing FOLDER
      {"scan", "/a", "/b"},  // one folder only
      {"probe"},             // missing FILE
      {"dump-library", "--jobs", "-1"},
      {"dump-library", "--jobs", "two"},
      {"dump-library", "--jobs", "18446744073709551616"},
      {"dump-library", "--jobs", "18446744073709551615"},  // more runs than the machine holds
      {"dump-library", "--jobs", "65"},
      {"serv"},  // an unknown subcommand alone
      {"dump-library", "--jobs", "1", "--jobs", "2"},
      {"dump-library", "--job", "1"},  // no abbreviation of options
      {"dump-library", "--jobs"},
      {"probe", "/f", "--ffprobe", "/a", "--ffprobe", "/b"},
      {"scan", "/a", "--jobs", "3"},  // an option of another subcommand
      {"scan", "/a", "--version"},    // the version is an option of the top command only
      {"tools", "extra"},
      {"--bogus"},
      {"help", "nonsense"},
      {"serve", "--port", "65536"},
      {"serve", "--port", "-1"},
      {"serve", "--port", "80x"},
      {"serve", "--port", "1", "--port", "2"},
      {"serve", "--bind", "localhost"},
      {"serve", "--bind", "127.0.0.1:47800"},
      {"serve", "--bind", "[::1]"},
      {"serve", "--bind", "fe80::1%eth0"},
      {"serve", "--bind", "127.1"},
      {"serve", "--bind", "127.0.0.1", "--bind", "::1"},
      {"serve", "--demo-folder", "/a", "--demo-folder", "/b"},
      {"serve", "--demo-folder", "/a", "/b"},
      {"serve", "--folder"},
      {"serve", "--fold", "/a"},
      {"serve", "--data-dir", "/a", "--data-dir", "/b"},
      {"advertise", "--seconds", "-3"},
      {"advertise", "--seconds", "18446744073709551616"},
      {"advertise", "--port", "70000"},
      {"advertise", "--name", "a", "--name", "b"},
      {"advertise", "extra"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const auto p = parse(words);
    EXPECT_FALSE(p.result.has_value());
    // EXPECT above lets the loop go on to the other rows, so this guard is needed: calling error()
    // on a result that holds a value is undefined.
    if (!p.result) {
      EXPECT_EQ(p.result.error().status, kExitUsage);
    }
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err, "");
  }
}

TEST(CommandLine, AnUnknownSubcommandIsNamed) {
  // In the third row an unknown option comes first, yet the message must still name the
  // subcommand.
  const std::vector<std::vector<std::string>> cases = {
      {"serv"}, {"serv", "/x"}, {"--version-x", "serv"}, {"scna", "/x"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const auto p = parse(words);
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error().status, kExitUsage);
    // For {"--version-x", "serv"} this picks "serv"; in the other rows the first word is the name.
    const std::string name = words.front().starts_with('-') ? words[1] : words.front();
    // Including the newline pins the whole first line, while the text after it stays free to
    // change.
    EXPECT_TRUE(p.err.starts_with("error: unrecognized subcommand '" + name + "'\n")) << p.err;
  }
}

TEST(CommandLine, MissingPositionalIsNamed) {
  EXPECT_NE(parse({"scan"}).err.find("FOLDER"), std::string::npos);
  EXPECT_NE(parse({"probe"}).err.find("FILE"), std::string::npos);
}

TEST(CommandLine, NoArgumentsShowsTheHelpOnStandardError) {
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> words = {"ferrun_cli"};
  const auto result = cli_parse(words, out, err);
  ASSERT_FALSE(result.has_value());
  // The same help as for --help, but here it counts as a usage error: nothing was asked for, so a
  // script that lost its arguments does not see success.
  EXPECT_EQ(result.error().status, kExitUsage);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str().find("Headless front end of Quorvel Server"), std::string::npos);
  EXPECT_NE(err.str().find("dump-library"), std::string::npos);
}

TEST(CommandLine, HelpAndVersionGoToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> words;
    std::string expected_text;
  };
  const std::vector<Case> cases = {
      {{"--version"}, "ferrun_cli 0.1.0\n"},
      {{"-V"}, "ferrun_cli 0.1.0\n"},
      {{"--help"}, "Show where ffmpeg and ffprobe are found and their versions"},
      {{"-h"}, "Run ffprobe on one file and print the parsed result as JSON"},
      {{"scan", "--help"}, "FOLDER"},
      {{"probe", "-h"}, "Path of ffprobe; default: search like the app does"},
      {{"dump-library", "--help"}, "Parallel ffprobe runs"},
      {{"help"}, "Headless front end of Quorvel Server"},
      {{"help", "dump-library"},
       "Read the library rules (site names, short clips) from the settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto p = parse(c.words);
    ASSERT_FALSE(p.result.has_value());
    // The result is empty although nothing went wrong; this status is what tells the caller to
    // stop without reporting a failure.
    EXPECT_EQ(p.result.error().status, kExitSuccess);
    EXPECT_NE(p.out.find(c.expected_text), std::string::npos) << p.out;
    EXPECT_EQ(p.err, "");
  }
  // The loop only searches for the text; this compares the whole output, so nothing may surround
  // the version line.
  EXPECT_EQ(parse({"--version"}).out, "ferrun_cli 0.1.0\n");
}

TEST(CommandLine, SubcommandHelpShowsTheDefaultsAndValueNames) {
  const auto p = parse({"help", "dump-library"});
  // "JOBS=2" is the default as the help shows it and has to agree with the value an option-free
  // dump-library parses to, checked in the next test.
  for (const char* text : {"FOLDERS", "--ffprobe", "FFPROBE", "--jobs", "JOBS=2", "at most 64",
                           "--data-dir", "DATA_DIR"}) {
    EXPECT_NE(p.out.find(text), std::string::npos) << text << " in\n" << p.out;
  }
}

TEST(CommandLine, CommandsAndTheirValues) {
  {
    const auto p = parse({"scan", "relative/dir"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    const auto* scan = p.result->command.get_if<CliCommand::Scan>();
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->folder, std::filesystem::current_path() / "relative/dir");
  }
  {
    // An option may come before the positional and take its value after "=". The space in the file
    // name is part of one word and must survive.
    const auto p = parse({"probe", "--ffprobe=/opt/ffprobe", "/v/a b.mp4"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    const auto* probe = p.result->command.get_if<CliCommand::Probe>();
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->file, "/v/a b.mp4");
    EXPECT_EQ(probe->ffprobe, std::filesystem::path("/opt/ffprobe"));
  }
  {
    const auto p = parse({"probe", "/v/a.mp4"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    // Left unset rather than filled with a default, so the command can tell "search for it" from a
    // path the user gave.
    EXPECT_EQ(p.result->command.get_if<CliCommand::Probe>()->ffprobe, std::nullopt);
  }
  {
    const auto p = parse({"dump-library"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    const auto* dump = p.result->command.get_if<CliCommand::DumpLibrary>();
    ASSERT_NE(dump, nullptr);
    EXPECT_TRUE(dump->folders.empty());
    EXPECT_EQ(dump->jobs, 2U);
    EXPECT_EQ(dump->ffprobe, std::nullopt);
    EXPECT_EQ(dump->data_dir, std::nullopt);
  }
  {
    // Folders may be scattered among the options and keep the order typed: c, a, b, not sorted.
    // Zero jobs passes the parser as it is.
    const auto p = parse(
        {"dump-library", "c", "--jobs", "0", "a", "--data-dir", "/d", "b", "--ffprobe", "/p"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    const auto* dump = p.result->command.get_if<CliCommand::DumpLibrary>();
    ASSERT_NE(dump, nullptr);
    const auto here = std::filesystem::current_path();
    EXPECT_EQ(dump->folders,
              (std::vector<std::filesystem::path>{here / "c", here / "a", here / "b"}));
    EXPECT_EQ(dump->jobs, 0U);
    EXPECT_EQ(dump->data_dir, std::filesystem::path("/d"));
    EXPECT_EQ(dump->ffprobe, std::filesystem::path("/p"));
  }
  {
    // The limit is inclusive: 64 is accepted here, 65 is among the usage errors.
    const auto p = parse({"dump-library", "--jobs", "64"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    EXPECT_EQ(p.result->command.get_if<CliCommand::DumpLibrary>()->jobs, kMaxDumpJobs);
  }
  {
    const auto p = parse({"tools"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    EXPECT_NE(p.result->command.get_if<CliCommand::Tools>(), nullptr);
  }
}

// Whatever uses a path may run where the working folder means nothing: each one is taken
// from the working folder as it is parsed.
TEST(CommandLine, EveryPathIsTakenFromTheWorkingFolder) {
  const auto here = std::filesystem::current_path();
  struct Case {
    std::vector<std::string> words;
    // Each subcommand keeps its paths in its own struct, so each row brings a function that
    // collects them in the order of expected. It dereferences optionals unchecked, so the row's
    // words must supply every option the function reads.
    std::function<std::vector<std::filesystem::path>(const CliCommand&)> paths;
    std::vector<std::filesystem::path> expected;
  };
  // Paths compare element by element, so the tidying is visible: "./d/" becomes here/d, "."
  // becomes here, and "/srv/./videos/" loses its dot and trailing slash. The ".." in "demo/../x"
  // must stay, because dropping it together with "demo" would lead elsewhere if demo were a
  // symbolic link.
  const std::vector<Case> cases = {
      {{"serve", "--folder", "v", "--data-dir", "./d/", "--demo-folder", "demo/../x"},
       [](const CliCommand& c) {
         const auto& a = c.get_if<CliCommand::Serve>()->args;
         return std::vector{a.folders.at(0), *a.data_dir, *a.demo_folder->dir};
       },
       {here / "v", here / "d", here / "demo/../x"}},
      {{"scan", "."},
       [](const CliCommand& c) { return std::vector{c.get_if<CliCommand::Scan>()->folder}; },
       {here}},
      {{"probe", "a.mp4", "--ffprobe", "bin/ffprobe"},
       [](const CliCommand& c) {
         const auto* p = c.get_if<CliCommand::Probe>();
         return std::vector{p->file, *p->ffprobe};
       },
       {here / "a.mp4", here / "bin/ffprobe"}},
      {{"dump-library", "lib", "--ffprobe", "f", "--data-dir", "d"},
       [](const CliCommand& c) {
         const auto* d = c.get_if<CliCommand::DumpLibrary>();
         return std::vector{d->folders.at(0), *d->ffprobe, *d->data_dir};
       },
       {here / "lib", here / "f", here / "d"}},
      {{"scan", "/srv/./videos/"},
       [](const CliCommand& c) { return std::vector{c.get_if<CliCommand::Scan>()->folder}; },
       {"/srv/videos"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto p = parse(c.words);
    ASSERT_TRUE(p.result.has_value()) << p.err;
    EXPECT_EQ(c.paths(p.result->command), c.expected);
  }
}

// After a failed parse this records the failure and returns default arguments, so callers can go
// on reading fields without touching an empty result.
ServeArgs serve_args(std::vector<std::string> words) {
  words.insert(words.begin(), "serve");
  const auto p = parse(words);
  EXPECT_TRUE(p.result.has_value()) << p.err;
  if (!p.result) return {};
  const auto* serve = p.result->command.get_if<CliCommand::Serve>();
  EXPECT_NE(serve, nullptr);
  return serve ? serve->args : ServeArgs{};
}

TEST(CommandLine, ServeOptions) {
  // Options that are not given stay unset, which keeps "no port given" distinct from an explicit
  // port 0.
  const auto bare = serve_args({});
  EXPECT_TRUE(bare.folders.empty());
  EXPECT_EQ(bare.port, std::nullopt);
  EXPECT_EQ(bare.data_dir, std::nullopt);
  EXPECT_EQ(bare.bind, std::nullopt);
  EXPECT_EQ(bare.demo_folder, std::nullopt);

  // --folder is the one option here that may repeat; the others are usage errors when given twice.
  // Duplicates and order are kept, so B, A, B gives three entries. Both ways of writing a value
  // are mixed on purpose.
  const auto full = serve_args({"--folder", "B", "--port=0", "--folder=A", "--data-dir", "rel/d",
                                "--bind", "::1", "--folder", "B"});
  const auto here = std::filesystem::current_path();
  EXPECT_EQ(full.folders, (std::vector<std::filesystem::path>{here / "B", here / "A", here / "B"}));
  EXPECT_EQ(full.port, 0);
  EXPECT_EQ(full.data_dir, here / "rel/d");
  EXPECT_EQ(full.bind, boost::asio::ip::make_address("::1"));

  // The largest port that fits 16 bits; 65536 is refused above.
  EXPECT_EQ(serve_args({"--port", "65535"}).port, 65535);
  EXPECT_EQ(serve_args({"--bind", "127.0.0.1"}).bind, boost::asio::ip::make_address("127.0.0.1"));
}

TEST(CommandLine, DemoFolderValueIsOptional) {
  struct Case {
    std::vector<std::string> words;
    // Three states: nullopt when the option is absent, an empty DemoFolder when it stands without
    // a value, and one with a folder when a value follows.
    std::optional<DemoFolder> demo;
    std::optional<std::uint16_t> port;
  };
  // A following word that is itself an option is not taken as the folder: in "--demo-folder --port
  // 5000" the folder stays empty and the port still becomes 5000. An option at the very end works
  // the same way.
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{"--demo-folder"}, DemoFolder{}, std::nullopt},
      {{"--demo-folder", "D"}, DemoFolder{std::filesystem::current_path() / "D"}, std::nullopt},
      {{"--demo-folder=/d d"}, DemoFolder{"/d d"}, std::nullopt},
      {{"--demo-folder", "--port", "5000"}, DemoFolder{}, 5000},
      {{"--port", "5000", "--demo-folder"}, DemoFolder{}, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto args = serve_args(c.words);
    EXPECT_EQ(args.demo_folder, c.demo);
    EXPECT_EQ(args.port, c.port);
  }
}

TEST(CommandLine, AdvertiseDefaultsAndValues) {
  const auto defaults = parse({"advertise"});
  ASSERT_TRUE(defaults.result.has_value()) << defaults.err;
  const auto* adv = defaults.result->command.get_if<CliCommand::Advertise>();
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(adv->name, "Quorvel Server");
  EXPECT_EQ(adv->port, 47800);
  EXPECT_EQ(adv->seconds, 30U);

  // Each value differs from its default, so an ignored option would show. Zero is valid for both
  // numbers; negative and overflowing ones are refused above.
  const auto given = parse({"advertise", "--seconds", "0", "--name", "Den PC", "--port", "0"});
  ASSERT_TRUE(given.result.has_value()) << given.err;
  // get_if points into the parse result, so adv moves from one named result to the other, and both
  // live until the end of the test.
  adv = given.result->command.get_if<CliCommand::Advertise>();
  ASSERT_NE(adv, nullptr);
  EXPECT_EQ(adv->name, "Den PC");
  EXPECT_EQ(adv->port, 0);
  EXPECT_EQ(adv->seconds, 0U);
}

// The name is taken as typed, however long in bytes: the announcement fits it to DNS.
TEST(CommandLine, AdvertiseTakesTheNameAsTyped) {
  std::string cjk;
  // Each of these characters takes 3 bytes in UTF-8, so 22 of them make 66 bytes, past the 63 a
  // DNS label can hold. The plain names lie on both sides of that limit, at 63 and 64 bytes, and
  // all three must come back unchanged.
  for (int i = 0; i < 22; ++i) cjk += "\u540d";
  for (const auto& name : {std::string(63, 'n'), std::string(64, 'n'), cjk}) {
    SCOPED_TRACE(name);
    const auto p = parse({"advertise", "--name", name});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    EXPECT_EQ(p.result->command.get_if<CliCommand::Advertise>()->name, name);
  }
}

TEST(CommandLine, HelpListsTheSubcommandsInOrderWithTheirDefaults) {
  const auto top = parse({"--help"}).out;
  std::size_t at = 0;
  for (const char* name : {"serve", "scan", "probe", "dump-library", "tools", "advertise"}) {
    // The newline and two spaces restrict the match to rows of the list, not mentions in running
    // text. Each search starts just after the previous hit, so a subcommand listed too early is
    // not found and the order is checked too.
    const auto found = top.find(std::string("\n  ") + name, at);
    ASSERT_NE(found, std::string::npos) << name << " in\n" << top;
    at = found + 1;
  }
  const auto serve = parse({"help", "serve"}).out;
  for (const char* text : {"--folder", "FOLDERS", "--port", "PORT", "--data-dir", "DATA_DIR",
                           "--bind", "BIND", "--demo-folder", "DIR", "Default: every interface"}) {
    EXPECT_NE(serve.find(text), std::string::npos) << text << " in\n" << serve;
  }
  const auto advertise = parse({"help", "advertise"}).out;
  // These have to agree with what a bare "advertise" parses to: the same name, port 47800 and 30
  // seconds.
  for (const char* text : {"NAME=Quorvel Server", "PORT=47800", "SECONDS=30"}) {
    EXPECT_NE(advertise.find(text), std::string::npos) << text << " in\n" << advertise;
  }
}

}  // namespace
}  // namespace ferrun_cli::command_line_test
