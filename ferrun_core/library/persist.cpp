// The state files: the load with its verdicts on missing, oversized, damaged and newer
// files, the conversions between records and running entries, and the atomic save.
#include "ferrun_core/library/persist.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "ferrun_core/fs/damaged_file.hpp"
#include "ferrun_core/int128.hpp"
#include "ferrun_core/library/build.hpp"
#include "ferrun_core/library/file_table.hpp"
#include "ferrun_core/log.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::library {

namespace {

constexpr std::string_view kNoUsableSchema = "no usable schema member";
constexpr std::string_view kGivenUp = "the write was given up";

// The view borrows the vector's bytes, so the vector must outlive both the view and whatever is
// parsed from it. In state_file_load the bytes stay in scope until the record has been read.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Whatever the damage, the user starts with an empty library rather than no server; the
// bytes stay beside the file for a look later.
void state_file_damaged(const fs::FileSystem& fs, const std::filesystem::path& path,
                        const std::vector<std::uint8_t>& bytes, const std::string& reason) {
  // A failure to set the file aside only changes the log text. The caller goes on with an empty
  // record in either case.
  auto kept = fs::set_aside_damaged_file(fs, path, bytes);
  const std::string outcome =
      kept ? "kept as " + kept->string() : "could not be set aside: " + kept.error().text();
  log::warn(
      kPersistLogTarget,
      fmt::format("state file is damaged ({}); starting empty, the file was {}", reason, outcome),
      {{"file", path.string()}});
}

// The checks run from the cheapest to the most specific: read, parse, schema number, whole record.
// A missing, oversized or damaged file gives a default Record. A file that cannot be read, or one
// with a newer schema, gives an error, so the caller can tell "nothing stored" from "stored but
// not usable now".
template <class Record>
std::expected<Record, CoreError> state_file_load(const fs::FileSystem& fs,
                                                 const std::filesystem::path& path) {
  auto bytes = fs.read_limited(path, kStateFileReadLimit);
  if (!bytes) {
    const IoError& error = bytes.error();
    if (error.kind() == IoKind::NotFound) return Record{};
    // This case is told apart by the exact error text as well as by its kind, so the text must
    // stay equal to what the file system layer reports; otherwise an oversized file becomes a load
    // error. No bytes were obtained here, so there is nothing to set aside.
    if (error.kind() == IoKind::InvalidData && error.text() == "file too large") {
      log::warn(kPersistLogTarget, "state file is far larger than any state; starting empty",
                {{"file", path.string()}});
      return Record{};
    }
    // Other read errors are passed on. Treating them as an empty state would let a later save
    // replace a file whose content may still be good.
    return std::unexpected(CoreError(error));
  }
  const std::string_view text = as_text(*bytes);
  // One parse serves both reads: the probe and the record see the same document.
  auto document = json::parse(text);
  if (!document) {
    state_file_damaged(fs, path, *bytes, json::json_error_text(document.error()));
    return Record{};
  }
  const json::ReadContext context{text, false};
  // The schema number is read before the full record because a newer file may have members this
  // record cannot read. Without this order it would be taken for damage and set aside instead of
  // being reported as newer.
  auto probe = json::Codec<SchemaProbe>::read(*document, context);
  if (!probe) {
    state_file_damaged(fs, path, *bytes, json::json_error_text(probe.error()));
    return Record{};
  }
  // Valid JSON is not enough: a file holding just {} parses, has no schema, and is handled as
  // damaged. A stored 0 counts as no schema too.
  if (!probe->schema || *probe->schema == 0) {
    state_file_damaged(fs, path, *bytes, std::string(kNoUsableSchema));
    return Record{};
  }
  // Only a higher number is refused. An equal or lower one goes on to the record's codec below.
  if (*probe->schema > kStateSchema) {
    return std::unexpected(CoreError::state(fmt::format(
        "{} was written by a newer version of the app (schema {}, this one understands {}); "
        "it was left untouched",
        path.string(), *probe->schema, kStateSchema)));
  }
  auto record = json::Codec<Record>::read(*document, context);
  if (!record) {
    state_file_damaged(fs, path, *bytes, json::json_error_text(record.error()));
    return Record{};
  }
  return std::move(*record);
}

// The text is made in full before the disk is touched, so a record that cannot be written as JSON
// leaves the folder and the old file as they were.
template <class Record>
std::expected<void, CoreError> state_file_save(const fs::FileSystem& fs,
                                               const std::filesystem::path& path,
                                               const Record& record) {
  auto text = json::try_to_json(record);
  if (!text) return std::unexpected(CoreError(std::move(text.error())));
  const auto parent = path.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!parent.empty()) {
    if (auto made = fs.create_dir_all(parent); !made)
      return std::unexpected(CoreError(made.error()));
  }
  if (auto written = fs.write_atomic(path, fs::as_byte_span(*text)); !written) {
    return std::unexpected(CoreError(written.error()));
  }
  return {};
}

