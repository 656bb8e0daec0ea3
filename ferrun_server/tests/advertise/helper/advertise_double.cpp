// The advertiser run as a program of its own, so that a test can start it inside a network
// namespace (`ip netns exec NS ...`) and drive it line by line on standard input:
//   advertise TCP_PORT QUIC_PORT|- SERVER_ID NAME...   apply that request
//   withdraw                                          apply none
//   quit (or the end of input)                        let the advertiser go
// Each command answers one line: "ok" and the service names separated by tabs, or
// "error " and the text. It refuses to run in the machine's own network namespace, so a
// slip in a test can never multicast on the real interfaces.
#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "ferrun_server/advertise/advertiser.hpp"

namespace adv = ferrun_server::advertise;

namespace {

bool in_own_network_namespace() {
  struct stat own {};
  struct stat init {};
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat("/proc/1/ns/net", &init) != 0) {
    return false;
  }
  return own.st_ino != init.st_ino || own.st_dev != init.st_dev;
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

int main() {
  if (!in_own_network_namespace()) {
    std::cerr << "advertise_double: not inside a network namespace of its own; refusing\n";
    return 2;
  }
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
