// The per-folder status the watch pipeline publishes: whether a library folder is being
// listed, was listed or could not be read, when, and how many files it holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace ferrun_core::watch {

struct FolderWatchStatus {
  struct Scanning {
    bool operator==(const Scanning&) const = default;
  };
  struct Listed {
    bool operator==(const Listed&) const = default;
  };
  struct Unreadable {
    std::string message;
    bool operator==(const Unreadable&) const = default;
  };
  using State = std::variant<Scanning, Listed, Unreadable>;

  std::optional<std::int64_t> scanned_ms{};  // wall clock of the last listing that read it
  std::filesystem::path path{};              // as configured
  State state = Scanning{};
  std::uint32_t files = 0;  // remembered files at or below its root text, saturating
  bool operator==(const FolderWatchStatus&) const = default;
};

}  // namespace ferrun_core::watch
