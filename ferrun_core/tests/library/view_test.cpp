// The library view records: an item's state from its parts, URL paths and the exact
// JSON written for each record.
#include "ferrun_core/library/view.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ferrun_core::library::view_test {
namespace {

// Builds view records by hand, serialises them and compares the text with literal JSON, so a
// changed key, key order, number format or null shows up as a failure. Other tests reduce lists of
// part states to one item state, or read a rectangle back from its own text. The two ids are
// shared because their text is repeated inside the expected paths and records. Both literals must
// parse, since the results are dereferenced unchecked during static initialisation.
const ItemId kItem = *ItemId::parse("i_abcdefghijklmnop");
const PartId kPart = *PartId::parse("p_qrstuvwxyz234567");

// Sets just the members that item_state_from_parts is tested on; the others keep their defaults.
LibraryPart part_in(ItemState state, std::optional<std::string> detail) {
  return LibraryPart{.id = kPart, .state = state, .state_detail = std::move(detail)};
}

// Across the cases the winning state ranks Settling, Error, Unsupported, Processing, then Ready,
// wherever it stands in the list. The detail comes from the first part in the winning state, even
// when that detail is absent: Error without one followed by Error "second" gives no detail. No
// parts at all counts as Ready, and a Ready part's detail is dropped.
TEST(ItemState, FromParts) {
  using S = ItemState;
  struct Case {
    std::vector<std::pair<S, std::optional<std::string>>> parts;
    StateWithDetail expected;
  };
  const std::vector<Case> cases = {
      {{}, {S::Ready, std::nullopt}},
      {{{S::Ready, "ignored"}}, {S::Ready, std::nullopt}},
      {{{S::Processing, "p"}, {S::Error, "e"}, {S::Settling, "s"}}, {S::Settling, "s"}},
      {{{S::Ready, std::nullopt}, {S::Unsupported, "u"}, {S::Processing, "p"}},
       {S::Unsupported, "u"}},
      {{{S::Unsupported, "u"}, {S::Error, std::nullopt}, {S::Error, "second"}},
       {S::Error, std::nullopt}},
      {{{S::Processing, "first"}, {S::Processing, "second"}}, {S::Processing, "first"}},
      {{{S::Settling, std::nullopt}, {S::Settling, "later"}}, {S::Settling, std::nullopt}},
  };
  for (const auto& c : cases) {
    std::vector<LibraryPart> parts;
    // The states joined in part order label a failing case, which the loop would otherwise leave
    // unidentified; the case without parts has an empty label.
    std::string trace;
    for (const auto& [state, detail] : c.parts) {
      parts.push_back(part_in(state, detail));
      trace += std::string(json::enum_name(state)) + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(item_state_from_parts(parts), c.expected);
  }
}

TEST(ViewRecords, UrlPaths) {
  EXPECT_EQ(thumb_url(kItem), "/v1/items/i_abcdefghijklmnop/thumb");
  EXPECT_EQ(media_url(kItem, kPart), "/v1/items/i_abcdefghijklmnop/parts/p_qrstuvwxyz234567/media");
  // A two-digit index shows that the number goes into the path as plain decimal.
  EXPECT_EQ(subtitle_url(kItem, kPart, 12),
            "/v1/items/i_abcdefghijklmnop/parts/p_qrstuvwxyz234567/subtitles/12");
}

TEST(ViewRecords, VideoSummaryNullsAndNonFiniteFps) {
  // Profile, bit rate, bit depth and pixel format are left unset to show that their keys are still
  // written, as null. The unset hdr comes out as "sdr" instead. JSON has no NaN, so fps must
  // become null too.
  VideoSummary v{.codec = "hevc",
                 .width = 3840,
                 .height = 2160,
                 .fps = std::nan(""),
                 .fps_num = 0,
                 .fps_den = 0};
  EXPECT_EQ(json::to_json(v),
            R"({"codec":"hevc","profile":null,"width":3840,"height":2160,"fps":null,)"
            R"("fps_num":0,"fps_den":0,"bit_rate_bps":null,"bit_depth":null,"hdr":"sdr",)"
            R"("pix_fmt":null})");
  // Infinity takes the same route as NaN; only the fps fragment is searched because nothing else
  // in the record changed.
  v.fps = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_json(v).find(R"("fps":null)"), std::string::npos);
}

TEST(ViewRecords, StereoInfoWithoutOptionals) {
  const StereoInfo s{.projection = Projection::Equirect180,
                     .fov_deg = 180,
                     .layout = StereoLayout::SbsHalf,
                     .swap_eyes = true,
                     .source = StereoSource::Filename,
                     .projection_source = StereoSource::Resolution,
                     .eye_width = 1920,
                     .eye_height = 1920};
  EXPECT_EQ(json::to_json(s),
            R"({"projection":"equirect_180","fov_deg":180,"layout":"sbs_half","swap_eyes":true,)"
            R"("source":"filename","projection_source":"resolution","eye_width":1920,)"
            R"("eye_height":1920,"needs_choice":false,"unsupported":null,"content_rect":null})");
}

TEST(ViewRecords, ContentRectReadsBackOnlyWhenFinite) {
  // These values are exact in binary, so the round trip can be compared with plain equality. Whole
  // numbers keep a decimal point in the text, as in 0.0.
  const ContentRect r{0.0, 0.125, 1.0, 0.75};
  EXPECT_EQ(json::to_json(r), R"({"x":0.0,"y":0.125,"w":1.0,"h":0.75})");
  EXPECT_EQ(json::read_json<ContentRect>(json::to_json(r)), r);
  // Writing is lossy here: the NaN width becomes null, and reading refuses null for a number
  // instead of restoring NaN. Column 22 is where that null starts in
  // {"x":0.0,"y":0.0,"w":null,"h":1.0}.
  const auto nan_w =
      json::read_json<ContentRect>(json::to_json(ContentRect{0, 0, std::nan(""), 1}));
  ASSERT_FALSE(nan_w.has_value());
  EXPECT_EQ(nan_w.error().text(), "invalid type: unit value, expected f64 at line 1 column 22");
  // The integers 0 and 1 are accepted for the floating-point members, so the absent h is what
  // fails.
  const auto missing = json::read_json<ContentRect>(R"({"x":0,"y":0,"w":1})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `h`");
}

// One item with every member set, and the exact text a client receives for it.
TEST(ViewRecords, LibraryItemFullText) {
  // The quotes in the file name and etag exercise string escaping, and the negative start time
  // exercises signed output. Index 0 with number 2 keeps the two apart, and fits the item below,
  // which lists number 1 as missing.
  LibraryPart part{
      .id = kPart,
      .index = 0,
      .number = 2,
      .file_name = "Trip \"B\".mkv",
      .added_ms = 1700000000000,
      .duration_sec = 62.5,
      .original_bytes = 123456789,
      .state = ItemState::Ready,
      .state_detail = std::nullopt,
      .video = VideoSummary{.codec = "h264",
                            .profile = "High",
                            .width = 1920,
                            .height = 1080,
                            .fps = 25.0,
                            .fps_num = 25,
                            .fps_den = 1,
                            .bit_rate_bps = 8000000,
                            .bit_depth = 8,
                            .hdr = HdrKind::Sdr,
                            .pix_fmt = "yuv420p"},
      .start_pts_us = -40000,
      .playable = PlayableInfo{.mode = ServingMode::Patched,
                               .bytes = 123456789,
                               .mime = "video/mp4",
                               .etag = "\"abc-tag-v1\"",
                               .reason = std::nullopt},
      .media_path = media_url(kItem, kPart),
      .subtitles = {SubtitleTrack{
          .index = 0, .language = "eng", .format = "srt", .path = subtitle_url(kItem, kPart, 0)}},
  };
  // One override is set so the object is written with its remaining keys null. The item's stereo
  // still says swap_eyes false, because serialising does not apply overrides.
  Overrides overrides;
  overrides.swap_eyes = true;
  // The sort time is one millisecond after the added time, so mixing up the two members would
  // change the text. The part is copied in, not moved, as it is serialised again on its own below.
  const LibraryItem item{
      .id = kItem,
      .revision = 9,
      .title = "Trip",
      .sort_ms = 1700000000001,
      .added_ms = 1700000000000,
      .state = ItemState::Ready,
      .state_detail = std::nullopt,
      .duration_sec = 62.5,
      .total_bytes = 123456789,
      .parts = {part},
      .missing_parts = {1},
      .video = part.video,
      .audio = {AudioSummary{.codec = "aac", .channels = 2, .language = std::nullopt}},
      .stereo = StereoInfo{.eye_width = 1920, .eye_height = 1080},
      .short_clip = false,
      .thumb_path = thumb_url(kItem),
      .overrides = overrides,
  };
  // Kept apart because the same summary appears twice, in the part and in the item.
  const std::string video =
      R"({"codec":"h264","profile":"High","width":1920,"height":1080,"fps":25.0,"fps_num":25,)"
      R"("fps_den":1,"bit_rate_bps":8000000,"bit_depth":8,"hdr":"sdr","pix_fmt":"yuv420p"})";
  const std::string part_text =
      R"({"id":"p_qrstuvwxyz234567","index":0,"number":2,"file_name":"Trip \"B\".mkv",)"
      R"("added_ms":1700000000000,"duration_sec":62.5,"original_bytes":123456789,)"
      R"("state":"ready","state_detail":null,"video":)" +
      video +
      R"(,"start_pts_us":-40000,"playable":{"mode":"patched","bytes":123456789,)"
      R"("mime":"video/mp4","etag":"\"abc-tag-v1\"","reason":null},)"
      R"("media_path":"/v1/items/i_abcdefghijklmnop/parts/p_qrstuvwxyz234567/media",)"
      R"("subtitles":[{"index":0,"language":"eng","format":"srt",)"
      R"("path":"/v1/items/i_abcdefghijklmnop/parts/p_qrstuvwxyz234567/subtitles/0"}]})";
  const std::string expected =
      R"({"id":"i_abcdefghijklmnop","revision":9,"title":"Trip","sort_ms":1700000000001,)"
      R"("added_ms":1700000000000,"state":"ready","state_detail":null,"duration_sec":62.5,)"
      R"("total_bytes":123456789,"parts":[)" +
      part_text + R"(],"missing_parts":[1],"video":)" + video +
      R"(,"audio":[{"codec":"aac","channels":2,"language":null}],)"
      R"("stereo":{"projection":"flat","fov_deg":null,"layout":"mono","swap_eyes":false,)"
      R"("source":"none","projection_source":"none","eye_width":1920,"eye_height":1080,)"
      R"("needs_choice":false,"unsupported":null,"content_rect":null},"short_clip":false,)"
      R"("thumb_path":"/v1/items/i_abcdefghijklmnop/thumb","overrides":{"layout":null,)"
      R"("swap_eyes":true,"projection":null,"fov_deg":null,"title":null,"split":null,)"
      R"("force_remux":null}})";
  // Whole-string equality also fixes the order of keys and the lack of whitespace.
  EXPECT_EQ(json::to_json(item), expected);

  // Writing a part directly must give the same text as the part nested in the item. The writer
  // appends to the string it was given, which is read here without any closing call.
  std::string via_writer;
  json::Writer w(via_writer);
  library_part_to_json(w, part);
  EXPECT_EQ(via_writer, part_text);
}

// Empty lists are written as [] and absent members as null; no key is left out. With no parts
// there are no nested records, so a fragment such as "duration_sec":null can only come from the
// item itself.
TEST(ViewRecords, EmptyListsAndAbsentMembers) {
  const LibraryItem item{.id = kItem, .title = "Empty"};
  const std::string text = json::to_json(item);
  for (const char* member :
       {R"("parts":[])", R"("missing_parts":[])", R"("audio":[])", R"("video":null)",
        R"("thumb_path":null)", R"("overrides":null)", R"("duration_sec":null)"}) {
    SCOPED_TRACE(member);
    EXPECT_NE(text.find(member), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ferrun_core::library::view_test
