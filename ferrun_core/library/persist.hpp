// Reading and writing the state files, and turning them into the running library state
// and back. A missing file starts empty; an oversized one starts empty and is replaced
// by the next save; a damaged one is set aside as ".bad"; a newer one stops the start
// without being touched. Saves replace the file atomically, so a crash never tears it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

// One file of "library.json" as the running state holds it, taken under the library lock at
// the cost of its path and a few pointers: its large results stay shared with the state. It
// is written as the very record a PersistedFile is, member for member.
struct PersistedFileSource {
  FileKey key{};
  SharedText path{};
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::int64_t> birth_ms{};
  std::optional<std::int64_t> first_seen_ms{};
  FileState state = FileState::Settling;
  std::int64_t stable_for_ms = 0;
  SharedValue<probe::ProbeResult> probe{};
  SharedValue<rules::Detection> detect{};
  SharedPatchPlan plan{};
  SharedValue<ThumbOutput> thumb{};  // the record's "thumb" and "thumb_geometry"
  SharedValue<RemuxOutput> remux{};
  SharedValue<AudioOutput> audio{};
  std::map<std::string, std::string> failures{};  // stage name to message, by name
};

// "library.json" taken under the library lock; its text is that of the PersistedState made
// from the same state at the same moment.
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
// The running library's file is written as it is made, `chunk_bytes` at a time, and never
// held whole. When `go_on` is given and says no before a chunk, the write is given up as
// an Io error and the old file stays.
inline constexpr std::size_t kStateWriteChunk = 64 * 1024;
std::expected<void, CoreError> persisted_state_save(const fs::FileSystem& fs,
                                                    const std::filesystem::path& path,
                                                    const PersistedStateSource& state,
                                                    std::size_t chunk_bytes = kStateWriteChunk,
                                                    const std::function<bool()>& go_on = {});
std::expected<void, CoreError> user_state_save(const fs::FileSystem& fs,
                                               const std::filesystem::path& path,
                                               const UserState& state);

}  // namespace ferrun_core::library

namespace ferrun_core::json {

// The codecs of the members a PersistedFileSource holds otherwise than a PersistedFile does;
// each writes what the PersistedFile's member would.
struct PathText {
  static void write(Writer& w, const SharedText& path) { w.path_string(path.str()); }
};
struct SharedPlanOrNull {
  static void write(Writer& w, const library::SharedPatchPlan& plan);
};
struct ThumbAssetOrNull {
  static void write(Writer& w, const SharedValue<library::ThumbOutput>& thumb);
};
struct ThumbGeometryOrNull {
  static void write(Writer& w, const SharedValue<library::ThumbOutput>& thumb);
};

template <>
struct RecordInfo<library::PersistedFileSource> {
  static constexpr std::string_view name = "PersistedFile";
  static constexpr auto fields() {
    using R = library::PersistedFileSource;
    return std::tuple{
        field("key", &R::key),
        field_with<PathText>("path", &R::path),
        field("size", &R::size),
        field("mtime_ms", &R::mtime_ms),
        field("birth_ms", &R::birth_ms),
        field("first_seen_ms", &R::first_seen_ms),
        field("state", &R::state),
        field("stable_for_ms", &R::stable_for_ms),
        field_with<SharedOrNull<probe::ProbeResult>>("probe", &R::probe),
        field_with<SharedOrNull<rules::Detection>>("detect", &R::detect),
        field_with<SharedPlanOrNull>("plan", &R::plan),
        field_with<ThumbAssetOrNull>("thumb", &R::thumb),
        field_with<ThumbGeometryOrNull>("thumb_geometry", &R::thumb),
        field_with<SharedOrNull<library::RemuxOutput>>("remux", &R::remux),
        field_with<SharedOrNull<library::AudioOutput>>("audio", &R::audio),
        field("failures", &R::failures),
    };
  }
};
FERRUN_JSON_EXTERN_WRITER(library::PersistedFileSource);

// The files one record after another, with a spill point after each.
struct PersistedFilesSpilled {
  static void write(Writer& w, const std::vector<library::PersistedFileSource>& files);
};

template <>
struct RecordInfo<library::PersistedStateSource> {
  static constexpr std::string_view name = "PersistedState";
  static constexpr auto fields() {
    using R = library::PersistedStateSource;
    return std::tuple{field("schema", &R::schema), field("rules_version", &R::rules_version),
                      field_defaulted("revision", &R::revision),
                      field_with<PersistedFilesSpilled>("files", &R::files)};
  }
};
FERRUN_JSON_EXTERN_WRITER(library::PersistedStateSource);

}  // namespace ferrun_core::json
