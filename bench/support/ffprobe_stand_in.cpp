// A stand-in for ffprobe that answers at once: "-version" gets a version line, anything
// else the canned answer kept in "<this program>.json". Linked statically, so that starting
// it costs next to nothing and the bench measures the server's intake, not a loader.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(1, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-version") == 0) {
    constexpr char kVersion[] = "ffprobe version 5.1-stand-in\n";
    return write_all(kVersion, sizeof kVersion - 1) ? 0 : 1;
  }
  const std::string answer = std::string(argv[0]) + ".json";
  const int fd = ::open(answer.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return 1;
    if (n == 0) break;
    if (!write_all(buffer, static_cast<std::size_t>(n))) return 1;
  }
  ::close(fd);
  return 0;
}
