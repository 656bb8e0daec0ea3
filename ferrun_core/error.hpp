// CoreError: the one error of the core module. The job, transport, server and window
// errors wrap it and print its texts.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ferrun_core/io_error.hpp"
#include "ferrun_core/json/error.hpp"

namespace ferrun_core {

// An error of the file-change notifier.
struct WatchError {
  std::string message;
  std::string text() const { return message; }
};

struct CoreError {
  struct Unimplemented {
    const char* owner;
  };
  struct Io {
    IoError error;
  };
  struct Json {
    json::JsonError error;
  };
  struct Watch {
    WatchError error;
  };
  struct InvalidSettings {
    std::string message;
  };
  struct PathNotAllowed {};
  struct Probe {
    std::string message;
  };
  struct SettingsApply {
    const char* target;
    std::string reason;
  };
  struct State {
    std::string message;
  };
  using Variant = std::variant<Unimplemented, Io, Json, Watch, InvalidSettings, PathNotAllowed,
                               Probe, SettingsApply, State>;

  Variant value;

  CoreError(Variant v) : value(std::move(v)) {}                // NOLINT: implicit by design
  CoreError(IoError e) : value(Io{std::move(e)}) {}            // NOLINT
  CoreError(json::JsonError e) : value(Json{std::move(e)}) {}  // NOLINT

  static CoreError invalid_settings(std::string m) {
    return CoreError(InvalidSettings{std::move(m)});
  }
  static CoreError probe(std::string m) { return CoreError(Probe{std::move(m)}); }
  static CoreError state(std::string m) { return CoreError(State{std::move(m)}); }
  static CoreError settings_apply(const char* target, std::string reason) {
    return CoreError(SettingsApply{target, std::move(reason)});
  }
  static CoreError path_not_allowed() { return CoreError(PathNotAllowed{}); }

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  std::size_t index() const { return value.index(); }

  // Display text.
  std::string message() const;
  // Variant name and fields.
  std::string debug() const;
  // The inner error's text for Io, Json and Watch.
  std::optional<std::string> source_text() const;
  const IoError* io_source() const;
};

}  // namespace ferrun_core
