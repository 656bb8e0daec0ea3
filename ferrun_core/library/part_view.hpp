// What the outside sees of a part: its state and state text, how it plays (mode, size,
// media type, entity tag, reason), its media and subtitle addresses, and beside it the
// serving record the media, audio and subtitle handlers open files from; with the entity
// tags, media types and the sidecar subtitles found next to a video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ferrun_core/library/playability.hpp"
#include "ferrun_core/library/snapshot.hpp"
#include "ferrun_core/library/view.hpp"

namespace ferrun_core::library {

struct SidecarSubtitle {
  std::string file_name{};
  std::string format{};  // "srt" or "vtt"
  std::filesystem::path path{};
  std::optional<std::string> language{};  // the tag as the file name writes it
  bool operator==(const SidecarSubtitle&) const = default;
};

// The names of a folder's entries that are not folders (nor links to folders); empty when
// the folder cannot be listed.
using FolderNames = std::function<std::vector<std::string>(const std::filesystem::path& folder)>;

// Lists through the operating system.
std::vector<std::string> folder_entry_names(const std::filesystem::path& folder);

// Whether a file name can be a sidecar subtitle: valid UTF-8 ending in ".srt" or ".vtt"
// in any letter case.
bool sidecar_name_candidate(std::string_view name);

// The sidecar candidates among a folder's names, with their digest.
SidecarFolder sidecar_folder_from_names(std::span<const std::string> names);

// Lists each folder at most once, so that a build reads a folder once however many parts
// live in it; keeps only the names that can be sidecar subtitles. With a memory of
// folders, a folder found there is not listed at all, and each listing goes there.
class SidecarLister {
 public:
  using Candidate = SidecarCandidate;

  explicit SidecarLister(FolderNames list = folder_entry_names, SidecarFolders* memory = nullptr);
  const std::vector<Candidate>& candidates_in(const std::string& folder);
  // A digest of the folder's sidecar candidates: a folder whose digest is the one it had
  // lists the same sidecars.
  std::uint64_t listing_fingerprint(const std::string& folder);
  // Lists the given folders not listed yet, a few at a time (the lister's function is then
  // called from several threads at once).
  void prefetch(std::span<const std::string> folders);

 private:
  const SidecarFolder& listing_of(const std::string& folder);

  FolderNames list_;
  SidecarFolders own_;
  SidecarFolders& listed_;
};

// The "srt" and "vtt" files beside a video named as its stem, optionally followed by "."
// and a language tag ("en", "eng", "pt-BR", "zh-Hans"), sorted by name.
std::vector<SidecarSubtitle> sidecar_subtitles_find(const std::filesystem::path& video_path,
                                                    SidecarLister& lister);
std::vector<SidecarSubtitle> sidecar_subtitles_find(const std::string& folder,
                                                    std::string_view video_name,
                                                    SidecarLister& lister);

// Eight lower-case hex digits: the first four bytes of the text's SHA-256.
std::string short_digest_hex(std::string_view text);
// "<size>-<mtime>-<digest of text>" in double quotes.
std::string file_etag(std::uint64_t size, std::int64_t mtime_ms, std::string_view text);
// "t<size>-<digest of the path text>" in double quotes.
std::string thumb_etag(std::uint64_t size, const std::filesystem::path& path);

std::string_view container_mime(std::string_view extension);
// What a pending part will be served as: its own type for the MP4 family, MP4 otherwise.
std::string_view pending_mime(std::string_view extension);

inline constexpr std::string_view kConvertedSoundMime = "audio/mp4";

PlayableInfo pending_playable(std::string_view extension, std::optional<std::string> reason);
PlayableInfo unsupported_playable(std::string reason);

std::string pending_state_detail(const ItemPlan& item, const FileEntry& file,
                                 const std::optional<std::string>& reason, bool has_spec);

struct PartView {
  LibraryPart part;
  std::optional<PartServing> serving{};  // none when nothing of the part can be served
};

// The context's verdict is the one file_wanted_jobs decided (none for a settling file).
PartView part_view_build(const PartContext& context, SidecarLister& subtitles);

}  // namespace ferrun_core::library
