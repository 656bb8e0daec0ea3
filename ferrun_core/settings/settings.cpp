// Settings equality, copy, debug text and JSON.
#include "ferrun_core/settings/settings.hpp"

#include <fmt/format.h>

#include "ferrun_core/fs/path_compare.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_core::settings {

namespace {

// Compares settings, prints them as debug text and hands them to the JSON codec. The debug text
// comes from two templates that call each other: debug picks a form by type, and debug_record
// walks the RecordInfo field table, so a field added to a table shows up in the text without
// further work. Equality is written by hand instead, because paths have to go through
// fs::same_path.
std::string_view debug_name(WatchMode m) {
  return m == WatchMode::Auto ? "Auto" : "PollingOnly";
}
// Whatever is not the first enumerator prints as the second, here and for Congestion, so a third
// enumerator would need its own branch.
std::string_view debug_name(RemuxMode m) {
  return m == RemuxMode::Automatic ? "Automatic" : "Off";
}
std::string_view debug_name(Congestion c) {
  return c == Congestion::Bbr ? "Bbr" : "Cubic";
}
std::string_view debug_name(ThemePreference t) {
  switch (t) {
    case ThemePreference::System:
      return "System";
    case ThemePreference::Light:
      return "Light";
    case ThemePreference::Dark:
      return "Dark";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

// Steps by whole code points, so a multi-byte character is never split by an escape.
void debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    i += d.len;
    switch (d.cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (d.cp < 0x20 || d.cp == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.cp));
        } else {
          utf8::append(out, d.cp);
        }
    }
  }
  out.push_back('"');
}

// Declared ahead because debug_record and debug call each other.
template <class T>
void debug(std::string& out, const T& value);

template <class T>
void debug_record(std::string& out, const T& record) {
  out += json::RecordInfo<T>::name;
  out += " { ";
  bool first = true;
  json::for_each_field(json::RecordInfo<T>::fields(), [&](auto, const auto& f) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    debug(out, record.*f.ptr);
  });
  out += " }";
}

template <class T>
void debug(std::string& out, const T& value) {
  // The order of the branches matters: bool is also an unsigned type and would print as a number,
  // and std::string also has begin() and size() and would print as a list.
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    out += debug_name(value);
  } else if constexpr (std::is_unsigned_v<T>) {
    out += fmt::format("{}", static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    debug_quoted(out, value);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    // native() is a narrow string on POSIX systems, which is what debug_quoted takes.
    debug_quoted(out, value.native());
  } else if constexpr (json::is_optional<T>::value) {
    if (value) {
      out += "Some(";
      debug(out, *value);
      out += ")";
    } else {
      out += "None";
    }
  } else if constexpr (requires {
                         value.begin();
                         value.size();
                       }) {
    out += "[";
    bool first = true;
    for (const auto& e : value) {
      if (!first) out += ", ";
      first = false;
      debug(out, e);
    }
    out += "]";
  } else {
    debug_record(out, value);
  }
}

}  // namespace

bool optional_paths_equal(const std::optional<std::filesystem::path>& a,
                          const std::optional<std::filesystem::path>& b) {
  // Past this line both are set or both are empty, so testing `a` alone is enough below.
  if (a.has_value() != b.has_value()) return false;
  return !a || fs::same_path(*a, *b);
}

// The size check comes first, so that indexing `b` with positions of `a` stays in range.
bool folders_equal(const std::vector<LibraryFolder>& a, const std::vector<LibraryFolder>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].enabled != b[i].enabled || !fs::same_path(a[i].path, b[i].path)) return false;
  }
  return true;
}

// Lists the members by hand, so a member added to Settings, CacheSettings or ToolSettings is
// ignored until it is added here. The other sections use their own operator==.
bool settings_equal(const Settings& a, const Settings& b) {
  return a.schema == b.schema && folders_equal(a.folders, b.folders) && a.library == b.library &&
         a.network == b.network && a.transport == b.transport && a.remux == b.remux &&
         optional_paths_equal(a.cache.dir, b.cache.dir) && a.cache.limit_gib == b.cache.limit_gib &&
         optional_paths_equal(a.tools.ffmpeg_path, b.tools.ffmpeg_path) &&
         optional_paths_equal(a.tools.ffprobe_path, b.tools.ffprobe_path) && a.jobs == b.jobs &&
         a.app == b.app;
}

// Members hold their values directly, so the copy shares nothing with the source.
Settings clone_settings(const Settings& settings) {
  return settings;
}

std::string settings_debug_fmt(const Settings& settings) {
  std::string out;
  debug(out, settings);
  return out;
}

std::expected<std::string, json::JsonError> settings_to_json(const Settings& settings) {
  return json::try_to_json(settings, true);
}

json::Result<LibraryFolder> read_folder(const json::Value& tree) {
  return json::read_tree<LibraryFolder>(tree);
}

}  // namespace ferrun_core::settings

namespace ferrun_core::json {

// One line for each record that the header names in FERRUN_JSON_EXTERN_RECORD; a record added
// there needs its line here.
FERRUN_JSON_RECORD(settings::LibraryFolder);
FERRUN_JSON_RECORD(settings::LibrarySettings);
FERRUN_JSON_RECORD(settings::NetworkSettings);
FERRUN_JSON_RECORD(settings::TransportSettings);
FERRUN_JSON_RECORD(settings::RemuxPolicy);
FERRUN_JSON_RECORD(settings::CacheSettings);
FERRUN_JSON_RECORD(settings::ToolSettings);
FERRUN_JSON_RECORD(settings::JobSettings);
FERRUN_JSON_RECORD(settings::AppSettings);
FERRUN_JSON_RECORD(settings::Settings);

}  // namespace ferrun_core::json
