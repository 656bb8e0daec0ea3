// Reading and writing the state files, and turning them into the running library state
// and back. A missing file starts empty; an oversized one starts empty and is replaced
// by the next save; a damaged one is set aside as ".bad"; a newer one stops the start
// without being touched. Saves replace the file atomically, so a crash never tears it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ferrun_core/error.hpp"
#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/library/part_view.hpp"
#include "ferrun_core/library/records.hpp"
#include "ferrun_core/library/state_records.hpp"

namespace ferrun_core::library {

inline constexpr std::string_view kPersistLogTarget = "ferrun_core::library::persist";

struct LoadedStateFiles {
  PersistedState library{};
  UserState user{};
};

// Blocking. "library.json" first, then "user.json"; the first error ends the load.
std::expected<LoadedStateFiles, CoreError> state_files_load(
    const fs::FileSystem& fs, const std::filesystem::path& library_path,
    const std::filesystem::path& user_path);
std::expected<PersistedState, CoreError> persisted_state_load(const fs::FileSystem& fs,
                                                              const std::filesystem::path& path);
std::expected<UserState, CoreError> user_state_load(const fs::FileSystem& fs,
                                                    const std::filesystem::path& path);

// The schema member alone; any other member is skipped unread.
json::Result<SchemaProbe> parse_schema_probe(std::string_view text);

// The running state with its first snapshot (which asks for no job); the next refresh
// builds again and decides the wanted jobs. Both versions start at 0, so nothing is
// written until the library changes. `folder_names` lists folders for sidecar subtitles.
std::expected<LibraryState, CoreError> library_state_from_persisted(
    LibraryPolicy policy, PersistedState library, UserState user, std::int64_t now_unix_ms,
    std::int64_t monotonic_ms, const FolderNames& folder_names = folder_entry_names);

// Without its added time: that needs the wall clock (file_added_time_update).
FileEntry file_entry_from_persisted(PersistedFile file, std::int64_t monotonic_ms);
PersistedFile persisted_file_from_entry(const FileEntry& entry, std::int64_t monotonic_now);

// Built under the library lock: one consistent picture each.
PersistedState persisted_state_from_library(const LibraryState& state);

// One file of "library.json" as the running state holds it: its entry, whose large results
// are shared with the state rather than copied, stands for its record until it is written.
struct PersistedFileSource {
  FileEntry entry{};
  std::int64_t monotonic_now = 0;  // what its settled time is measured against
};

// "library.json" taken under the library lock at the cost of a few pointers per file;
// its text is that of the PersistedState made from the same state at the same moment.
struct PersistedStateSource {
  std::uint32_t schema = kStateSchema;
  std::uint32_t rules_version = kStateRulesVersion;
  std::uint64_t revision = 0;
  std::vector<PersistedFileSource> files{};  // sorted by key
};

PersistedStateSource persisted_state_source_from_library(const LibraryState& state);
UserState library_user_state(const LibraryState& state);

// Blocking. Json when the record cannot be written (a path that is not UTF-8), Io when the
// folder cannot be made or the file not replaced; the old file then stays as it was.
std::expected<void, CoreError> persisted_state_save(const fs::FileSystem& fs,
                                                    const std::filesystem::path& path,
                                                    const PersistedState& state);
std::expected<void, CoreError> persisted_state_save(const fs::FileSystem& fs,
                                                    const std::filesystem::path& path,
                                                    const PersistedStateSource& state);
std::expected<void, CoreError> user_state_save(const fs::FileSystem& fs,
                                               const std::filesystem::path& path,
                                               const UserState& state);

}  // namespace ferrun_core::library

namespace ferrun_core::json {

// Each file's record is made from its entry only as it is written, one at a time.
struct PersistedFilesFromEntries {
  static void write(Writer& w, const std::vector<library::PersistedFileSource>& files);
};

template <>
struct RecordInfo<library::PersistedStateSource> {
  static constexpr std::string_view name = "PersistedState";
  static constexpr auto fields() {
    using R = library::PersistedStateSource;
    return std::tuple{field("schema", &R::schema), field("rules_version", &R::rules_version),
                      field_defaulted("revision", &R::revision),
                      field_with<PersistedFilesFromEntries>("files", &R::files)};
  }
};
FERRUN_JSON_EXTERN_WRITER(library::PersistedStateSource);

}  // namespace ferrun_core::json
