// Looking at one settled path: is it a candidate file, a folder with candidates below
// it, gone, or something the library must not hold. Reads the disk: run it on the
// blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/records.hpp"

namespace ferrun_core::watch {

// A library folder as the pipeline holds it: as configured, and its canonical path once
// the start check resolved it.
struct PipelineFolder {
  std::filesystem::path path;
  std::optional<std::filesystem::path> root;
  bool operator==(const PipelineFolder&) const = default;
};

struct PathObservation {
  struct File {
    library::FileRecord record;
    bool operator==(const File&) const = default;
  };
  struct Folder {
    std::vector<library::FileRecord> records;
    // The folders listed below it, each with its sidecar subtitle names.
    std::vector<std::pair<std::string, std::vector<std::string>>> sidecars{};
    bool operator==(const Folder&) const = default;
  };
  // A name that can be a sidecar subtitle came, changed or went in the folder (its text).
  struct Sidecar {
    std::string folder;
    bool operator==(const Sidecar&) const = default;
  };
  // Gone, while its parent folder can still be read.
  struct Gone {
    std::filesystem::path path;
    bool operator==(const Gone&) const = default;
  };
  // There, but not for the library: a link, a name that is not text, a file the candidate
  // rules refuse, or one whose folder has no root text.
  struct NotCandidate {
    std::filesystem::path path;
    bool operator==(const NotCandidate&) const = default;
  };
  std::variant<File, Folder, Gone, NotCandidate, Sidecar> value;
  bool operator==(const PathObservation&) const = default;
};

// One observation per due path it can decide on, in the order given; paths outside every
// folder, and paths whose parent cannot be read, yield nothing.
std::vector<PathObservation> path_observe(const fs::FileSystem& fs,
                                          std::span<const PipelineFolder> folders,
                                          std::span<const std::filesystem::path> due);

}  // namespace ferrun_core::watch
