// Structured logging: each event has a level, a target (the module path, such as
// "ferrun_server::engine"), a message and named fields. Lines read
// "target: message key=value key=value". spdlog carries them to the sinks the program sets up.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace ferrun_core::log {

using Field = std::pair<std::string_view, std::string>;

// How field values are written: Quoted puts a value that holds white space, "=", a quote
// or a control character between double quotes with escapes (the console's form); Plain
// writes every value as it is (the windowed program's log file and tail). One style holds
// for the whole process.
enum class FieldStyle { Quoted, Plain };
void set_field_style(FieldStyle style);

std::string format_event(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);
std::string format_event(std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, FieldStyle style);

void event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(spdlog::level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(spdlog::level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  event(spdlog::level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  event(spdlog::level::err, target, message, fields);
}

}  // namespace ferrun_core::log
