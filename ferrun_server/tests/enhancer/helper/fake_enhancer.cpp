// A stand-in for the live-enhancer program in the supervisor and enhanced-stream tests. It
// takes the real program's command line ("--bind", "--port", "--companion",
// "--parent-pid"), writes what it was started with into "started-<pid>.txt" in its current
// folder (one line per argument, then "cwd=", then "stdin=", "stdout=", "stderr=" with what
// its standard streams are), reads "fake-enhancer.conf" there (see fake_content.hpp), and
// then answers HTTP/1.1 on that address, one request per connection:
// - GET "/v1/enhanced/status": 200 and a small JSON body;
// - GET or HEAD "/v1/enhanced/<id>/index.m3u8", ".../init.mp4", ".../seg/<n>.m4s": the
//   content of fake_content.hpp, the segments honouring a single "bytes=a-b" Range;
// - the query of any of these steers the answer: "answer=<status>" answers that status
//   (with "total=<n>", a 416 carries "Content-Range: bytes */<n>"), "echo" answers the
//   request head as the body, "notype" leaves out Content-Type;
// - anything else: 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ferrun_server/tests/enhancer/helper/fake_content.hpp"

namespace {

namespace content = ferrun_server::testing::fake_enhancer;

// Runs as a small single-threaded HTTP server whose start can be delayed or cut short. The main
// function reads its arguments, writes the start record, applies the configuration and only then
// opens the listening socket. Each accepted connection goes through serve, which reads a request
// head, picks one Answer from the query or the path, and hands it to send_answer. No state is kept
// between requests, so the same request gets the same answer.
std::string stream_target(int fd) {
  std::error_code ec;
  // Linux shows each open descriptor as a link naming what it is open on; when the link cannot be
  // read, the record says "closed".
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? "closed" : target.string();
}

void write_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // A write may take only part of the text, so the next one continues at the offset reached; an
    // error drops the rest.
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The status holds code and reason together. Content-Length and Connection are added by
// send_answer and do not belong in the headers, or they would be sent twice.
struct Answer {
  std::string status = "200 OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The length a HEAD answer names; the body's own length when none.
  std::optional<std::size_t> head_length;
};

void send_answer(int fd, const Answer& a, bool head) {
  std::string text = "HTTP/1.1 " + a.status + "\r\n";
  for (const auto& [name, value] : a.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(a.head_length.value_or(a.body.size())) + "\r\n";
  text += "Connection: close\r\n\r\n";
  // A HEAD answer names the length the body would have, but ends at the blank line.
  if (!head) text += a.body;
  write_all(fd, text);
}

// Splits at '&' and then at the first '=': "answer=416&total=9" gives answer "416" and total "9",
// and a bare "echo" gets an empty value. Empty items are skipped, a repeated name keeps its last
// value, and percent escapes are not decoded.
std::map<std::string, std::string> query_options(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto amp = query.find('&', at);
    const auto item = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const auto eq = item.find('=');
    if (!item.empty()) {
      out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

// Header names ignore case, so each is lowered before comparing and the caller has to pass a
// lower-case name. The first match wins; an absent header gives an empty text, which ranged takes
// as no Range.
std::string header_value(const std::string& head, const std::string& lower_name) {
  std::size_t at = head.find("\r\n");
  // Starting at the first line break skips the request line. At the closing blank line the step
  // moves `at` to the last line break, where at + 2 equals the size and the walk ends.
  while (at != std::string::npos && at + 2 < head.size()) {
    const auto end = head.find("\r\n", at + 2);
    const auto line = head.substr(at + 2, end - at - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == lower_name) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
      }
    }
    at = end;
  }
  return {};
}

// A whole resource, or the part a "bytes=a-b" / "bytes=a-" Range names.
Answer ranged(std::string bytes, const std::string& range) {
  Answer a;
  a.headers.emplace_back("Content-Type", "video/mp4");
  if (range.empty()) {
    a.body = std::move(bytes);
    return a;
  }
  const auto dash = range.find('-');
  if (!range.starts_with("bytes=") || dash == std::string::npos) {
    a.status = "400 Bad Request";
    return a;
  }
  // The 6 is the length of "bytes=".
  const std::size_t first = std::stoull(range.substr(6, dash - 6));
  std::size_t last =
      dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : bytes.size() - 1;
  // Tested before the end is clamped: a start beyond the content cannot be served, while an end
  // beyond it is merely shortened.
  if (first >= bytes.size() || last < first) {
    a.status = "416 Range Not Satisfiable";
    // Replaces the whole list, so the Content-Type set at the top goes too.
    a.headers = {{"Content-Range", "bytes */" + std::to_string(bytes.size())}};
    return a;
  }
  // With 70000 bytes, "bytes=69990-80000" ends at 69999 and answers "bytes 69990-69999/70000".
  if (last >= bytes.size()) last = bytes.size() - 1;
  a.status = "206 Partial Content";
  a.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                              std::to_string(last) + "/" +
                                              std::to_string(bytes.size()));
  // Both ends are inclusive, hence the + 1: 5-9 is five bytes.
  a.body = bytes.substr(first, last - first + 1);
  return a;
}

// No value means that serve answers 404. The item may be any text up to the next slash; it shows
// up in the playlist only, so all items share the same segments.
std::optional<Answer> item_answer(const std::string& path, const std::string& range) {
  const std::string prefix = "/v1/enhanced/";
  if (!path.starts_with(prefix)) return std::nullopt;
  const auto rest = path.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto item = rest.substr(0, slash);
  const auto what = rest.substr(slash + 1);
  if (what == "index.m3u8") {
    Answer a;
    a.headers.emplace_back("Content-Type", "application/vnd.apple.mpegurl");
    a.body = content::playlist(item);
    return a;
  }
  if (what == "init.mp4") return ranged(content::init_segment(), range);
  if (what.starts_with("seg/") && what.ends_with(".m4s")) {
    // "seg/" and ".m4s" take four characters each: "seg/3.m4s" has nine, which leaves one digit.
    // "seg/.m4s" leaves none and is turned down below, before stoul could throw on it.
    const auto digits = what.substr(4, what.size() - 8);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return ranged(content::segment(static_cast<std::uint32_t>(std::stoul(digits))), range);
  }
  return std::nullopt;
}

void serve(int conn) {
  std::string request;
  char chunk[1024];
  // The head may arrive in pieces, so reading goes on until the blank line or until the client
  // stops sending.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(conn, chunk, sizeof chunk);
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  const auto head_end = request.find("\r\n\r\n");
  // Keeps the closing blank line, because "echo" returns this text as the full request head, and
  // cuts off whatever came after it.
  const std::string head =
      request.substr(0, head_end == std::string::npos ? request.size() : head_end + 4);
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto mark = target.find('?');
  const std::string path = target.substr(0, mark);
  const auto options = query_options(mark == std::string::npos ? "" : target.substr(mark + 1));
  const bool is_head = method == "HEAD";

  Answer a;
  // The query is looked at before the path, so a steered answer works on any path, even one that
  // would be a 404.
  if (auto status = options.find("answer"); status != options.end()) {
    // A status line wants a reason after the code: "answer=503" becomes "503 Steered".
    a.status = status->second + " Steered";
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = "{}";
    if (auto total = options.find("total"); total != options.end()) {
      a.headers.emplace_back("Content-Range", "bytes */" + total->second);
    }
  } else if (options.contains("echo")) {
    a.headers.emplace_back("Content-Type", "text/plain");
    a.body = head;
  } else if (path == "/v1/enhanced/status" && method == "GET") {
    // GET only: a HEAD for the status falls through to item_answer, which finds no slash after
    // "status", and ends as a 404.
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = "{\"state\":\"idle\"}";
  } else if (auto item = item_answer(path, header_value(head, "range"));
             item && (method == "GET" || is_head)) {
    a = std::move(*item);
  } else {
    a.status = "404 Not Found";
    a.headers.emplace_back("Content-Type", "application/json");
    a.body = "{}";
  }
  // Done last, so that it applies to whichever answer was picked.
  if (options.contains("notype"))
    std::erase_if(a.headers, [](const auto& h) { return h.first == "Content-Type"; });
  send_answer(conn, a, is_head);
  ::close(conn);
}

// A missing file gives an empty map, and the program then listens at once. Lines without '=' are
// skipped, and a value that is no number counts as 0.
std::map<std::string, long> read_config() {
  std::map<std::string, long> out;
  std::ifstream in{std::string(content::kConfigName)};
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = std::atol(line.c_str() + eq + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string bind_addr;
  int port = -1;
  // Stops one short of the end, so a value always follows the name. Other arguments are passed
  // over, and a repeated one keeps its last value.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--bind") bind_addr = args[i + 1];
    if (args[i] == "--port") port = std::atoi(args[i + 1].c_str());
  }
  {
    // Written before the arguments are checked and before any delay, so a start that fails or
    // exits early leaves its record too. The block closes the file, which flushes it; the accept
    // loop below never returns to do so.
    std::ofstream record("started-" + std::to_string(::getpid()) + ".txt");
    for (const auto& a : args) record << a << '\n';
    record << "cwd=" << std::filesystem::current_path().string() << '\n';
    record << "stdin=" << stream_target(0) << '\n';
    record << "stdout=" << stream_target(1) << '\n';
    record << "stderr=" << stream_target(2) << '\n';
  }
  // Each failed start has its own exit code: 64 for missing arguments, 65 for an address that is
  // not dotted IPv4, 66 for bind and 67 for listen; the configured early exit uses 3.
  if (port < 0 || bind_addr.empty()) return 64;
  const auto config = read_config();
  // Comes first, so it wins when both settings are present.
  if (auto exit_after = config.find("exit_after_ms"); exit_after != config.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(exit_after->second));
    return 3;
  }
  // No socket exists during the delay, so connections to the port are refused rather than left
  // waiting.
  if (auto delay = config.find("listen_delay_ms"); delay != config.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay->second));
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets a restarted program bind the same port while old connections on it are still winding
  // down.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, bind_addr.c_str(), &addr.sin_addr) != 1) return 65;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 66;
  if (::listen(listener, 16) != 0) return 67;
  // Connections are taken strictly one after another; others wait in the backlog of 16 until serve
  // has closed the current one.
  for (;;) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    // One thread only: a killed program must end at once, as the supervisor tests expect.
    serve(conn);
  }
}
