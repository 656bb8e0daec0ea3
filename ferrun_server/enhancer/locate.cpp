// The environment's address and the program search.
#include "ferrun_server/enhancer/locate.hpp"

#include <charconv>

#include "ferrun_core/process/program_files.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_server::enhancer {

namespace asio = boost::asio;

namespace {

// Reads the enhancer's address from text and looks for its program on disk. Address parsing is
// strict: both the host, a numeric IPv4 address or a bracketed IPv6 one, and the port must be
// valid, or the result is nullopt. Ports are one to five decimal digits, so the value fits an
// unsigned before the range check: 65535 passes and 65536 does not. The program search first
// builds an ordered list of paths from the environment, without touching the disk, and then takes
// the first that is a file.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> parse_enhancer_addr(std::string_view text) {
  if (!ferrun_core::utf8::is_valid(text)) return std::nullopt;
  text = ferrun_core::utf8::trim_white_space(text);
  std::string host;
  std::string_view port_text;
  // In "[::1]:8080" the bracket closes at index 4, the host is the three characters from index 1,
  // and the port starts at index 6.
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // The length test comes before the index, so "[::1]" without a port is refused rather than
    // read past its end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address_v6(host, ec);
    const auto port = parse_port(port_text);
    if (ec || !port) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = std::string(text.substr(0, colon));
  port_text = text.substr(colon + 1);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(host, ec);
  const auto port = parse_port(port_text);
  if (ec || !port) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, *port);
}

// The order is the priority: beside the program, then the release folder below it, then the home
// folder. The list may be empty.
std::vector<std::filesystem::path> enhancer_exe_candidates(
    const ferrun_jobs::EnvironmentReader& env) {
  const std::filesystem::path release = std::filesystem::path("live-enhancer") / "bin" / "Release";
  const std::string exe(kEnhancerExeName);
  std::vector<std::filesystem::path> list;
  if (auto program = env.program_path()) {
    // A root folder is its own parent, so the second test leaves out a path that names no program.
    if (program->has_parent_path() && program->parent_path() != *program) {
      const auto dir = program->parent_path();
      list.push_back(dir / exe);
      list.push_back(dir / release / exe);
      // Folders above the program's own are left out: another local user may be able to
      // write there and plant a program that the server would start.
    }
  }
  auto home = env.variable("USERPROFILE");
  // An empty USERPROFILE counts as unset, and HOME is then tried.
  if (!home || home->empty()) home = env.variable("HOME");
  // A relative home would make the place depend on the current folder.
  if (home && std::filesystem::path(*home).is_absolute()) {
    list.push_back(std::filesystem::path(*home) / "quorvel-stream" / release / exe);
  }
  return list;
}

std::optional<std::filesystem::path> find_enhancer_exe(const ferrun_jobs::EnvironmentReader& env) {
  // Links are followed, so a candidate may be a link to the program; the path returned is the
  // candidate's own, not the link's target.
  for (auto& candidate : enhancer_exe_candidates(env)) {
    if (ferrun_core::process::is_file_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace ferrun_server::enhancer
