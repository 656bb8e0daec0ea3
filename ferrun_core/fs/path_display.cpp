// Paths shown in messages.
#include "ferrun_core/fs/path_display.hpp"

#include "ferrun_core/utf8.hpp"

namespace ferrun_core::fs {

std::string path_display(const std::filesystem::path& path) {
  const std::string text = utf8::text_from_bytes_lossy(path.native());
  std::string out;
  out.reserve(text.size());
  // Going byte by byte splits no character: in UTF-8 a zero byte is NUL itself, never part of a
  // longer sequence.
  for (const char c : text) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace ferrun_core::fs
