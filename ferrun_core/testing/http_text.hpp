// Test helper: HTTP/1.1 exchanges as text, for tests that talk to a server over any
// byte stream: a request with "Connection: close", and the answer read to its end split
// into status, headers and body (chunked bodies decoded).
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>

namespace ferrun_core::test {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

inline std::string http_request(std::string_view method, std::string_view target,
                                std::string_view body = {}, std::string_view extra = {}) {
  std::string r = std::string(method) + " " + std::string(target) +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  r += extra;
  if (!body.empty()) {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n";
  r += body;
  return r;
}

inline std::string dechunk(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    const auto line_end = in.find("\r\n");
    if (line_end == std::string_view::npos) break;
    const std::size_t size = std::stoul(std::string(in.substr(0, line_end)), nullptr, 16);
    in.remove_prefix(line_end + 2);
    if (size == 0 || in.size() < size) break;
    out.append(in.substr(0, size));
    in.remove_prefix(std::min(in.size(), size + 2));
  }
  return out;
}

inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  const auto head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return answer;
  answer.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < head_end) {
    const auto end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    answer.headers[name] = value;
    at = end + 2;
  }
  answer.body = raw.substr(head_end + 4);
  if (answer.headers["transfer-encoding"] == "chunked") answer.body = dechunk(answer.body);
  return answer;
}

}  // namespace ferrun_core::test
