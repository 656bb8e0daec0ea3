// The advertiser run as a program of its own, so that a test can start it inside a network
// namespace (`ip netns exec NS ...`) and drive it line by line on standard input:
//   advertise TCP_PORT QUIC_PORT|- SERVER_ID NAME...   apply that request
//   withdraw                                          apply none
//   quit (or the end of input)                        let the advertiser go
// Each command answers one line: "ok" and the service names separated by tabs, or
// "error " and the text. Its one argument names the namespace it must run in; it refuses to
// run anywhere else, so a slip in a test can never multicast on the real interfaces.
#include <sys/stat.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "ferrun_server/advertise/advertiser.hpp"

namespace adv = ferrun_server::advertise;

namespace {

// True when this process runs in the named namespace that `ip netns add` made.
bool in_network_namespace(const std::string& name) {
  struct stat own {};
  struct stat named {};
  if (name.empty() || name.find('/') != std::string::npos) return false;
  if (::stat("/proc/self/ns/net", &own) != 0 ||
      ::stat(("/run/netns/" + name).c_str(), &named) != 0) {
    return false;
  }
  return own.st_ino == named.st_ino && own.st_dev == named.st_dev;
}

void answer(const std::expected<void, adv::MdnsError>& result, const adv::Advertiser& advertiser) {
  if (!result) {
    std::cout << "error " << result.error().message() << std::endl;
    return;
  }
  std::cout << "ok";
  for (const auto& name : advertiser.names()) std::cout << '\t' << name;
  std::cout << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !in_network_namespace(argv[1])) {
    std::cerr << "advertise_double: not inside the network namespace named; refusing\n";
    return 2;
  }
  // Standard output carries the answers only; the log goes to standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("advertise_double"));
  spdlog::set_level(spdlog::level::debug);
  adv::Advertiser advertiser(adv::embedded_responder_factory());
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") break;
    if (command == "withdraw") {
      answer(advertiser.apply(std::nullopt), advertiser);
      continue;
    }
    if (command != "advertise") {
      std::cout << "error unknown command" << std::endl;
      continue;
    }
    unsigned tcp = 0;
    std::string quic;
    adv::AdvertiseRequest request;
    in >> tcp >> quic >> request.server_id;
    std::getline(in >> std::ws, request.name);
    request.tcp_port = static_cast<std::uint16_t>(tcp);
    if (quic != "-") request.quic_port = static_cast<std::uint16_t>(std::stoul(quic));
    answer(advertiser.apply(request), advertiser);
  }
  return 0;
}
