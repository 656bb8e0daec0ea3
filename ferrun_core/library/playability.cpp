// Serving verdicts, re-wrap specs and the jobs a file still needs.
#include "ferrun_core/library/playability.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "ferrun_core/ascii.hpp"
#include "ferrun_core/int128.hpp"
#include "ferrun_core/rules/audio_verdict.hpp"
#include "ferrun_core/saturating.hpp"

namespace ferrun_core::library {

namespace {

// Decides how one file can be served and collects the jobs it still needs. file_wanted_jobs drives
// the rest: it asks for the probe and the plan, tests the cache room, takes the verdict from
// playability_verdict and turns a pending verdict that carries a spec into a remux request. The
// CacheBudget passes from file to file, so files handled earlier can use up the room of later
// ones. begin_folder has to run before a folder's files, because note_fit narrows the range of
// starting values it sets up.
constexpr std::uint8_t kFirstPriority = 1;
constexpr std::uint8_t kSecondPriority = 2;
// Used to guess the size of a converted sound track: a two-hour film, 7200 s, is counted as
// 720,000,000 bytes.
constexpr std::uint64_t kAudioBytesPerSecond = 100'000;
// Equals 3000 s, or 50 minutes, at the rate above.
constexpr std::uint64_t kAudioBytesUnknownDuration = 300'000'000;

// Folds A to Z alone and ignores the locale. The size test comes first because std::equal reads as
// many characters from b as a has.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

bool positive_finite(const std::optional<double>& d) {
  return d && std::isfinite(*d) && *d > 0;
}

// Whether the file plays as it is; otherwise it must be converted, or it is refused.
struct Container {
  std::optional<ServingVerdict> playable{};  // Direct or Patched
  std::optional<ServingVerdict> refused{};   // a final verdict
};

// At most one member of the result is set; both empty means the file has to be converted. The
// extension and codec are matched exactly, in lower case.
Container container_verdict(const PlayabilityInput& in, const probe::VideoInfo& video) {
  const bool matroska = in.extension == "mkv" || in.extension == "webm";
  if (matroska && (video.codec == "h264" || video.codec == "hevc")) {
    return {ServingVerdict::Direct{}, {}};
  }
  // Has to come before the plan test: file_wanted_jobs asks for a plan just for the MP4 family, so
  // another container would otherwise stay pending for good.
  if (!is_mp4_family(in.extension)) return {};
  if (in.plan == nullptr) return {{}, ServingVerdict::Pending{}};  // the plan job is to come
  switch (in.plan->kind) {
    case PlanKind::None:
      if (in.plan->reason == PlanReason::NoVideoTrack) {
        return {{}, ServingVerdict::Unsupported{"no video track"}};
      }
      return {ServingVerdict::Direct{}, {}};
    case PlanKind::Patched:
      if (in.policy.patched_serving) return {ServingVerdict::Patched{}, {}};
      return {};
    case PlanKind::NeedsRemux:
      return {};
    // Encryption is final, but other unsupported structures still get a conversion attempt; if
    // that fails, playability_verdict reports the plan's reason.
    case PlanKind::Unsupported:
      if (in.plan->reason == PlanReason::EncryptedVideo) {
        return {{}, ServingVerdict::Unsupported{"the video is encrypted"}};
      }
      return {};
  }
  return {};
}

}  // namespace

// Keeps `used`, since room taken by earlier folders stays taken, and opens the start range to its
// widest for note_fit to narrow.
void CacheBudget::begin_folder() {
  consulted = false;
  start = used;
  start_min = 0;
  start_max = std::numeric_limits<std::uint64_t>::max();
}

// Call it before adding `bytes` to `used`: the fit was judged on the old value, and `taken` is
// worked out from it.
void CacheBudget::note_fit(std::uint64_t bytes, bool fits) {
  consulted = true;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (used < start || used == kMax) {  // a saturated sum says nothing of other starts
    start_min = start_max = start;
    return;
  }
  const std::uint64_t taken = used - start;
  if (fits) {
    // Solves start + taken + bytes <= limit for start. With limit 1000, start 300, used 500 and
    // bytes 100, taken is 200 and start_max becomes 700; a start of 701 would no longer fit.
    start_max = std::min(start_max, limit - bytes - taken);
  } else if (bytes <= limit && limit - bytes >= taken) {
    // One above the highest start that would still fit: with the same numbers but bytes 600,
    // start_min becomes 201, as 200 + 200 + 600 is exactly 1000. When bytes and taken alone exceed
    // the limit, no start would fit, so the range stays as it is; the two tests also keep the
    // subtraction from wrapping.
    start_min = std::max(start_min, limit - bytes - taken + 1);
  }
}

// Multiplying first keeps the precision: 150 bytes at 33 percent give 49, where dividing first
// would give 33. The percentage is not capped at 100, so the result can exceed the cache limit.
std::uint64_t cache_budget_limit(std::uint64_t cache_limit_bytes, std::uint8_t fill_percent) {
  const Uint128 product = Uint128{cache_limit_bytes} * fill_percent / 100;
  const Uint128 max = std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product > max ? max : product);
}

