// Part views, their serving records, entity tags and sidecar subtitles.
#include "ferrun_core/library/part_view.hpp"

#include <dirent.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "ferrun_core/ascii.hpp"
#include "ferrun_core/mp4/serve.hpp"
#include "ferrun_core/sync/parallel_for.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_core::library {

namespace {

// Below this many folders to list a second thread costs more than it saves.
constexpr std::size_t kFoldersPerLister = 16;

// The detail shown for every error state; the specific reason travels in the playable info
// instead.
constexpr std::string_view kCouldNotRead = "The file could not be read";

// Changes just the bytes A to Z, whatever the locale, so multi-byte UTF-8 sequences pass through
// intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True for empty text as well, so is_language_tag checks the lengths itself.
bool ascii_letters(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// 2 or 3 letters, optionally "-" and 2 to 4 letters.
bool is_language_tag(std::string_view tag) {
  // Without a dash, substr takes the whole tag as the primary part. "en", "pt-BR" and "zh-Hans"
  // pass; "forced" is too long, "en-" has an empty region, and "zh-Hant-TW" fails because its
  // region would be "Hant-TW".
  const auto dash = tag.find('-');
  const std::string_view primary = tag.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3 || !ascii_letters(primary)) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view region = tag.substr(dash + 1);
  return region.size() >= 2 && region.size() <= 4 && ascii_letters(region);
}

// The name without its last "." and what follows; a name whose only dot leads it, and "..",
// stay whole.
std::string_view name_stem(std::string_view name) {
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Turns seconds into whole microseconds, so 1.5 gives 1500000. NaN and both infinities give 0,
// while finite values out of range go to the nearest limit.
std::int64_t start_pts_us_of(double start_time_sec) {
  if (!std::isfinite(start_time_sec)) return 0;
  const double us = std::round(start_time_sec * 1'000'000.0);
  // As a double this limit rounds up to 2^63, one more than the type can hold, so the test must
  // include equality: casting that value would be undefined.
  if (us >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (us <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(us);
}

// What state_of decides in one go: the state and its detail, what a client is told about playback,
// and the source the video is served from. The source stays empty unless the part is ready.
struct StateOf {
  ItemState state = ItemState::Ready;
  std::optional<std::string> detail{};
  PlayableInfo playable{};
  MediaSource video{};
};

StateOf error_state(std::string reason) {
  return StateOf{
      ItemState::Error, std::string(kCouldNotRead), unsupported_playable(std::move(reason)), {}};
}

// The order of the tests sets which state wins: a file still settling hides everything else, a
// failed probe or plan comes before the verdict, and a wanted layout detection holds back even a
// file that could be played already.
StateOf state_of(const PartContext& context, const std::string& source_tag) {
  const FileEntry& file = context.file;
  if (file.file_state != FileState::Ready || !context.verdict) {
    return StateOf{ItemState::Settling,
                   std::string(file.settle_blocked ? "Waiting for the file to be released"
                                                   : "Waiting for the file to finish copying"),
                   pending_playable(file.extension, std::nullopt),
                   {}};
  }
  if (const auto* failure = failure_of(file, PipelineStage::Probe)) return error_state(*failure);
  if (const auto* failure = failure_of(file, PipelineStage::Plan)) return error_state(*failure);
  const ServingVerdict& verdict = *context.verdict;
  const auto* pending = verdict.get_if<ServingVerdict::Pending>();
  // Detection holds up the first part alone, and not one that cannot be played anyway.
  if (context.item.wants_detection && context.first_part &&
      verdict.mode() != ServingMode::Unsupported) {
    return StateOf{ItemState::Processing,
                   "Detecting the VR layout",
                   pending_playable(file.extension, pending ? pending->reason : std::nullopt),
                   {}};
  }
  const std::string_view mime = container_mime(file.extension);
  switch (verdict.mode()) {
    case ServingMode::Direct:
      return StateOf{
          ItemState::Ready, std::nullopt,
          PlayableInfo{ServingMode::Direct, file.size, std::string(mime), source_tag, std::nullopt},
          MediaSource{MediaSourceKind::SourceFile, file.path, source_tag, std::string(mime),
                      file.size, file.mtime_ms, nullptr}};
    case ServingMode::Patched: {
      // The patched bytes differ from the source at the same size and time, so they need a tag of
      // their own. Without a plan or a tag the part becomes an error instead of being served
      // unpatched.
      auto tag = mp4::etag_with_suffix(source_tag, kPatchId);
      if (file.plan == nullptr || !tag) {
        return error_state("the file could not be prepared for playback");
      }
      return StateOf{
          ItemState::Ready, std::nullopt,
          PlayableInfo{ServingMode::Patched, file.size, std::string(mime), *tag, std::nullopt},
          MediaSource{MediaSourceKind::SourceFile, file.path, *tag, std::string(mime), file.size,
                      file.mtime_ms, file.plan}};
    }
    case ServingMode::Remuxed: {
      const RemuxOutput& out = verdict.get_if<ServingVerdict::Remuxed>()->output;
      std::string text(context.part.id.as_str());
      // The zero byte separates id and recipe, so that "ab" with "c" and "a" with "bc" do not give
      // the same text. The tag thus changes with the recipe, the output size and the source's
      // time.
      text.push_back('\0');
      text.append(out.recipe);
      std::string tag = file_etag(out.asset.bytes, file.mtime_ms, text);
      return StateOf{
          ItemState::Ready, std::nullopt,
          PlayableInfo{ServingMode::Remuxed, out.asset.bytes, "video/mp4", tag, std::nullopt},
          MediaSource{MediaSourceKind::CacheAsset, out.asset.path.native(), tag, "video/mp4",
                      out.asset.bytes, file.mtime_ms, nullptr}};
    }
    case ServingMode::Pending:
      return StateOf{
          ItemState::Processing,
          pending_state_detail(context.item, file, pending->reason, pending->spec.has_value()),
          pending_playable(file.extension, pending->reason),
          {}};
    case ServingMode::Unsupported: {
      const std::string& reason = verdict.get_if<ServingVerdict::Unsupported>()->reason;
      // An unsupported plan is shown as an error unless its reason is encryption; that case, and a
      // file without such a plan, is reported as unsupported with the verdict's own reason.
      const bool damaged = file.plan != nullptr && file.plan->kind == PlanKind::Unsupported &&
                           file.plan->reason != PlanReason::EncryptedVideo;
      if (damaged) return error_state(reason);
      return StateOf{ItemState::Unsupported, reason, unsupported_playable(reason), {}};
    }
  }
  return {};
}

// Says why the sound is not playable yet. Nothing is said without a probe, without audio, for the
// MP4 family, or when the first track's codec plays; later tracks are not looked at.
std::optional<std::string> audio_note_of(const PartContext& context) {
  const FileEntry& file = context.file;
  if (!file.probe || file.probe->audio.empty() || is_mp4_family(file.extension)) return {};
  const std::string& codec = file.probe->audio.front().codec;
  if (audio_codec_plays(codec)) return {};
  // The setting is tested before the failure, so an old conversion error is not shown once
  // converting is turned off.
  if (!context.policy.remux.transcode_audio) {
    return "the " + ascii_upper(codec) +
           " audio cannot be played on Apple Vision Pro, and converting audio is turned off in "
           "the settings";
  }
  if (const auto* failure = failure_of(file, PipelineStage::Audio)) return *failure;
  return "converting the sound";
}

}  // namespace

// Gives the names of everything in the folder that is not itself a folder. A folder that cannot be
// opened gives an empty list, which callers cannot tell from an empty folder.
std::vector<std::string> folder_entry_names(const std::filesystem::path& folder) {
  // Read straight from the directory stream: a rebuild checks every folder's listing, and
  // building a path object per entry cost several times the reading itself.
  std::vector<std::string> names;
  // The stream closes on every return; unique_ptr does not call closedir for a null pointer.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (dir == nullptr) return names;
  const int fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Some file systems do not fill in the type, so an unknown one is looked up below like a link.
    // The other types need no extra system call.
    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      // Links are followed: a link to a folder is skipped, a broken one is kept.
      struct stat st {};
      is_folder = ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    // The name must be copied here, as the next readdir may overwrite the buffer it lies in.
    if (!is_folder) names.emplace_back(name);
  }
  return names;
}

bool sidecar_name_candidate(std::string_view name) {
  // Most names are no subtitle: the extension is looked at before the whole name.
  const auto dot = name.rfind('.');
  // Asks for a dot and exactly three characters after it: in "a.srt" the dot is at 1 and the size
  // is 5, which leaves 4.
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  const std::string format = ascii_lower(name.substr(dot + 1));
  return (format == "srt" || format == "vtt") && utf8::is_valid(name);
}

// Keeps the names that can be subtitles and reduces them to a digest. "Film.en.SRT" is stored
// under its full name with a stem size of 7 and the format "srt".
SidecarFolder sidecar_folder_from_names(std::span<const std::string> names) {
  SidecarFolder folder;
  for (const std::string& name : names) {
    if (!sidecar_name_candidate(name)) continue;
    const auto dot = name.rfind('.');
    folder.candidates.push_back(
        SidecarCandidate{name, dot, ascii_lower(std::string_view(name).substr(dot + 1))});
  }
  std::sort(folder.candidates.begin(), folder.candidates.end(),
            [](const SidecarCandidate& a, const SidecarCandidate& b) { return a.name < b.name; });
  // Each name's hash mixed in turn with its length, so that splits count; sorted first, so
  // that the order a listing gives does not.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The digest covers names and not file contents. std::hash is only sure to agree within one run
  // of the program, so digests must not be compared across runs.
  for (const SidecarCandidate& c : folder.candidates) {
    hash ^=
        std::hash<std::string_view>{}(c.name) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    hash = (hash ^ c.name.size()) * 0x100000001b3ULL;
  }
  folder.digest = hash;
  return folder;
}

SidecarLister::SidecarLister(FolderNames list, SidecarFolders* memory)
    : list_(std::move(list)), listed_(memory != nullptr ? *memory : own_) {}

// Reads a folder the first time it is asked for and answers from memory afterwards, even if the
// folder was empty.
const SidecarFolder& SidecarLister::listing_of(const std::string& folder) {
  const auto [it, inserted] = listed_.try_emplace(folder);
  if (inserted) it->second = sidecar_folder_from_names(list_(folder));
  return it->second;
}

// Reads the folders that are not yet known ahead of their use. The threads call list_ at the same
// time, so it has to allow that.
void SidecarLister::prefetch(std::span<const std::string> folders) {
  std::vector<const std::string*> wanted;
  std::unordered_set<std::string_view> seen;
  for (const std::string& folder : folders) {
    // The second test drops repeats within the request. The stored pointers lead into the caller's
    // span, which must stay in place until the end.
    if (!listed_.contains(folder) && seen.insert(folder).second) wanted.push_back(&folder);
  }
  // A listing mostly waits on the operating system, so a few run side by side.
  std::vector<SidecarFolder> listings(wanted.size());
  // Each call writes its own slot of a vector sized beforehand, and listed_ is filled after all of
  // them are done, so the threads need no lock for either.
  sync::parallel_for(wanted.size(), kFoldersPerLister, [&](std::size_t i) {
    listings[i] = sidecar_folder_from_names(list_(*wanted[i]));
  });
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    listed_.try_emplace(*wanted[i], std::move(listings[i]));
  }
}

const std::vector<SidecarLister::Candidate>& SidecarLister::candidates_in(
    const std::string& folder) {
  return listing_of(folder).candidates;
}

std::uint64_t SidecarLister::listing_fingerprint(const std::string& folder) {
  return listing_of(folder).digest;
}

std::vector<SidecarSubtitle> sidecar_subtitles_find(const std::filesystem::path& video_path,
                                                    SidecarLister& lister) {
  return sidecar_subtitles_find(video_path.parent_path().string(), video_path.filename().string(),
                                lister);
}

// A subtitle belongs to the video if its stem is the same or adds a dot and a language tag. For
// "Film.mkv", "Film.srt" matches without a language and "Film.en.srt" with "en"; "Film2.srt" and
// "Film.forced.srt" do not match. Stems are compared with case.
std::vector<SidecarSubtitle> sidecar_subtitles_find(const std::string& folder,
                                                    std::string_view video_name,
                                                    SidecarLister& lister) {
  std::vector<SidecarSubtitle> found;
  const std::string_view stem = name_stem(video_name);
  if (stem.empty() || !utf8::is_valid(stem)) return found;
  for (const SidecarLister::Candidate& c : lister.candidates_in(folder)) {
    const std::string_view rest = std::string_view(c.name).substr(0, c.stem_size);
    std::optional<std::string> language;
    if (rest != stem) {
      // The length test comes first, so that the character at stem.size() exists and the tag after
      // it is not empty.
      if (rest.size() <= stem.size() + 1 || !rest.starts_with(stem) || rest[stem.size()] != '.') {
        continue;
      }
      const std::string_view tag = rest.substr(stem.size() + 1);
      if (!is_language_tag(tag)) continue;
      language = std::string(tag);
    }
    found.push_back(SidecarSubtitle{c.name, c.format, std::filesystem::path(folder) / c.name,
                                    std::move(language)});
  }
  // The position in this order becomes the subtitle's index in part_view_build, so it has to be
  // the same for the same names.
  std::sort(found.begin(), found.end(), [](const SidecarSubtitle& a, const SidecarSubtitle& b) {
    return a.file_name < b.file_name;
  });
  return found;
}

std::string short_digest_hex(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest.data()) < 0) {
    return "00000000";  // GnuTLS always has SHA-256; a tag stays well-formed regardless
  }
  // Four bytes give eight hex digits, the same length as the fallback above.
  return hex_encode_prefix(digest, 4);
}

