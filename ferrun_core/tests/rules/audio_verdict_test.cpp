// Which audio streams play unchanged, which are converted to what, and the refusal.
#include "ferrun_core/rules/audio_verdict.hpp"

#include <gtest/gtest.h>

namespace ferrun_core::rules::audio_verdict_test {
namespace {

using V = AudioVerdict;

// Leaves language, sample rate and bit rate empty, so the verdicts below rest on the codec and the
// channel count alone.
probe::AudioInfo stream(std::string codec, std::uint32_t channels = 2) {
  return probe::AudioInfo{std::move(codec), channels, std::nullopt, std::nullopt, std::nullopt};
}

// Expects the name already in upper case. The tests pass it that way so that the upper-casing is
// done by the code under test and not repeated here.
std::string refusal(const std::string& upper) {
  return "the " + upper +
         " audio cannot be played on Apple Vision Pro, and converting audio is turned off in the "
         "settings";
}

TEST(AudioVerdict, SingleStream) {
  struct Case {
    std::string codec;
    std::uint32_t channels;
    bool transcode;
    std::expected<V, std::string> expected;
  };
  // Codecs that play directly ignore the switch. For the others, up to two channels become AAC and
  // three or more become E-AC-3, with an unknown count of 0 going to AAC. Codec names match by
  // exact case, so "AAC" is converted or refused. In the last row just the ASCII t is raised and
  // the accented bytes stay as they are.
  const std::vector<Case> cases = {
      {"aac", 2, false, V::Direct},
      {"ac3", 6, false, V::Direct},
      {"eac3", 8, false, V::Direct},
      {"alac", 2, true, V::Direct},
      {"mp3", 1, false, V::Direct},
      {"flac", 2, true, V::ConvertAac},
      {"flac", 0, true, V::ConvertAac},
      {"flac", 3, true, V::ConvertEac3},
      {"dts", 6, true, V::ConvertEac3},
      {"AAC", 2, true, V::ConvertAac},
      {"mp3float", 2, true, V::ConvertAac},
      {"unknown", 0, true, V::ConvertAac},
      {"unknown", 2, false, std::unexpected(refusal("UNKNOWN"))},
      {"dts", 6, false, std::unexpected(refusal("DTS"))},
      {"AAC", 2, false, std::unexpected(refusal("AAC"))},
      {"pcm_s24le", 2, false, std::unexpected(refusal("PCM_S24LE"))},
      {"\xc3\xa9t\xc3\xa9", 2, false, std::unexpected(refusal("\xc3\xa9T\xc3\xa9"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.channels) + (c.transcode ? " on" : " off"));
    EXPECT_EQ(audio_stream_verdict(stream(c.codec, c.channels), c.transcode), c.expected);
  }
}

TEST(AudioVerdict, WalkStopsAtTheFirstRefusal) {
  struct Case {
    std::vector<probe::AudioInfo> streams;
    bool transcode;
    std::expected<std::vector<V>, std::string> expected;
  };
  // No streams give an empty list with the switch on or off, not an error. One refusal replaces
  // the whole result: with aac then dts and conversion off, the Direct already found for aac is
  // lost. With truehd then dts, the message names truehd, the earlier one.
  const std::vector<Case> cases = {
      {{}, false, std::vector<V>{}},
      {{}, true, std::vector<V>{}},
      {{stream("aac"), stream("dts", 6)}, true, std::vector<V>{V::Direct, V::ConvertEac3}},
      {{stream("aac"), stream("dts", 6)}, false, std::unexpected(refusal("DTS"))},
      {{stream("truehd", 8), stream("dts", 6)}, false, std::unexpected(refusal("TRUEHD"))},
      {{stream("opus", 2), stream("eac3", 6), stream("flac", 1)},
       true,
       std::vector<V>{V::ConvertAac, V::Direct, V::ConvertAac}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(audio_stream_verdicts_collect(cases[i].streams, cases[i].transcode),
              cases[i].expected);
  }
}

}  // namespace
}  // namespace ferrun_core::rules::audio_verdict_test