// Expects a lower-case extension without its dot; "MP4" and ".mp4" do not match.
bool is_mp4_family(std::string_view extension) {
  return extension == "mp4" || extension == "m4v" || extension == "mov";
}

bool audio_codec_plays(std::string_view codec) {
  constexpr std::array<std::string_view, 5> kPlayable{"aac", "ac3", "mp3", "eac3", "alac"};
  return std::ranges::find(kPlayable, codec) != kPlayable.end();
}

// The views point at string literals, so they stay valid. A reason without its own case gets the
// general text about damage.
std::string_view plan_reason_text(PlanReason reason) {
  switch (reason) {
    case PlanReason::NoPatchNeeded:
      return "plays as it is";
    case PlanReason::NoVideoTrack:
      return "no video track";
    case PlanReason::TagRewrite:
      return "needs a one-tag fix, applied while sending";
    case PlanReason::MissingParameterSets:
      return "the video carries its codec headers inside the stream; the file must be re-wrapped";
    case PlanReason::DvheUnsupported:
      return "Dolby Vision profile tag not supported without re-wrapping";
    case PlanReason::EmptyFile:
      return "the file is empty";
    case PlanReason::MoovNotFound:
      return "the file has no movie index (still downloading?)";
    case PlanReason::NotAnMp4:
      return "this is not an MP4 file";
    case PlanReason::EncryptedVideo:
      return "the video is encrypted";
    default:
      return "the file's structure is damaged or unusual";
  }
}

// The first matching test gives the text, and the container comes first because a file outside the
// MP4 family needs no plan to explain it: "avi" gives "AVI container".
std::string conversion_reason_text(std::string_view extension, const PatchPlan* plan,
                                   std::string_view codec_tag) {
  if (!is_mp4_family(extension)) return ascii_upper(extension) + " container";
  if (plan == nullptr) return "needs converting";
  if (plan->kind == PlanKind::NeedsRemux && plan->reason == PlanReason::MissingParameterSets) {
    return std::string(codec_tag) + " without parameter sets";
  }
  if (plan->reason == PlanReason::DvheUnsupported) return "Dolby Vision profile tag";
  if (plan->kind == PlanKind::Patched) return "patching is turned off";
  return std::string(plan_reason_text(plan->reason));
}

std::expected<std::vector<AudioAction>, std::string> audio_stream_verdicts_collect(
    std::span<const probe::AudioInfo> streams, const settings::RemuxPolicy& policy) {
  auto verdicts = rules::audio_stream_verdicts_collect(streams, policy.transcode_audio);
  if (!verdicts) return std::unexpected(std::move(verdicts.error()));
  std::vector<AudioAction> actions;
  actions.reserve(verdicts->size());
  for (const rules::AudioVerdict v : *verdicts) {
    // A verdict without a case here would add nothing and leave the list shorter than the
    // verdicts.
    switch (v) {
      case rules::AudioVerdict::Direct:
        actions.push_back(AudioAction::Copy);
        break;
      case rules::AudioVerdict::ConvertEac3:
        actions.push_back(AudioAction::Eac3);
        break;
      case rules::AudioVerdict::ConvertAac:
        actions.push_back(AudioAction::Aac);
        break;
    }
  }
  return actions;
}