// The quotes are part of the tag. A size of 1000 and a time of 5 give "1000-5-" and eight hex
// digits between them.
std::string file_etag(std::uint64_t size, std::int64_t mtime_ms, std::string_view text) {
  return fmt::format("\"{}-{}-{}\"", size, mtime_ms, short_digest_hex(text));
}

// Built from size and path without a time; the leading t sets it apart from the tags of file_etag.
std::string thumb_etag(std::uint64_t size, const std::filesystem::path& path) {
  return fmt::format("\"t{}-{}\"", size, short_digest_hex(path.string()));
}

// Extensions are compared as lower-case text; whatever is not listed counts as MP4.
std::string_view container_mime(std::string_view extension) {
  if (extension == "mov") return "video/quicktime";
  if (extension == "mkv") return "video/x-matroska";
  if (extension == "webm") return "video/webm";
  return "video/mp4";
}

// A pending file outside the MP4 family is announced as MP4, the type that state_of gives a
// remuxed output.
std::string_view pending_mime(std::string_view extension) {
  return is_mp4_family(extension) ? container_mime(extension) : "video/mp4";
}

// Size and tag stay empty, since the bytes to be served are not settled yet.
PlayableInfo pending_playable(std::string_view extension, std::optional<std::string> reason) {
  return PlayableInfo{ServingMode::Pending, std::nullopt, std::string(pending_mime(extension)),
                      std::nullopt, std::move(reason)};
}

