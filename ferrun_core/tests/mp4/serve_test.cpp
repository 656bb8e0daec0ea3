// Patch application over ranges that cut windows at every place, the patched reader and
// the entity-tag variants.
#include "ferrun_core/mp4/serve.hpp"

#include <gtest/gtest.h>

#include "ferrun_core/mp4/config.hpp"
#include "ferrun_core/testing/box_builder.hpp"
#include "ferrun_core/testing/sparse_file.hpp"

namespace ferrun_core::mp4::serve_test {
namespace {

using namespace test;

// A 200-byte file with the guard 000000a6 at 96 and "abcd" at 100.
Bytes patch_fixture() {
  // Each byte holds its own index (0 to 199, so none wraps), which makes a byte taken from the
  // wrong offset differ from what is expected.
  Bytes file(200);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(i);
  // The guard takes the four bytes directly in front of the code: 96 to 99 hold 00 00 00 a6, 100
  // to 103 hold "abcd". The two together are the window a guarded patch compares.
  const Bytes window = cat({be32(0xA6), text("abcd")});
  std::copy(window.begin(), window.end(), file.begin() + 96);
  return file;
}
// The offset names the code, not the guard; the guard is looked for at offset - 4, here 96.
const Patch kGuarded{100, fourcc("abcd"), fourcc("wxyz"), Fourcc{0, 0, 0, 0xA6}};

// The expected bytes come from patching the whole file once and slicing it, so a case fails both
// when a code byte in the range keeps its old value and when a byte outside the code is touched.
TEST(Mp4Serve, PatchesOnlyTheBytesOfTheRange) {
  const Bytes file = patch_fixture();
  Bytes patched = file;
  std::copy_n("wxyz", 4, patched.begin() + 100);
  struct Case {
    std::uint64_t pos;
    std::size_t len;
  };
  // The cases cut the window [96, 104) at different places. {98, 3} holds two guard bytes and only
  // 'a', which becomes 'w'; {103, 1} holds only 'd', which becomes 'z'; {0, 96} and {104, 4} just
  // miss the window on either side; {100, 0} is empty inside it and must still succeed.
  const std::vector<Case> cases = {{0, 50}, {110, 90}, {0, 200}, {98, 3},  {103, 1},  {96, 8},
                                   {99, 2}, {104, 4},  {0, 96},  {100, 0}, {101, 99}, {90, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pos << "+" << c.len);
    // The buffer starts with the file's unpatched bytes for the range, as a plain read would leave
    // them, and is then edited in place.
    Bytes buffer(file.begin() + static_cast<std::ptrdiff_t>(c.pos),
                 file.begin() + static_cast<std::ptrdiff_t>(c.pos + c.len));
    const Patch patches[] = {kGuarded};
    ASSERT_TRUE(mp4_apply_patches(patches, c.pos, buffer).has_value());
    EXPECT_EQ(buffer, Bytes(patched.begin() + static_cast<std::ptrdiff_t>(c.pos),
                            patched.begin() + static_cast<std::ptrdiff_t>(c.pos + c.len)));
  }
}

TEST(Mp4Serve, MismatchesAreFoundInsideTheRangeOnly) {
  // Two bytes of the same window are wrong, so the reported offset shows which of them the range
  // let the code see, and that the lowest one wins.
  Bytes file = patch_fixture();
  file[97] = 0x01;  // a guard byte changed on disk
  file[102] = 'X';  // and a byte of the code
  const Patch patches[] = {kGuarded};
  struct Case {
    std::uint64_t pos;
    std::size_t len;
    std::optional<std::uint64_t> mismatch;
  };
  // {0, 200} covers both changes and reports 97. {98, 5} covers 98 to 102, so the bad guard byte
  // at 97 goes unnoticed and 102 is reported; that is an offset in the file, not index 4 of the
  // buffer. The first two ranges end at 95 and start at 104, so they compare nothing and succeed.
  const std::vector<Case> cases = {{0, 96, std::nullopt}, {104, 96, std::nullopt}, {0, 200, 97},
                                   {98, 5, 102},          {102, 1, 102},           {97, 1, 97}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pos << "+" << c.len);
    Bytes buffer(file.begin() + static_cast<std::ptrdiff_t>(c.pos),
                 file.begin() + static_cast<std::ptrdiff_t>(c.pos + c.len));
    auto r = mp4_apply_patches(patches, c.pos, buffer);
    if (c.mismatch) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().offset, *c.mismatch);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

TEST(Mp4Serve, WindowEdges) {
  // A guarded patch below offset 4 can never match, whatever the range.
  const Patch low[] = {{2, fourcc("abcd"), fourcc("wxyz"), Fourcc{}}};
  Bytes buffer(16, 0);
  // The guard of a patch at 2 would have to start two bytes before the file. The range 1000 to
  // 1015 is nowhere near it, yet the call fails and reports the patch's own offset.
  auto r = mp4_apply_patches(low, 1000, buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().offset, 2u);

  // Without a guard only the four bytes of the code are compared.
  const Patch unguarded[] = {{4, fourcc("abcd"), fourcc("wxyz"), std::nullopt}};
  // The four nines stand where a guard would be. They match no expected value and come through
  // unchanged.
  Bytes bytes = cat({Bytes{9, 9, 9, 9}, text("abcd")});
  ASSERT_TRUE(mp4_apply_patches(unguarded, 0, bytes).has_value());
  EXPECT_EQ(bytes, cat({Bytes{9, 9, 9, 9}, text("wxyz")}));

  // Ranges and windows at the top of the offset space saturate instead of wrapping.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // This code would end past the largest 64-bit offset. If its end wrapped to a small number, the
  // patch would seem to lie outside the range and the 'a' below would not become 'w'.
  const Patch high[] = {{top - 1, fourcc("abcd"), fourcc("wxyz"), std::nullopt}};
  Bytes tail{'a'};
  ASSERT_TRUE(mp4_apply_patches(high, top - 1, tail).has_value());
  EXPECT_EQ(tail, Bytes{'w'});
  // The range covers top - 20 to top - 13 and so stops short of the patch. Its zeros are not
  // "abcd", so comparing them by mistake would give a mismatch.
  Bytes far(8, 0);
  EXPECT_TRUE(mp4_apply_patches(high, top - 20, far).has_value());
}

// Runs planning and serving together: the planner reads the file and yields a Patched plan, and
// the reader built from that plan must return the same file with only the sample entry's code
// changed from avc3 to avc1.
TEST(Mp4Serve, PatchedFileServesThePlannedFile) {
  const Bytes file = mp4_file(
      moov({video_track({visual_entry("avc3", {avcc({Bytes{0x67, 1}}, {Bytes{0x68, 1}})})})}));
  auto source = std::make_shared<SparseFile>(file);
  auto plan = mp4_plan_file(*source, kMp4Limits);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->kind, PlanKind::Patched);
  PatchedFile patched(source, std::make_shared<const PatchPlan>(*plan));
  // A patch swaps four bytes for four, so the length and the place of all other data stay as they
  // were.
  EXPECT_EQ(patched.len(), file.size());

