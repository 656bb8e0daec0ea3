// Where the live-enhancer program is: an address given in the environment (a program
// already running), a program path given in the environment, or the search beside this
// server's own program and below the user's home folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "ferrun_jobs/tools.hpp"

namespace ferrun_server::enhancer {

// Program names carry no extension here.
inline constexpr std::string_view kEnhancerExeName = "QuorvelLiveEnhancer";
inline constexpr std::string_view kEnhancerAddrVariable = "QUORVEL_ENHANCER_ADDR";
inline constexpr std::string_view kEnhancerExeVariable = "QUORVEL_ENHANCER_EXE";

// "IPv4:port" or "[IPv6%scope]:port" with Unicode white space around it; none for anything
// else (a host name, a missing port, text that is not UTF-8).
std::optional<boost::asio::ip::tcp::endpoint> parse_enhancer_addr(std::string_view text);

// The places looked at, in order: beside the program, in "live-enhancer/bin/Release"
// beside the program, and below the home folder in
// "quorvel-stream/live-enhancer/bin/Release". The home folder is USERPROFILE when set,
// else HOME.
std::vector<std::filesystem::path> enhancer_exe_candidates(
    const ferrun_jobs::EnvironmentReader& env);

// The first candidate that is a regular file (links followed); blocks on the file system.
std::optional<std::filesystem::path> find_enhancer_exe(const ferrun_jobs::EnvironmentReader& env);

}  // namespace ferrun_server::enhancer
