// The firewall fix: the inner script's lines, the encoded outer script decoded back, and
// the outcome of each exit code.
#include "ferrun_gui/shell/firewall.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "ferrun_gui/shell/platform/powershell.hpp"

namespace ferrun_gui::firewall_test {
namespace {

// Decodes independently of the encoder under test. Every character adds six bits to acc, and a
// byte is taken whenever eight are there: "QQA=" gives 16, 16, 0, which is 0x41 after the second
// character and 0x00 after the third.
std::vector<std::uint8_t> from_base64(std::string_view text) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  EXPECT_EQ(text.size() % 4, 0u);
  for (const char c : text) {
    // Padding ends the data; the two or four bits left over carry nothing and are dropped.
    if (c == '=') break;
    const auto v = alphabet.find(c);
    EXPECT_NE(v, std::string_view::npos) << "not Base64: " << c;
    // acc is never cleared. At most 12 of its low bits are still needed, and older ones shift out
    // at the top, which is well defined for an unsigned type.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// UTF-16LE back to UTF-8, pairing surrogates.
std::string from_utf16le(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::string out;
  // Appends one code point as one to four UTF-8 bytes, chosen by its range; the lead byte takes
  // the high bits and each following byte takes six.
  const auto put = [&](char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // The low byte comes first: 3D D8 is the unit 0xD83D.
    const char32_t unit = bytes[i] | (bytes[i + 1] << 8);
    // A high surrogate is joined with the next unit only if that unit is there in full; otherwise
    // it goes out as it stands.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      // Skips the second unit of the pair; the loop's own step skips the first.
      i += 2;
    } else {
      put(unit);
    }
  }
  return out;
}

std::string decode(std::string_view encoded) {
  return from_utf16le(from_base64(encoded));
}

// Also checks that the script ends with a line feed and contains no carriage return. As getline
// ignores the final line feed, no empty last line appears in the result.
std::vector<std::string> lines_of(const std::string& text) {
  EXPECT_TRUE(text.ends_with('\n'));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(PowerShellEncode, KnownForms) {
  const struct {
    std::string_view script;
    std::string_view encoded;
  } cases[] = {
      {"", ""},
      {"A", "QQA="},                     // one unit: two bytes, one pad
      {"ab", "YQBiAA=="},                // four bytes, two pads
      {"abc", "YQBiAGMA"},               // six bytes, no pad
      {"\xC3\xA9", "6QA="},              // é, U+00E9
      {"\xF0\x9F\x98\x80", "PdgA3g=="},  // U+1F600 as the pair D83D DE00
      {"\xFF", "/f8="},                  // an invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(powershell_encode(c.script), c.encoded);
  }
}

TEST(PowerShellEncode, RoundTripsEveryPlane) {
  // ASCII, two characters of three UTF-8 bytes, and U+2000B, which needs a surrogate pair in
  // UTF-16.
  const std::string script = "exit 0\n\xE6\x9D\xB1\xE4\xBA\xAC \xF0\xA0\x80\x8B ~?>";
  EXPECT_EQ(decode(powershell_encode(script)), script);
}

TEST(FirewallFix, InnerScriptForTheDefaultPort) {
  // Every rule is deleted before it is added, so a second run leaves no duplicates. The exit code
  // is checked only after an add, since a delete fails when there is no such rule yet. After --%
  // PowerShell passes the rest of the line on unparsed. The Bonjour rule uses 5353, not the port
  // asked for.
  const std::vector<std::string> expected = {
      R"x(netsh --% advfirewall firewall delete rule name="Quorvel Server (LAN streaming) (TCP)")x",
      R"x(netsh --% advfirewall firewall add rule name="Quorvel Server (LAN streaming) (TCP)" dir=in action=allow protocol=TCP localport=47800 profile=private,domain)x",
      "if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }",
      R"x(netsh --% advfirewall firewall delete rule name="Quorvel Server (LAN streaming) (UDP)")x",
      R"x(netsh --% advfirewall firewall add rule name="Quorvel Server (LAN streaming) (UDP)" dir=in action=allow protocol=UDP localport=47800 profile=private,domain)x",
      "if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }",
      R"x(netsh --% advfirewall firewall delete rule name="Quorvel Server (LAN streaming) (Bonjour)")x",
      R"x(netsh --% advfirewall firewall add rule name="Quorvel Server (LAN streaming) (Bonjour)" dir=in action=allow protocol=UDP localport=5353 profile=private,domain)x",
      "if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }",
      "exit 0",
  };
  EXPECT_EQ(lines_of(firewall_fix_script(47800)), expected);
}

TEST(FirewallFix, CommandsWithoutANameOrPrefix) {
  // The first two have no complete quoted name and are left out entirely, as no delete line could
  // be formed for them. The third lacks the netsh prefix but is kept, and title="x" is not
  // mistaken for its name.
  const std::vector<std::string> commands = {
      "netsh advfirewall firewall add rule name=Unquoted dir=in",
      "netsh advfirewall firewall add rule name=\"Open only",
      "add rule title=\"x\" name=\"Bare\" dir=in",
  };
  const std::vector<std::string> expected = {
      R"x(netsh --% advfirewall firewall delete rule name="Bare")x",
      R"x(netsh --% add rule title="x" name="Bare" dir=in)x",
      "if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }",
      "exit 0",
  };
  EXPECT_EQ(lines_of(firewall_fix_script_for(commands)), expected);
  // With no commands the script is still valid and reports success.
  EXPECT_EQ(firewall_fix_script_for({}), "exit 0\n");
}

TEST(FirewallFix, OuterArgumentsDecodeToTheOuterScript) {
  const auto args = firewall_fix_args(47800);
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                                      "-EncodedCommand"}));
  const auto outer = lines_of(decode(args[5]));
  ASSERT_EQ(outer.size(), 4u);
  EXPECT_EQ(outer[0], "try {");
  EXPECT_EQ(outer[2], "exit $p.ExitCode");
  // If Start-Process throws, the script exits with 1223, the code that firewall_fix_run_with
  // reports as Cancelled. Otherwise the line before passes on the elevated process's own code.
  EXPECT_EQ(outer[3], "} catch { exit 1223 }");