// The error text reaches the user as the reason of an Unsupported verdict. `plan` may be null, as
// it is for a container that gets no plan.
std::expected<RemuxSpec, std::string> remux_spec_build(const probe::ProbeResult& probe,
                                                       const PatchPlan* plan,
                                                       std::string_view extension,
                                                       const settings::RemuxPolicy& policy) {
  if (!probe.video) return std::unexpected(std::string("no video found in this file"));
  const probe::VideoInfo& video = *probe.video;
  std::optional<std::string> video_tag;
  // HEVC gets hvc1 whatever its present tag, while H.264 is retagged just from avc3. Under hvc1
  // and avc1 the parameter sets belong in the sample description, not merely in the stream.
  if (video.codec == "hevc") {
    video_tag.emplace("hvc1");
  } else if (video.codec == "h264" && ascii_iequals(video.codec_tag, "avc3")) {
    video_tag.emplace("avc1");
  }
  const bool annex_b = video.codec == "hevc" && plan != nullptr &&
                       plan->kind == PlanKind::NeedsRemux &&
                       plan->reason == PlanReason::MissingParameterSets;
  auto audio = audio_stream_verdicts_collect(probe.audio, policy);
  if (!audio) return std::unexpected(std::move(audio.error()));
  return RemuxSpec{.audio = std::move(*audio),
                   .reason = conversion_reason_text(extension, plan, video.codec_tag),
                   .video_tag = std::move(video_tag),
                   .annex_b = annex_b,
                   .faststart = true};
}

// The first test that applies decides, so the order is the rule: codecs are refused before the
// container is looked at, and a VP9 file is never queued for a conversion.
ServingVerdict playability_verdict(const PlayabilityInput& in) {
  if (in.probe == nullptr) return ServingVerdict::Pending{};
  if (!in.probe->video) return ServingVerdict::Unsupported{"no video found in this file"};
  const probe::VideoInfo& video = *in.probe->video;
  if (video.codec == "av1") {
    return ServingVerdict::Unsupported{"AV1 is not decodable on Apple Vision Pro"};
  }
  if (video.codec == "vp8" || video.codec == "vp9") {
    return ServingVerdict::Unsupported{ascii_upper(video.codec) +
                                       " is not decodable on Apple Vision Pro"};
  }
  Container container = container_verdict(in, video);
  if (container.refused) return std::move(*container.refused);
  // A file that plays anyway is converted only on the headset's request.
  const bool forced = container.playable && in.force;
  if (container.playable && !forced) return std::move(*container.playable);
  // Stands before the mode test, so a finished remux is still served after converting is turned
  // off.
  if (in.remux != nullptr) return ServingVerdict::Remuxed{*in.remux};
  if (in.policy.mode != settings::RemuxMode::Automatic) {
    return ServingVerdict::Unsupported{
        "this file needs converting (" +
        conversion_reason_text(in.extension, in.plan, video.codec_tag) +
        "), and converting files is turned off in the settings"};
  }
  // Comes before the spec is built, so a failed remux is not offered again. The plan's reason is
  // preferred to the job's own error where the plan found the structure unsupported.
  if (in.remux_failure != nullptr) {
    if (in.plan != nullptr && in.plan->kind == PlanKind::Unsupported) {
      return ServingVerdict::Unsupported{std::string(plan_reason_text(in.plan->reason))};
    }
    return ServingVerdict::Unsupported{*in.remux_failure};
  }
  auto spec = remux_spec_build(*in.probe, in.plan, in.extension, in.policy);
  if (!spec) return ServingVerdict::Unsupported{std::move(spec.error())};
  if (forced) spec->reason = "requested by the headset";
  // Tested last, so kCacheFull marks a file that lacks nothing but room. It carries no spec, which
  // keeps file_wanted_jobs from asking for the remux.
  if (!in.room) return ServingVerdict::Pending{std::string(kCacheFull), std::nullopt};
  return ServingVerdict::Pending{
      forced ? "converting at the headset's request" : "queued for remux", std::move(*spec)};
}

void wanted_job_push(PartContext& context, PipelineStage stage, JobPayload payload,
                     std::uint8_t priority) {
  if (context.file.failures.contains(stage) || context.file.in_flight.contains(stage)) return;
  context.requests.push_back(WantedRequest{std::move(payload), stage, priority});
}