// The inverse of pipeline_stage_name, by a search through the known stages. An unknown name gives
// nullopt, and file_entry_from_persisted then drops that failure.
std::optional<PipelineStage> stage_from_name(std::string_view name) {
  for (PipelineStage stage : kPipelineStages) {
    if (pipeline_stage_name(stage) == name) return stage;
  }
  return std::nullopt;
}

}  // namespace

json::Result<SchemaProbe> parse_schema_probe(std::string_view text) {
  return json::read_json<SchemaProbe>(text);
}

std::expected<PersistedState, CoreError> persisted_state_load(const fs::FileSystem& fs,
                                                              const std::filesystem::path& path) {
  return state_file_load<PersistedState>(fs, path);
}

std::expected<UserState, CoreError> user_state_load(const fs::FileSystem& fs,
                                                    const std::filesystem::path& path) {
  return state_file_load<UserState>(fs, path);
}

// The library file is loaded first and its error ends the load, so the user file is then neither
// read nor set aside. Damage in one file empties that record alone; the other is still loaded.
std::expected<LoadedStateFiles, CoreError> state_files_load(
    const fs::FileSystem& fs, const std::filesystem::path& library_path,
    const std::filesystem::path& user_path) {
  auto library = persisted_state_load(fs, library_path);
  if (!library) return std::unexpected(std::move(library.error()));
  auto user = user_state_load(fs, user_path);
  if (!user) return std::unexpected(std::move(user.error()));
  return LoadedStateFiles{std::move(*library), std::move(*user)};
}

FileEntry file_entry_from_persisted(PersistedFile file, std::int64_t monotonic_ms) {
  FileEntry entry;
  // The folded folder and the extension are not stored but derived from the key, so both must be
  // computed before the key is moved into the entry below.
  entry.folder_key = rules::fold_text(file.key.dir);
  entry.extension = file_extension_of(file.key.name);
  entry.key = std::move(file.key);
  entry.path = file.path.native();
  entry.birth_ms = file.birth_ms;
  entry.first_seen_ms = file.first_seen_ms;
  entry.probe = std::move(file.probe);
  entry.detect = std::move(file.detect);
  entry.remux = std::move(file.remux);
  entry.audio = std::move(file.audio);
  entry.file_state = file.state;
  entry.size = file.size;
  entry.mtime_ms = file.mtime_ms;
  // The stable pair starts equal to the current size and time, so the restored file counts as
  // unchanged since it was saved.
  entry.stable_size = file.size;
  entry.stable_mtime_ms = file.mtime_ms;
  // A negative stored duration becomes 0. This also keeps the sum in the next check from
  // overflowing. With the clock at 10000 and 6000 stored, the file has been quiet since 4000.
  const std::int64_t stable_for = std::max<std::int64_t>(file.stable_for_ms, 0);
  // Saturating: a stored duration larger than the clock's reading must not wrap.
  entry.quiet_since_ms = monotonic_ms < std::numeric_limits<std::int64_t>::min() + stable_for
                             ? std::numeric_limits<std::int64_t>::min()
                             : monotonic_ms - stable_for;
  if (file.plan) entry.plan = std::make_shared<const PatchPlan>(std::move(*file.plan));
  // The geometry lives inside the thumb output, so a stored geometry without a thumb is dropped.
  if (file.thumb) entry.thumb = ThumbOutput{std::move(*file.thumb), file.thumb_geometry};
  for (auto& [name, text] : file.failures) {
    if (auto stage = stage_from_name(name)) entry.failures.emplace(*stage, std::move(text));
  }
  return entry;
}

