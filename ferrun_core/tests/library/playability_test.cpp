// Serving verdicts over container, codec, plan, policy, forced conversion and cache room;
// the re-wrap spec and its texts; and the jobs a file still needs with their budget.
#include "ferrun_core/library/playability.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ferrun_core/testing/state_fixture.hpp"

namespace ferrun_core::library::playability_test {
namespace {

using namespace fixture;

// The result has a video stream in every case, 1920 by 1080 and 60 seconds long unless told
// otherwise. Passing nullopt as the duration stands for an unknown length, which is not the same
// as 0.0. A file without video cannot be made here; those tests use a default ProbeResult.
probe::ProbeResult probe_of(std::string codec, std::string tag = "",
                            std::vector<probe::AudioInfo> audio = {},
                            std::optional<double> duration = 60.0) {
  probe::ProbeResult p;
  p.duration_sec = duration;
  p.video = probe::VideoInfo{};
  p.video->codec = std::move(codec);
  p.video->codec_tag = std::move(tag);
  p.video->width = 1920;
  p.video->height = 1080;
  p.audio = std::move(audio);
  return p;
}

// Just the codec and the channel count are set, the two values from which the tests below expect a
// track to be copied or converted.
probe::AudioInfo audio_of(std::string codec, std::uint32_t channels) {
  probe::AudioInfo a;
  a.codec = std::move(codec);
  a.channels = channels;
  return a;
}

// Kind and reason are filled in and the rest of the plan stays at its defaults, so these plans
// serve for deciding and not for reading patched bytes.
PatchPlan plan_of(PlanKind kind, PlanReason reason) {
  PatchPlan p;
  p.kind = kind;
  p.reason = reason;
  return p;
}

// The defaults describe the plain case: no plan, no conversion output, no recorded failure,
// automatic converting, patching on, nothing forced and room in the cache. A row therefore spells
// out just what departs from that, and changing a default changes the meaning of the rows that
// leave it out.
struct VerdictCase {
  const char* name;
  const char* ext;
  std::optional<std::string> codec;  // none: no video stream
  const char* tag = "";
  // An empty plan reaches the verdict as a null pointer, which for an mp4 with h264 means Pending
  // with no reason, while a plan of kind None means Direct.
  std::optional<PatchPlan> plan{};
  bool remux = false;
  const char* remux_failure = nullptr;
  settings::RemuxMode mode = settings::RemuxMode::Automatic;
  bool patched_serving = true;
  bool force = false;
  bool room = true;
  ServingMode want{};
  // Left empty on a Pending row, this demands that the verdict has no reason either, since the two
  // optionals are compared as they are.
  std::optional<std::string> reason{};  // Pending or Unsupported text
  // Compared on Pending rows alone. It tells a file whose conversion can be asked for from one
  // that is waiting for something else, such as room in the cache.
  bool spec = false;
};

// Rows that differ in one input show which rule comes first. An unsupported codec is refused
// without a plan, a damaged mp4 keeps its own reason over the failed remux, and a finished output
// is served even when conversion is forced.
TEST(PlayabilityVerdict, Table) {
  using M = ServingMode;
  using K = PlanKind;
  using R = PlanReason;
  const auto off = settings::RemuxMode::Off;
  const VerdictCase cases[] = {
      {.name = "mkv h264", .ext = "mkv", .codec = "h264", .want = M::Direct},
      {.name = "webm hevc", .ext = "webm", .codec = "hevc", .want = M::Direct},
      {.name = "webm vp9",
       .ext = "webm",
       .codec = "vp9",
       .want = M::Unsupported,
       .reason = "VP9 is not decodable on Apple Vision Pro"},
      {.name = "mp4 av1",
       .ext = "mp4",
       .codec = "av1",
       .want = M::Unsupported,
       .reason = "AV1 is not decodable on Apple Vision Pro"},
      {.name = "no video",
       .ext = "mkv",
       .codec = std::nullopt,
       .want = M::Unsupported,
       .reason = "no video found in this file"},
      {.name = "mp4 without plan yet", .ext = "mp4", .codec = "h264", .want = M::Pending},
      {.name = "mp4 plan none",
       .ext = "mp4",
       .codec = "h264",
       .plan = plan_of(K::None, R::NoPatchNeeded),
       .want = M::Direct},
      {.name = "mp4 plan none without video track",
       .ext = "m4v",
       .codec = "h264",
       .plan = plan_of(K::None, R::NoVideoTrack),
       .want = M::Unsupported,
       .reason = "no video track"},
      {.name = "patched",
       .ext = "mov",
       .codec = "hevc",
       .plan = plan_of(K::Patched, R::TagRewrite),
       .want = M::Patched},
      {.name = "patched, patching off",
       .ext = "mp4",
       .codec = "hevc",
       .plan = plan_of(K::Patched, R::TagRewrite),
       .patched_serving = false,
       .want = M::Pending,
       .reason = "queued for remux",
       .spec = true},
      {.name = "needs remux",
       .ext = "mp4",
       .codec = "hevc",
       .tag = "hev1",
       .plan = plan_of(K::NeedsRemux, R::MissingParameterSets),
       .want = M::Pending,
       .reason = "queued for remux",
       .spec = true},
      {.name = "needs remux, converting off",
       .ext = "mp4",
       .codec = "hevc",
       .tag = "hev1",
       .plan = plan_of(K::NeedsRemux, R::MissingParameterSets),
       .mode = off,
       .want = M::Unsupported,
       .reason = "this file needs converting (hev1 without parameter sets), and converting files "
                 "is turned off in the settings"},
      {.name = "encrypted",
       .ext = "mp4",
       .codec = "h264",
       .plan = plan_of(K::Unsupported, R::EncryptedVideo),
       .want = M::Unsupported,
       .reason = "the video is encrypted"},
      {.name = "damaged mp4 whose remux failed",
       .ext = "mp4",
       .codec = "h264",
       .plan = plan_of(K::Unsupported, R::MoovMalformed),
       .remux_failure = "ffmpeg failed",
       .want = M::Unsupported,
       .reason = "the file's structure is damaged or unusual"},
      {.name = "avi whose remux failed",
       .ext = "avi",
       .codec = "h264",
       .remux_failure = "ffmpeg failed",
       .want = M::Unsupported,
       .reason = "ffmpeg failed"},
      {.name = "avi",
       .ext = "avi",
       .codec = "h264",
       .want = M::Pending,
       .reason = "queued for remux",
       .spec = true},
      {.name = "avi with a remux output",
       .ext = "avi",
       .codec = "h264",
       .remux = true,
       .want = M::Remuxed},
      {.name = "avi, cache full",
       .ext = "avi",
       .codec = "h264",
       .room = false,
       .want = M::Pending,
       .reason = "cache full"},
      {.name = "mkv mpeg2",
       .ext = "mkv",
       .codec = "mpeg2video",
       .mode = off,
       .want = M::Unsupported,
       .reason = "this file needs converting (MKV container), and converting files is turned "
                 "off in the settings"},
      {.name = "forced conversion of a playable mp4",
       .ext = "mp4",
       .codec = "h264",
       .plan = plan_of(K::None, R::NoPatchNeeded),
       .force = true,
       .want = M::Pending,
       .reason = "converting at the headset's request",
       .spec = true},
      {.name = "forced, already converted",
       .ext = "mp4",
       .codec = "h264",
       .plan = plan_of(K::None, R::NoPatchNeeded),
       .remux = true,
       .force = true,
       .want = M::Remuxed},
      {.name = "forced, converting off",
       .ext = "mkv",
       .codec = "h264",
       .mode = off,
       .force = true,
       .want = M::Unsupported,
       .reason = "this file needs converting (MKV container), and converting files is turned "
                 "off in the settings"},
      {.name = "forced, cache full",
       .ext = "mkv",
       .codec = "h264",
       .force = true,
       .room = false,
       .want = M::Pending,
       .reason = "cache full"},
      {.name = "force does not touch a file that needs converting anyway",
       .ext = "avi",
       .codec = "h264",
       .force = true,
       .want = M::Pending,
       .reason = "queued for remux",
       .spec = true},
  };
  // One output serves all rows that have remux set, and a Remuxed verdict must hand back an equal
  // value.
  const RemuxOutput output{{"/cache/remux/a.mp4", 5}, "r1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The optional is filled on both branches below, so the address passed on later is that of a
    // real probe result in every row.
    std::optional<probe::ProbeResult> probe;
    if (c.codec) {
      probe = probe_of(*c.codec, c.tag);
    } else {
      // An empty result means the file was probed and has no video, which is Unsupported. A null
      // probe pointer means not probed yet and gives Pending, as the check after the loop shows.
      probe = probe::ProbeResult{};
    }
    // The text needs a variable of its own because the input takes its address. It lives until the
    // end of this pass, beyond the last use of the verdict.
    const std::string failure = c.remux_failure ? c.remux_failure : "";
    settings::RemuxPolicy policy;
    policy.mode = c.mode;
    policy.patched_serving = c.patched_serving;
    // Absent inputs travel as null pointers, so the verdict can tell no recorded failure from a
    // failure with an empty text.
    const ServingVerdict v = playability_verdict(PlayabilityInput{
        .extension = c.ext,
        .probe = &*probe,
        .plan = c.plan ? &*c.plan : nullptr,
        .remux = c.remux ? &output : nullptr,
        .remux_failure = c.remux_failure ? &failure : nullptr,
        .policy = policy,
        .room = c.room,
        .force = c.force,
    });
    // The mode is asserted before the details, because the blocks below pick their checks by the
    // verdict's own state and a wrong state would skip them silently. A failure here ends the
    // whole test, not just this row.
    ASSERT_EQ(v.mode(), c.want);
    if (const auto* p = v.get_if<ServingVerdict::Pending>()) {
      EXPECT_EQ(p->reason, c.reason);
      EXPECT_EQ(p->spec.has_value(), c.spec);
      // Only a conversion of a file that would play anyway is the headset's request.
      if (p->spec) {
        // Comparing two truth values checks both directions: a forced conversion must carry the
        // headset's reason in its spec, and an ordinary one must not. The forced avi row is the
        // second kind, since it needs converting anyway.
        EXPECT_EQ(p->spec->reason == "requested by the headset",
                  c.reason == "converting at the headset's request");
      }
    }
    if (const auto* u = v.get_if<ServingVerdict::Unsupported>()) {
      EXPECT_EQ(u->reason, c.reason);
    }
    if (const auto* r = v.get_if<ServingVerdict::Remuxed>()) {
      EXPECT_EQ(r->output, output);
    }
  }
  // Without a probe nothing is decided yet.
  const ServingVerdict none = playability_verdict(PlayabilityInput{.extension = "mkv"});
  // Asserted first, as the next line dereferences the Pending state without a check.
  ASSERT_EQ(none.mode(), ServingMode::Pending);
  EXPECT_FALSE(none.get_if<ServingVerdict::Pending>()->reason);
}

// Covers what a conversion does to the video tag, to each sound track and to the text shown for
// it, then the two ways in which no spec can be built.
TEST(RemuxSpecBuild, TagsAnnexBAudioAndReason) {
  settings::RemuxPolicy policy;
  const auto hev1_plan = plan_of(PlanKind::NeedsRemux, PlanReason::MissingParameterSets);
  // The three tracks show the choice per track: aac is copied, six-channel dts becomes Eac3 and
  // two-channel flac becomes Aac. The result keeps the order of the tracks.
  const auto hev1 = remux_spec_build(
      probe_of("hevc", "hev1", {audio_of("aac", 2), audio_of("dts", 6), audio_of("flac", 2)}),
      &hev1_plan, "mp4", policy);
  ASSERT_TRUE(hev1.has_value());
  EXPECT_EQ(hev1->video_tag, "hvc1");
  // Set here for hev1 with a plan that reports missing parameter sets. The avc3 file below has no
  // plan and leaves it unset, though its tag is rewritten too.
  EXPECT_TRUE(hev1->annex_b);
  EXPECT_TRUE(hev1->faststart);
  EXPECT_EQ(hev1->reason, "hev1 without parameter sets");
  EXPECT_EQ(hev1->audio,
            (std::vector<AudioAction>{AudioAction::Copy, AudioAction::Eac3, AudioAction::Aac}));

  // The tag is given in capitals and still becomes avc1, so letter case must not matter when tags
  // are matched.
  const auto avc3 = remux_spec_build(probe_of("h264", "AVC3"), nullptr, "mkv", policy);
  EXPECT_EQ(avc3->video_tag, "avc1");
  EXPECT_FALSE(avc3->annex_b);
  EXPECT_EQ(avc3->reason, "MKV container");
  // A tag that is already avc1 needs no rewriting, so the spec leaves it empty instead of
  // repeating it.
  EXPECT_FALSE(remux_spec_build(probe_of("h264", "avc1"), nullptr, "avi", policy)->video_tag);
  // The whole tag has to match: avc3x merely begins with avc3 and gets no new tag.
  EXPECT_FALSE(remux_spec_build(probe_of("h264", "avc3x"), nullptr, "avi", policy)->video_tag);

  // The same policy object is used from here to the end, so both calls below run with audio
  // conversion off.
  policy.transcode_audio = false;
  const auto refused =
      remux_spec_build(probe_of("h264", "", {audio_of("dts", 6)}), nullptr, "avi", policy);
  // With dts as its one track and converting off, the file is refused with a text instead of
  // getting a spec without sound.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "the DTS audio cannot be played on Apple Vision Pro, and converting audio is turned "
            "off in the settings");
  // The missing video is reported in the same words as in the verdict table, so both ways to the
  // answer read alike.
  EXPECT_EQ(remux_spec_build(probe::ProbeResult{}, nullptr, "avi", policy).error(),
            "no video found in this file");
}

// Within the mp4 family the text comes from the plan, and outside it the container itself is the
// reason. The order of arguments is extension, plan, tag.
TEST(ConversionReason, Texts) {
  const auto dv = plan_of(PlanKind::NeedsRemux, PlanReason::DvheUnsupported);
  const auto patched = plan_of(PlanKind::Patched, PlanReason::TagRewrite);
  const auto moov = plan_of(PlanKind::Unsupported, PlanReason::MoovNotFound);
  const auto damaged = plan_of(PlanKind::Unsupported, PlanReason::TooManyBoxes);
  // Without a plan an mp4 gives no particular reason, so the general text is used even though a
  // tag is known.
  EXPECT_EQ(conversion_reason_text("mp4", nullptr, "avc1"), "needs converting");
  EXPECT_EQ(conversion_reason_text("mov", &dv, "dvhe"), "Dolby Vision profile tag");
  // A Patched plan could be served without converting, so asking why it needs converting leaves
  // one answer: patching is off.
  EXPECT_EQ(conversion_reason_text("mp4", &patched, "hev1"), "patching is turned off");
  EXPECT_EQ(conversion_reason_text("mp4", &moov, ""),
            "the file has no movie index (still downloading?)");
  EXPECT_EQ(conversion_reason_text("m4v", &damaged, ""),
            "the file's structure is damaged or unusual");
  // The extension is passed in small letters and shown in capitals.
  EXPECT_EQ(conversion_reason_text("avi", nullptr, ""), "AVI container");
  // With an empty extension the leading space stays in the text; the name is simply joined in
  // front of the word.
  EXPECT_EQ(conversion_reason_text("", nullptr, ""), " container");
}

TEST(CacheBudgetLimit, ComputedWithoutOverflow) {
  EXPECT_EQ(cache_budget_limit(1000, 90), 900u);
  // Multiplying by 100 before dividing would not fit in 64 bits, yet 100 percent must give back
  // the exact total.
  EXPECT_EQ(cache_budget_limit(std::numeric_limits<std::uint64_t>::max(), 100),
            std::numeric_limits<std::uint64_t>::max());
  // Dividing by 100 first and then multiplying by 50 would avoid the overflow but lose the
  // remainder: it ends in 800, where half of the largest value ends in 807. The expected value
  // demands the exact result.
  EXPECT_EQ(cache_budget_limit(std::numeric_limits<std::uint64_t>::max(), 50),
            std::numeric_limits<std::uint64_t>::max() / 2);
}

// A folder's fits replayed from another start: inside the range every fit comes out as it
// did, and just outside it at least one does not.
TEST(CacheBudgetRange, EveryStartInsideReadsTheSameFits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Each run asks for the sizes in turn and takes what fits.
  const auto replay = [](std::uint64_t start, std::uint64_t limit,
                         const std::vector<std::uint64_t>& sizes) {
    // The budget starts with start bytes used, and begin_folder comes before the first note so
    // that the range belongs to this run.
    CacheBudget b{start, limit};
    b.begin_folder();
    std::vector<bool> fits;
    for (const std::uint64_t size : sizes) {
      // Use is compared with the limit first because the subtraction is unsigned: with more used
      // than allowed it would wrap to a huge amount of room.
      const bool fit = b.used <= limit && size <= limit - b.used;
      // The answer is noted before use grows, so it is recorded against the same amount used that
      // decided it. Swapping this with the addition below would count a taken size twice.
      b.note_fit(size, fit);
      fits.push_back(fit);
      // A size that did not fit takes no room, so a smaller one after it can still fit.
      if (fit) b.used += size;
    }
    return std::pair(fits, b);
  };
  const struct {
    const char* name;
    std::uint64_t start;
    std::uint64_t limit;
    std::vector<std::uint64_t> sizes;
    // Lowest start at which the refused sizes are still refused. With limit 1000 and sizes 200 and
    // 150 both refused, the 150 decides: 851 + 150 is 1001, one over, while 850 would let it in.
    std::uint64_t min;
    // Highest start at which the taken sizes still fit. Taking 200 and then 300 under 1000 leaves
    // 500, and a row in which nothing was taken has no upper end.
    std::uint64_t max;
  } cases[] = {
      {"nothing fits", 900, 1000, {200, 150}, 851, kMax},
      {"everything fits", 100, 1000, {200, 300}, 0, 500},
      {"one fits, the next does not", 500, 1000, {300, 250}, 451, 700},
      {"too big for any room", 0, 1000, {2000}, 0, kMax},
      {"exactly full", 800, 1000, {200}, 0, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [fits, budget] = replay(c.start, c.limit, c.sizes);
    EXPECT_TRUE(budget.consulted);
    EXPECT_EQ(budget.start_min, c.min);
    EXPECT_EQ(budget.start_max, c.max);
    // Both ends and the original start are replayed, so a range that is one too wide at either end
    // shows up here.
    for (const std::uint64_t other : {c.min, c.max, c.start}) {
      if (other > c.limit) continue;  // beyond the limit every start reads "full"
      EXPECT_EQ(replay(other, c.limit, c.sizes).first, fits) << other;
    }
    // A minimum of 0 has nothing below it, and subtracting would wrap to the largest value. In the
    // row with 451, a start of 450 takes 300 and then has exactly 250 left, so the second size
    // fits as well.
    if (c.min > 0) {
      EXPECT_NE(replay(c.min - 1, c.limit, c.sizes).first, fits);
    }
    // One above the maximum, a taken size no longer fits: from 501 the sizes 200 and 300 would
    // reach 1001. The guard also keeps the unbounded rows from wrapping to 0.
    if (c.max < c.limit) {
      EXPECT_NE(replay(c.max + 1, c.limit, c.sizes).first, fits);
    }
  }
}

// A sum that saturated says nothing of other starts: only the same start reads the same.
TEST(CacheBudgetRange, SaturatedSumKeepsTheExactStart) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  CacheBudget b{kMax, kMax};
  b.begin_folder();
  // Adding 5 to the largest value has no 64-bit result, so no bound can be worked out from it and
  // both ends close on the start.
  b.note_fit(5, false);
  EXPECT_EQ(b.start_min, kMax);
  EXPECT_EQ(b.start_max, kMax);
}

// One ready file of a single-part item as the build hands it over.
struct WantedFixture {
  LibraryPolicy policy = test_policy();
  ItemPlan item{.item_id = iid('a')};
  rules::GroupedPart part{
      .id = pid('a'), .file_name = "a.mkv", .dir = "/v", .number = {}, .size = 100};
  // Rows that need another container replace this entry alone and leave the part named a.mkv. The
  // jobs they expect follow the entry's name.
  FileEntry file = file_entry("/v", "a.mkv", 100, 7);
  bool first_part = true;

