// The per-file records of "library.json": where a file is, its size and times, whether it
// has settled, and every result the background work produced for it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "ferrun_core/enums.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/patch_plan.hpp"
#include "ferrun_core/probe/records.hpp"
#include "ferrun_core/rules/content.hpp"
#include "ferrun_core/shared_text.hpp"

namespace ferrun_core::library {

// A watched file's identity; ordered by folder, then name, each by bytes.
// Both texts are shared by the copies of a key (the file table, its folder's set, the part
// table), and the files of one folder share one folder text.
struct FileKey {
  // Declared first so the defaulted comparison sorts by folder before name; swapping the two
  // members would change the order of everything sorted by key.
  SharedText dir{};
  SharedText name{};
  bool operator==(const FileKey&) const = default;
  std::strong_ordering operator<=>(const FileKey&) const = default;
};

// EnumInfo below lists the JSON names in this same order, so a new state needs its name at the
// same position there.
enum class FileState : std::uint8_t { Settling, Ready };

struct StereoGeometry {
  Projection projection = Projection::Unknown;
  StereoLayout layout = StereoLayout::Unknown;
  bool operator==(const StereoGeometry&) const = default;
};

struct CacheAsset {
  std::filesystem::path path{};
  std::uint64_t bytes = 0;
  bool operator==(const CacheAsset&) const = default;
};

struct AudioOutput {
  CacheAsset asset{};
  std::string recipe{};
  bool operator==(const AudioOutput&) const = default;
};

// Same shape as AudioOutput but a type of its own, so the result of one stage cannot be passed
// where the other's is expected.
struct RemuxOutput {
  CacheAsset asset{};
  std::string recipe{};
  bool operator==(const RemuxOutput&) const = default;
};

struct PersistedFile {
  FileKey key{};
  std::filesystem::path path{};
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<std::int64_t> birth_ms{};
  std::optional<std::int64_t> first_seen_ms{};
  FileState state = FileState::Settling;
  // A length of time, not a clock reading: monotonic readings need not carry over to another run,
  // while a length can be set against the new clock.
  std::int64_t stable_for_ms = 0;
  std::optional<probe::ProbeResult> probe{};
  std::optional<rules::Detection> detect{};
  std::optional<PatchPlan> plan{};
  // PersistedFileSource holds this and thumb_geometry as one ThumbOutput and writes it out as the
  // two members.
  std::optional<CacheAsset> thumb{};
  std::optional<StereoGeometry> thumb_geometry{};  // what the thumbnail was made for
  std::optional<RemuxOutput> remux{};
  std::optional<AudioOutput> audio{};
  std::map<std::string, std::string> failures{};  // stage name to message, by name
  bool operator==(const PersistedFile&) const = default;
};

}  // namespace ferrun_core::library

template <>
struct std::hash<ferrun_core::library::FileKey> {
  std::size_t operator()(const ferrun_core::library::FileKey& key) const noexcept {
    const std::size_t d = key.dir.hash();
    const std::size_t n = key.name.hash();
    // The shifts make the result depend on which text is the folder: d=4, n=1 adds 256 and 1 to
    // the sum, while d=1, n=4 adds 64 and 0. A plain XOR would give both pairs the same hash, and
    // 0 whenever folder and name are equal. The unsigned sum may wrap, which is well defined.
    return d ^ (n + 0x9e3779b97f4a7c15ull + (d << 6) + (d >> 2));
  }
};

namespace ferrun_core::json {

template <>
struct EnumInfo<library::FileState> {
  static constexpr std::array<std::string_view, 2> names{"settling", "ready"};
};

template <>
struct RecordInfo<library::FileKey> {
  static constexpr std::string_view name = "FileKey";
  static constexpr auto fields() {
    using R = library::FileKey;
    // These strings are the member names in the saved file; a C++ member can be renamed freely,
    // but a changed string no longer matches files already written.
    return std::tuple{field("dir", &R::dir), field("name", &R::name)};
  }
};
// Pairs with FERRUN_JSON_RECORD in persisted.cpp, where the reader and writer are compiled; a new
// record here needs its line there as well.
FERRUN_JSON_EXTERN_RECORD(library::FileKey);

template <>
struct RecordInfo<library::StereoGeometry> {
  static constexpr std::string_view name = "StereoGeometry";
  static constexpr auto fields() {
    using R = library::StereoGeometry;
    return std::tuple{field("projection", &R::projection), field("layout", &R::layout)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::StereoGeometry);

template <>
struct RecordInfo<library::CacheAsset> {
  static constexpr std::string_view name = "CacheAsset";
  static constexpr auto fields() {
    using R = library::CacheAsset;
    return std::tuple{field("path", &R::path), field("bytes", &R::bytes)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::CacheAsset);

template <>
struct RecordInfo<library::AudioOutput> {
  static constexpr std::string_view name = "AudioOutput";
  static constexpr auto fields() {
    using R = library::AudioOutput;
    return std::tuple{field("asset", &R::asset), field("recipe", &R::recipe)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::AudioOutput);

template <>
struct RecordInfo<library::RemuxOutput> {
  static constexpr std::string_view name = "RemuxOutput";
  static constexpr auto fields() {
    using R = library::RemuxOutput;
    return std::tuple{field("asset", &R::asset), field("recipe", &R::recipe)};
  }
};
FERRUN_JSON_EXTERN_RECORD(library::RemuxOutput);

template <>
struct RecordInfo<library::PersistedFile> {
  static constexpr std::string_view name = "PersistedFile";
  static constexpr auto fields() {
    using R = library::PersistedFile;
    // Same names in the same order as the list for PersistedFileSource, so that both write the
    // same text.
    return std::tuple{
        field("key", &R::key),
        field("path", &R::path),
        field("size", &R::size),
        field("mtime_ms", &R::mtime_ms),
        field("birth_ms", &R::birth_ms),
        field("first_seen_ms", &R::first_seen_ms),
        field("state", &R::state),
        field("stable_for_ms", &R::stable_for_ms),
        field("probe", &R::probe),
        field("detect", &R::detect),
        field("plan", &R::plan),
        field("thumb", &R::thumb),
        field("thumb_geometry", &R::thumb_geometry),
        field("remux", &R::remux),
        field("audio", &R::audio),
        field("failures", &R::failures),
    };
  }
};
FERRUN_JSON_EXTERN_RECORD(library::PersistedFile);

}  // namespace ferrun_core::json