// Jobs come in rounds: without a probe the verdict is pending and just the probe, and for MP4 the
// plan, can be asked for; later builds go on from their results.
void file_wanted_jobs(PartContext& context, CacheBudget& budget) {
  const FileEntry& file = context.file;
  const LibraryPolicy& policy = context.policy;
  if (file.file_state != FileState::Ready) return;
  const probe::ProbeResult* probe = file.probe ? &*file.probe : nullptr;
  const bool mp4 = is_mp4_family(file.extension);
  if (probe == nullptr)
    wanted_job_push(context, PipelineStage::Probe, ProbeParams{}, kFirstPriority);
  if (mp4 && file.plan == nullptr) {
    wanted_job_push(context, PipelineStage::Plan, PlanParams{}, kFirstPriority);
  }

  const bool remux_in_flight = file.in_flight.contains(PipelineStage::Remux);
  const std::string* remux_failure = failure_of(file, PipelineStage::Remux);
  // The source size serves as the estimate of the remux size. Saturating keeps a huge sum from
  // wrapping to a small one that seems to fit.
  const bool fits = saturating_add(budget.used, file.size) <= budget.limit;
  // A remux in flight counts as having room, or its file could turn to "cache full" while the job
  // is still running.
  const bool room = remux_in_flight || fits;
  context.verdict = playability_verdict(PlayabilityInput{
      .extension = file.extension,
      .probe = probe,
      .plan = file.plan.get(),
      .remux = file.remux ? &*file.remux : nullptr,
      .remux_failure = remux_failure,
      .policy = policy.remux,
      .room = room,
      .force = context.item.overrides.force_remux.value_or(false),
  });

  const std::optional<double> duration = probe != nullptr ? probe->duration_sec : std::nullopt;
  if (probe != nullptr && probe->video && context.first_part) {
    if (positive_finite(duration) && context.item.wants_detection) {
      wanted_job_push(context, PipelineStage::Detect, DetectParams{*probe->video, *duration},
                      kFirstPriority);
    }
    // Waits until detection is no longer wanted, because the thumbnail job is given the item's
    // stereo info.
    if (policy.thumbnails && !context.item.wants_detection && !file.thumb) {
      wanted_job_push(context, PipelineStage::Thumb,
                      ThumbParams{context.item.stereo, *probe->video, duration, policy.thumb_width},
                      kSecondPriority);
    }
  }

  const auto* pending = context.verdict->get_if<ServingVerdict::Pending>();
  // Only a verdict that got as far as the room check (a remux to ask for, or none for want
  // of room) depends on the room left.
  if (!remux_in_flight && pending != nullptr && (pending->spec || pending->reason == kCacheFull)) {
    budget.note_fit(file.size, fits);
  }
  // The flight and failure tests repeat those of wanted_job_push because the room is charged
  // first; a request dropped there would still have used it up.
  if (pending != nullptr && pending->spec && !remux_in_flight && remux_failure == nullptr) {
    budget.used = saturating_add(budget.used, file.size);
    wanted_job_push(context, PipelineStage::Remux, RemuxParams{*pending->spec, duration},
                    kSecondPriority);
  }

  // Asks for a separate sound track when a Matroska file plays directly but its first audio stream
  // does not, such as DTS. Later streams are not looked at.
  if (probe != nullptr && !mp4 && context.verdict->mode() == ServingMode::Direct &&
      !probe->audio.empty() && !audio_codec_plays(probe->audio.front().codec) &&
      policy.remux.transcode_audio && !file.audio &&
      !file.in_flight.contains(PipelineStage::Audio) &&
      failure_of(file, PipelineStage::Audio) == nullptr) {
    std::uint64_t estimate = kAudioBytesUnknownDuration;
    if (duration) {
      const double bytes = std::max(*duration, 0.0) * static_cast<double>(kAudioBytesPerSecond);
      // The literal rounds to 2^64 as a double, and converting a value that large to 64 bits would
      // be undefined. A negative duration counts as 0.
      estimate = bytes >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                 : static_cast<std::uint64_t>(bytes);
    }
    const std::uint64_t after = saturating_add(budget.used, estimate);
    budget.note_fit(estimate, after <= budget.limit);
    // Without room no job is asked for and the verdict stays Direct.
    if (after <= budget.limit) {
      budget.used = after;
      // Mono and stereo become AAC; more channels, such as the six of 5.1, become E-AC-3.
      const AudioAction codec =
          probe->audio.front().channels <= 2 ? AudioAction::Aac : AudioAction::Eac3;
      wanted_job_push(context, PipelineStage::Audio, AudioParams{duration, codec}, kSecondPriority);
    }
  }
}

}  // namespace ferrun_core::library
