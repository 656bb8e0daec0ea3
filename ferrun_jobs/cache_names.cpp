// Cache file names: making them and reading them back.
#include "ferrun_jobs/cache_names.hpp"

#include <charconv>

#include <fmt/format.h>

#include "ferrun_core/utf8.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_jobs {

namespace {

// Builds the names under which cache files are stored and takes such names apart again, with the
// folder and the extension chosen by kind. The writer joins its fields with "-" and the reader
// cuts at the separators from the left, so an id must hold no "-" while the tag, being last, may
// hold several. A field that does not parse makes the whole name foreign. The check for unfinished
// files strips the temporary ending and hands the remainder to the same parser, so both accept the
// same names.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One leading "+" is dropped first because from_chars does not accept it. A value above the 64-bit
// range, such as 18446744073709551616, gives nullopt instead of wrapping.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view cache_kind_folder(CacheKind kind) {
  switch (kind) {
    case CacheKind::Remux:
      return "remux";
    case CacheKind::Audio:
      return "audio";
    case CacheKind::Thumb:
      return "thumbs";
  }
  return "remux";
}

std::string_view cache_kind_extension(CacheKind kind) {
  switch (kind) {
    case CacheKind::Remux:
      return "mp4";
    case CacheKind::Audio:
      return "m4a";
    case CacheKind::Thumb:
      return "jpg";
  }
  return "mp4";
}

std::string cache_tag_sanitize(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  for (std::size_t i = 0; i < tag.size();) {
    // Stepping by decoded character rather than by byte turns a two-byte letter into one "_": "w
    // 640é" becomes "w_640_". The original tag cannot be recovered from the result.
    const auto d = ferrun_core::utf8::decode(tag, i);
    i += d.len;
    const char32_t c = d.cp;
    const bool keep = d.valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

// Source size and time are part of the name, so a changed source gets another name. Size 10, time
// 5 and tag "w640" for a thumbnail give "<id>-10-5-w640.jpg".
std::string cache_file_name(const PartId& part_id, std::uint64_t size, std::int64_t mtime_ms,
                            std::string_view tag, CacheKind kind) {
  return fmt::format("{}-{}-{}-{}.{}", part_id.as_str(), size, mtime_ms, cache_tag_sanitize(tag),
                     cache_kind_extension(kind));
}

std::optional<CacheName> cache_name_parse(std::string_view name, CacheKind kind) {
  const std::string suffix = fmt::format(".{}", cache_kind_extension(kind));
  if (name.size() <= suffix.size() || !ends_with(name, suffix)) return std::nullopt;
  std::string_view rest = name.substr(0, name.size() - suffix.size());

  const auto id_end = rest.find('-');
  if (id_end == std::string_view::npos) return std::nullopt;
  auto part_id = ferrun_core::part_id_parse(rest.substr(0, id_end));
  if (!part_id) return std::nullopt;
  rest.remove_prefix(id_end + 1);

  const auto size_end = rest.find('-');
  if (size_end == std::string_view::npos) return std::nullopt;
  const auto size = parse_unsigned(rest.substr(0, size_end));
  if (!size) return std::nullopt;
  rest.remove_prefix(size_end + 1);

  // A negative time brings its own "-", so the search for the next one starts after it.
  const auto mtime_end = rest.find('-', rest.empty() ? 0 : 1);
  if (mtime_end == std::string_view::npos) return std::nullopt;
  const auto mtime = parse_signed(rest.substr(0, mtime_end));
  if (!mtime) return std::nullopt;
  rest.remove_prefix(mtime_end + 1);

  // For "<id>-10--5-rmx-v1.mp4" the size is 10, the search that skips the first character reads
  // the time as -5, and the tag keeps its own dash as "rmx-v1".
  return CacheName{
      .part_id = std::move(*part_id), .size = *size, .mtime_ms = *mtime, .tag = std::string(rest)};
}

bool cache_name_is_unfinished(std::string_view name, CacheKind kind) {
  constexpr std::string_view kTmp = ".tmp";
  if (!ends_with(name, kTmp)) return false;
  const std::string_view stem = name.substr(0, name.size() - kTmp.size());
  const auto dot = stem.rfind('.');
  // The number after the last dot is required: "X.mp4.7.tmp" leaves "X.mp4" for the parser, while
  // "X.mp4.tmp" stops here because "mp4" is not digits.
  if (dot == std::string_view::npos || !all_digits(stem.substr(dot + 1))) return false;
  return cache_name_parse(stem.substr(0, dot), kind).has_value();
}

bool cache_name_is_comfort_track(std::string_view name) {
  if (name.substr(0, 2) != "p_" || ferrun_core::utf8::count_chars(name) <= 4) return false;
  return ends_with(name, ".vfct") ||
         (name.find(".vfct.") != std::string_view::npos && ends_with(name, ".tmp"));
}

}  // namespace ferrun_jobs
