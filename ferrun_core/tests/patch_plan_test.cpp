/*
 * Pins the JSON text of patches and patch plans in both directions. Records are written and
 * compared with exact text, then read back and compared with the original, while malformed texts
 * must fail with a fixed message. Reading checks the form of each field but not whether the fields
 * agree with each other. Enum names and one enum position are pinned as well, since stored plans
 * depend on the names.
 */
#include "ferrun_core/patch_plan.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::patch_plan_test {
namespace {

using json::read_json;
using json::to_json;

// A missing guard, a null guard and a three-element array all read as no guard, but writing has
// one form only: the field is dropped.
TEST(PatchPlan, PatchGuardIsLeftOutWhenAbsent) {
  Patch p{100, fourcc("hev1"), fourcc("hvc1"), std::nullopt};
  EXPECT_EQ(to_json(p), R"({"offset":100,"old":"hev1","new":"hvc1"})");
  EXPECT_EQ(*read_json<Patch>(to_json(p)), p);
  EXPECT_FALSE(read_json<Patch>(R"({"offset":1,"old":"abcd","new":"abcd","guard":null})")->guard);
  EXPECT_FALSE(read_json<Patch>(R"([1,"abcd","abcd"])")->guard);

  // These bytes are 0x12C, or 300, written as eight lower-case digits with leading zeros.
  // Upper-case digits are accepted on reading and give the same bytes.
  p.guard = Fourcc{0x00, 0x00, 0x01, 0x2C};
  EXPECT_EQ(to_json(p), R"({"offset":100,"old":"hev1","new":"hvc1","guard":"0000012c"})");
  auto upper = read_json<Patch>(R"({"offset":100,"old":"hev1","new":"hvc1","guard":"0000012C"})");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(*upper, p);
}

TEST(PatchPlan, FourccAndGuardTexts) {
  // The texts fail by length (3 and 9), by a letter past f, by a sign that a number parser might
  // accept, and by a two-byte character that brings the text to eight bytes but only seven
  // characters.
  const std::vector<std::string> bad_guards = {"000", "000000000", "0000012g", "+0000012",
                                               "000001\xc3\xa9"};
  for (const auto& g : bad_guards) {
    SCOPED_TRACE(g);
    auto r = read_json<Patch>(R"({"offset":1,"old":"abcd","new":"abcd","guard":")" + g + "\"}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "a guard is exactly 8 hex digits");
  }
  // The last text is four bytes long but three characters, so counting bytes alone would let it
  // through.
  for (const std::string old : {"abc", "abcde", "ab\xc3\xa9"}) {
    SCOPED_TRACE(old);
    auto r = read_json<Patch>(R"({"offset":1,"old":")" + old + R"(","new":"abcd"})");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "a fourcc is exactly 4 ASCII characters");
  }
  // "?" written for an unprintable byte reads back as "?".
  auto r = read_json<Patch>(R"({"offset":1,"old":"avc?","new":"abcd"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->old_bytes, fourcc("avc?"));
  // Writing is lossy here: the zero byte becomes "?", and reading that gives a real question mark,
  // so a code with such a byte does not survive a round trip.
  EXPECT_EQ(fourcc_to_string(Fourcc{0x61, 0x76, 0x63, 0x00}), "avc?");
}

TEST(PatchPlan, RoundTripAndLenientInvariants) {
  // Kind and reason are left at their defaults, which the text below shows to be "none" and
  // "no_patch_needed". Unlike a patch's guard, an absent patch_id is written, as null.
  PatchPlan none;
  none.file_size = 5000;
  none.entries.push_back({1, 0, 640, "avc1", EntryAction::Keep});
  const auto text = to_json(none);
  EXPECT_EQ(
      text,
      R"({"file_size":5000,"kind":"none","reason":"no_patch_needed","patch_id":null,"patches":[],"entries":[{"track":1,"entry":0,"offset":640,"fourcc":"avc1","action":"keep"}]})");
  EXPECT_EQ(*read_json<PatchPlan>(text), none);

  // Invariants are not tested on reading.
  auto patched = read_json<PatchPlan>(
      R"({"file_size":1,"kind":"patched","reason":"tag_rewrite","patches":[],"entries":[]})");
  ASSERT_TRUE(patched.has_value());
  EXPECT_FALSE(patched->patch_id.has_value());
  // Only patch_id may be missing; a plan without entries is an error, even though an empty list is
  // fine.
  EXPECT_EQ(read_json<PatchPlan>(
                R"({"file_size":1,"kind":"patched","reason":"tag_rewrite","patches":[]})")
                .error()
                .message,
            "missing field `entries`");
  // The array form has to hold all six elements, while a patch's array may stop before the guard.
  EXPECT_EQ(read_json<PatchPlan>(R"([1,"none","no_video_track"])").error().message,
            "invalid length 3, expected struct PatchPlan with 6 elements");
  auto reason = read_json<PatchPlan>(
      R"({"file_size":1,"kind":"none","reason":"No_Video_Track","patches":[],"entries":[]})");
  ASSERT_FALSE(reason.has_value());
  // Variant names are case-sensitive. Only the start of the message is compared, so the rest of
  // the list of reasons is not pinned here.
  EXPECT_TRUE(reason.error().message.starts_with(
      "unknown variant `No_Video_Track`, expected one of `no_patch_needed`"));

  PatchPlan p;
  p.file_size = 1 << 20;
  p.kind = PlanKind::Patched;
  p.reason = PlanReason::TagRewrite;
  p.patch_id = std::string(kPatchId);
  p.patches.push_back({644, fourcc("hev1"), fourcc("hvc1"), Fourcc{0, 0, 0, 0xA6}});
  p.entries.push_back({2, 0, 644, "hev1", EntryAction::Patch});
  auto back = read_json<PatchPlan>(to_json(p));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, p);
  // Equality after a round trip would also hold for another guard format used both ways, so the
  // text itself is checked.
  EXPECT_NE(to_json(p).find(R"("guard":"000000a6")"), std::string::npos);
}

TEST(PatchPlan, EnumNamesFollowDeclarationOrder) {
  EXPECT_EQ(json::enum_name(PlanReason::EncryptedVideo), "encrypted_video");
  EXPECT_EQ(json::enum_name(PlanReason::NotAnMp4), "not_an_mp4");
  EXPECT_EQ(json::enum_name(PlanKind::NeedsRemux), "needs_remux");
  // The number pins the position, so a reason inserted earlier in the enum shows up here.
  EXPECT_EQ(static_cast<int>(PlanReason::EncryptedVideo), 19);
}

}  // namespace
}  // namespace ferrun_core::patch_plan_test
