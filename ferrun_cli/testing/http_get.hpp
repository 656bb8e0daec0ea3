// Test helper: one HTTP/1.1 exchange with a server on 127.0.0.1 over a plain socket, read
// to the server's close, with a time limit on every wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ferrun_core/testing/http_text.hpp"

namespace ferrun_cli::testing {

using ferrun_core::test::http_request;
using ferrun_core::test::HttpAnswer;

// `request` as made by http_request. Status 0 when the server could not be reached or its
// answer did not parse.
inline HttpAnswer http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      raw.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return ferrun_core::test::parse_answer(raw);
}

// A GET without Accept-Encoding, so that bodies come uncompressed.
inline HttpAnswer http_get(std::uint16_t port, const std::string& target,
                           const std::string& headers = {}) {
  return http_exchange(port, http_request("GET", target, {}, headers));
}

}  // namespace ferrun_cli::testing