PlayableInfo unsupported_playable(std::string reason) {
  return PlayableInfo{ServingMode::Unsupported, std::nullopt, "video/mp4", std::nullopt,
                      std::move(reason)};
}

// Names the first step still open, in working order: the probe, then the plan for the MP4 family,
// then room in the cache, then the conversion itself.
std::string pending_state_detail(const ItemPlan& item, const FileEntry& file,
                                 const std::optional<std::string>& reason,
                                 bool /*has_spec: every other pending verdict carries one*/) {
  if (!file.probe) return "Reading file details";
  const bool mp4 = is_mp4_family(file.extension);
  if (mp4 && file.plan == nullptr) return "Checking the file";
  if (reason == kCacheFull) return "Waiting for room in the cache";
  std::string suffix;
  // A job without a report yet shows no percentage, so waiting does not read as 0%.
  if (const auto it = file.in_flight.find(PipelineStage::Remux);
      it != file.in_flight.end() && it->second.reported) {
    // Truncated and not rounded, so 0.999 shows 99% and 100% has to be reached. The clamp keeps
    // the cast in range, and a value that is not finite shows as 0.
    const double percent = std::trunc(static_cast<double>(it->second.progress) * 100.0);
    const double clamped = std::isfinite(percent) ? std::clamp(percent, 0.0, 4294967295.0) : 0.0;
    suffix = fmt::format(" ({}%)", static_cast<std::uint32_t>(clamped));
  }
  // Tested before the container, so a forced conversion reads the same for every kind of file.
  if (item.overrides.force_remux.value_or(false)) {
    return "Converting again, requested by the headset" + suffix;
  }
  if (mp4) return "Re-wrapping the video" + suffix;
  return "Remuxing " + ascii_upper(file.extension) + " \u2192 MP4" + suffix;
}

