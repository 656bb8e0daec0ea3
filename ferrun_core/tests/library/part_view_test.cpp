// Part views: which state and text win, the exact entity tags, media types, serving
// records and audio notes, and the sidecar subtitles found beside a video.
#include "ferrun_core/library/part_view.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "ferrun_core/testing/state_fixture.hpp"
#include "ferrun_core/testing/temp_dir.hpp"

namespace ferrun_core::library::part_view_test {
namespace {

using namespace fixture;

// The digests below are the first four bytes of SHA-256 as `sha256sum` prints them.
constexpr std::string_view kPartA = "p_aaaaaaaaaaaaaaaa";
// The tag literals further down spell out these same eight digits, because pid('a') gives the id
// in kPartA. If the fixture ever builds its ids differently, those literals break along with this
// pair.
constexpr std::string_view kDigestA = "a79fa068";

// Builds a 60-second 1920x1080 result with one two-channel stream for each codec in `audio`, in
// the order given. The order matters to callers: the audio note cases put a playable codec first
// and expect the second one to be ignored. An empty list stands for a video with no sound.
probe::ProbeResult probe_of(std::string codec, std::vector<std::string> audio = {}) {
  probe::ProbeResult p;
  p.duration_sec = 60.0;
  // The video part has to exist before its fields are written through the arrow below.
  p.video = probe::VideoInfo{};
  p.video->codec = std::move(codec);
  p.video->width = 1920;
  p.video->height = 1080;
  p.video->fps_num = 30;
  p.video->fps_den = 1;
  for (auto& c : audio) {
    probe::AudioInfo a;
    a.codec = std::move(c);
    a.channels = 2;
    p.audio.push_back(std::move(a));
  }
  return p;
}

// Only the kind and the reason are filled in; the patch list keeps its default. The plan is shared
// and const, so copies of a fixture point at the same object, which the patched case relies on
// when it compares pointers.
std::shared_ptr<const PatchPlan> plan_of(PlanKind kind, PlanReason reason) {
  PatchPlan p;
  p.kind = kind;
  p.reason = reason;
  return std::make_shared<const PatchPlan>(std::move(p));
}

// Holds the inputs of one part view in fields a test may change before calling build(). It can be
// copied, so a test can derive a variant from an earlier fixture and change just the field that
// matters. The defaults describe a settled file that has not been probed yet.
struct PartFixture {
  LibraryPolicy policy = test_policy();
  ItemPlan item{.item_id = iid('a')};
  // The part's modified_ms is 77 while the file entry below has an mtime of 5. The different
  // numbers show which one a result came from: added_ms is expected to be 77, while the entity
  // tags carry the 5.
  rules::GroupedPart part{.duration_known = true,
                          .duration_sec = 60.0,
                          .id = pid('a'),
                          .file_name = "a.mkv",
                          .dir = "/v",
                          .number = {},
                          .size = 1'000,
                          .modified_ms = 77,
                          .index = 0};
  FileEntry file = file_entry("/v", "a.mkv", 1'000, 5);
  bool first_part = true;
  std::uint64_t budget_limit = 1'000'000'000;
  // What each folder lists. A folder without an entry reads as empty, because build() looks it up
  // with operator[].
  std::map<std::string, std::vector<std::string>> folders{};

  // Replaces the whole file entry, not just its name, so a probe, plan or failure set earlier is
  // lost. A setup has to call this first and fill in `file` afterwards. The part's own name is
  // changed too, to keep the two in step.
  void name(const std::string& file_name) {
    file = file_entry("/v", file_name, 1'000, 5);
    part.file_name = file_name;
  }
  // Runs the two steps in their required order: file_wanted_jobs() puts the verdict into the
  // context, then part_view_build() turns that context into the view. The budget starts at 0 used
  // on each call, so building twice does not use up room from the first build.
  PartView build() {
    CacheBudget budget{0, budget_limit};
    PartContext ctx{policy, item, part, file, first_part};
    file_wanted_jobs(ctx, budget);
    // The lister reads `folders` through `this`; it is local to the call, so it cannot outlive the
    // fixture.
    SidecarLister lister([this](const std::filesystem::path& f) { return folders[f.string()]; });
    return part_view_build(ctx, lister);
  }
};

// Each row changes a fresh fixture and names the state that must win. Several rows set two
// competing conditions at once, such as settling with a failure, so that the expected text shows
// which one was picked.
TEST(PartViewState, Precedence) {
  using St = ItemState;
  // `detail` explains the state, while `reason` belongs to the playable record. They are filled
  // separately: a part can say it is detecting the layout and still carry the remux it is queued
  // for as its reason.
  const struct {
    const char* name;
    std::function<void(PartFixture&)> setup;
    ItemState state;
    std::optional<std::string> detail;
    ServingMode mode;
    std::string mime;
    std::optional<std::string> reason;
  } cases[] = {
      {"still copying",
       [](PartFixture& f) { f.file.file_state = FileState::Settling; },
       St::Settling,
       "Waiting for the file to finish copying",
       ServingMode::Pending,
       "video/mp4",
       {}},
      {"quiet but locked",
       [](PartFixture& f) {
         // A .mov is announced as video/quicktime even while it is pending. The default a.mkv is
         // announced as video/mp4 in the row above, and as video/x-matroska once it is served
         // directly.
         f.name("a.mov");
         f.file.file_state = FileState::Settling;
         // Being blocked changes the wording only; the state stays Settling and there is still no
         // reason.
         f.file.settle_blocked = true;
       },
       St::Settling,
       "Waiting for the file to be released",
       ServingMode::Pending,
       "video/quicktime",
       {}},
      {"settling outranks a recorded failure",
       [](PartFixture& f) {
         // The old failure must not show anywhere while the file is still settling: neither in the
         // detail nor in the reason, which is expected to be empty.
         f.file.file_state = FileState::Settling;
         f.file.failures[PipelineStage::Probe] = "ffprobe failed";
       },
       St::Settling,
       "Waiting for the file to finish copying",
       ServingMode::Pending,
       "video/mp4",
       {}},
      {"probe failure outranks plan failure",
       [](PartFixture& f) {
         f.name("a.mp4");
         // With both failures recorded, the reason is the text of the probe failure. The detail is
         // the same general sentence for either one, so the reason alone tells them apart.
         f.file.failures[PipelineStage::Probe] = "ffprobe failed";
         f.file.failures[PipelineStage::Plan] = "planning failed";
       },
       St::Error, "The file could not be read", ServingMode::Unsupported, "video/mp4",
       "ffprobe failed"},
      {"plan failure",
       [](PartFixture& f) {
         f.name("a.mp4");
         // The probe succeeded here, so the recorded planning failure is what decides.
         f.file.probe = probe_of("h264");
         f.file.failures[PipelineStage::Plan] = "planning failed";
       },
       St::Error, "The file could not be read", ServingMode::Unsupported, "video/mp4",
       "planning failed"},
      {"first part waits for detection",
       [](PartFixture& f) {
         f.name("a.avi");
         f.file.probe = probe_of("h264");
         // An AVI with H.264 is due for a remux without needing a plan. The wait for detection
         // replaces the detail, but the reason still names the queued remux.
         f.item.wants_detection = true;
       },
       St::Processing, "Detecting the VR layout", ServingMode::Pending, "video/mp4",
       "queued for remux"},
      {"later part of an item waiting for detection",
       [](PartFixture& f) {
         f.name("a.avi");
         f.file.probe = probe_of("h264");
         f.item.wants_detection = true;
         // Same item and same file as the row above, except that this is not the first part.
         // Detection holds back the first part alone, so this one shows its remux.
         f.first_part = false;
       },
       St::Processing, "Remuxing AVI \u2192 MP4", ServingMode::Pending, "video/mp4",
       "queued for remux"},
      {"detection does not hide an unsupported file",
       [](PartFixture& f) {
         f.name("a.webm");
         // An unsupported verdict comes before the wait for detection, although this is the first
         // part. The same sentence serves as both detail and reason.
         f.file.probe = probe_of("vp9");
         f.item.wants_detection = true;
       },
       St::Unsupported, "VP9 is not decodable on Apple Vision Pro", ServingMode::Unsupported,
       "video/mp4", "VP9 is not decodable on Apple Vision Pro"},
      {"not probed yet",
       [](PartFixture&) {},
       St::Processing,
       "Reading file details",
       ServingMode::Pending,
       "video/mp4",
       {}},
      {"no plan yet",
       [](PartFixture& f) {
         f.name("a.m4v");
         // A probed file of the MP4 family still needs its plan before anything can be decided.
         // Matroska and AVI do not: the rows for them reach a direct or remux verdict with no plan
         // set.
         f.file.probe = probe_of("h264");
       },
       St::Processing,
       "Checking the file",
       ServingMode::Pending,
       "video/mp4",
       {}},
      {"cache full",
       [](PartFixture& f) {
         f.name("a.avi");
         f.file.probe = probe_of("h264");
         // One byte less than the 1'000-byte source, so the remux does not fit. With the default
         // limit the same file would be queued instead.
         f.budget_limit = 999;
       },
       St::Processing, "Waiting for room in the cache", ServingMode::Pending, "video/mp4",
       "cache full"},
      {"half-done remux",
       [](PartFixture& f) {
         f.file.probe = probe_of("mpeg4");
         // MPEG-4 video in Matroska has to be remuxed, unlike the HEVC and H.264 ones that play
         // directly. A reported progress of 0.5 is added to the detail as 50%.
         f.file.in_flight[PipelineStage::Remux] = InFlightJob{.progress = 0.5F, .reported = true};
       },
       St::Processing, "Remuxing MKV \u2192 MP4 (50%)", ServingMode::Pending, "video/mp4",
       "queued for remux"},
      {"progress above one",
       [](PartFixture& f) {
         f.file.probe = probe_of("mpeg4");
         // The percentage is shown as reported and not capped: 1.2 becomes 120%.
         f.file.in_flight[PipelineStage::Remux] = InFlightJob{.progress = 1.2F, .reported = true};
       },
       St::Processing, "Remuxing MKV \u2192 MP4 (120%)", ServingMode::Pending, "video/mp4",
       "queued for remux"},
      {"mp4 re-wrap",
       [](PartFixture& f) {
         f.name("a.mov");
         f.file.probe = probe_of("hevc");
         // When the source already belongs to the MP4 family, the detail speaks of re-wrapping
         // instead of naming a conversion from one container to another. The type stays
         // video/quicktime while the job is pending.
         f.file.plan = plan_of(PlanKind::NeedsRemux, PlanReason::MissingParameterSets);
       },
       St::Processing, "Re-wrapping the video", ServingMode::Pending, "video/quicktime",
       "queued for remux"},
      {"forced conversion",
       [](PartFixture& f) {
         f.file.probe = probe_of("h264");
         // H.264 in Matroska would play directly; the override alone turns it into a pending
         // conversion. It also has its own reason in place of the usual "queued for remux".
         f.item.overrides.force_remux = true;
       },
       St::Processing, "Converting again, requested by the headset", ServingMode::Pending,
       "video/mp4", "converting at the headset's request"},
      {"direct matroska",
       [](PartFixture& f) { f.file.probe = probe_of("hevc"); },
       St::Ready,
       {},
       ServingMode::Direct,
       "video/x-matroska",
       {}},
      {"patched",
       [](PartFixture& f) {
         f.name("a.mp4");
         f.file.probe = probe_of("hevc");
         // A patched part counts as ready and is served under the source's own type.
         // ExactEntityTags checks how its tag differs from the unpatched one.
         f.file.plan = plan_of(PlanKind::Patched, PlanReason::TagRewrite);
       },
       St::Ready,
       {},
       ServingMode::Patched,
       "video/mp4",
       {}},
      {"remuxed",
       [](PartFixture& f) {
         f.name("a.avi");
         f.file.probe = probe_of("h264");
         // The finished output is what makes this AVI ready; the same file without it is queued
         // for a remux.
         f.file.remux = RemuxOutput{{"/cache/remux/a.mp4", 900}, "remux-v1 hvc1"};
       },
       St::Ready,
       {},
       ServingMode::Remuxed,
       "video/mp4",
       {}},
      {"encrypted",
       [](PartFixture& f) {
         f.name("a.mp4");
         f.file.probe = probe_of("h264");
         // The plan itself rules the file out, with no failure recorded, so the state is
         // Unsupported and not Error. The wording comes from the plan's reason.
         f.file.plan = plan_of(PlanKind::Unsupported, PlanReason::EncryptedVideo);
       },
       St::Unsupported, "the video is encrypted", ServingMode::Unsupported, "video/mp4",
       "the video is encrypted"},
      {"damaged mp4 whose conversion failed",
       [](PartFixture& f) {
         f.name("a.mp4");
         f.file.probe = probe_of("h264");
         f.file.plan = plan_of(PlanKind::Unsupported, PlanReason::MoovMalformed);
         // A failed conversion turns the unsupported plan into an Error, yet the reason still
         // comes from the plan. The text of the remux failure does not reach the view.
         f.file.failures[PipelineStage::Remux] = "ffmpeg failed";
       },
       St::Error, "The file could not be read", ServingMode::Unsupported, "video/mp4",
       "the file's structure is damaged or unusual"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartFixture f;
    c.setup(f);
    const PartView v = f.build();
    EXPECT_EQ(v.part.state, c.state);
    EXPECT_EQ(v.part.state_detail, c.detail);
    EXPECT_EQ(v.part.playable.mode, c.mode);
    EXPECT_EQ(v.part.playable.mime, c.mime);
    EXPECT_EQ(v.part.playable.reason, c.reason);
    // Size and tag are present exactly in the three modes that have bytes to send; pending and
    // unsupported parts must have neither. The media path checked last is built from the ids alone
    // and is there in all modes.
    const bool served = c.mode == ServingMode::Direct || c.mode == ServingMode::Patched ||
                        c.mode == ServingMode::Remuxed;
    EXPECT_EQ(v.part.playable.bytes.has_value(), served);
    EXPECT_EQ(v.part.playable.etag.has_value(), served);
    EXPECT_EQ(v.part.media_path, "/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_aaaaaaaaaaaaaaaa/media");
  }
}

// Tags reach clients as they stand, so their exact text is checked. A file tag is size, mtime and
// digest joined by dashes, and the double quotes are part of the value.
TEST(PartViewTags, ExactEntityTags) {
  EXPECT_EQ(short_digest_hex(kPartA), kDigestA);
  EXPECT_EQ(short_digest_hex(""), "e3b0c442");
  EXPECT_EQ(file_etag(1'000, 5, kPartA), "\"1000-5-a79fa068\"");
  // A negative mtime keeps its sign, which gives two dashes in a row: 0, a dash, then -42. A size
  // of zero is written like any other.
  EXPECT_EQ(file_etag(0, -42, kPartA), "\"0--42-a79fa068\"");
  // The leading t keeps thumbnail tags apart from file tags, which start with the size.
  EXPECT_EQ(thumb_etag(10, "/cache/thumbs/a.jpg"), "\"t10-0f103a8b\"");

  PartFixture direct;
  direct.name("a.mp4");
  direct.file.probe = probe_of("h264", {"aac"});
  // An MP4 needs a plan to be served at all, and a plan of kind None is what makes it direct.
  direct.file.plan = plan_of(PlanKind::None, PlanReason::NoPatchNeeded);
  direct.file.audio = AudioOutput{{"/cache/audio/a.m4a", 50}, "aac-v1"};
  const PartView d = direct.build();
  EXPECT_EQ(d.part.playable.etag, "\"1000-5-a79fa068\"");
  EXPECT_EQ(d.part.playable.bytes, 1'000u);
  ASSERT_TRUE(d.serving);
  EXPECT_EQ(d.serving->video.kind, MediaSourceKind::SourceFile);
  EXPECT_EQ(d.serving->video.path, "/v/a.mp4");
  // The entry does have a plan, but one with nothing to patch, so the serving record leaves it
  // out.
  EXPECT_EQ(d.serving->video.plan, nullptr);
  ASSERT_TRUE(d.serving->audio);
  EXPECT_EQ(d.serving->audio->kind, MediaSourceKind::CacheAsset);
  EXPECT_EQ(d.serving->audio->path, "/cache/audio/a.m4a");
  // The sound's tag is the video's tag with a suffix placed inside the quotes. It therefore
  // carries the 1000 of the source, not the 50 of the audio asset, and changes whenever the source
  // does.
  EXPECT_EQ(d.serving->audio->etag, "\"1000-5-a79fa068-audio-tc-v1\"");
  EXPECT_EQ(d.serving->audio->mime, "audio/mp4");
  EXPECT_EQ(d.serving->audio->size, 50u);
  // The mtime is that of the source file, as for the remuxed video below.
  EXPECT_EQ(d.serving->audio->mtime_ms, 5);

  PartFixture patched = direct;
  patched.file.plan = plan_of(PlanKind::Patched, PlanReason::TagRewrite);
  const PartView p = patched.build();
  // Patching changes the bytes sent while the source keeps its size and mtime. The suffix is what
  // stops a client from mixing its cached unpatched bytes with patched ones.
  EXPECT_EQ(p.part.playable.etag, "\"1000-5-a79fa068-tag-v1\"");
  EXPECT_EQ(p.serving->video.etag, "\"1000-5-a79fa068-tag-v1\"");
  // Compares pointers: the record shares the entry's plan and does not hold a copy.
  EXPECT_EQ(p.serving->video.plan, patched.file.plan);

  PartFixture remuxed;
  remuxed.name("a.avi");
  remuxed.file.probe = probe_of("h264");
  remuxed.file.remux = RemuxOutput{{"/cache/remux/a.mp4", 900}, "remux-v1 hvc1"};
  const PartView r = remuxed.build();
  // 900 is the size of the remuxed output and 5 the mtime of the source. As the recipe is part of
  // the digest, a new recipe gives a new tag even if the output has the same size.
  EXPECT_EQ(r.part.playable.etag, "\"900-5-d1d6b200\"");  // part id, NUL, recipe
  EXPECT_EQ(r.serving->video.kind, MediaSourceKind::CacheAsset);
  EXPECT_EQ(r.serving->video.path, "/cache/remux/a.mp4");
  EXPECT_EQ(r.serving->video.size, 900u);
  EXPECT_EQ(r.serving->video.mtime_ms, 5) << "ties the asset to its source file";

  // Without a playable tag the converted sound is tagged with its recipe.
  PartFixture pending = remuxed;
  // Without its output the part is pending again, but the converted sound can already be served,
  // so there is still a serving record. The tag is then the bare recipe text, without quotes.
  pending.file.remux.reset();
  pending.file.audio = AudioOutput{{"/cache/audio/a.m4a", 50}, "aac-v1"};
  EXPECT_EQ(pending.build().serving->audio->etag, "aac-v1");
}

TEST(PartViewServing, PatchedWithoutAPlanAtHandIsAnError) {
  // A plan whose tag the suffix rule refuses cannot be produced from a well-formed source
  // tag, so the record is exercised through a verdict that has no plan behind it.
  PartFixture f;
  f.name("a.mp4");
  f.file.probe = probe_of("hevc");
  f.file.plan = plan_of(PlanKind::Patched, PlanReason::TagRewrite);
  CacheBudget budget{0, 1'000};
  PartContext ctx{f.policy, f.item, f.part, f.file, true};
  // Run with the plan in place, so that the context receives a Patched verdict to hand on.
  file_wanted_jobs(ctx, budget);
  ASSERT_EQ(ctx.verdict->mode(), ServingMode::Patched);
  FileEntry without_plan = f.file;
  without_plan.plan.reset();
  // The verdict is passed in, and file_wanted_jobs() must not be run for this context: it would
  // decide anew from an entry without a plan. part_view_build() then meets a Patched verdict with
  // nothing to patch by.
  PartContext orphan{f.policy, f.item, f.part, without_plan, true, {}, ctx.verdict};
  SidecarLister lister([](const std::filesystem::path&) { return std::vector<std::string>{}; });
  const PartView v = part_view_build(orphan, lister);
  EXPECT_EQ(v.part.state, ItemState::Error);
  EXPECT_EQ(v.part.state_detail, "The file could not be read");
  EXPECT_EQ(v.part.playable.reason, "the file could not be prepared for playback");
  EXPECT_FALSE(v.serving) << "nothing to serve, no audio, no note";
}

// The note tells a player why a directly served part may be silent. In these rows it needs a file
// outside the MP4 family whose first stream cannot be played; a later DTS stream behind a playable
// AAC one does not count.
TEST(PartViewServing, AudioNotes) {
  const struct {
    const char* name;
    const char* file;
    std::vector<std::string> audio;
    bool transcode;
    const char* failure;
    std::optional<std::string> note;
  } cases[] = {
      {"DTS in matroska, converting", "a.mkv", {"dts"}, true, nullptr, "converting the sound"},
      {"DTS in matroska, converting off",
       "a.mkv",
       {"dts"},
       false,
       nullptr,
       "the DTS audio cannot be played on Apple Vision Pro, and converting audio is turned off "
       "in the settings"},
      {"conversion failed", "a.mkv", {"dts"}, true, "ffmpeg failed", "ffmpeg failed"},
      {"first stream plays", "a.mkv", {"aac", "dts"}, true, nullptr, {}},
      {"mp4 family never notes", "a.mp4", {"dts"}, true, nullptr, {}},
      {"no sound", "a.mkv", {}, true, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartFixture f;
    f.name(c.file);
    f.file.probe = probe_of("h264", c.audio);
    // The MP4 row needs this plan to be served directly; the Matroska rows would be direct without
    // it.
    f.file.plan = plan_of(PlanKind::None, PlanReason::NoPatchNeeded);
    f.policy.remux.transcode_audio = c.transcode;
    // A null pointer means no failure; it must not be assigned, as a string cannot be made from
    // null.
    if (c.failure) f.file.failures[PipelineStage::Audio] = c.failure;
    const PartView v = f.build();
    ASSERT_TRUE(v.serving) << "a direct part is always served";
    EXPECT_FALSE(v.serving->audio) << "no converted sound to serve";
    EXPECT_EQ(v.serving->audio_note, c.note);
  }
  // A part that cannot be served and has no note gets no serving record at all.
  PartFixture settling;
  settling.file.file_state = FileState::Settling;
  EXPECT_FALSE(settling.build().serving);
}

TEST(PartViewRecord, VideoSummaryAndStartTime) {
  // Seconds become microseconds, rounded with halves away from zero: 0.0000005 s is 0.5 us and
  // gives 1, and the negative gives -1. Values beyond the 64-bit range stop at its ends, and
  // infinity gives 0.
  const struct {
    double start;
    std::int64_t us;
  } cases[] = {{0.0000005, 1},      {-0.0000005, -1},
               {1.25, 1'250'000},   {1e300, INT64_MAX},
               {-1e300, INT64_MIN}, {std::numeric_limits<double>::infinity(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    PartFixture f;
    probe::ProbeResult probe = probe_of("hevc");
    probe.video->start_time_sec = c.start;
    f.file.probe = std::move(probe);
    const PartView v = f.build();
    EXPECT_EQ(v.part.start_pts_us, c.us);
    ASSERT_TRUE(v.part.video);
    // The 30/1 frame rate set by probe_of(), divided out.
    EXPECT_EQ(v.part.video->fps, 30.0);
    EXPECT_EQ(v.part.added_ms, 77);
    EXPECT_EQ(v.part.duration_sec, 60.0);
    EXPECT_EQ(v.part.original_bytes, 1'000u);
  }
  PartFixture unprobed;
  // Before the probe there is no start time at all, which is different from the 0 an infinite one
  // gives.
  EXPECT_FALSE(unprobed.build().part.start_pts_us);
}

TEST(PartViewSubtitles, ListedAndAddressedInOrder) {
  PartFixture f;
  f.name("Movie.mkv");
  f.file.probe = probe_of("h264");
  // Listed out of order on purpose of the check below: the result is sorted by file name, so .en
  // comes before .pt-BR, and both before the plain .srt. Other.srt belongs to another video and is
  // dropped.
  f.folders["/v"] = {"Movie.srt", "Movie.pt-BR.vtt", "Movie.en.srt", "Other.srt"};
  const PartView v = f.build();
  ASSERT_EQ(v.part.subtitles.size(), 3u);
  EXPECT_EQ(v.part.subtitles[0],
            (SubtitleTrack{0, "en", "srt",
                           "/v1/items/i_aaaaaaaaaaaaaaaa/parts/p_aaaaaaaaaaaaaaaa/subtitles/0"}));
  EXPECT_EQ(v.part.subtitles[1].language, "pt-BR");
  EXPECT_EQ(v.part.subtitles[1].format, "vtt");
  EXPECT_EQ(v.part.subtitles[2].language, std::nullopt);
  ASSERT_TRUE(v.serving);
  // The number at the end of a subtitle's address is its position in this list, so the paths here
  // must keep the same order as the tracks in the part. A mismatch would send the wrong file.
  EXPECT_EQ(v.serving->subtitles,
            (std::vector<std::string>{"/v/Movie.en.srt", "/v/Movie.pt-BR.vtt", "/v/Movie.srt"}));
}

TEST(SidecarSubtitles, OneListingPerFolder) {
  std::map<std::string, int> listings;
  SidecarLister lister([&](const std::filesystem::path& folder) {
    ++listings[folder.string()];
    return std::vector<std::string>{"a.srt", "b.srt"};
  });
  // Both names come back for every folder, so finding just one shows that each video is matched
  // with its own subtitle. The two lookups in /v share a single listing.
  EXPECT_EQ(sidecar_subtitles_find("/v/a.mkv", lister).size(), 1u);
  EXPECT_EQ(sidecar_subtitles_find("/v/b.mkv", lister).size(), 1u);
  EXPECT_EQ(sidecar_subtitles_find("/w/a.mkv", lister).size(), 1u);
  // The digest a build checks comes from that same listing, and the other way round.
  EXPECT_EQ(lister.listing_fingerprint("/v"), lister.listing_fingerprint("/w"));
  // Here the digest comes first and the lookup second, the reverse of /v. The final map shows that
  // one listing was enough in both orders.
  const std::uint64_t x = lister.listing_fingerprint("/x");
  EXPECT_EQ(sidecar_subtitles_find("/x/b.mkv", lister).size(), 1u);
  EXPECT_EQ(lister.listing_fingerprint("/x"), x);
  EXPECT_EQ(listings, (std::map<std::string, int>{{"/v", 1}, {"/w", 1}, {"/x", 1}}));
}

// Folders read ahead (many at once, on several threads) are read once: their candidates come
// from that same listing.
TEST(SidecarSubtitles, ReadAheadFoldersAreListedOnce) {
  // The callback runs on several threads at once during the prefetch and changes `listings`, so it
  // takes this lock.
  std::mutex mutex;
  std::map<std::string, int> listings;
  std::map<std::string, std::vector<std::string>> names;
  std::vector<std::string> folders;
  for (int i = 0; i < 100; ++i) {
    folders.push_back("/f/" + std::to_string(i));
    names[folders.back()] = {"a.srt"};
  }
  SidecarLister lister([&](const std::filesystem::path& folder) {
    std::lock_guard lock(mutex);
    ++listings[folder.string()];
    // Uses at() so that a folder nobody asked for throws instead of quietly adding an empty entry.
    return names.at(folder.string());
  });
  lister.prefetch(folders);
  lister.prefetch(folders);  // already read: nothing more
  const std::uint64_t before = lister.listing_fingerprint("/f/3");
  EXPECT_EQ(lister.listing_fingerprint("/f/4"), before);
  EXPECT_EQ(sidecar_subtitles_find("/f/3/a.mkv", lister).size(), 1u);
  // The size shows that no folder was left out, and the loop after it that none was read twice,
  // neither by the second prefetch nor by the later lookups.
  EXPECT_EQ(listings.size(), 100u);
  for (const auto& [folder, n] : listings) EXPECT_EQ(n, 1) << folder;
}

// A folder the memory holds is never listed; one it lacks is listed once and kept there.
TEST(SidecarSubtitles, FoldersInTheMemoryAreNotListed) {
  int listed = 0;
  // The lister keeps working through a pointer to this map, so the map is declared first and
  // outlives it.
  SidecarFolders memory;
  memory["/m"] = sidecar_folder_from_names(std::vector<std::string>{"a.mkv", "a.srt"});
  SidecarLister lister(
      [&](const std::filesystem::path&) {
        ++listed;
        return std::vector<std::string>{"b.en.vtt"};
      },
      &memory);
  // The callback would offer b.en.vtt, which does not match a.mkv. A result of one can therefore
  // only come from the remembered names.
  EXPECT_EQ(sidecar_subtitles_find("/m/a.mkv", lister).size(), 1u);
  EXPECT_EQ(listed, 0);
  EXPECT_EQ(sidecar_subtitles_find("/n/b.mkv", lister).size(), 1u);
  EXPECT_EQ(sidecar_subtitles_find("/n/b.mkv", lister).size(), 1u);
  EXPECT_EQ(listed, 1);
  // The lister adds what it reads to the caller's map, where a later lister can find it.
  ASSERT_TRUE(memory.contains("/n"));
  EXPECT_EQ(memory.at("/n").candidates.size(), 1u);
}

// The digest says whether the subtitles a folder holds changed: the other names and the
// order of the listing do not count.
TEST(SidecarSubtitles, DigestFollowsTheSubtitleNamesAlone) {
  using Names = std::vector<std::string>;
  const auto digest = [](Names names) { return sidecar_folder_from_names(names).digest; };
  // The pairs that must differ show what counts: an added subtitle, the case of the extension, and
  // where one name ends and the next begins, as with ab.srt against a.srt and b.srt.
  const struct {
    Names a;
    Names b;
    bool same;
  } cases[] = {
      {{"a.srt", "a.mkv"}, {"a.mkv", "a.srt"}, true},
      {{"a.srt", "b.en.vtt"}, {"b.en.vtt", "a.srt"}, true},
      {{"a.srt"}, {"a.srt", "b.mkv", "notes.txt"}, true},
      {{"a.srt"}, {"a.srt", "a.en.srt"}, false},
      {{"a.srt"}, {"a.SRT"}, false},
      {{"ab.srt"}, {"a.srt", "b.srt"}, false},
      {{}, {"a.vtt"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a.size() << " / " << c.b.size() << " names");
    EXPECT_EQ(digest(c.a) == digest(c.b), c.same);
  }
  // Case is ignored and only the last extension is looked at. A bare "srt" has no dot before it
  // and is a plain name.
  EXPECT_TRUE(sidecar_name_candidate("Movie.en.SRT"));
  EXPECT_FALSE(sidecar_name_candidate("Movie.srt.mkv"));
  EXPECT_FALSE(sidecar_name_candidate("srt"));
}

TEST(SidecarSubtitles, FoundOnDisk) {
  ferrun_core::testing::TempDir dir;
  // A subtitle is the video's name without its extension, then an optional language, then .srt or
  // .vtt. The name must match in case, the extension need not. A language has two or three letters
  // and may have a longer tag, so en, eng and zh-Hans pass while e, english and en-U do not. For
  // .hidden the whole name counts, as it has no extension.
  const struct {
    const char* video;
    std::vector<const char*> files;
    std::vector<std::pair<const char*, std::optional<std::string>>> want;  // name, language
  } cases[] = {
      {"Movie.mkv",
       {"Movie.srt", "Movie.en.srt", "Movie.pt-BR.vtt", "Movie.english.srt", "Movie-extra.srt",
        "Movie.zh-Hans.srt", "Movie.e.srt", "Movie.en-U.srt", "Movie.en.txt"},
       {{"Movie.en.srt", "en"},
        {"Movie.pt-BR.vtt", "pt-BR"},
        {"Movie.srt", std::nullopt},
        {"Movie.zh-Hans.srt", "zh-Hans"}}},
      {"movie.mkv",
       {"MOVIE.SRT", "movie.SRT", "movie.eng.VTT"},
       {{"movie.SRT", std::nullopt}, {"movie.eng.VTT", "eng"}}},
      {"a.b.mp4", {"a.b.srt", "a.srt", "a.b.c.srt"}, {{"a.b.srt", std::nullopt}}},
      {".hidden", {".hidden.srt", ".srt"}, {{".hidden.srt", std::nullopt}}},
      {"noext",
       {"noext.vtt", "noext.fr.srt"},
       {{"noext.fr.srt", "fr"}, {"noext.vtt", std::nullopt}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    // Each case gets its own numbered folder, so files from one row cannot turn up in another.
    const auto folder = dir / std::to_string(n++);
    std::filesystem::create_directories(folder);
    ferrun_core::testing::write_file(folder / c.video, "v");
    for (const char* f : c.files) ferrun_core::testing::write_file(folder / f, "1");
    SidecarLister lister;
    const auto found = sidecar_subtitles_find(folder / c.video, lister);
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    for (const auto& s : found) {
      got.emplace_back(s.file_name, s.language);
      EXPECT_EQ(s.path, folder / s.file_name);
    }
    // The expected names are turned into strings first; comparing the raw pointers would compare
    // addresses. The order is checked too, with capitals before small letters: movie.SRT comes
    // before movie.eng.VTT.
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
    for (const auto& [name, lang] : c.want) want.emplace_back(name, lang);
    EXPECT_EQ(got, want);
  }
}

TEST(SidecarSubtitles, SkipsFoldersLinksToFoldersAndBadNames) {
  ferrun_core::testing::TempDir dir;
  ferrun_core::testing::write_file(dir / "Movie.mkv", "v");
  ferrun_core::testing::write_file(dir / "Movie.en.srt", "1");
  std::filesystem::create_directories(dir / "Movie.srt");  // a folder with a subtitle's name
  std::filesystem::create_directories(dir / "real");
  // A link to a folder is skipped just like the folder above, despite its fitting name and
  // language.
  std::filesystem::create_directory_symlink(dir / "real", dir / "Movie.fr.srt");
  ferrun_core::testing::write_file(dir / "target.srt", "1");
  std::filesystem::create_symlink(dir / "target.srt", dir / "Movie.de.srt");  // a file link counts
  // These two bytes never occur in valid UTF-8. The file is expected to be left out of the result
  // without spoiling the others.
  ferrun_core::testing::write_file(dir / "Movie.\xff\xfe.srt", "1");
  SidecarLister lister;
  const auto found = sidecar_subtitles_find(dir / "Movie.mkv", lister);
  std::vector<std::string> names;
  for (const auto& s : found) names.push_back(s.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"Movie.de.srt", "Movie.en.srt"}));

  SidecarLister missing;
  // A folder that does not exist gives an empty result and no error.
  EXPECT_TRUE(sidecar_subtitles_find(dir / "nowhere" / "Movie.mkv", missing).empty());
}

// Everything but folders, links followed: what a sidecar may be.
TEST(SidecarSubtitles, FolderEntryNamesKeepFilesAndLinksToThem) {
  ferrun_core::testing::TempDir dir;
  ferrun_core::testing::write_file(dir / "a.mkv", "v");
  ferrun_core::testing::write_file(dir / ".hidden.srt", "1");
  std::filesystem::create_directories(dir / "sub" / "inner");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "to-sub");
  std::filesystem::create_symlink(dir / "a.mkv", dir / "to-a.mkv");
  // The target does not exist, so the link cannot lead to a folder, and it is kept.
  std::filesystem::create_symlink(dir / "gone.srt", dir / "broken.srt");
  std::vector<std::string> names = folder_entry_names(dir.path());
  // A directory is read in no promised order, so the names are sorted before the comparison.
  // Neither `sub` nor the folder inside it appears: folders are dropped and not entered.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden.srt", "a.mkv", "broken.srt", "to-a.mkv"}));
  EXPECT_TRUE(folder_entry_names(dir / "nowhere").empty());
  // Asking for the entries of a plain file is treated like a missing folder.
  EXPECT_TRUE(folder_entry_names(dir / "a.mkv").empty());
}

}  // namespace
}  // namespace ferrun_core::library::part_view_test