namespace {

// Computed wide: the two readings may lie at opposite ends of the range.
std::int64_t stable_for_of(const FileEntry& entry, std::int64_t monotonic_now) {
  // With the clock at 9000 and quiet since 3000 the result is 6000. A quiet time ahead of the
  // clock gives 0, and a difference too large for 64 bits gives the largest value.
  const Int128 stable = Int128{monotonic_now} - Int128{entry.quiet_since_ms};
  return stable <= 0 ? 0
                     : static_cast<std::int64_t>(
                           std::min<Int128>(stable, std::numeric_limits<std::int64_t>::max()));
}

std::map<std::string, std::string> failures_by_name(const FileEntry& entry) {
  std::map<std::string, std::string> out;
  for (const auto& [stage, text] : entry.failures) {
    out.emplace(std::string(pipeline_stage_name(stage)), text);
  }
  return out;
}

}  // namespace

// The quiet time is stored as a duration because a monotonic reading means nothing in another run;
// file_entry_from_persisted turns it back into a point on the new clock. Entry fields that can be
// derived, such as the folder key and the extension, are left out.
PersistedFile persisted_file_from_entry(const FileEntry& entry, std::int64_t monotonic_now) {
  PersistedFile file;
  file.key = entry.key;
  file.path = entry.path.str();
  file.size = entry.size;
  file.mtime_ms = entry.mtime_ms;
  file.birth_ms = entry.birth_ms;
  file.first_seen_ms = entry.first_seen_ms;
  file.state = entry.file_state;
  file.stable_for_ms = stable_for_of(entry, monotonic_now);
  file.probe = entry.probe.to_optional();
  file.detect = entry.detect.to_optional();
  if (entry.plan) file.plan = *entry.plan;
  if (entry.thumb) {
    file.thumb = entry.thumb->asset;
    file.thumb_geometry = entry.thumb->geometry;
  }
  file.remux = entry.remux.to_optional();
  file.audio = entry.audio.to_optional();
  file.failures = failures_by_name(entry);
  return file;
}

PersistedState persisted_state_from_library(const LibraryState& state) {
  PersistedState out;
  out.revision = state.snapshot ? state.snapshot->revision : 0;
  out.files.reserve(state.files.size());
  for (const auto& [key, entry] : state.files) {
    out.files.push_back(persisted_file_from_entry(entry, state.now_mono_ms));
  }
  // Sorting by key makes the file's order independent of how the map iterates, so the same entries
  // are written in the same order.
  std::sort(out.files.begin(), out.files.end(),
            [](const PersistedFile& a, const PersistedFile& b) { return a.key < b.key; });
  return out;
}

// Gives the same content and order as persisted_state_from_library, but hands over the entry's own
// plan and thumb handles instead of copying what they point to. It is meant for the chunked save.
PersistedStateSource persisted_state_source_from_library(const LibraryState& state) {
  PersistedStateSource out;
  out.revision = state.snapshot ? state.snapshot->revision : 0;
  // Pointers are sorted so that whole entries need not be moved. They stay valid because the state
  // is not changed while they are in use.
  std::vector<const FileEntry*> sorted;
  sorted.reserve(state.files.size());
  for (const auto& [key, entry] : state.files) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(),
            [](const FileEntry* a, const FileEntry* b) { return a->key < b->key; });
  out.files.reserve(sorted.size());
  for (const FileEntry* entry : sorted) {
    // Designated initializers must follow the order in which the members are declared, so a
    // reordered struct needs the same change here.
    out.files.push_back(PersistedFileSource{
        .key = entry->key,
        .path = entry->path,
        .size = entry->size,
        .mtime_ms = entry->mtime_ms,
        .birth_ms = entry->birth_ms,
        .first_seen_ms = entry->first_seen_ms,
        .state = entry->file_state,
        .stable_for_ms = stable_for_of(*entry, state.now_mono_ms),
        .probe = entry->probe,
        .detect = entry->detect,
        .plan = entry->plan,
        .thumb = entry->thumb,
        .remux = entry->remux,
        .audio = entry->audio,
        .failures = entry->failures.empty() ? std::map<std::string, std::string>{}
                                            : failures_by_name(*entry),
    });
  }
  return out;
}

