#include "ferrun_cli/command_line.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace ferrun_cli {
namespace {

struct Parsed {
  std::expected<Cli, ParseEnd> result;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/bin/ferrun_cli");
  std::ostringstream out;
  std::ostringstream err;
  auto result = cli_parse(words, out, err);
  return {std::move(result), out.str(), err.str()};
}

TEST(CommandLine, UsageErrorsEndWithStatusTwoOnStandardError) {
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
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const auto p = parse(words);
    EXPECT_FALSE(p.result.has_value());
    if (!p.result) {
      EXPECT_EQ(p.result.error().status, kExitUsage);
    }
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err, "");
  }
}

TEST(CommandLine, AnUnknownSubcommandIsNamed) {
  const std::vector<std::vector<std::string>> cases = {
      {"serv"}, {"serv", "/x"}, {"--version-x", "serv"}, {"scna", "/x"}};
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    const auto p = parse(words);
    ASSERT_FALSE(p.result.has_value());
    EXPECT_EQ(p.result.error().status, kExitUsage);
    const std::string name = words.front().starts_with('-') ? words[1] : words.front();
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
    EXPECT_EQ(p.result.error().status, kExitSuccess);
    EXPECT_NE(p.out.find(c.expected_text), std::string::npos) << p.out;
    EXPECT_EQ(p.err, "");
  }
  EXPECT_EQ(parse({"--version"}).out, "ferrun_cli 0.1.0\n");
}

TEST(CommandLine, SubcommandHelpShowsTheDefaultsAndValueNames) {
  const auto p = parse({"help", "dump-library"});
  for (const char* text :
       {"FOLDERS", "--ffprobe", "FFPROBE", "--jobs", "JOBS=2", "at most 64", "--data-dir",
        "DATA_DIR"}) {
    EXPECT_NE(p.out.find(text), std::string::npos) << text << " in\n" << p.out;
  }
}

TEST(CommandLine, CommandsAndTheirValues) {
  {
    const auto p = parse({"scan", "relative/dir"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    const auto* scan = p.result->command.get_if<CliCommand::Scan>();
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->folder, "relative/dir");  // as typed, not resolved
  }
  {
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
    const auto p = parse(
        {"dump-library", "c", "--jobs", "0", "a", "--data-dir", "/d", "b", "--ffprobe", "/p"});
    ASSERT_TRUE(p.result.has_value()) << p.err;
    const auto* dump = p.result->command.get_if<CliCommand::DumpLibrary>();
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(dump->folders, (std::vector<std::filesystem::path>{"c", "a", "b"}));
    EXPECT_EQ(dump->jobs, 0U);
    EXPECT_EQ(dump->data_dir, std::filesystem::path("/d"));
    EXPECT_EQ(dump->ffprobe, std::filesystem::path("/p"));
  }
  {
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

}  // namespace
}  // namespace ferrun_cli
