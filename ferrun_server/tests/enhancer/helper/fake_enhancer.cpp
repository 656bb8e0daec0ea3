// A stand-in for the live-enhancer program in the supervisor tests. It takes the real
// program's command line ("--bind", "--port", "--companion", "--parent-pid"), writes what it
// was started with into "started-<pid>.txt" in its current folder (one line per argument,
// then "cwd=", then "stdin=", "stdout=", "stderr=" with what its standard streams are),
// and then answers HTTP/1.1 on that address, one request per connection: GET
// "/v1/enhanced/status" with 200 and a small JSON body, anything else with 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string stream_target(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : target.string();
}

void answer(int fd, const std::string& status, const std::string& body) {
  const std::string text = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bind_addr;
  int port = -1;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--bind") bind_addr = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
  }
  {
    std::ofstream record("started-" + std::to_string(::getpid()) + ".txt");
    for (const auto& a : args) record << a << '\n';
    record << "cwd=" << std::filesystem::current_path().string() << '\n';
    record << "stdin=" << stream_target(0) << '\n';
    record << "stdout=" << stream_target(1) << '\n';
    record << "stderr=" << stream_target(2) << '\n';
  }
  if (port < 0 || bind_addr.empty()) return 64;

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, bind_addr.c_str(), &addr.sin_addr) != 1) return 65;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 66;
  if (::listen(listener, 16) != 0) return 67;
  for (;;) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      request.append(chunk, static_cast<std::size_t>(n));
    }
    if (request.starts_with("GET /v1/enhanced/status ")) {
      answer(conn, "200 OK", "{\"state\":\"idle\"}");
    } else {
      answer(conn, "404 Not Found", "{}");
    }
    ::close(conn);
  }
}
