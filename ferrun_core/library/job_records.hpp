// What the library and the job system exchange (the stages themselves are in
// job_stages.hpp): one job request with its stage parameters, a cancellation, what a job returns,
// the lines of the window's job lists, and the queue interface the library reaches through a weak
// reference.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrun_core/ids.hpp"
#include "ferrun_core/json/codec.hpp"
#include "ferrun_core/library/job_stages.hpp"
#include "ferrun_core/library/persisted.hpp"
#include "ferrun_core/library/view.hpp"
#include "ferrun_core/patch_plan.hpp"
#include "ferrun_core/probe/records.hpp"
#include "ferrun_core/rules/content.hpp"
#include "ferrun_core/shared_value.hpp"

namespace ferrun_core::library {

std::string_view pipeline_stage_name(PipelineStage stage);

// What happens to one audio stream when a file is re-wrapped.
enum class AudioAction : std::uint8_t { Copy, Eac3, Aac };

struct RemuxSpec {
  std::vector<AudioAction> audio{};  // one per probed audio stream, in stream order
  std::string reason{};
  std::optional<std::string> video_tag{};  // "hvc1" or "avc1"
  bool annex_b = false;
  bool faststart = true;
  bool operator==(const RemuxSpec&) const = default;
};

struct PlanParams {
  bool operator==(const PlanParams&) const = default;
};
struct ProbeParams {
  bool operator==(const ProbeParams&) const = default;
};
struct DetectParams {
  probe::VideoInfo video{};
  double duration_sec = 0.0;
  bool operator==(const DetectParams&) const = default;
};
struct ThumbParams {
  StereoInfo stereo{};
  probe::VideoInfo video{};
  std::optional<double> duration_sec{};
  std::uint32_t width = 0;
  bool operator==(const ThumbParams&) const = default;
};
struct RemuxParams {
  RemuxSpec spec{};
  std::optional<double> duration_sec{};
  bool operator==(const RemuxParams&) const = default;
};
struct AudioParams {
  std::optional<double> duration_sec{};
  AudioAction codec = AudioAction::Aac;
  bool operator==(const AudioParams&) const = default;
};

// The alternative's position is the stage number.
using JobPayload =
    std::variant<PlanParams, ProbeParams, DetectParams, ThumbParams, RemuxParams, AudioParams>;
static_assert(std::variant_size_v<JobPayload> == kJobStages.size(), "one payload per stage");

struct JobRequest {
  JobPayload payload;
  ItemId item_id;
  PartId part_id;  // also the key under which the library finds the file again
  std::filesystem::path path;
  std::string file_name;
  std::uint64_t size = 0;  // with mtime_ms: the file version the job is for
  std::int64_t mtime_ms = 0;
  std::uint8_t priority = 0;  // lower runs first
  // The item's geometry a thumbnail was asked for; the job hands it back with its result,
  // so that a picture is labelled with what it was cut for even when a newer request for
  // another geometry was made meanwhile. Absent for every other stage.
  std::optional<StereoGeometry> geometry{};
  bool operator==(const JobRequest&) const = default;
};

PipelineStage job_request_stage(const JobRequest& request);

// A request's parameters kept out of line, and only where its stage has any: plans and
// probes, the most numerous requests, carry none. For lists of many waiting requests.
class PayloadBox {
 public:
  explicit PayloadBox(JobPayload payload);
  PayloadBox(const PayloadBox& other) : PayloadBox(other.payload()) {}
  PayloadBox& operator=(const PayloadBox& other) {
    if (this != &other) *this = PayloadBox(other.payload());
    return *this;
  }
  PayloadBox(PayloadBox&&) noexcept = default;
  PayloadBox& operator=(PayloadBox&&) noexcept = default;
  PipelineStage stage() const { return stage_; }
  JobPayload payload() const;

 private:
  std::unique_ptr<const JobPayload> held_;  // none for plans and probes
  PipelineStage stage_ = PipelineStage::Plan;
};

// Of two versions of one job, the one with the lower modification time is the older;
// the size only tells versions of equal age apart.
struct JobVersion {
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool operator==(const JobVersion&) const = default;
};
bool job_version_older(const JobVersion& a, const JobVersion& b);

struct JobCancel {
  PartId part_id;
  PipelineStage stage = PipelineStage::Plan;
  std::uint64_t size = 0;  // the file version the job was asked for
  std::int64_t mtime_ms = 0;
  bool operator==(const JobCancel&) const = default;
};

using SharedPatchPlan = std::shared_ptr<const PatchPlan>;

struct JobResult {
  struct Plan {
    SharedPatchPlan plan;
  };
  // Out of line: every observation is as large as its largest kind, and a whole library
  // settling at once is that many observations. The file entry shares it.
  struct Probe {
    Probe() : probe(probe::ProbeResult{}) {}
    Probe(probe::ProbeResult result)  // NOLINT(google-explicit-constructor)
        : probe(std::move(result)) {}
    SharedValue<probe::ProbeResult> probe;  // never empty
  };
  struct Detect {
    rules::Detection detection;
  };
  struct Thumb {
    CacheAsset asset;
  };
  struct Remux {
    RemuxOutput output;
  };
  struct Audio {
    AudioOutput output;
  };
  struct Failed {
    std::string message;  // one line for the user, no final period
  };
  struct Cancelled {};
  // The first six are the successes of the stages at the same positions.
  using Variant = std::variant<Plan, Probe, Detect, Thumb, Remux, Audio, Failed, Cancelled>;

  Variant value;

  template <class T>
  requires std::constructible_from<Variant, T&&> JobResult(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // The stage whose success this is; absent for Failed and Cancelled.
  std::optional<PipelineStage> success_stage() const;
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

enum class JobRecordState : std::uint8_t { Queued, Running, Failed };

// One line of the window's job lists.
struct JobRecord {
  std::optional<std::int64_t> started_ms{};  // running and failed jobs
  PartId part_id;
  PipelineStage stage = PipelineStage::Plan;
  ItemId item_id;
  std::string file_name{};
  std::optional<std::string> error{};
  float progress = 0.0F;
  JobRecordState state = JobRecordState::Queued;
  std::uint8_t priority = 0;
  bool operator==(const JobRecord&) const = default;
};

struct JobQueueStatus {
  std::vector<JobRecord> running{};
  std::vector<JobRecord> queued{};    // at most 50
  std::vector<JobRecord> failures{};  // at most 20, newest first
  std::uint32_t queued_total = 0;
  bool paused = false;
  bool operator==(const JobQueueStatus&) const = default;
};

// Handed to a job body with its request: how far the job is, from 0 to 1. Never fails and
// never blocks for long.
class JobProgress {
 public:
  virtual ~JobProgress() = default;
  virtual void report(float fraction) = 0;
};

// The job system's queue as the library sees it; no operation fails towards the caller or
// waits for a job.
class JobQueue {
 public:
  virtual ~JobQueue() = default;
  virtual void submit(JobRequest request) = 0;
  virtual void reprioritize(const PartId& part_id, PipelineStage stage, std::uint8_t priority) = 0;
  virtual void cancel(const JobCancel& cancel) = 0;
  virtual void set_paused(bool paused) = 0;
  virtual JobQueueStatus status() = 0;
};

}  // namespace ferrun_core::library

namespace ferrun_core::json {

template <>
struct EnumInfo<library::AudioAction> {
  static constexpr std::array<std::string_view, 3> names{"copy", "eac3", "aac"};
};

}  // namespace ferrun_core::json
