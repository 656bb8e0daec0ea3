/*
 * Builds log text as `target: message key=value` and hands it to spdlog's default logger. The
 * field style is a process-wide atomic, read whenever a caller names no style. The overload that
 * takes a style does the building and depends on its arguments alone.
 */
#include "ferrun_core/log.hpp"

#include <atomic>

namespace ferrun_core::log {

namespace {
std::atomic<FieldStyle> field_style{FieldStyle::Quoted};

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and count
    // as control characters.
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}
}  // namespace

void set_field_style(FieldStyle style) {
  field_style.store(style, std::memory_order_relaxed);
}

std::string format_event(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
  return format_event(target, message, fields, field_style.load(std::memory_order_relaxed));
}

std::string format_event(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, FieldStyle style) {
  std::string out;
  out.reserve(target.size() + message.size() + 32);
  out.append(target);
  out += ": ";
  out.append(message);
  for (const auto& [key, value] : fields) {
    out.push_back(' ');
    out.append(key);
    out.push_back('=');
    if (style == FieldStyle::Quoted && needs_quotes(value)) {
      out.push_back('"');
      for (char c : value) {
        // `a "b"` comes out as `"a \"b\""`, while `C:\x` needs no quotes and keeps its single
        // backslash.
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
          out += "\\n";
          continue;
        }
        out.push_back(c);
      }
      out.push_back('"');
    } else {
      out.append(value);
    }
  }
  return out;
}

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  // Passed as an argument, so braces in the text are not read as format fields.
  logger->log(level, "{}", format_event(target, message, fields));
}

}  // namespace ferrun_core::log
