/*
 * Turns a CoreError into text and gives access to the error it wraps. message() and debug() each
 * visit the variant with one lambda per alternative, so a new alternative doesn't compile until
 * both handle it. source_text() and io_source() test single alternatives instead, and a new
 * wrapping alternative would quietly yield nothing there until it is added by hand.
 */
#include "ferrun_core/error.hpp"

#include <fmt/format.h>

#include "ferrun_core/overloaded.hpp"

namespace ferrun_core {

namespace {
// Escapes just the double quote and the backslash, so a"b becomes "a\"b"; line breaks and other
// control characters pass through unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

std::string CoreError::message() const {
  return std::visit(
      Overloaded{
          [](const Unimplemented& e) {
            return fmt::format("not implemented yet (owner: {})", e.owner);
          },
          [](const Io& e) { return "i/o error: " + e.error.text(); },
          [](const Json& e) { return "JSON error: " + e.error.text(); },
          [](const Watch& e) { return "folder watcher error: " + e.error.text(); },
          [](const InvalidSettings& e) { return "invalid settings: " + e.message; },
          [](const PathNotAllowed&) {
            // Built as a std::string because std::visit needs the same return type from every
            // lambda; a bare literal would return const char*.
            return std::string("path is outside the library folders and the cache");
          },
          [](const Probe& e) { return "probe output not understood: " + e.message; },
          [](const SettingsApply& e) { return fmt::format("{}: {}", e.target, e.reason); },
          [](const State& e) { return "state file: " + e.message; },
      },
      value);
}

std::string CoreError::debug() const {
  return std::visit(
      Overloaded{
          [](const Unimplemented& e) { return fmt::format("Unimplemented({})", quoted(e.owner)); },
          [](const Io& e) { return fmt::format("Io({})", e.error.debug()); },
          [](const Json& e) { return fmt::format("Json({})", quoted(e.error.text())); },
          [](const Watch& e) { return fmt::format("Watch({})", quoted(e.error.text())); },
          [](const InvalidSettings& e) {
            return fmt::format("InvalidSettings({})", quoted(e.message));
          },
          [](const PathNotAllowed&) { return std::string("PathNotAllowed"); },
          [](const Probe& e) { return fmt::format("Probe({})", quoted(e.message)); },
          [](const SettingsApply& e) {
            // Doubled braces are fmt's escape for literal ones: target "port" with reason "in use"
            // gives SettingsApply { target: "port", reason: "in use" }.
            return fmt::format("SettingsApply {{ target: {}, reason: {} }}", quoted(e.target),
                               quoted(e.reason));
          },
          [](const State& e) { return fmt::format("State({})", quoted(e.message)); },
      },
      value);
}

// message() already ends with this same text for these three, so printing both repeats it.
std::optional<std::string> CoreError::source_text() const {
  if (const auto* e = get_if<Io>()) return e->error.text();
  if (const auto* e = get_if<Json>()) return e->error.text();
  if (const auto* e = get_if<Watch>()) return e->error.text();
  return std::nullopt;
}

// The pointer leads into this CoreError: it is valid only while the error lives and its value
// isn't replaced.
const IoError* CoreError::io_source() const {
  if (const auto* e = get_if<Io>()) return &e->error;
  return nullptr;
}

}  // namespace ferrun_core
