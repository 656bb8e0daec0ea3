// The MP4 planner over files built in memory: decisions and reasons, the patches and
// entries of a plan, the limits, and the configuration record parses.
#include "ferrun_core/mp4/config.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/sparse_file.hpp"

namespace ferrun_core::mp4::config_test {
namespace {

using namespace test;

Bytes sps() {
  return {0x67, 0x64, 0x00, 0x1F};
}
Bytes pps() {
  return {0x68, 0xEE, 0x3C};
}
// With an SPS and a PPS in its avcC, this entry can be served by rewriting avc3 to avc1.
Bytes avc3_ok() {
  return visual_entry("avc3", {avcc({sps()}, {pps()})});
}

// A refusal is itself a plan, with a kind and a reason, so an error here means that reading
// failed. value_or lets the caller go on with an empty plan after the recorded failure.
PatchPlan plan_of(const Bytes& bytes, const Mp4Limits& limits = kMp4Limits) {
  SparseFile file(bytes);
  auto plan = mp4_plan_file(file, limits);
  EXPECT_TRUE(plan.has_value()) << plan.error().text();
  return plan.value_or(PatchPlan{});
}

// A track whose mdia children are given as they are.
Bytes track_with_mdia(const std::vector<Bytes>& mdia_children) {
  return box("trak", {box("tkhd", Bytes(84, 0)), box("mdia", cat(mdia_children))});
}
Bytes video_minf(const Bytes& stsd_box) {
  return box("minf", {box("vmhd", Bytes(12, 0)), box("stbl", {stsd_box})});
}

// Patched means that rewriting the entry type is enough, NeedsRemux that parameter sets are
// missing from the entry or that it is dvhe, None that nothing has to change, and Unsupported that
// the file's structure or content rules out a plan.
TEST(Mp4Planner, DecisionsAndReasons) {
  const Bytes ok_moov = moov({video_track({visual_entry("avc1", {avcc({sps()}, {pps()})})})});
  struct Case {
    const char* name;
    Bytes file;
    PlanKind kind;
    PlanReason reason;
  };
  // The place of a problem matters: a size of 4 is NotAnMp4 in an unknown first box but
  // InvalidBoxSize after a ftyp, and size 0 runs to the end of the file at top level but is
  // malformed inside the moov. Five stray bytes after an avcC are tolerated, five directly in the
  // moov are not. The 85-byte hev1 entry is 8 + 77 bytes, one short of the 78 fixed bytes that
  // follow a visual entry's header.
  const std::vector<Case> cases = {
      {"empty file", {}, PlanKind::Unsupported, PlanReason::EmptyFile},
      {"five bytes", Bytes(5, 0), PlanKind::Unsupported, PlanReason::TruncatedHeader},
      {"text file", text("just some notes, not a video at all\n"), PlanKind::Unsupported,
       PlanReason::NotAnMp4},
      {"ftyp and mdat", cat({ftyp(), box("mdat", Bytes(32, 0))}), PlanKind::Unsupported,
       PlanReason::MoovNotFound},
      {"mdat of size 0 runs to the end", cat({ftyp(), be32(0), text("mdat"), Bytes(40, 1)}),
       PlanKind::Unsupported, PlanReason::MoovNotFound},
      {"moof before moov behind an unknown box",
       cat({box("abcd", Bytes(4, 0)), box("moof", Bytes(8, 0)), ok_moov}), PlanKind::Unsupported,
       PlanReason::MoofBeforeMoov},
      {"size below the header after ftyp", cat({ftyp(), be32(4), text("free"), Bytes(8, 0)}),
       PlanKind::Unsupported, PlanReason::InvalidBoxSize},
      {"size below the header as the first box", cat({be32(4), text("zzzz"), Bytes(8, 0)}),
       PlanKind::Unsupported, PlanReason::NotAnMp4},
      {"box past the end", cat({ftyp(), be32(100), text("free"), Bytes(8, 0)}),
       PlanKind::Unsupported, PlanReason::BoxPastEof},
      {"moov past the end", cat({ftyp(), be32(100), text("moov"), Bytes(8, 0)}),
       PlanKind::Unsupported, PlanReason::MoovPastEof},
      {"64-bit size cut short", cat({ftyp(), be32(1), text("moov"), Bytes(4, 0)}),
       PlanKind::Unsupported, PlanReason::TruncatedHeader},
      {"64-bit size below its header", cat({ftyp(), be32(1), text("free"), be64(12), Bytes(8, 0)}),
       PlanKind::Unsupported, PlanReason::InvalidBoxSize},
      {"size 0 inside the movie box", cat({ftyp(), box("moov", {be32(0), text("trak")})}),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"child larger than the movie box", cat({ftyp(), box("moov", {be32(64), text("trak")})}),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"trailing bytes inside the movie box", cat({ftyp(), box("moov", {Bytes(5, 0)})}),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"sound track only", mp4_file(moov({track("soun", stsd({box("mp4a", Bytes(28, 0))}))})),
       PlanKind::None, PlanReason::NoVideoTrack},
      {"movie box after the media data", cat({ftyp(), box("mdat", Bytes(64, 0)), ok_moov}),
       PlanKind::None, PlanReason::NoPatchNeeded},
      {"avc1 served as it is", mp4_file(ok_moov), PlanKind::None, PlanReason::NoPatchNeeded},
      {"avc3 with parameter sets", mp4_file(moov({video_track({avc3_ok()})})), PlanKind::Patched,
       PlanReason::TagRewrite},
      {"avc3 with an empty PPS",
       mp4_file(moov({video_track({visual_entry("avc3", {avcc({sps()}, {Bytes{}})})})})),
       PlanKind::NeedsRemux, PlanReason::MissingParameterSets},
      {"avc3 without avcC", mp4_file(moov({video_track({visual_entry("avc3", {})})})),
       PlanKind::NeedsRemux, PlanReason::MissingParameterSets},
      {"avc3 with an avcC of version 0",
       mp4_file(moov({video_track({visual_entry("avc3", {box("avcC", Bytes(10, 0))})})})),
       PlanKind::Unsupported, PlanReason::InvalidCodecConfig},
      {"hev1 with VPS, SPS and PPS",
       mp4_file(moov({video_track({visual_entry("hev1", {full_hvcc()})})})), PlanKind::Patched,
       PlanReason::TagRewrite},
      {"hev1 without PPS",
       mp4_file(moov({video_track(
           {visual_entry("hev1", {hvcc({{32, {Bytes{0x40, 1}}}, {33, {Bytes{0x42, 1}}}})})})})),
       PlanKind::NeedsRemux, PlanReason::MissingParameterSets},
      {"dvhe", mp4_file(moov({video_track({visual_entry("dvhe", {full_hvcc()})})})),
       PlanKind::NeedsRemux, PlanReason::DvheUnsupported},
      {"encv in a video track", mp4_file(moov({video_track({visual_entry("encv", {})})})),
       PlanKind::Unsupported, PlanReason::EncryptedVideo},
      {"encv in a sound track", mp4_file(moov({track("soun", stsd({box("encv", Bytes(28, 0))}))})),
       PlanKind::None, PlanReason::NoVideoTrack},
      {"stsd announces 2 and holds 3",
       mp4_file(moov({track("vide", stsd_announcing(2, {avc3_ok(), avc3_ok(), avc3_ok()}))})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"stsd announces 3 and holds 2",
       mp4_file(moov({track("vide", stsd_announcing(3, {avc3_ok(), avc3_ok()}))})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"stsd payload too short for its count",
       mp4_file(moov({track("vide", full_box("stsd", 0, Bytes(2, 0)))})), PlanKind::Unsupported,
       PlanReason::MoovMalformed},
      {"entry with a 64-bit size", mp4_file(moov({video_track({large_box("avc3", Bytes(78, 0))})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"hev1 entry of 85 bytes", mp4_file(moov({video_track({box("hev1", Bytes(77, 0))})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"avc3 entry of 2 MiB",
       mp4_file(moov({video_track(
           {visual_entry("avc3", {avcc({sps()}, {pps()}), box("free", Bytes(2 << 20, 0))})})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"short tail after the record is tolerated",
       mp4_file(moov(
           {video_track({box("avc3", cat({Bytes(78, 0), avcc({sps()}, {pps()}), Bytes(5, 0)}))})})),
       PlanKind::Patched, PlanReason::TagRewrite},
      {"track without mdia", mp4_file(moov({box("trak", {box("tkhd", Bytes(84, 0))})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"track without hdlr", mp4_file(moov({track_with_mdia({video_minf(stsd({avc3_ok()}))})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"hdlr after minf",
       mp4_file(moov({track_with_mdia({video_minf(stsd({avc3_ok()})), hdlr("vide")})})),
       PlanKind::Patched, PlanReason::TagRewrite},
      {"hdlr too short", mp4_file(moov({track_with_mdia({full_box("hdlr", 0, Bytes(4, 0))})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"sound track without minf", mp4_file(moov({track_with_mdia({hdlr("soun")})})),
       PlanKind::None, PlanReason::NoVideoTrack},
      {"video track without minf", mp4_file(moov({track_with_mdia({hdlr("vide")})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"video track without stsd",
       mp4_file(moov({track_with_mdia({hdlr("vide"), box("minf", {box("stbl", Bytes{})})})})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
      {"damaged box after the sample description",
       mp4_file(moov({track("vide", stsd({avc3_ok()}), cat({be32(3), text("stts")}))})),
       PlanKind::Unsupported, PlanReason::MoovMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PatchPlan plan = plan_of(c.file);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.reason, c.reason);
    EXPECT_EQ(plan.file_size, c.file.size());
    // Patches and a patch id come with Patched and with no other kind.
    EXPECT_EQ(plan.patches.empty(), c.kind != PlanKind::Patched);
    EXPECT_EQ(plan.patch_id.has_value(), c.kind == PlanKind::Patched);
    // Entries found before the refusal are dropped as well: the case with a damaged box after the
    // sample description has a good avc3 entry, and its plan still lists none.
    if (c.kind == PlanKind::Unsupported) {
      EXPECT_TRUE(plan.entries.empty());
    }
  }
}

// A patch replaces the 4 type bytes of a sample entry with 4 others, so the file keeps its length
// and its chunk offsets stay right.
TEST(Mp4Planner, PatchedPlanPointsAtTheEntryType) {
  const Bytes entry = avc3_ok();
  const Bytes file =
      mp4_file(moov({track("soun", stsd({box("mp4a", Bytes(28, 0))})), video_track({entry})}));
  const std::size_t type_at = find_type(file, "avc3");
  const PatchPlan plan = plan_of(file);
  ASSERT_EQ(plan.kind, PlanKind::Patched);
  EXPECT_EQ(plan.patch_id, std::optional<std::string>("tag-v1"));
  ASSERT_EQ(plan.patches.size(), 1u);
  const Patch& p = plan.patches[0];
  EXPECT_EQ(p.offset, type_at);
  EXPECT_EQ(p.old_bytes, fourcc("avc3"));
  EXPECT_EQ(p.new_bytes, fourcc("avc1"));
  // The guard is the entry's big-endian size field, the 4 bytes just in front of the type.
  const Bytes size = be32(entry.size());
  EXPECT_EQ(p.guard, (Fourcc{size[0], size[1], size[2], size[3]}));
  // The sound track still counts as track 1.
  ASSERT_EQ(plan.entries.size(), 1u);
  // Tracks count from 1 and entries from 0; the offset is that of the entry's type, the same as in
  // the patch.
  EXPECT_EQ(plan.entries[0], (EntryInfo{2, 0, type_at, "avc3", EntryAction::Patch}));
}

// One entry that needs a remux decides for the whole file: patches already found for other entries
// are discarded, and the patch id with them.
TEST(Mp4Planner, FirstRewrapReasonWinsAndPatchesAreDropped) {
  const Bytes patch_and_dvhe =
      mp4_file(moov({video_track({avc3_ok()}), video_track({visual_entry("dvhe", {})})}));
  PatchPlan plan = plan_of(patch_and_dvhe);
  EXPECT_EQ(plan.kind, PlanKind::NeedsRemux);
  EXPECT_EQ(plan.reason, PlanReason::DvheUnsupported);
  EXPECT_TRUE(plan.patches.empty());
  EXPECT_FALSE(plan.patch_id);
  ASSERT_EQ(plan.entries.size(), 2u);
  // The entry list keeps what was decided for each entry by itself, although the patch is gone
  // from the plan.
  EXPECT_EQ(plan.entries[0].action, EntryAction::Patch);
  EXPECT_EQ(plan.entries[1].action, EntryAction::NeedsRemux);
  EXPECT_EQ(plan.entries[1].track, 2u);

  // The avc3 entry without avcC comes before both dvhe entries, so its reason stands for the file,
  // and all three entries are still listed.
  plan = plan_of(mp4_file(moov({video_track({visual_entry("avc3", {}), visual_entry("dvhe", {})}),
                                video_track({visual_entry("dvhe", {})})})));
  EXPECT_EQ(plan.reason, PlanReason::MissingParameterSets);
  ASSERT_EQ(plan.entries.size(), 3u);
  EXPECT_EQ(plan.entries[1].entry, 1u);

  // Two patchable tracks: one patch each, in file order.
  plan = plan_of(mp4_file(
      moov({video_track({avc3_ok()}), video_track({visual_entry("hev1", {full_hvcc()})})})));
  ASSERT_EQ(plan.patches.size(), 2u);
  EXPECT_LT(plan.patches[0].offset, plan.patches[1].offset);
  EXPECT_EQ(plan.patches[1].new_bytes, fourcc("hvc1"));
}

TEST(Mp4Planner, UnprintableEntryTypeIsShownWithQuestionMarks) {
  // The explicit length 4 keeps the zero byte, which would end a plain C string after avc. An
  // unknown type in a video track needs no patch.
  const PatchPlan plan =
      plan_of(mp4_file(moov({video_track({box(std::string_view("avc\0", 4), Bytes(78, 0))})})));
  ASSERT_EQ(plan.entries.size(), 1u);
  EXPECT_EQ(plan.entries[0].fourcc, "avc?");
  EXPECT_EQ(plan.reason, PlanReason::NoPatchNeeded);
}

TEST(Mp4Planner, MovieBoxSizeLimit) {
  // The movie box holds a huge "free" child; only headers are read, so a sparse file will do.
  for (const std::uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // The limit applies to the box's full size, header included. At the limit the moov is walked
    // and found to hold no track; one byte more is refused as too large.
    const std::uint64_t moov_size = kMp4Limits.max_moov_bytes + extra;
    const Bytes head = ftyp();
    SparseFile file(head.size() + moov_size);
    // The free child takes what the moov's 8 header bytes leave, so both boxes end exactly at the
    // end of the file.
    file.place(0, cat({head, be32(moov_size), text("moov"), be32(moov_size - 8), text("free")}));
    auto plan = mp4_plan_file(file, kMp4Limits);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->reason, extra == 0 ? PlanReason::NoVideoTrack : PlanReason::MoovTooLarge);
  }
}

TEST(Mp4Planner, TopLevelBoxLimit) {
  // The moov itself counts: 4095 + 1 = 4096 boxes are allowed, 4096 + 1 are not.
  for (const std::uint32_t boxes_before : {4095u, 4096u}) {
    SCOPED_TRACE(boxes_before);
    std::vector<Bytes> boxes(boxes_before, box("free", Bytes{}));
    boxes.push_back(moov({}));
    const Bytes file = cat(boxes);
    EXPECT_EQ(plan_of(file).reason,
              boxes_before == 4095 ? PlanReason::NoVideoTrack : PlanReason::TooManyTopLevelBoxes);
  }
}

TEST(Mp4Planner, BoxLimitInsideTheMovieBox) {
  // mvhd is one box; the children of a sample entry count too.
  for (const std::uint32_t free_boxes : {4095u, 4096u}) {
    SCOPED_TRACE(free_boxes);
    std::vector<Bytes> children(free_boxes, box("free", Bytes{}));
    EXPECT_EQ(plan_of(mp4_file(moov(children))).reason,
              free_boxes == 4095 ? PlanReason::NoVideoTrack : PlanReason::TooManyBoxes);
  }
  // Here the excess sits inside a single sample entry, so the limit has to hold at that depth too.
  std::vector<Bytes> entry_children(5000, box("free", Bytes{}));
  EXPECT_EQ(plan_of(mp4_file(moov({video_track({visual_entry("avc3", entry_children)})}))).reason,
            PlanReason::TooManyBoxes);
  // A count of four billion entries is stopped by the same limit, not walked.
  EXPECT_EQ(plan_of(mp4_file(moov({track("vide", full_box("stsd", 0, be32(0xFFFFFFFF)))}))).reason,
            PlanReason::MoovMalformed);
}

TEST(Mp4Planner, ConfigurationBytesAreLimitedPerRun) {
  // Builds a valid record padded with zeros to the given size, so that size alone decides the
  // outcome.
  auto entry_with_record = [](std::size_t payload) {
    Bytes record = avcc_record({sps()}, {pps()});
    record.resize(payload, 0);  // bytes after the PPS list are ignored
    return visual_entry("avc3", {box("avcC", record)});
  };
  // One record of 600 << 10 = 614400 bytes fits; two of them, 1228800 bytes, are too much. Each is
  // fine by itself, so the bytes have to be added up across tracks.
  const PatchPlan one = plan_of(mp4_file(moov({video_track({entry_with_record(600 << 10)})})));
  EXPECT_EQ(one.kind, PlanKind::Patched);
  const PatchPlan two = plan_of(mp4_file(moov(
      {video_track({entry_with_record(600 << 10)}), video_track({entry_with_record(600 << 10)})})));
  EXPECT_EQ(two.reason, PlanReason::ConfigTooLarge);
}

// A file whose every read fails.
class BrokenFile final : public fs::RandomAccessFile {
 public:
  // The length must be above zero: an empty file is answered with EmptyFile, which is a plan and
  // not an error.
  std::uint64_t len() const override { return 4096; }
  fs::IoResult<void> read_exact_at(std::uint64_t, std::span<std::uint8_t>) const override {
    return std::unexpected(IoError::from_errno(EIO));
  }
};

// A failed read must not turn into Unsupported, which would blame the file for a fault of the
// storage. The OS error code has to reach the caller.
TEST(Mp4Planner, ReadErrorsAreErrorsNotPlans) {
  BrokenFile broken;
  auto plan = mp4_plan_file(broken, kMp4Limits);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().os_code(), EIO);
  auto info = mp4_video_entry_info(broken, kMp4Limits);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().os_code(), EIO);
}

TEST(Mp4Planner, ReadsOutsideTheFileAreRefusedBeforeReading) {
  const Bytes file = mp4_file(moov({}));
  SparseFile sparse(file);
  Mp4Reader reader{sparse, kMp4Limits};
  // A box header takes 8 bytes and 4 are left before the end, so the reader's own bounds check
  // must stop this.
  auto header = read_box_header(reader, file.size() - 4, file.size(), true);
  ASSERT_FALSE(header.has_value());
  const auto* error = std::get_if<IoError>(&header.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), IoKind::UnexpectedEof);
  EXPECT_EQ(error->text(), "read outside the file");
  // With no read counted, the error is known to come from the check and not from the file.
  EXPECT_EQ(sparse.reads(), 0u);
}

// The answer has three values: true when the record holds usable SPS and PPS, false when it is
// well formed but a set is missing or empty, and nullopt when it cannot be parsed. The planner
// turns false into NeedsRemux and nullopt into Unsupported.
TEST(Mp4Planner, AvcRecordParse) {
  struct Case {
    const char* name;
    Bytes record;
    std::optional<bool> present;
  };
  const Bytes good = avcc_record({sps()}, {pps()});
  Bytes version0 = good;
  version0[0] = 0;
  // Without a PPS the record ends in a PPS count of 0; removing that byte leaves the SPS list as
  // the last thing in it.
  Bytes no_pps_count = avcc_record({sps()}, {});
  no_pps_count.pop_back();
  Bytes sps_overrun = good;
  // Bytes 6 and 7 hold the length of the first SPS. Changing 0x0004 to 0x0040 claims 64 bytes, and
  // the whole record has 18.
  sps_overrun[7] = 0x40;  // the first SPS claims more bytes than there are
  Bytes pps_overrun = good;
  pps_overrun.pop_back();
  const std::vector<Case> cases = {
      {"one SPS and one PPS", good, true},
      {"trailing bytes are ignored", cat({good, Bytes(9, 0xFF)}), true},
      {"empty PPS", avcc_record({sps()}, {Bytes{}}), false},
      {"no SPS", avcc_record({}, {pps()}), false},
      {"six bytes", Bytes{1, 0, 0, 0, 0, 0}, std::nullopt},
      {"version 0", version0, std::nullopt},
      {"SPS list ends the record", no_pps_count, std::nullopt},
      {"SPS runs past the record", sps_overrun, std::nullopt},
      {"PPS runs past the record", pps_overrun, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(avc_config_has_parameter_sets(c.record), c.present);
  }
}

TEST(Mp4Planner, HevcRecordParse) {
  const Bytes vps{0x40, 1};
  const Bytes sps_unit{0x42, 1};
  const Bytes pps_unit{0x44, 1};
  // The fixed part is 22 bytes with version 1 in the first, and the next byte is the number of
  // arrays. That number is passed separately so that it can disagree with the arrays that follow.
  auto with_arrays = [](std::uint8_t announced, const Bytes& arrays) {
    Bytes r(22, 0);
    r[0] = 1;
    r.push_back(announced);
    return cat({r, arrays});
  };
  // An array is its type byte, a 16-bit unit count, then each unit behind its 16-bit length.
  auto array = [](std::uint8_t type, const std::vector<Bytes>& units) {
    Bytes a = cat({Bytes{type}, be16(units.size())});
    for (const auto& u : units) a = cat({a, be16(u.size()), u});
    return a;
  };
  const Bytes complete = cat({array(32, {vps}), array(33, {sps_unit}), array(34, {pps_unit})});
  // An SEI array, type 39, whose single unit claims 50 bytes and has 3.
  const Bytes cut_sei = cat({Bytes{39}, be16(1), be16(50), Bytes(3, 0)});
  struct Case {
    const char* name;
    Bytes record;
    std::optional<bool> present;
  };
  // Once VPS, SPS and PPS are complete, the record may end before the announced number of arrays,
  // and a cut-short array is forgiven if its type has not come up before. A cut-short second SPS
  // array, a repeated SEI or a cut before the PPS makes the record unusable. The 22-byte record
  // starts with 1, so it fails on its length and not on its version.
  const std::vector<Case> cases = {
      {"complete", with_arrays(3, complete), true},
      {"no arrays", with_arrays(0, {}), false},
      {"no PPS", with_arrays(2, cat({array(32, {vps}), array(33, {sps_unit})})), false},
      {"empty PPS unit",
       with_arrays(3, cat({array(32, {vps}), array(33, {sps_unit}), array(34, {Bytes{}})})), false},
      {"22 bytes", Bytes(22, 1), std::nullopt},
      {"version 2",
       [&] {
         Bytes r = with_arrays(3, complete);
         r[0] = 2;
         return r;
       }(),
       std::nullopt},
      {"more arrays announced, sets complete", with_arrays(5, complete), true},
      {"more arrays announced, sets incomplete", with_arrays(3, array(32, {vps})), std::nullopt},
      {"cut-short SEI after complete sets", with_arrays(4, cat({complete, cut_sei})), true},
      {"cut-short SPS after complete sets",
       with_arrays(4, cat({complete, Bytes{33}, be16(1), be16(50)})), std::nullopt},
      {"cut-short array of a type already seen",
       with_arrays(5, cat({complete, array(39, {Bytes{1}}), cut_sei})), std::nullopt},
      {"cut-short array before the sets are complete",
       with_arrays(4, cat({array(32, {vps}), array(33, {sps_unit}), cut_sei})), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hevc_config_has_parameter_sets(c.record), c.present);
  }
}

// The tag is that of the first video entry, while the flag covers later entries too: avc1 with its
// sets, then avc3 without them, gives avc1 and false. dvhe passes unchecked as true. A file with
// no movie box or no video track gives an empty tag and false.
TEST(Mp4Planner, VideoEntryInfo) {
  struct Case {
    const char* name;
    Bytes file;
    VideoEntryInfo info;
  };
  const std::vector<Case> cases = {
      {"hvc1 with a complete hvcC",
       mp4_file(moov({video_track({visual_entry("hvc1", {full_hvcc()})})})),
       {"hvc1", true}},
      {"no movie box", cat({ftyp(), box("mdat", Bytes(8, 0))}), {"", false}},
      {"no video track", mp4_file(moov({})), {"", false}},
      {"avc1 with sets, then avc3 without",
       mp4_file(moov({video_track(
           {visual_entry("avc1", {avcc({sps()}, {pps()})}), visual_entry("avc3", {})})})),
       {"avc1", false}},
      {"dvhe is not checked",
       mp4_file(moov({video_track({visual_entry("dvhe", {})})})),
       {"dvhe", true}},
      {"refusal after the first entry keeps its tag",
       mp4_file(moov({video_track(
           {visual_entry("avc1", {avcc({sps()}, {pps()})}), box("avc1", Bytes(20, 0))})})),
       {"avc1", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile file(c.file);
    // Even the last case, whose second entry has 28 bytes and is too short for a visual entry,
    // must leave the call successful and just turn the flag false.
    auto info = mp4_video_entry_info(file, kMp4Limits);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, c.info);
  }
}

}  // namespace
}  // namespace ferrun_core::mp4::config_test