UserState library_user_state(const LibraryState& state) {
  UserState out;
  out.overrides = state.overrides;
  out.progress = ProgressMap{state.progress};
  out.split_sets = state.split_sets;
  return out;
}

// Rebuilds a running state in a fixed order: clocks, files, user choices, then the snapshot made
// from them. Files or user data stored under another rules version are left out rather than
// converted.
std::expected<LibraryState, CoreError> library_state_from_persisted(
    LibraryPolicy policy, PersistedState library, UserState user, std::int64_t now_unix_ms,
    std::int64_t monotonic_ms, const FolderNames& folder_names) {
  // The loader refuses newer schemas already, but this function accepts records from any caller,
  // so it checks both again.
  if (library.schema > kStateSchema || user.schema > kStateSchema) {
    return std::unexpected(
        CoreError::state("the persisted state was written by a newer version of the app"));
  }
  // The stored revision is carried on even when the files below are discarded for their rules
  // version.
  LibraryState state =
      library_state_new(std::move(policy), library_next_revision(library.revision, now_unix_ms));
  state.now_ms = now_unix_ms;
  state.now_mono_ms = monotonic_ms;
  if (library.rules_version == kStateRulesVersion) {
    for (PersistedFile& file : library.files) {
      FileEntry entry = file_entry_from_persisted(std::move(file), monotonic_ms);
      file_added_time_update(entry, now_unix_ms);
      library_insert_file(state, std::move(entry));
    }
  }
  // The user record has its own version check, so dropping the files does not drop overrides,
  // progress and split sets, nor the reverse.
  if (user.rules_version == kStateRulesVersion) {
    state.overrides = std::move(user.overrides);
    state.progress = std::move(user.progress.items);
    state.split_sets = std::move(user.split_sets);
  }
  // The snapshot must be built after the files and the user's choices are in place, or it would
  // show a library without them.
  library_snapshot_build(state, now_unix_ms, true, folder_names);
  state.replan = true;
  state.status = LibraryStatus{};
  return state;
}

std::expected<void, CoreError> persisted_state_save(const fs::FileSystem& fs,
                                                    const std::filesystem::path& path,
                                                    const PersistedState& state) {
  return state_file_save(fs, path, state);
}

// Writes the JSON in pieces instead of one large string. An empty go_on means the write is never
// given up; otherwise it is asked before each spilled piece and once more before the last one.
std::expected<void, CoreError> persisted_state_save(const fs::FileSystem& fs,
                                                    const std::filesystem::path& path,
                                                    const PersistedStateSource& state,
                                                    std::size_t chunk_bytes,
                                                    const std::function<bool()>& go_on) {
  const auto parent = path.parent_path();
  if (!parent.empty()) {
    if (auto made = fs.create_dir_all(parent); !made)
      return std::unexpected(CoreError(made.error()));
  }
  // The file system callback can return only an IoError, so a JSON failure is also kept out here
  // and can be reported as a JsonError afterwards.
  std::optional<std::string> json_failure;
  auto written = fs.write_atomic_from(path, [&](const fs::ByteSink& sink) -> fs::IoResult<void> {
    std::string chunk;
    // The spill callback answers only with true or false, so the reason for a refusal is kept
    // here.
    std::optional<IoError> sink_failure;
    json::Writer w(chunk);
    w.spill_into(chunk_bytes, [&](std::string_view text) {
      if (go_on && !go_on()) {
        sink_failure = IoError::make(IoKind::Other, std::string(kGivenUp));
        return false;
      }
      auto put = sink(fs::as_byte_span(text));
      if (!put) sink_failure = std::move(put.error());
      return put.has_value();
    });
    json::Codec<PersistedStateSource>::write(w, state);
    // This is checked before the writer's own failure, so if a refused spill also marks the writer
    // as failed, the I/O cause is the one reported.
    if (sink_failure) return std::unexpected(std::move(*sink_failure));
    if (w.failure()) {
      json_failure = *w.failure();
      return std::unexpected(IoError::make(IoKind::InvalidData, *w.failure()));
    }
    // A state smaller than chunk_bytes may never spill, which makes this the only point where such
    // a write can be given up.
    if (go_on && !go_on())
      return std::unexpected(IoError::make(IoKind::Other, std::string(kGivenUp)));
    // What remains in the buffer after the last spill still has to be sent.
    return sink(fs::as_byte_span(chunk));
  });
  // A JSON failure sets both results, so it must be looked at before the I/O error that stands in
  // for it.
  if (json_failure) return std::unexpected(CoreError(json::JsonError{std::move(*json_failure)}));
  if (!written) return std::unexpected(CoreError(written.error()));
  return {};
}

