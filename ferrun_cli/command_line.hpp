// The command line of ferrun_cli: the parsed record Cli with one CliCommand, and the
// parse itself (CLI11), which prints help, the version and usage errors on its own and
// then says with which exit status the process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace ferrun_cli {

inline constexpr std::string_view kProductName = "Quorvel Server";
inline constexpr std::string_view kProgramName = "ferrun_cli";
inline constexpr std::string_view kProgramVersion = "0.1.0";

inline constexpr std::uint64_t kDefaultDumpJobs = 2;
inline constexpr std::uint16_t kDefaultAdvertisePort = 47800;
inline constexpr std::uint64_t kDefaultAdvertiseSeconds = 30;
// Each ffprobe run holds a child and its pipes; more at once than this only exhausts the
// machine's processes and descriptors.
inline constexpr std::uint64_t kMaxDumpJobs = 64;

// Exit statuses of the process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// "--demo-folder" given, with its directory when one followed.
struct DemoFolder {
  std::optional<std::filesystem::path> dir;
  bool operator==(const DemoFolder&) const = default;
};

struct ServeArgs {
  std::vector<std::filesystem::path> folders;
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> data_dir;
  std::optional<boost::asio::ip::address> bind;
  std::optional<DemoFolder> demo_folder;
};

struct CliCommand {
  struct Serve {
    ServeArgs args;
  };
  struct Scan {
    std::filesystem::path folder;
  };
  struct Probe {
    std::filesystem::path file;
    std::optional<std::filesystem::path> ffprobe;
  };
  struct DumpLibrary {
    std::vector<std::filesystem::path> folders;
    std::optional<std::filesystem::path> ffprobe;
    std::uint64_t jobs = kDefaultDumpJobs;
    std::optional<std::filesystem::path> data_dir;
  };
  struct Tools {};
  struct Advertise {
    std::string name{kProductName};
    std::uint16_t port = kDefaultAdvertisePort;
    std::uint64_t seconds = kDefaultAdvertiseSeconds;
  };
  using Variant = std::variant<Serve, Scan, Probe, DumpLibrary, Tools, Advertise>;

  Variant value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

struct Cli {
  CliCommand command;
};

// How the process ends when the parse did not yield a command: 0 after help or the
// version, 2 after a usage error or an empty command line.
struct ParseEnd {
  int status = kExitUsage;
};

// `args` are the process's arguments, the program path first (not parsed). Help and the
// version go to `out`, usage errors and the help shown for an empty command line to `err`.
std::expected<Cli, ParseEnd> cli_parse(std::span<const std::string> args, std::ostream& out,
                                       std::ostream& err);

}  // namespace ferrun_cli
