// Lossy UTF-8 conversion and White_Space trimming.
#include "ferrun_jobs/text.hpp"

#include <unicode/uchar.h>

#include "ferrun_core/utf8.hpp"

namespace ferrun_jobs {

namespace utf8 = ferrun_core::utf8;

std::string text_from_bytes_lossy(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const auto d = utf8::decode(bytes, i);
    i += d.len;
    utf8::append(out, d.cp);
  }
  return out;
}

std::string text_from_bytes_lossy(std::span<const std::uint8_t> bytes) {
  return text_from_bytes_lossy(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string path_text(const std::filesystem::path& path) {
  return text_from_bytes_lossy(std::string_view(path.native()));
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = utf8::decode(text, begin);
    if (!d.valid || !is_white_space(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto d = utf8::decode(text, i);
    i += d.len;
    if (!(d.valid && is_white_space(d.cp))) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace ferrun_jobs
