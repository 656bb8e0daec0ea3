// How the headset can play a file (its serving verdict, the re-wrap it needs and what
// becomes of each audio stream, with the texts that explain it) and which background jobs
// the file still needs, with their priorities and the room they take in the cache.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrun_core/library/job_records.hpp"
#include "ferrun_core/library/records.hpp"
#include "ferrun_core/patch_plan.hpp"
#include "ferrun_core/probe/records.hpp"
#include "ferrun_core/rules/group.hpp"
#include "ferrun_core/settings/settings.hpp"
#include "ferrun_core/user_data.hpp"

namespace ferrun_core::library {

// The decision for one file; the alternatives stand in the order of ServingMode.
struct ServingVerdict {
  struct Direct {};
  struct Patched {};
  struct Remuxed {
    RemuxOutput output;
  };
  struct Pending {
    std::optional<std::string> reason{};
    std::optional<RemuxSpec> spec{};  // present exactly when a remux should be asked for
  };
  struct Unsupported {
    std::string reason;
  };
  using Variant = std::variant<Direct, Patched, Remuxed, Pending, Unsupported>;

  Variant value;

  template <class T>
  requires std::constructible_from<Variant, T&&> ServingVerdict(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  ServingMode mode() const { return static_cast<ServingMode>(value.index()); }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

// Room in the cache for what the build asks for; earlier parts take room first.
struct CacheBudget {
  std::uint64_t used = 0;
  std::uint64_t limit = 0;
  bool consulted = false;  // set once a verdict or a wanted job depended on the room left
  // The room used when the current folder began, and the range of it in which every fit
  // the folder read comes out as it did (its own takings staying the same).
  std::uint64_t start = 0;
  std::uint64_t start_min = 0;
  std::uint64_t start_max = 0;

  void begin_folder();
  // A verdict read whether `bytes` more fit in the room left, and found `fits`.
  void note_fit(std::uint64_t bytes, bool fits);
};

// limit = cache limit × fill percent ÷ 100, in 128 bits, saturated to 64.
std::uint64_t cache_budget_limit(std::uint64_t cache_limit_bytes, std::uint8_t fill_percent);

// What the build decided for an item before its parts are built.
struct ItemPlan {
  ItemId item_id;
  Overrides overrides{};  // the effective overrides, split included
  StereoInfo stereo{};
  StereoGeometry geometry{};
  bool wants_detection = false;
};

// One job a file still needs; the file's identity is added when it is committed.
struct WantedRequest {
  JobPayload payload;
  PipelineStage stage = PipelineStage::Plan;
  std::uint8_t priority = 0;
};

// One part on its way through the build.
struct PartContext {
  const LibraryPolicy& policy;
  const ItemPlan& item;
  const rules::GroupedPart& part;
  const FileEntry& file;
  bool first_part = false;
  std::vector<WantedRequest> requests{};
  std::optional<ServingVerdict> verdict{};
};

inline constexpr std::string_view kCacheFull = "cache full";

bool is_mp4_family(std::string_view extension);
// One of the sound codecs the headset decodes ("aac", "ac3", "mp3", "eac3", "alac").
bool audio_codec_plays(std::string_view codec);

std::string_view plan_reason_text(PlanReason reason);
std::string conversion_reason_text(std::string_view extension, const PatchPlan* plan,
                                   std::string_view codec_tag);

std::expected<std::vector<AudioAction>, std::string> audio_stream_verdicts_collect(
    std::span<const probe::AudioInfo> streams, const settings::RemuxPolicy& policy);

std::expected<RemuxSpec, std::string> remux_spec_build(const probe::ProbeResult& probe,
                                                       const PatchPlan* plan,
                                                       std::string_view extension,
                                                       const settings::RemuxPolicy& policy);

struct PlayabilityInput {
  std::string_view extension;
  const probe::ProbeResult* probe = nullptr;
  const PatchPlan* plan = nullptr;
  const RemuxOutput* remux = nullptr;
  const std::string* remux_failure = nullptr;
  settings::RemuxPolicy policy{};
  bool room = false;
  bool force = false;  // the item's force_remux override
};

ServingVerdict playability_verdict(const PlayabilityInput& input);

// Drops the request when the stage has failed or is in flight for the file.
void wanted_job_push(PartContext& context, PipelineStage stage, JobPayload payload,
                     std::uint8_t priority);

// Fills the verdict and the requests of a ready file; a settling file gets neither.
void file_wanted_jobs(PartContext& context, CacheBudget& budget);

}  // namespace ferrun_core::library
