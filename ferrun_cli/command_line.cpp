// The declaration of the command line to CLI11 and the conversion of its result into Cli.
// CLI11 reports help, the version and usage errors by throwing; they are caught here.
#include "ferrun_cli/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>
#include <ostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace ferrun_cli {

namespace {

using Path = std::filesystem::path;

std::optional<Path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Path(*text);
}

std::vector<Path> paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The values as CLI11 fills them; paths are kept as the words the system passed.
struct Values {
  std::string scan_folder;
  std::string probe_file;
  std::optional<std::string> probe_ffprobe;
  std::vector<std::string> dump_folders;
  std::optional<std::string> dump_ffprobe;
  std::string dump_jobs = std::to_string(kDefaultDumpJobs);
  std::optional<std::string> dump_data_dir;
  std::vector<std::string> help_path;
};

// An unsigned decimal integer that fits in 64 bits: digits only, so neither a sign nor
// an overflow slips through (CLI11 alone would read "-1" as the largest value).
std::optional<std::uint64_t> parse_u64(std::string_view word) {
  std::uint64_t value = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

const CLI::Validator job_count(
    [](std::string& word) -> std::string {
      const auto value = parse_u64(word);
      if (value && *value <= kMaxDumpJobs) return {};
      return fmt::format("not a number of jobs from 0 to {}: {}", kMaxDumpJobs, word);
    },
    "");

struct Definition {
  std::unique_ptr<CLI::App> app;
  CLI::App* scan = nullptr;
  CLI::App* probe = nullptr;
  CLI::App* dump = nullptr;
  CLI::App* tools = nullptr;
  CLI::App* help = nullptr;
};

Definition define(Values& v) {
  Definition d;
  d.app = std::make_unique<CLI::App>(fmt::format("Headless front end of {}", kProductName),
                                     std::string(kProgramName));
  auto& app = *d.app;
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion));
  app.require_subcommand(1);

  d.scan = app.add_subcommand(
      "scan",
      "List the candidate video files below a folder (the rules of docs/LIBRARY_RULES.md "
      "section 2) as JSON");
  d.scan->add_option("FOLDER", v.scan_folder)->required();

  d.probe =
      app.add_subcommand("probe", "Run ffprobe on one file and print the parsed result as JSON");
  d.probe->add_option("FILE", v.probe_file)->required();
  d.probe
      ->add_option("--ffprobe", v.probe_ffprobe,
                   "Path of ffprobe; default: search like the app does")
      ->type_name("FFPROBE");

  d.dump = app.add_subcommand(
      "dump-library",
      "Build the library of some folders once (scan + probe, no server) and print "
      "`GET /v1/library` as JSON");
  d.dump->add_option("FOLDERS", v.dump_folders,
                     "The folders; default: the enabled folders of the saved settings");
  d.dump->add_option("--ffprobe", v.dump_ffprobe)->type_name("FFPROBE");
  d.dump
      ->add_option("--jobs", v.dump_jobs,
                   fmt::format("Parallel ffprobe runs, at most {}", kMaxDumpJobs))
      ->type_name("JOBS")
      ->check(job_count)
      ->capture_default_str();
  d.dump
      ->add_option("--data-dir", v.dump_data_dir,
                   "Read the library rules (site names, short clips) from the settings under "
                   "this directory")
      ->type_name("DATA_DIR");

  d.tools =
      app.add_subcommand("tools", "Show where ffmpeg and ffprobe are found and their versions");

  d.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  d.help->add_option("COMMAND", v.help_path, "The subcommand whose help to print");

  // Every single-valued option refuses a second occurrence.
  for (auto* sub : {d.probe, d.dump}) {
    for (auto* opt : sub->get_options()) {
      if (opt->get_expected_max() == 1) opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
  }
  return d;
}

CliCommand convert(const Definition& d, Values& v) {
  if (d.scan->parsed()) return {CliCommand::Scan{Path(v.scan_folder)}};
  if (d.probe->parsed()) {
    return {CliCommand::Probe{Path(v.probe_file), optional_path(v.probe_ffprobe)}};
  }
  if (d.dump->parsed()) {
    return {CliCommand::DumpLibrary{paths(v.dump_folders), optional_path(v.dump_ffprobe),
                                    parse_u64(v.dump_jobs).value_or(kDefaultDumpJobs),
                                    optional_path(v.dump_data_dir)}};
  }
  return {CliCommand::Tools{}};
}

// "help [COMMAND...]": the help of the named subcommand, or of the program.
ParseEnd print_help_of(const Definition& d, const std::vector<std::string>& names,
                       std::ostream& out, std::ostream& err) {
  const CLI::App* target = d.app.get();
  std::string full_name = target->get_name();
  for (const auto& name : names) {
    const CLI::App* next = nullptr;
    for (const auto* sub : target->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) {
      err << fmt::format("error: unrecognized subcommand '{}'\n", name);
      return ParseEnd{kExitUsage};
    }
    full_name += " " + next->get_name();
    target = next;
  }
  // App::help would describe the selected "help" subcommand itself.
  out << target->get_formatter()->make_help(target, full_name, CLI::AppFormatMode::Normal);
  return ParseEnd{kExitSuccess};
}

}  // namespace

std::expected<Cli, ParseEnd> cli_parse(std::span<const std::string> args, std::ostream& out,
                                       std::ostream& err) {
  Values values;
  Definition d = define(values);
  if (args.size() <= 1) {
    err << d.app->help();
    return std::unexpected(ParseEnd{kExitUsage});
  }
  // The top command takes no option values, so its first plain word names the subcommand;
  // CLI11 alone would only say that a subcommand is required.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.starts_with('-')) continue;
    const auto subs = std::as_const(*d.app).get_subcommands({});
    const bool known = std::any_of(subs.begin(), subs.end(),
                                   [&](const CLI::App* sub) { return sub->get_name() == word; });
    if (!known) {
      err << fmt::format("error: unrecognized subcommand '{}'\nRun with --help for more information.\n",
                         word);
      return std::unexpected(ParseEnd{kExitUsage});
    }
    break;
  }
  // CLI11 takes the words last first.
  std::vector<std::string> words(args.rbegin(), args.rend() - 1);
  try {
    d.app->parse(words);
  } catch (const CLI::ParseError& e) {
    const int status = d.app->exit(e, out, err);
    return std::unexpected(ParseEnd{status == 0 ? kExitSuccess : kExitUsage});
  }
  if (d.help->parsed()) return std::unexpected(print_help_of(d, values.help_path, out, err));
  return Cli{convert(d, values)};
}

}  // namespace ferrun_cli
