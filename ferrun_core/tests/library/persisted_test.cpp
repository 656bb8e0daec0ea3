// The per-file records of "library.json": byte-exact round trips, lenient optional
// members, strict required ones, failure maps in name order and the key order.
#include "ferrun_core/library/persisted.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace ferrun_core::library::persisted_test {
namespace {

using json::read_json;
using json::try_to_json;

// The baseline record: it sets only the required members and leaves every optional one unset. The
// literal JSON texts in the absent/null test and the positional test repeat these values, so a
// change here must be made there too.
PersistedFile minimal_file() {
  PersistedFile f;
  f.key = {"/media/films", "Trip.180.SBS.mp4"};
  f.path = "/media/films/Trip.180.SBS.mp4";
  f.size = 1'234'567'890;
  f.mtime_ms = 1'700'000'000'123;
  f.state = FileState::Settling;
  f.stable_for_ms = 0;
  return f;
}

// Fills all nine optional members on top of minimal_file(), so the round trip covers each of them
// with real data. A new optional member left unset here would only ever be tested as null.
PersistedFile full_file() {
  PersistedFile f = minimal_file();
  // The largest 64-bit unsigned value, 2^64 - 1. A double has 53 bits of precision and would round
  // it to 2^64, so this fails if the number passes through floating point on the way in or out.
  f.size = 18'446'744'073'709'551'615u;
  // Exactly one day, 24 * 60 * 60 * 1000 ms, on the negative side, so the sign has to survive as
  // well.
  f.mtime_ms = -86'400'000;  // before 1970
  f.birth_ms = 1'699'999'000'000;
  f.first_seen_ms = 1'700'000'500'000;
  f.state = FileState::Ready;
  f.stable_for_ms = 30'000;
  probe::ProbeResult p;
  p.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  // 3600.04 has no exact binary form. The equality check passes only if the writer prints enough
  // digits for the reader to arrive at the same double; the detection metrics below rely on this
  // too.
  p.duration_sec = 3600.04;
  p.size_bytes = f.size;
  p.video = probe::VideoInfo{.codec = "hevc",
                             .codec_tag = "hev1",
                             .profile = "Main 10",
                             .width = 5760,
                             .height = 2880,
                             .fps_num = 60,
                             .fps_den = 1,
                             .bit_depth = 10,
                             .pix_fmt = "yuv420p10le",
                             .start_time_sec = 0.0};
  p.audio = {{"aac", 2, "eng", 48000, 256000}};
  p.container_metadata = probe::ContainerMetadata{probe::ContainerStereo::SbsLeftFirst,
                                                  probe::ContainerProjection::Equirect180, 180};
  f.probe = p;
  f.detect = rules::Detection{
      Projection::Equirect180,
      StereoLayout::SbsFull,
      180,
      rules::DetectionReason::StereoPair,
      5,
      rules::FrameMetrics{118.816467, 1.0, 0.95, 1.05297, 1.168812, 0.910712, 4.28749}};
  PatchPlan plan;
  plan.file_size = f.size;
  plan.kind = PlanKind::Patched;
  plan.reason = PlanReason::TagRewrite;
  // Taken from the constant, so the round trip follows a changed id without pinning its text.
  plan.patch_id = std::string(kPatchId);
  // A lone 0x9c byte is not valid UTF-8, so the last code checks that four bytes which are not
  // text still come back unchanged.
  plan.patches = {Patch{4096, fourcc("hev1"), fourcc("hvc1"), Fourcc{0, 0, 0, 0x9c}}};
  plan.entries = {EntryInfo{1, 0, 4096, "hev1", EntryAction::Patch}};
  f.plan = plan;
  f.thumb = CacheAsset{"/cache/thumbs/0a1b.jpg", 48'213};
  f.thumb_geometry = StereoGeometry{Projection::Equirect180, StereoLayout::SbsFull};
  f.remux = RemuxOutput{{"/cache/remux/0a1b.mp4", 1'200'000'000}, "copy-v1"};
  f.audio = AudioOutput{{"/cache/audio/0a1b.m4a", 57'000'000}, "aac-stereo-v1"};
  // Listed with "thumb" first to show that the written order comes from the map's sorting, not
  // from insertion. The spaces and newline around the audio text would expose any trimming.
  f.failures = {{"thumb", "ffmpeg exited with status 1"}, {"audio", "  no audio stream\n"}};
  return f;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. On a failed write
// the empty string lets the caller carry on, and its own comparison then fails as well.
std::string text_of(const PersistedFile& f) {
  auto text = try_to_json(f);
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// Both comparisons are needed. If the writer dropped a member, the two texts would still agree and
// only the record comparison would notice; the text comparison shows that writing the read record
// gives the same bytes again.
TEST(PersistedFile, FullRecordRoundTripsByteForByte) {
  const PersistedFile f = full_file();
  const std::string text = text_of(f);
  const auto back = read_json<PersistedFile>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, f);
  EXPECT_EQ(text_of(*back), text);
  // Failures stand in name order, their texts exactly as given.
  EXPECT_NE(text.find(R"("failures":{"audio":"  no audio stream\n",)"
                      R"("thumb":"ffmpeg exited with status 1"}})"),
            std::string::npos);
}

TEST(PersistedFile, AbsentAndNullOptionalsReadTheSame) {
  // Unset optionals are written as null rather than left out, while an empty failure map is
  // written as {}. Being a full literal, this also fixes the order of all 16 members.
  const std::string expected =
      R"({"key":{"dir":"/media/films","name":"Trip.180.SBS.mp4"},)"
      R"("path":"/media/films/Trip.180.SBS.mp4","size":1234567890,"mtime_ms":1700000000123,)"
      R"("birth_ms":null,"first_seen_ms":null,"state":"settling","stable_for_ms":0,)"
      R"("probe":null,"detect":null,"plan":null,"thumb":null,"thumb_geometry":null,)"
      R"("remux":null,"audio":null,"failures":{}})";
  EXPECT_EQ(text_of(minimal_file()), expected);
  // The same record without the nine optional members; the seven that remain are the required
  // ones.
  const std::string absent =
      R"({"key":{"dir":"/media/films","name":"Trip.180.SBS.mp4"},)"
      R"("path":"/media/films/Trip.180.SBS.mp4","size":1234567890,"mtime_ms":1700000000123,)"
      R"("state":"settling","stable_for_ms":0,"failures":{}})";
  for (const std::string& text : {absent, expected}) {
    const auto read = read_json<PersistedFile>(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, minimal_file());
    // A short text does not stay short: reading and writing it once brings back the null members.
    EXPECT_EQ(text_of(*read), expected);
  }
}

TEST(PersistedFile, ReadingLeniencyAndErrors) {
  // The error columns below count from the start of this text, which is 53 characters long. With
  // "size":-1 the name and colon take columns 54 to 60 and the value ends at 62, the column
  // expected there. Changing the length of this text shifts the columns of the cases built on it.
  const std::string head = R"({"key":{"dir":"/m","name":"a.mp4"},"path":"/m/a.mp4",)";
  // A whole record after `head`, with `tail` replacing its last members.
  auto with = [&](const std::string& tail) { return head + tail + "}"; };
  // The required members that follow size, with no closing brace. Cases put their own size, and
  // any extra members, in front of it and must end that part with a comma.
  const std::string rest = R"("mtime_ms":5,"state":"ready","stable_for_ms":7,"failures":{})";
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // empty: reads
  };
  // The column shows when a fault is noticed. A missing member is known only at the closing brace
  // (109 for the absent failures), while a repeated one is refused right after its name, at 68,
  // before its value is read.
  const std::vector<Case> cases = {
      {"complete", with(R"("size":1,)" + rest), ""},
      {"unknown members of any value", with(R"("size":1,"extra":{"x":[1,null]},"v":2,)" + rest),
       ""},
      {"state as a one-member object",
       with(R"("size":1,"mtime_ms":5,"state":{"ready":null},)"
            R"("stable_for_ms":7,"failures":{})"),
       ""},
      {"no failures", with(R"("size":1,"mtime_ms":5,"state":"ready","stable_for_ms":7)"),
       "missing field `failures` at line 1 column 109"},
      {"no stable time", with(R"("size":1,"mtime_ms":5,"state":"ready","failures":{})"),
       "missing field `stable_for_ms` at line 1 column 105"},
      {"no key", R"({"path":"/m/a.mp4","size":1,)" + rest + "}",
       "missing field `key` at line 1 column 89"},
      {"capital state",
       with(R"("size":1,"mtime_ms":5,"state":"Ready","stable_for_ms":7,"failures":{})"),
       "unknown variant `Ready`, expected `settling` or `ready` at line 1 column 90"},
      {"negative size", with(R"("size":-1,)" + rest),
       "invalid value: integer `-1`, expected u64 at line 1 column 62"},
      {"fractional size", with(R"("size":1.5,)" + rest),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 61"},
      {"time past 64 bits",
       with(R"("size":1,"mtime_ms":9223372036854775808,)"
            R"("state":"ready","stable_for_ms":7,"failures":{})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 92"},
      {"repeated member", with(R"("size":1,"size":2,)" + rest),
       "duplicate field `size` at line 1 column 68"},
      {"failure text not a string",
       with(R"("size":1,"mtime_ms":5,"state":"ready",)"
            R"("stable_for_ms":7,"failures":{"probe":1})"),
       "invalid type: integer `1`, expected a string at line 1 column 130"},
      {"short asset array", with(R"("size":1,"thumb":["/c/t.jpg"],)" + rest),
       "invalid length 1, expected struct CacheAsset with 2 elements at line 1 column 82"},
      {"short record array", R"([{"dir":"/m","name":"a"},"/m/a",1,5])",
       "invalid length 4, expected struct PersistedFile with 16 elements at line 1 column 36"},
      {"not a record", "7",
       "invalid type: integer `7`, expected struct PersistedFile at line 1 "
       "column 1"},
  };
  for (const auto& c : cases) {
    // Names the failing row in the output, since all rows share the same assertions.
    SCOPED_TRACE(c.what);
    const auto r = read_json<PersistedFile>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // ASSERT guards the error() call below. It also ends the whole test, so rows after a text
      // that wrongly reads are not tried.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(PersistedFile, PositionalFormReadsTheSameRecord) {
  // Values stand in the order of the written members, with the key as a nested array. With no
  // names to go by, unset optionals must hold their place as null: two after the times and seven
  // before the closing {}.
  const std::string array_form =
      R"([["/media/films","Trip.180.SBS.mp4"],"/media/films/Trip.180.SBS.mp4",1234567890,)"
      R"(1700000000123,null,null,"settling",0,null,null,null,null,null,null,null,{}])";
  EXPECT_EQ(read_json<PersistedFile>(array_form), minimal_file());
}

TEST(PersistedFile, FailuresInNameOrderLaterRepeatWins) {
  // Repeats are treated differently by level: a second "probe" inside the failures replaces the
  // first, whereas a repeated member of the record itself is an error. The key is given as an
  // array inside an object, so the two forms can be mixed.
  const std::string text =
      R"({"key":["/m","a.mp4"],"path":"/m/a.mp4","size":1,"mtime_ms":5,"state":"ready",)"
      R"("stable_for_ms":7,"failures":{"thumb":"t","probe":"first","probe":"second"}})";
  const auto r = read_json<PersistedFile>(text);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->failures, (std::map<std::string, std::string>{{"probe", "second"}, {"thumb", "t"}}));
  EXPECT_NE(text_of(*r).find(R"("failures":{"probe":"second","thumb":"t"})"), std::string::npos);

  PersistedFile f = minimal_file();
  // These are real tab, carriage return and newline characters. In the raw literals below, \t and
  // \r\n are a backslash and a letter, the escaped form JSON requires.
  f.failures = {{"plan", " moov box past the end\r\n "}, {"detect", "\tno frames"}};
  EXPECT_NE(text_of(f).find(R"("failures":{"detect":"\tno frames",)"
                            R"("plan":" moov box past the end\r\n "}})"),
            std::string::npos);
}

// One bad path fails the whole write, whether it is the record's own or nested in an asset; no
// bytes are replaced or dropped.
TEST(PersistedFile, PathsThatAreNotUtf8CannotBeWritten) {
  PersistedFile file_path = minimal_file();
  file_path.path = std::string("/media/caf\xe9.mp4");
  PersistedFile thumb_path = minimal_file();
  // Each record breaks UTF-8 in its own way: 0xff never occurs in it, while 0xe9 and 0xc3 open a
  // longer sequence that the following '.' cuts short.
  thumb_path.thumb = CacheAsset{std::string("/cache/\xff.jpg"), 1};
  PersistedFile audio_path = minimal_file();
  audio_path.audio = AudioOutput{{std::string("/cache/\xc3.m4a"), 1}, "aac"};
  for (const auto& f : {file_path, thumb_path, audio_path}) {
    const auto text = try_to_json(f);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "path contains invalid UTF-8 characters");
  }
}

TEST(FileKey, OrderEqualityAndHash) {
  std::vector<FileKey> keys = {
      {"/media/films2", "a.mp4"}, {"/media/films", "z.mp4"}, {"/media/Films", "b.mp4"},
      {"/media/films", "B.mp4"},  {"/media/films", "b.mp4"}, {"/media/film\xc3\xa9", "a.mp4"},
  };
  // The accented folder tells signed from unsigned comparison: 0xc3 is 195, above 's' at 115, so
  // it sorts last. As a signed char it would be -61 and come before "/media/films".
  std::ranges::sort(keys);
  // By folder, then name, bytes compared unsigned; a prefix comes first whatever the names.
  const std::vector<FileKey> expected = {
      {"/media/Films", "b.mp4"}, {"/media/films", "B.mp4"},  {"/media/films", "b.mp4"},
      {"/media/films", "z.mp4"}, {"/media/films2", "a.mp4"}, {"/media/film\xc3\xa9", "a.mp4"},
  };
  EXPECT_EQ(keys, expected);

  const FileKey a{"/m", "x.mp4"};
  EXPECT_EQ(a, (FileKey{"/m", "x.mp4"}));
  // Joined with a slash, both keys would spell nearly the same path, but equality looks at each
  // member separately.
  EXPECT_NE(a, (FileKey{"/m/x.mp4", ""}));
  std::unordered_set<FileKey> set(keys.begin(), keys.end());
  // Inserting a key already present must leave the size unchanged, which needs equal keys to have
  // equal hashes.
  set.insert(keys.front());
  EXPECT_EQ(set.size(), keys.size());
  EXPECT_TRUE(set.contains(FileKey{"/media/films", "B.mp4"}));
  EXPECT_FALSE(set.contains(FileKey{"/media/films", "c.mp4"}));
  // Moving text between the two members gives another key and, in practice, another hash.
  EXPECT_NE(std::hash<FileKey>{}(FileKey{"ab", "c"}), std::hash<FileKey>{}(FileKey{"a", "bc"}));
}

TEST(PersistedRecords, SmallRecordTexts) {
  using json::to_json;
  EXPECT_EQ(to_json(StereoGeometry{Projection::Fisheye, StereoLayout::OuFull}),
            R"({"projection":"fisheye","layout":"ou_full"})");
  EXPECT_EQ(to_json(FileState::Ready), R"("ready")");
  const RemuxOutput remux{{"/cache/r.mp4", 10}, "copy-v1"};
  // Records that hold a path go through try_to_json, whose result must be unwrapped, because a
  // path may turn out not to be writable.
  EXPECT_EQ(*try_to_json(remux),
            R"({"asset":{"path":"/cache/r.mp4","bytes":10},"recipe":"copy-v1"})");
  EXPECT_EQ(read_json<RemuxOutput>(R"([["/cache/r.mp4",10],"copy-v1"])"), remux);
  const auto short_geometry = read_json<StereoGeometry>(R"(["flat"])");
  ASSERT_FALSE(short_geometry.has_value());
  // The message member holds the bare reason; the text() compared in the earlier cases adds the
  // line and column.
  EXPECT_EQ(short_geometry.error().message,
            "invalid length 1, expected struct StereoGeometry with 2 elements");
  // The recipe is required even when the asset is complete.
  const auto bad_output = read_json<AudioOutput>(R"({"asset":{"path":"/a","bytes":1}})");
  ASSERT_FALSE(bad_output.has_value());
  EXPECT_EQ(bad_output.error().message, "missing field `recipe`");
}

}  // namespace
}  // namespace ferrun_core::library::persisted_test
