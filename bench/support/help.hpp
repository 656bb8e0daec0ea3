// Every bench program answers --help (or -h) with what it measures and how to run it, and
// then exits without running anything; and the numeric options of the newer ones.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace ferrun_bench {

// True when the command line asks for help; the text has then been printed.
inline bool help_asked(int argc, char** argv, std::string_view text) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help" || arg == "-h") {
      std::fwrite(text.data(), 1, text.size(), stdout);
      return true;
    }
  }
  return false;
}

// The value after `--name`; `fallback` when absent.
inline std::string string_option(int argc, char** argv, std::string_view name,
                                 std::string fallback = {}) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == std::string("--") + std::string(name)) return argv[i + 1];
  }
  return fallback;
}

// The value after `--name`, at least 1; `fallback` when absent.
inline int int_option(int argc, char** argv, std::string_view name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == std::string("--") + std::string(name))
      return std::max(1, std::atoi(argv[i + 1]));
  }
  return fallback;
}

// The value after `--name`, 0 or more; none when absent.
inline std::optional<std::size_t> count_option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == std::string("--") + std::string(name))
      return static_cast<std::size_t>(std::max(0, std::atoi(argv[i + 1])));
  }
  return std::nullopt;
}

}  // namespace ferrun_bench
