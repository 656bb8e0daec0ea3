// The declaration of the command line to CLI11 and the conversion of its result into Cli.
// CLI11 reports help, the version and usage errors by throwing; they are caught here.
#include "ferrun_cli/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <ostream>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "ferrun_cli/dirs.hpp"

namespace ferrun_cli {

namespace {

using Path = std::filesystem::path;

// Every path of the command line is taken from the working folder here, once: whatever
// uses it later (a library walk, a tool start, the data folder of a portable run) may run
// where the working folder means nothing.
Path path_of(const std::string& word) {
  return path_as_typed(Path(word));
}

// An option that was not given stays empty instead of becoming a path, so later code can still
// tell "not given" from a folder.
std::optional<Path> optional_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return path_of(*text);
}

// Keeps the order and any duplicates of the command line; an empty list stays empty.
std::vector<Path> paths(const std::vector<std::string>& texts) {
  std::vector<Path> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(path_of(text));
  return out;
}

// The values as CLI11 fills them; paths are kept as the words the system passed.
struct Values {
  // CLI11 writes into these fields through references taken in define, so the Values object must
  // stay in place until the parse is over.
  std::vector<std::string> serve_folders;
  // Empty means the option was absent, which differs from a given "0".
  std::optional<std::string> serve_port;
  std::optional<std::string> serve_data_dir;
  std::optional<std::string> serve_bind;
  // A list although at most one directory is accepted, because the option may also stand alone
  // without a value.
  std::vector<std::string> serve_demo_folder;
  std::string scan_folder;
  std::string probe_file;
  std::optional<std::string> probe_ffprobe;
  std::vector<std::string> dump_folders;
  std::optional<std::string> dump_ffprobe;
  // Numeric defaults are held as text so that the help can show them and convert can send them
  // through the same parser as typed words.
  std::string dump_jobs = std::to_string(kDefaultDumpJobs);
  std::optional<std::string> dump_data_dir;
  std::string advertise_name{kProductName};
  std::string advertise_port = std::to_string(kDefaultAdvertisePort);
  std::string advertise_seconds = std::to_string(kDefaultAdvertiseSeconds);
  std::vector<std::string> help_path;
};

// An unsigned decimal integer that fits in 64 bits: digits only, so neither a sign nor
// an overflow slips through (CLI11 alone would read "-1" as the largest value).
std::optional<std::uint64_t> parse_u64(std::string_view word) {
  std::uint64_t value = 0;
  const auto* end = word.data() + word.size();
  const auto [ptr, ec] = std::from_chars(word.data(), end, value);
  // Both tests are needed. "12x" parses as 12 but stops before the x, so ptr falls short of the
  // end; "18446744073709551616" is one above the largest value and sets ec. An empty word and "-1"
  // set ec as well.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view word) {
  const auto value = parse_u64(word);
  // The range is checked before the cast, which would otherwise wrap: 65536 would turn into port
  // 0, a valid value with a meaning of its own.
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// An IPv4 address in dotted-decimal form or an IPv6 address in its text form; no host
// name, brackets, port or zone.
std::optional<boost::asio::ip::address> parse_listen_address(std::string_view word) {
  // make_address accepts an IPv6 zone such as "fe80::1%1", so a percent sign is refused before it
  // is called.
  if (word.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(word, ec);
  if (ec) return std::nullopt;
  return address;
}

// A CLI11 validator returns an empty string to accept the word and the error text to refuse it.
// The validators call the same parsers as convert, so a word that passes here also converts there.
const CLI::Validator port_number(
    [](std::string& word) -> std::string {
      if (parse_port(word)) return {};
      return fmt::format("not a port number from 0 to 65535: {}", word);
    },
    "");

const CLI::Validator listen_address(
    [](std::string& word) -> std::string {
      if (parse_listen_address(word)) return {};
      return fmt::format("not an IPv4 or IPv6 address: {}", word);
    },
    "");

const CLI::Validator unsigned_count(
    [](std::string& word) -> std::string {
      if (parse_u64(word)) return {};
      return fmt::format("not an unsigned whole number: {}", word);
    },
    "");

const CLI::Validator job_count(
    [](std::string& word) -> std::string {
      // The upper bound is tested on the full 64-bit value: 64 passes and 65 is refused. 0 passes
      // too and reaches the command as 0.
      const auto value = parse_u64(word);
      if (value && *value <= kMaxDumpJobs) return {};
      return fmt::format("not a number of jobs from 0 to {}: {}", kMaxDumpJobs, word);
    },
    "");

// The raw pointers refer to subcommands owned by app and are valid only as long as it lives.
// Moving a Definition keeps them valid, since the App itself stays where it is on the heap.
struct Definition {
  std::unique_ptr<CLI::App> app;
  CLI::App* serve = nullptr;
  CLI::App* scan = nullptr;
  CLI::App* probe = nullptr;
  CLI::App* dump = nullptr;
  CLI::App* tools = nullptr;
  CLI::App* advertise = nullptr;
  CLI::App* help = nullptr;
};

// Declares the whole command line and ties each option to a field of v. Nothing is parsed yet, and
// v must outlive the returned Definition's last parse.
Definition define(Values& v) {
  Definition d;
  d.app = std::make_unique<CLI::App>(fmt::format("Headless front end of {}", kProductName),
                                     std::string(kProgramName));
  auto& app = *d.app;
  // The version flag makes parse throw, and cli_parse turns that into printed text and status 0.
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion));
  // Exactly one subcommand must be present; convert relies on this when it treats its last case as
  // the only one left.
  app.require_subcommand(1);

  d.serve = app.add_subcommand(
      "serve", "Run the server without a window (the same backend as the GUI) until Ctrl+C");
  // Each --folder takes one word, and TakeAll gathers the occurrences: "--folder a --folder b"
  // yields a and b in that order.
  d.serve
      ->add_option("--folder", v.serve_folders,
                   "A library folder; repeat for several. Added to the folders of the saved "
                   "settings for this run only: nothing is written to settings.json")
      ->type_name("FOLDERS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  d.serve
      ->add_option("--port", v.serve_port,
                   "TCP and UDP port; 0 lets the OS choose. Default: the saved setting (47800)")
      ->type_name("PORT")
      ->check(port_number);
  d.serve
      ->add_option("--data-dir", v.serve_data_dir,
                   "Keep settings, state and cache under this directory instead of the per-user "
                   "locations (a portable run, and what the tests use)")
      ->type_name("DATA_DIR");
  d.serve
      ->add_option("--bind", v.serve_bind,
                   "Listen on this address only (for example 127.0.0.1 for a trial that must "
                   "not be reachable from the network). Default: every interface")
      ->type_name("BIND")
      ->check(listen_address);
  // Zero or one word may follow, so a bare --demo-folder is valid; demo_folder tells the forms
  // apart after the parse.
  d.serve
      ->add_option("--demo-folder", v.serve_demo_folder,
                   "Make a few tiny test clips (needs ffmpeg) in DIR, or in a `demo` folder of "
                   "the data directory when DIR is left out, and serve them too. The clips are "
                   "a few seconds long, so hiding short clips is switched off for this run")
      ->type_name("DIR")
      ->expected(0, 1);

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
  // Not required, unlike the operands of scan and probe: without folders the list stays empty,
  // which stands for the saved ones.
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

  d.advertise = app.add_subcommand(
      "advertise",
      "Advertise this PC over Bonjour for a while (check with `dns-sd -B _vorivoz._tcp`)");
  d.advertise->add_option("--name", v.advertise_name)->type_name("NAME")->capture_default_str();
  // The default text is captured while the option is being declared, so the field must already
  // hold it at this point.
  d.advertise->add_option("--port", v.advertise_port)
      ->type_name("PORT")
      ->check(port_number)
      ->capture_default_str();
  d.advertise->add_option("--seconds", v.advertise_seconds)
      ->type_name("SECONDS")
      ->check(unsigned_count)
      ->capture_default_str();

  // Help is also a subcommand of its own, so that it can take names; cli_parse answers it before
  // any conversion.
  d.help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  d.help->add_option("COMMAND", v.help_path, "The subcommand whose help to print");

  // Every single-valued option refuses a second occurrence.
  for (auto* sub : {d.serve, d.probe, d.dump, d.advertise}) {
    for (auto* opt : sub->get_options()) {
      // --folder also has a maximum of one word, so without the test on its name this loop would
      // replace TakeAll and refuse the second folder. Positional operands are left alone because
      // some of them take a list.
      if (opt->get_name() == "--folder" || opt->get_positional()) continue;
      // --demo-folder, with zero or one word, has a maximum of 1 and is covered too; plain flags
      // such as --help take no word and are passed over.
      if (opt->get_expected_max() == 1) opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
  }
  return d;
}

// Gives three outcomes: no option yields nullopt, a bare option yields a DemoFolder without a
// directory, and "--demo-folder clips" yields one with the path.
std::optional<DemoFolder> demo_folder(const Definition& d, const Values& v) {
  // The values alone cannot tell an absent option from a bare one, so the occurrence is asked for
  // first.
  if (d.serve->get_option("--demo-folder")->count() == 0) return std::nullopt;
  // A bare option may show up as an empty list or as one empty word; both mean that no directory
  // was named.
  if (v.serve_demo_folder.empty() || v.serve_demo_folder.front().empty()) return DemoFolder{};
  return DemoFolder{path_of(v.serve_demo_folder.front())};
}

// Must run only after a successful parse that did not select help. The words have passed their
// validators by then, so the parsers called here succeed on them.
CliCommand convert(const Definition& d, Values& v) {
  if (d.serve->parsed()) {
    ServeArgs args;
    args.folders = paths(v.serve_folders);
    // The test keeps an absent port empty, while "--port 0" becomes a present 0 that overrides the
    // saved setting.
    if (v.serve_port) args.port = parse_port(*v.serve_port);
    args.data_dir = optional_path(v.serve_data_dir);
    if (v.serve_bind) args.bind = parse_listen_address(*v.serve_bind);
    args.demo_folder = demo_folder(d, v);
    return {CliCommand::Serve{std::move(args)}};
  }
  if (d.advertise->parsed()) {
    // Typed words were checked and the default texts are plain numbers, so value_or mainly unwraps
    // the optionals here.
    return {CliCommand::Advertise{
        v.advertise_name, parse_port(v.advertise_port).value_or(kDefaultAdvertisePort),
        parse_u64(v.advertise_seconds).value_or(kDefaultAdvertiseSeconds)}};
  }
  if (d.scan->parsed()) return {CliCommand::Scan{path_of(v.scan_folder)}};
  if (d.probe->parsed()) {
    return {CliCommand::Probe{path_of(v.probe_file), optional_path(v.probe_ffprobe)}};
  }
  if (d.dump->parsed()) {
    return {CliCommand::DumpLibrary{paths(v.dump_folders), optional_path(v.dump_ffprobe),
                                    parse_u64(v.dump_jobs).value_or(kDefaultDumpJobs),
                                    optional_path(v.dump_data_dir)}};
  }
  // Reached when none of the branches above matched, which leaves tools. A new subcommand needs
  // its own branch before this line, or it would run as tools.
  return {CliCommand::Tools{}};
}

// "help [COMMAND...]": the help of the named subcommand, or of the program.
ParseEnd print_help_of(const Definition& d, const std::vector<std::string>& names,
                       std::ostream& out, std::ostream& err) {
  // Walks down from the program one name at a time, building the full name for the usage line:
  // "help serve" ends at serve with "ferrun_cli serve".
  const CLI::App* target = d.app.get();
  std::string full_name = target->get_name();
  for (const auto& name : names) {
    const CLI::App* next = nullptr;
    // The empty filter lists every declared subcommand of the target; the call without an argument
    // would list only those that were parsed.
    for (const auto* sub : target->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    // Stops at the first name that does not exist at its level, before any help is written. "help
    // serve x" fails on x, because serve has no subcommands.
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
  // Declared before the Definition so that it is destroyed after it; the options keep references
  // to these fields.
  Values values;
  Definition d = define(values);
  // Covers an empty span as well as a lone program path. The reversed copy further down steps back
  // over the program path and needs at least one element.
  if (args.size() <= 1) {
    err << d.app->help();
    return std::unexpected(ParseEnd{kExitUsage});
  }
  // The top command takes no option values, so its first plain word names the subcommand;
  // CLI11 alone would only say that a subcommand is required.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    // Words with a dash, such as -V or --help, are left to CLI11. If there are no others, the loop
    // ends without a verdict.
    if (word.starts_with('-')) continue;
    // Nothing has been parsed yet, so the declared subcommands are asked for with an empty filter.
    const auto subs = std::as_const(*d.app).get_subcommands({});
    const bool known = std::any_of(subs.begin(), subs.end(),
                                   [&](const CLI::App* sub) { return sub->get_name() == word; });
    if (!known) {
      err << fmt::format(
          "error: unrecognized subcommand '{}'\nRun with --help for more information.\n", word);
      return std::unexpected(ParseEnd{kExitUsage});
    }
    // Only the first plain word is judged; the ones after it are operands or option values, such
    // as the folder in "scan movies".
    break;
  }
  // CLI11 takes the words last first.
  std::vector<std::string> words(args.rbegin(), args.rend() - 1);
  try {
    d.app->parse(words);
  } catch (const CLI::ParseError& e) {
    // Writes help and the version to out and errors to err. CLI11's own error codes start at 100,
    // so anything but 0 is folded into the usage status.
    const int status = d.app->exit(e, out, err);
    return std::unexpected(ParseEnd{status == 0 ? kExitSuccess : kExitUsage});
  }
  // Must come before convert, which has no case for help and would return Tools.
  if (d.help->parsed()) return std::unexpected(print_help_of(d, values.help_path, out, err));
  return Cli{convert(d, values)};
}

}  // namespace ferrun_cli