  // -Wait and -PassThru are both needed for the exit code: one holds the script until the process
  // has ended, the other returns the object that $p.ExitCode is read from.
  const std::string_view head =
      "$p = Start-Process -FilePath powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle "
      "Hidden -ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','";
  ASSERT_TRUE(outer[1].starts_with(head)) << outer[1];
  ASSERT_TRUE(outer[1].ends_with('\''));
  // What lies between the head and the closing quote, hence the extra 1. Base64 has no single
  // quote, so the text cannot end the PowerShell literal early.
  const auto inner =
      std::string_view(outer[1]).substr(head.size(), outer[1].size() - head.size() - 1);
  EXPECT_EQ(decode(inner), firewall_fix_script(47800));
}

using ferrun_gui::FirewallFixOutcome;
using ferrun_gui::PowerShellLauncher;

// Starts no process: it keeps the arguments it was given and returns the result set in the
// constructor.
class ScriptedLauncher final : public PowerShellLauncher {
 public:
  explicit ScriptedLauncher(std::expected<std::optional<std::int32_t>, ferrun_core::IoError> r)
      : result(std::move(r)) {}
  std::expected<std::optional<std::int32_t>, ferrun_core::IoError> run(
      const std::vector<std::string>& a) override {
    args = a;
    return result;
  }
  std::expected<std::optional<std::int32_t>, ferrun_core::IoError> result;
  std::vector<std::string> args;
};

TEST(FirewallFix, OutcomeOfEachExitCode) {
  using O = FirewallFixOutcome;
  // Only 0 and 1223 have a meaning of their own. Any other code is kept unchanged in Failed,
  // negative ones included, and a run without a code is Failed with none, not a success.
  const struct {
    std::optional<std::int32_t> code;
    O outcome;
  } cases[] = {
      {0, {O::Applied{}}},
      {1223, {O::Cancelled{}}},
      {1, {O::Failed{1}}},
      {-1073741510, {O::Failed{-1073741510}}},
      {std::nullopt, {O::Failed{std::nullopt}}},
  };
  for (const auto& c : cases) {
    // -999 is only a label in the trace for the case without a code.
    SCOPED_TRACE(c.code.value_or(-999));
    ScriptedLauncher launcher(c.code);
    const auto outcome = firewall_fix_run_with(launcher, 48000);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(launcher.args, firewall_fix_args(48000));
  }
}

TEST(FirewallFix, StartFailureAndThisSystem) {
  // A PowerShell that could not be started is an error of the call itself, separate from the
  // Failed outcome, which needs a run.
  ScriptedLauncher launcher(std::unexpected(ferrun_core::IoError::from_errno(ENOENT)));
  const auto failed = firewall_fix_run_with(launcher, 47800);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ferrun_core::IoKind::NotFound);

  // Without an injected launcher, the platform's own is used, which on this system reports
  // Unsupported.
  const auto here = firewall_fix_run(47800);
  ASSERT_FALSE(here.has_value());
  EXPECT_EQ(here.error().kind(), ferrun_core::IoKind::Unsupported);
  EXPECT_EQ(here.error().text(), platform::kFirewallFixUnavailable);
}

}  // namespace
}  // namespace ferrun_gui::firewall_test