std::expected<void, CoreError> user_state_save(const fs::FileSystem& fs,
                                               const std::filesystem::path& path,
                                               const UserState& state) {
  return state_file_save(fs, path, state);
}

}  // namespace ferrun_core::library

namespace ferrun_core::json {

namespace {

// Compares names position by position, so the same names in another order do not match. The types
// of the fields are not compared.
template <class A, class B, std::size_t... I>
constexpr bool same_names(const A& a, const B& b, std::index_sequence<I...>) {
  return ((std::get<I>(a).name == std::get<I>(b).name) && ...);
}

// The two records must be one record in the file.
constexpr bool same_records() {
  constexpr auto copied = RecordInfo<library::PersistedFile>::fields();
  constexpr auto shared = RecordInfo<library::PersistedFileSource>::fields();
  constexpr std::size_t n = std::tuple_size_v<decltype(copied)>;
  // A field added to just one record gives false here and stops the build at the assertion below.
  // Past this check one index sequence fits both tuples.
  if constexpr (n != std::tuple_size_v<decltype(shared)>) {
    return false;
  } else {
    return same_names(copied, shared, std::make_index_sequence<n>{});
  }
}
static_assert(same_records(), "a PersistedFileSource is written as a PersistedFile");

}  // namespace

void SharedPlanOrNull::write(Writer& w, const library::SharedPatchPlan& plan) {
  if (plan) {
    Codec<PatchPlan>::write(w, *plan);
  } else {
    w.null();
  }
}

// One shared thumb output supplies two members of the file: the asset here and the geometry in
// ThumbGeometryOrNull. They are separate because PersistedFile keeps them as separate fields.
void ThumbAssetOrNull::write(Writer& w, const SharedValue<library::ThumbOutput>& thumb) {
  if (thumb) {
    Codec<library::CacheAsset>::write(w, thumb->asset);
  } else {
    w.null();
  }
}

void ThumbGeometryOrNull::write(Writer& w, const SharedValue<library::ThumbOutput>& thumb) {
  // Null covers two cases: no thumb at all, and a thumb without a geometry.
  if (thumb && thumb->geometry) {
    Codec<library::StereoGeometry>::write(w, *thumb->geometry);
  } else {
    w.null();
  }
}

void PersistedFilesSpilled::write(Writer& w,
                                  const std::vector<library::PersistedFileSource>& files) {
  w.begin_array();
  for (const library::PersistedFileSource& file : files) {
    write_record(w, file);
    // A failed writer's output is thrown away: the rest need not be made.
    if (w.failure()) break;
    // Text gathered so far can leave for the sink here, between two complete files, so the buffer
    // need not hold the whole library.
    w.spill_point();
  }
  w.end_array();
}

FERRUN_JSON_WRITER(library::PersistedFileSource);
FERRUN_JSON_WRITER(library::PersistedStateSource);

}  // namespace ferrun_core::json