  // The budget is taken by reference, so room claimed for one file is gone for the next one run
  // with the same budget.
  PartContext run(CacheBudget& budget) {
    PartContext ctx{policy, item, part, file, first_part};
    file_wanted_jobs(ctx, budget);
    return ctx;
  }
  // The budget is a copy that starts at 0 used, so calls do not affect one another. A test that
  // needs the use afterwards calls run with its own budget.
  std::vector<PipelineStage> stages(CacheBudget budget = {0, 1'000'000'000}) {
    std::vector<PipelineStage> out;
    // The loop binds to a member of the returned context, which keeps that temporary alive until
    // the loop ends.
    for (const auto& r : run(budget).requests) out.push_back(r.stage);
    return out;
  }
};

// A row changes the fixture and names the stages expected, in order. An empty list means that
// nothing may be asked for, be it because the work is running, failed, switched off or still
// waiting.
TEST(FileWantedJobs, Cases) {
  using S = PipelineStage;
  const struct {
    const char* name;
    std::function<void(WantedFixture&)> setup;
    std::vector<PipelineStage> want;
  } cases[] = {
      {"settling file asks for nothing",
       [](WantedFixture& f) { f.file.file_state = FileState::Settling; },
       {}},
      {"unprobed mp4 asks for probe then plan",
       [](WantedFixture& f) { f.file = file_entry("/v", "a.mp4", 100, 7); },
       {S::Probe, S::Plan}},
      {"recorded probe failure asks for nothing more",
       [](WantedFixture& f) { f.file.failures[S::Probe] = "ffprobe failed"; },
       {}},
      {"probe already in flight",
       [](WantedFixture& f) { f.file.in_flight[S::Probe] = InFlightJob{}; },
       {}},
      {"probed mkv: thumbnail",
       [](WantedFixture& f) { f.file.probe = probe_of("h264"); },
       {S::Thumb}},
      {"not the first part: no thumbnail",
       [](WantedFixture& f) {
         f.file.probe = probe_of("h264");
         // The probe is the same as in the row before, so the missing thumbnail comes from this
         // flag alone.
         f.first_part = false;
       },
       {}},
      {"thumbnails off",
       [](WantedFixture& f) {
         f.file.probe = probe_of("h264");
         f.policy.thumbnails = false;
       },
       {}},
      {"waiting for detection: detect, and the thumbnail waits",
       [](WantedFixture& f) {
         f.file.probe = probe_of("h264");
         // The probe's default 60 seconds give detection a length to work with. Compare the next
         // row, where the length is unknown.
         f.item.wants_detection = true;
       },
       {S::Detect}},
      {"detection wanted but duration unknown",
       [](WantedFixture& f) {
         // Without a length detection cannot be asked for, and the thumbnail still waits while
         // detection is wanted, so the file asks for nothing at all.
         f.file.probe = probe_of("h264", "", {}, std::nullopt);
         f.item.wants_detection = true;
       },
       {}},
      {"duration 0: no detect, thumbnail once detection is not wanted",
       [](WantedFixture& f) { f.file.probe = probe_of("h264", "", {}, 0.0); },
       {S::Thumb}},
      {"avi: thumbnail and remux",
       [](WantedFixture& f) {
         // Replacing the entry discards what it held, so the probe has to be set after it.
         f.file = file_entry("/v", "a.avi", 100, 7);
         f.file.probe = probe_of("h264");
       },
       {S::Thumb, S::Remux}},
      {"avi with remux in flight",
       [](WantedFixture& f) {
         f.file = file_entry("/v", "a.avi", 100, 7);
         f.file.probe = probe_of("h264");
         f.file.in_flight[S::Remux] = InFlightJob{};
         // A thumbnail that exists drops out of the answer, which leaves the running remux as the
         // sole reason for the empty list.
         f.file.thumb = ThumbOutput{};
       },
       {}},
      {"mkv with DTS sound: audio",
       [](WantedFixture& f) {
         // The mkv can be served as it is, so the unplayable sound calls for an audio job and not
         // for a remux of the file.
         f.file.probe = probe_of("h264", "", {audio_of("dts", 2)});
         f.file.thumb = ThumbOutput{};
       },
       {S::Audio}},
      {"mkv with DTS sound, converting audio off",
       [](WantedFixture& f) {
         f.file.probe = probe_of("h264", "", {audio_of("dts", 2)});
         f.file.thumb = ThumbOutput{};
         f.policy.remux.transcode_audio = false;
       },
       {}},
      {"mkv with DTS sound and a recorded audio failure",
       [](WantedFixture& f) {
         f.file.probe = probe_of("h264", "", {audio_of("dts", 2)});
         f.file.thumb = ThumbOutput{};
         // A recorded failure is not tried again, the same rule as for the failed probe above.
         f.file.failures[S::Audio] = "ffmpeg failed";
       },
       {}},
      {"mkv whose first sound plays",
       [](WantedFixture& f) {
         // The first track decides: ac3 plays, so the dts track behind it asks for nothing.
         f.file.probe = probe_of("h264", "", {audio_of("ac3", 6), audio_of("dts", 6)});
         f.file.thumb = ThumbOutput{};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps one row's changes out of the next.
    WantedFixture f;
    c.setup(f);
    // Comparing the lists checks the order too, so Plan before Probe would fail.
    EXPECT_EQ(f.stages(), c.want);
  }
}

TEST(FileWantedJobs, RequestPayloadsAndPriorities) {
  WantedFixture f;
  // Six channels and 12 seconds are picked up again below, in the audio codec, the thumbnail's
  // duration and the budget.
  f.file.probe = probe_of("h264", "", {audio_of("dts", 6)}, 12.0);
  f.item.stereo.layout = StereoLayout::SbsHalf;
  CacheBudget budget{0, 1'000'000'000};
  PartContext ctx = f.run(budget);
  // Asserted because the next lines index both requests.
  ASSERT_EQ(ctx.requests.size(), 2u);
  const auto* thumb = std::get_if<ThumbParams>(&ctx.requests[0].payload);
  ASSERT_NE(thumb, nullptr);
  EXPECT_EQ(ctx.requests[0].priority, 2);
  EXPECT_EQ(thumb->stereo.layout, StereoLayout::SbsHalf);
  EXPECT_EQ(thumb->width, 640u);
  EXPECT_EQ(thumb->duration_sec, 12.0);
  const auto* audio = std::get_if<AudioParams>(&ctx.requests[1].payload);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->codec, AudioAction::Eac3) << "six channels";
  // The thumbnail request adds nothing to the budget; the whole amount comes from the audio
  // estimate.
  EXPECT_EQ(budget.used, 1'200'000u) << "12 s at 100,000 bytes a second";

  WantedFixture probe_only;
  CacheBudget b{};
  const PartContext first = probe_only.run(b);
  ASSERT_EQ(first.requests.size(), 1u);
  // The probe gets 1 where the thumbnail above gets 2. The file is an mkv, so no plan request
  // comes along with it.
  EXPECT_EQ(first.requests[0].priority, 1);
}

TEST(FileWantedJobs, EarlierPartsTakeTheCacheRoomFirst) {
  // Room for one of the two 1,000-byte files but not for both: after the first, 500 bytes are
  // left.
  CacheBudget budget{0, 1'500};
  WantedFixture first;
  first.file = file_entry("/v", "a.avi", 1'000, 7);
  first.file.probe = probe_of("h264");
  first.file.thumb = ThumbOutput{};
  // The copy is then given a whole new entry, which is why its probe and thumbnail are set again.
  WantedFixture second = first;
  second.file = file_entry("/v", "b.avi", 1'000, 7);
  second.file.probe = probe_of("h264");
  second.file.thumb = ThumbOutput{};

  // The order of these two calls decides who gets the room, as both draw on the same budget.
  const PartContext a = first.run(budget);
  const PartContext b = second.run(budget);
  EXPECT_EQ(a.verdict->get_if<ServingVerdict::Pending>()->reason, "queued for remux");
  ASSERT_EQ(a.requests.size(), 1u);
  EXPECT_EQ(a.requests[0].stage, PipelineStage::Remux);
  EXPECT_EQ(b.verdict->get_if<ServingVerdict::Pending>()->reason, "cache full");
  // A file that finds the cache full has a verdict but no request, and it leaves the amount used
  // as it was.
  EXPECT_TRUE(b.requests.empty());
  EXPECT_EQ(budget.used, 1'000u);

  // A remux already running keeps its room even with the budget exhausted.
  second.file.in_flight[PipelineStage::Remux] = InFlightJob{};
  const PartContext running = second.run(budget);
  // The verdict changes from cache full to queued although the budget has not moved, and the empty
  // list shows that no second remux is asked for.
  EXPECT_EQ(running.verdict->get_if<ServingVerdict::Pending>()->reason, "queued for remux");
  EXPECT_TRUE(running.requests.empty());
}

// The estimate is 100,000 bytes for each second and may fill the room exactly: 100 seconds make
// 10,000,000 and fit, 101 seconds make 10,100,000 and do not.
TEST(FileWantedJobs, AudioEstimateMustFitTheBudget) {
  const struct {
    // An unknown duration is counted as 300,000,000 bytes, as much as 3,000 seconds, so the limit
    // one byte below that refuses it.
    std::optional<double> duration;
    std::uint64_t limit;
    bool asked;
  } cases[] = {
      {100.0, 10'000'000, true},
      {101.0, 10'000'000, false},
      {std::nullopt, 300'000'000, true},
      {std::nullopt, 299'999'999, false},
      {-5.0, 0, true},  // a negative duration estimates nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    WantedFixture f;
    f.file.probe = probe_of("h264", "", {audio_of("truehd", 8)}, c.duration);
    f.file.thumb = ThumbOutput{};
    // The thumbnail is already there, so a single request can be nothing but the audio job.
    EXPECT_EQ(f.stages({0, c.limit}).size(), c.asked ? 1u : 0u);
  }
}

}  // namespace
}  // namespace ferrun_core::library::playability_test
