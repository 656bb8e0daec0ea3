// A stand-in for ffmpeg and ffprobe in the runner tests: it does what its arguments say,
// in order. An argument holds one action or several separated by ";"; anything that is not
// an action (such as ffprobe's own options) is ignored.
//   out:TEXT  err:TEXT     write TEXT (escapes \n \r \t \\ \xHH) to stdout or stderr
//   outfill:N              write N bytes of a repeating alphabet to stdout
//   sleep:MS  hang         sleep, or sleep until killed
//   exit:N                 end with exit code N (0 when the actions run out)
//   touch:PATH             create PATH, to tell the test that the child runs
//   pidfile:PATH           write the pid to PATH
//   grandchild:MS[,PATH]   start a process that keeps the output pipes open for MS
//                          (and writes its pid to PATH)
//   stdin                  read standard input to its end, print "stdin:<bytes>"
//   fds                    print "fds:" and the open descriptors, comma-separated
//   nice                   print "nice:<value>"
#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 't') {
      out.push_back('\t');
    } else if (c == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(120);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sleep_ms(long ms) {
  ::usleep(static_cast<useconds_t>(ms) * 1000);
}

// Written under another name first, so that a reader never sees half a number.
void write_pid(const std::string& path) {
  const std::string temp = path + ".part";
  std::ofstream(temp) << ::getpid();
  std::rename(temp.c_str(), path.c_str());
}

std::string open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::string out;
  for (int fd : fds) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(fd);
  }
  return out;
}

void run_action(std::string_view action) {
  const auto colon = action.find(':');
  const std::string_view name = action.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? "" : action.substr(colon + 1);
  const std::string value_text(value);
  if (name == "out") {
    write_all(1, unescape(value));
  } else if (name == "err") {
    write_all(2, unescape(value));
  } else if (name == "outfill") {
    const long n = std::atol(value_text.c_str());
    std::string bytes(static_cast<std::size_t>(n), 'a');
    for (long i = 0; i < n; ++i)
      bytes[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    write_all(1, bytes);
  } else if (name == "sleep") {
    sleep_ms(std::atol(value_text.c_str()));
  } else if (name == "hang") {
    for (;;) ::pause();
  } else if (name == "exit") {
    std::exit(std::atoi(value_text.c_str()));
  } else if (name == "touch") {
    std::ofstream(value_text).put('x');
  } else if (name == "pidfile") {
    write_pid(value_text);
  } else if (name == "grandchild") {
    const long ms = std::atol(value_text.c_str());
    const auto comma = value_text.find(',');
    if (::fork() == 0) {
      if (comma != std::string::npos) write_pid(value_text.substr(comma + 1));
      sleep_ms(ms);
      std::_Exit(0);
    }
  } else if (name == "stdin") {
    char buffer[4096];
    long total = 0;
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n > 0) {
        total += n;
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    write_all(1, "stdin:" + std::to_string(total) + "\n");
  } else if (name == "fds") {
    write_all(1, "fds:" + open_fds() + "\n");
  } else if (name == "nice") {
    errno = 0;
    write_all(1, "nice:" + std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    while (true) {
      const auto semi = arg.find(';');
      run_action(arg.substr(0, semi));
      if (semi == std::string_view::npos) break;
      arg.remove_prefix(semi + 1);
    }
  }
  return 0;
}