  Bytes expected = file;
  std::copy_n("avc1", 4, expected.begin() + static_cast<std::ptrdiff_t>(find_type(file, "avc3")));
  Bytes all(file.size());
  ASSERT_TRUE(patched.read_exact_at(0, all).has_value());
  EXPECT_EQ(all, expected);
  // Byte by byte, every range that cuts the code.
  for (std::uint64_t at = 0; at < file.size(); ++at) {
    Bytes one(1);
    ASSERT_TRUE(patched.read_exact_at(at, one).has_value());
    ASSERT_EQ(one[0], expected[at]) << at;
  }
  // The inner file's errors come back unchanged.
  Bytes past(2);
  // The read asks for two bytes where one is left. The text is the source's own, so the patched
  // reader must not reword it.
  auto r = patched.read_exact_at(file.size() - 1, past);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read past the end of the file");
}

TEST(Mp4Serve, FileOfAnotherLengthIsRefusedWithoutReading) {
  const Bytes file = patch_fixture();
  // One extra byte makes the file 201 long while the plan was made for 200.
  auto grown = std::make_shared<SparseFile>(cat({file, Bytes{0}}));
  PatchPlan plan;
  plan.file_size = file.size();
  plan.kind = PlanKind::Patched;
  plan.patches = {kGuarded};
  PatchedFile patched(grown, std::make_shared<const PatchPlan>(plan));
  Bytes buffer(10);
  // Bytes 40 to 49 lie far from the window and would match, so only the length can make this read
  // fail. The error names the start of the read, 40, as there is no single differing byte to point
  // at.
  auto r = patched.read_exact_at(40, buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(patch_mismatch_of(r.error()), PatchMismatch{40});
  EXPECT_EQ(r.error().text(),
            "file bytes at offset 40 differ from the patch plan (the file changed)");
  // A read count of zero proves that the length is compared before the source is touched.
  EXPECT_EQ(grown->reads(), 0u);

  // A changed byte inside a window fails at that byte; other reads still succeed.
  Bytes changed = file;
  // The length stays at 200, so the length test passes and the comparison of the window has to
  // find this byte.
  changed[101] = 0;
  PatchedFile edited(std::make_shared<SparseFile>(changed),
                     std::make_shared<const PatchPlan>(plan));
  Bytes around(16);
  r = edited.read_exact_at(90, around);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(patch_mismatch_of(r.error()), PatchMismatch{101});
  // Bytes 110 to 119 miss the window [96, 104), so a plan that no longer fits there does not block
  // them.
  EXPECT_TRUE(edited.read_exact_at(110, buffer).has_value());
  // An error that came from errno carries no mismatch, which lets a caller tell a failing disk
  // from a changed file.
  EXPECT_FALSE(patch_mismatch_of(IoError::from_errno(EIO)));
}

// A stored file that says its bytes lie in a descriptor, as an opened real file does.
class StoredFile final : public fs::RandomAccessFile {
 public:
  explicit StoredFile(Bytes bytes) : inner_(std::move(bytes)) {}
  std::uint64_t len() const override { return inner_.len(); }
  fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) const override {
    return inner_.read_exact_at(offset, buffer);
  }
  // The descriptor's offsets equal the file's and the whole length is granted, so any shorter run
  // or fd of -1 seen in the test comes from PatchedFile.
  fs::ByteRun byte_run(std::uint64_t offset, std::uint64_t length) const override {
    return {kFd, offset, length};
  }
  // Nothing here reads through this number. The test compares it and takes the stored bytes from
  // its own copy of the file.
  static constexpr int kFd = 7;

 private:
  SparseFile inner_;
};

// The runs of a range tile it: the stored ones are the file's own bytes, the patched
// span (guards included) is read, so that the whole equals the patched reader's bytes.
TEST(Mp4Serve, ByteRunsSendStoredBytesAndReadThePatchedSpan) {
  const Bytes file = cat({patch_fixture(), patch_fixture()});
  // The second copy of the fixture puts its code at 300. Guard bytes stand at 296 too, but this
  // patch has no guard and covers only 300 to 303.
  const Patch second{300, fourcc("abcd"), fourcc("wxyz"), std::nullopt};
  PatchPlan plan;
  plan.file_size = file.size();
  plan.kind = PlanKind::Patched;
  plan.patches = {kGuarded, second};
  auto stored = std::make_shared<StoredFile>(file);
  PatchedFile patched(stored, std::make_shared<const PatchPlan>(plan));
  Bytes expected(file.size());
  // The patched reader itself supplies the expected bytes, so what is tested is that runs and
  // reads agree.
  ASSERT_TRUE(patched.read_exact_at(0, expected).has_value());

  struct Case {
    std::uint64_t pos;
    std::uint64_t len;
    // The runs expected for the range. The span reaches from the first guard to the end of the
    // last code and includes the unpatched bytes between them. {0, 400} gives 96 stored, 208 read
    // and 96 stored bytes, so 3; {303, 97} gives one read byte and 96 stored, so 2.
    std::size_t runs;
  };
  // The patched span is [96, 304).
  const std::vector<Case> cases = {{0, 400, 3}, {0, 96, 1},   {0, 97, 2},   {96, 208, 1},
                                   {100, 4, 1}, {303, 97, 2}, {304, 96, 1}, {50, 300, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pos << "+" << c.len);
    Bytes sent;
    std::size_t runs = 0;
    // The loop moves on only by the length of each run, so the check for a length above zero also
    // keeps it from running forever.
    for (std::uint64_t at = c.pos; at < c.pos + c.len;) {
      const auto run = patched.byte_run(at, c.pos + c.len - at);
      ASSERT_GT(run.length, 0u);
      ASSERT_LE(run.length, c.pos + c.len - at);
      Bytes piece(run.length);
      // A descriptor of zero or more means the bytes can be sent from the stored file as they are;
      // a negative one means they must go through read_exact_at, which applies the patches.
      if (run.fd >= 0) {
        ASSERT_EQ(run.fd, StoredFile::kFd);
        // Patches never shift bytes, so a stored run has the same offset in the descriptor as in
        // the served file.
        ASSERT_EQ(run.fd_offset, at);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), run.length, piece.begin());
      } else {
        ASSERT_TRUE(patched.read_exact_at(at, piece).has_value());
      }
      sent.insert(sent.end(), piece.begin(), piece.end());
      at += run.length;
      ++runs;
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(sent, Bytes(expected.begin() + static_cast<std::ptrdiff_t>(c.pos),
                          expected.begin() + static_cast<std::ptrdiff_t>(c.pos + c.len)));
  }

