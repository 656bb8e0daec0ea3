// The firewall fix's scripts, their encoding and the outcome mapping.
#include "ferrun_gui/shell/firewall.hpp"

#include <array>

#include "ferrun_core/utf8.hpp"
#include "ferrun_gui/shell/platform/powershell.hpp"
#include "ferrun_server/diagnostics/firewall.hpp"

namespace ferrun_gui {

namespace {

// Builds two nested PowerShell scripts and turns the exit code of running them into an outcome.
// The inner script deletes and re-adds each named netsh rule; it is encoded and embedded in the
// outer script, which starts it elevated and is itself encoded as the last launch argument. The
// exit code comes back the same way: inner script, outer script, launcher, then
// firewall_fix_outcome. No state is kept between calls.
constexpr std::string_view kNetshPrefix = "netsh ";
// PowerShell's stop-parsing token: the rest of the line reaches netsh as written.
constexpr std::string_view kNetshVerbatim = "netsh --% ";

std::vector<std::uint8_t> utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  const auto unit = [&](std::uint16_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto decoded = ferrun_core::utf8::decode(text, pos);
    pos += decoded.len;
    const char32_t cp = decoded.cp;
    if (cp < 0x10000) {
      unit(static_cast<std::uint16_t>(cp));
    } else {
      // Code points above U+FFFF need a surrogate pair. U+1F600 gives v = 0xF600, so the units are
      // 0xD83D and 0xDE00, stored as the bytes 3D D8 00 DE.
      const char32_t v = cp - 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes left over still make four characters, filled up with "=". The letter "A" in
  // UTF-16LE is 41 00, so rest is 2 and the result is "QQA=".
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

// The text between the double quotes of the first `name="`, none without both quotes.
std::optional<std::string_view> rule_name(std::string_view command) {
  constexpr std::string_view kKey = "name=\"";
  const auto start = command.find(kKey);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + kKey.size();
  const auto end = command.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return command.substr(from, end - from);
}

}  // namespace

std::string powershell_encode(std::string_view script) {
  return base64(utf16le(script));
}

std::string firewall_fix_script_for(std::span<const std::string> commands) {
  std::string script;
  for (const std::string_view command : commands) {
    const auto name = rule_name(command);
    // Without a name there is nothing to delete by, so the whole command is left out, its add
    // included.
    if (!name) continue;
    // Deleting first keeps repeated runs from piling up rules of the same name. Its exit code is
    // not checked, because netsh also reports failure when no rule matched.
    script += "netsh --% advfirewall firewall delete rule name=\"";
    script += *name;
    script += "\"\n";
    script += kNetshVerbatim;
    // The prefix is cut because kNetshVerbatim already supplies "netsh" in front.
    script += command.starts_with(kNetshPrefix) ? command.substr(kNetshPrefix.size()) : command;
    script += '\n';
    // This must start a new line: after "--%" PowerShell would hand it to netsh as arguments.
    script += "if ($LASTEXITCODE -ne 0) { exit $LASTEXITCODE }\n";
  }
  script += "exit 0\n";
  return script;
}

std::string firewall_fix_script(std::uint16_t port) {
  const auto commands = ferrun_server::diagnostics::firewall_allow_rule_command(port);
  return firewall_fix_script_for(commands);
}

std::vector<std::string> firewall_fix_args(std::uint16_t port) {
  std::string outer = "try {\n";
  outer +=
      "$p = Start-Process -FilePath powershell.exe -Verb RunAs -Wait -PassThru -WindowStyle "
      "Hidden -ArgumentList '-NoProfile','-NonInteractive','-EncodedCommand','";
  // The Base64 alphabet has no single quote, so the encoded script cannot end the quoted argument
  // early.
  outer += powershell_encode(firewall_fix_script(port));
  outer += "'\n";
  // $p exists because of -PassThru, and its exit code is final because of -Wait.
  outer += "exit $p.ExitCode\n";
  outer += "} catch { exit " + std::to_string(kExitCancelled) + " }\n";
  return {"-NoProfile", "-NonInteractive", "-WindowStyle",
          "Hidden",     "-EncodedCommand", powershell_encode(outer)};
}

FirewallFixOutcome firewall_fix_outcome(std::optional<std::int32_t> exit_code) {
  // An empty optional equals no number, so a missing exit code falls through to Failed with none.
  if (exit_code == 0) return {FirewallFixOutcome::Applied{}};
  if (exit_code == kExitCancelled) return {FirewallFixOutcome::Cancelled{}};
  return {FirewallFixOutcome::Failed{exit_code}};
}

std::expected<FirewallFixOutcome, ferrun_core::IoError> firewall_fix_run_with(
    PowerShellLauncher& launcher, std::uint16_t port) {
  auto code = launcher.run(firewall_fix_args(port));
  if (!code) return std::unexpected(std::move(code.error()));
  return firewall_fix_outcome(*code);
}

std::expected<FirewallFixOutcome, ferrun_core::IoError> firewall_fix_run(std::uint16_t port) {
  platform::NoPowerShell launcher;
  return firewall_fix_run_with(launcher, port);
}

}  // namespace ferrun_gui