// Builds what clients see of a part together with what the server needs to deliver it. Both come
// from one state_of result, so the tag announced and the tag served agree.
PartView part_view_build(const PartContext& context, SidecarLister& subtitles) {
  const FileEntry& file = context.file;
  const rules::GroupedPart& grouped = context.part;
  const ItemId& item_id = context.item.item_id;
  const std::string source_tag = file_etag(file.size, file.mtime_ms, grouped.id.as_str());
  StateOf state = state_of(context, source_tag);

  LibraryPart part{
      .id = grouped.id,
      .index = grouped.index,
      .number = grouped.number,
      .file_name = grouped.file_name,
      .added_ms = grouped.modified_ms,
      .duration_sec = grouped.duration_known ? std::optional(grouped.duration_sec) : std::nullopt,
      .original_bytes = grouped.size,
      .state = state.state,
      .state_detail = std::move(state.detail),
      .video = {},
      .start_pts_us = {},
      .playable = std::move(state.playable),
      .media_path = media_url(item_id, grouped.id),
      .subtitles = {},
  };
  // A file without a probe or without a video track keeps an empty summary and start time.
  if (file.probe && file.probe->video) {
    part.video = probe::video_summary_from_info(*file.probe->video);
    part.start_pts_us = start_pts_us_of(file.probe->video->start_time_sec);
  }

  PartServing serving;
  serving.video = std::move(state.video);
  // The entry's folder text is the folder the file was listed in.
  const auto sidecars = sidecar_subtitles_find(file.key.dir, file.key.name, subtitles);
  // The track's index and the path's place in serving.subtitles are the same number, so both lists
  // must grow together.
  for (std::size_t i = 0; i < sidecars.size(); ++i) {
    const auto index = static_cast<std::uint32_t>(i);
    part.subtitles.push_back(SubtitleTrack{index, sidecars[i].language, sidecars[i].format,
                                           subtitle_url(item_id, grouped.id, index)});
    serving.subtitles.push_back(sidecars[i].path);
  }
  if (file.audio) {
    std::optional<std::string> tag;
    // The converted sound takes its tag from the video's, so it changes along with it. A part that
    // has no tag yet falls back to the recipe.
    if (part.playable.etag) tag = mp4::etag_audio_tc_variant(*part.playable.etag);
    serving.audio = MediaSource{MediaSourceKind::CacheAsset,
                                file.audio->asset.path.native(),
                                tag.value_or(file.audio->recipe),
                                std::string(kConvertedSoundMime),
                                file.audio->asset.bytes,
                                file.mtime_ms,
                                nullptr};
  } else {
    // A note is looked for just when there is no converted sound, so a part never carries both.
    serving.audio_note = audio_note_of(context);
  }

  PartView view{std::move(part), std::nullopt};
  // The serving record is left out when there is no video source, no converted sound and no note
  // about the sound.
  if (serving.video.kind != MediaSourceKind::None || file.audio || serving.audio_note) {
    view.serving = std::move(serving);
  }
  return view;
}

}  // namespace ferrun_core::library