  // A file no longer of the planned size sends nothing as stored: every read then fails.
  PatchedFile grown(std::make_shared<StoredFile>(cat({file, Bytes{0}})),
                    std::make_shared<const PatchPlan>(plan));
  // With the planned size this range would be a stored run, as {0, 96} shows. The full length
  // still comes back, so a caller goes on to the read and gets its error there.
  EXPECT_EQ(grown.byte_run(0, 10).fd, -1);
  EXPECT_EQ(grown.byte_run(0, 10).length, 10u);
}

// The suffix goes inside the closing quote after a hyphen. A tag must be strong, quoted at both
// ends, and free of spaces, control characters and inner quotes. A character up to U+00FF may stay
// and keeps its UTF-8 bytes. A tag that already ends in the suffix is refused, so it is not added
// twice. The suffix may be 32 characters long, not 33, and may not be empty, start with a hyphen
// or hold a slash.
TEST(Mp4Serve, EntityTagWithSuffix) {
  struct Case {
    std::string tag;
    std::string suffix;
    std::optional<std::string> result;
  };
  const std::vector<Case> cases = {
      {"\"abc\"", "tag-v1", "\"abc-tag-v1\""},
      {"\"abc-tag-v1\"", "tag-v1", std::nullopt},
      {"\"\"", "tag-v1", "\"-tag-v1\""},
      {"\"a b\"", "tag-v1", std::nullopt},
      {"\"a\x01z\"", "tag-v1", std::nullopt},
      {"\"caf\xc3\xa9\"", "tag-v1", "\"caf\xc3\xa9-tag-v1\""},
      {"\"\xc4\x80\"", "tag-v1", std::nullopt},  // U+0100
      {"\"\xff\"", "tag-v1", std::nullopt},      // not UTF-8
      {"\"a\"b\"", "tag-v1", std::nullopt},
      {"W/\"abc\"", "tag-v1", std::nullopt},
      {"\"", "tag-v1", std::nullopt},
      {"\"abc\"", std::string(32, 'a'), "\"abc-" + std::string(32, 'a') + "\""},
      {"\"abc\"", std::string(33, 'a'), std::nullopt},
      {"\"abc\"", "-v1", std::nullopt},
      {"\"abc\"", "", std::nullopt},
      {"\"abc\"", "v1.2_x-y", "\"abc-v1.2_x-y\""},
      {"\"abc\"", "v/1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.suffix);
    EXPECT_EQ(etag_with_suffix(c.tag, c.suffix), c.result);
  }
}

// These variants follow other rules than etag_with_suffix: a space inside the tag is accepted, an
// empty tag is refused, and a tag that already ends in the suffix gets it a second time.
TEST(Mp4Serve, AudioEntityTags) {
  struct Case {
    std::string tag;
    std::optional<std::string> audio;
  };
  const std::vector<Case> cases = {
      {"\"a b\"", "\"a b-audio-v1\""},
      {"\"\"", std::nullopt},
      {"\"a\"b\"", std::nullopt},
      {"abc", std::nullopt},
      {"\"x-audio-v1\"", "\"x-audio-v1-audio-v1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(etag_audio_variant(c.tag), c.audio);
  }
  EXPECT_EQ(etag_audio_tc_variant("\"v\""), "\"v-audio-tc-v1\"");
  EXPECT_EQ(etag_audio_tc_variant("\"\""), std::nullopt);
}

}  // namespace
}  // namespace ferrun_core::mp4::serve_test
