// Every bench program answers --help (or -h) with what it measures and how to run it, and
// then exits without running anything.
#pragma once

#include <cstdio>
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

}  // namespace ferrun_bench
