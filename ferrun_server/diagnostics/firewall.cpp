// Reading the firewall listing and the category answer, matching the rules against the
// server's ports, and the rule command lines.
#include "ferrun_server/diagnostics/firewall.hpp"

#include <algorithm>
#include <charconv>

#include "ferrun_core/log.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_server::diagnostics {

namespace {

constexpr std::string_view kFirewallLog = "ferrun_server::diagnostics";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Bytes outside ASCII pass unchanged, so UTF-8 text stays intact whatever the locale.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the ASCII letters, lower-cased: what keys and words are compared by, so that
// spacing, punctuation and letters outside ASCII (as in "Öffentlich") do not matter.
std::string letters_lower(std::string_view text) {
  // "Lokaler Port" becomes "lokalerport", and "Öffentlich" becomes "ffentlich". Digits vanish too,
  // so numbers must be read from the raw value.
  std::string out;
  for (const char c : text) {
    if (is_ascii_letter(c)) out.push_back(ascii_lower(c));
  }
  return out;
}

// Unlike letters_lower this keeps spaces, digits and punctuation, which paths and whole phrases
// need.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

std::string_view trim(std::string_view s) {
  return ferrun_core::utf8::trim_white_space(s);
}

// Expects a word that has already been through letters_lower; the English and German spellings are
// compared exactly.
bool means_any(std::string_view word) {
  return word == "any" || word == "all" || word == "alle" || word == "beliebig";
}

// Lines at "\n", each without an "\r" before it.
template <class F>
void for_each_line(std::string_view text, F f) {
  // Empty text gives no call, and a closing "\n" gives no extra empty line: "a\n" calls f once,
  // with "a".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::optional<std::uint16_t> read_port(std::string_view text) {
  text = trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Requiring digits alone turns away words and a minus sign, and also the empty text left by a
  // missing range end.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 70000 fits the 32-bit value and fails the range test; 5000000000 does not fit and is reported
  // through ec.
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Items that are not numbers are dropped and the rest kept: "80,RPC,5000-5010" gives 80-80 and
// 5000-5010. If nothing is readable the list is empty, which covers no port, whereas an absent
// list covers every port.
std::vector<PortRange> read_ports(std::string_view value) {
  std::vector<PortRange> out;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view item = trim(value.substr(0, comma));
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
      if (auto port = read_port(item)) out.push_back({*port, *port});
    } else {
      const auto low = read_port(item.substr(0, dash));
      const auto high = read_port(item.substr(dash + 1));
      if (low && high) out.push_back({*low, *high});
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Collects the bits of all names in the list: "Domain,Private" gives 1 | 2 = 3. Unknown names add
// nothing, so a value without a known name gives 0, and such a rule has no effect in the match.
std::uint8_t read_profiles(std::string_view value) {
  std::uint8_t bits = 0;
  while (true) {
    const auto comma = value.find(',');
    const std::string item = letters_lower(value.substr(0, comma));
    if (means_any(item)) {
      bits |= kProfileAll;
    } else if (item.starts_with("dom")) {
      bits |= kProfileDomain;
    } else if (item.starts_with("priv")) {
      // Prefixes cover both languages: "priv" fits "Private" and "Privat", and "dom" fits "Domain"
      // and "Domäne", which arrives here as "domne".
      bits |= kProfilePrivate;
    } else if (item.starts_with("pub") || item.find("ffent") != std::string::npos) {
      bits |= kProfilePublic;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return bits;
}

RuleProtocol read_protocol(std::string_view raw) {
  const std::string word = letters_lower(raw);
  // Protocol numbers are compared with the raw text, because letters_lower would reduce "6" to
  // nothing. The caller has already trimmed it.
  if (word == "tcp" || raw == "6") return RuleProtocol::Tcp;
  if (word == "udp" || raw == "17") return RuleProtocol::Udp;
  if (means_any(word)) return RuleProtocol::Any;
  return RuleProtocol::Other;
}

// A rule while its lines are read.
struct PendingRule {
  bool enabled = false;
  bool inbound = false;
  bool action_seen = false;
  bool program_seen = false;
  std::optional<RuleProtocol> protocol;
  FirewallRule rule;
};

// Takes a key already reduced by letters_lower and ignores keys it does not know. For action and
// program the first line counts; for the other fields a later line replaces an earlier one.
void read_field(PendingRule& r, const std::string& key, std::string_view value) {
  const std::string word = letters_lower(value);
  if (key == "enabled" || key == "aktiviert") {
    r.enabled = word == "yes" || word == "ja";
  } else if (key == "direction" || key == "richtung") {
    r.inbound = word == "in" || word == "eingehend";
  } else if (key == "action" || key == "aktion") {
    if (r.action_seen) return;
    r.action_seen = true;
    // Any other word leaves the rule as a blocking one, since the match knows only allow and
    // block.
    r.rule.allow = word == "allow" || word == "zulassen" || word == "erlauben" || word == "bypass";
  } else if (key == "protocol" || key == "protokoll") {
    r.protocol = read_protocol(value);
  } else if (key == "profiles" || key == "profile" || key == "profil") {
    r.rule.profiles = read_profiles(value);
  } else if (key == "localport" || key == "lokalerport") {
    // None means any port, which is also what a rule without such a line keeps.
    if (means_any(word)) {
      r.rule.local_ports.reset();
    } else {
      r.rule.local_ports = read_ports(value);
    }
  } else if (key == "program" || key == "programm") {
    if (r.program_seen) return;
    r.program_seen = true;
    if (value.empty() || means_any(word)) {
      r.rule.program.reset();
    } else {
      r.rule.program = std::string(value);
    }
  }
}

// Windows paths as the firewall writes them, in one spelling.
std::string normalized_program(std::string_view path) {
  if (path.starts_with("\\\\?\\")) path.remove_prefix(4);
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return lower(out);
}

// Both ends of a range count, so 5000-5010 covers 5010.
bool covers_port(const FirewallRule& rule, std::uint16_t port) {
  if (!rule.local_ports) return true;
  return std::any_of(rule.local_ports->begin(), rule.local_ports->end(),
                     [port](const PortRange& r) { return r.low <= port && port <= r.high; });
}

}  // namespace

std::uint8_t category_profile_bits(NetworkCategory category) {
  switch (category) {
    case NetworkCategory::Domain:
      return kProfileDomain;
    case NetworkCategory::Private:
      return kProfilePrivate;
    case NetworkCategory::Public:
      return kProfilePublic;
    case NetworkCategory::Unknown:
      // With the category unknown every profile is considered, so a rule on any one of them
      // decides the result.
      return kProfileAll;
  }
  return kProfileAll;
}

std::string_view network_category_name(NetworkCategory category) {
  switch (category) {
    case NetworkCategory::Domain:
      return "Domain";
    case NetworkCategory::Private:
      return "Private";
    case NetworkCategory::Public:
      return "Public";
    case NetworkCategory::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view rule_status_name(RuleStatus status) {
  switch (status) {
    case RuleStatus::Allowed:
      return "Allowed";
    case RuleStatus::OtherProfilesOnly:
      return "OtherProfilesOnly";
    case RuleStatus::Missing:
      return "Missing";
    case RuleStatus::Blocked:
      return "Blocked";
  }
  return "Missing";
}

// Only lines whose letters are exactly a category name count. Several networks of one category
// give that category; "Private" and "Public" together give Unknown, as no single profile would be
// right for both.
NetworkCategory network_category_parse(std::string_view output) {
  std::optional<NetworkCategory> found;
  bool differ = false;
  for_each_line(output, [&](std::string_view line) {
    const std::string word = letters_lower(line);
    std::optional<NetworkCategory> category;
    if (word == "domain" || word == "domainauthenticated") category = NetworkCategory::Domain;
    if (word == "private") category = NetworkCategory::Private;
    if (word == "public") category = NetworkCategory::Public;
    if (!category) return;
    if (found && *found != *category) differ = true;
    found = category;
  });
  if (!found || differ) return NetworkCategory::Unknown;
  return *found;
}

// Works in two passes: the lines are first gathered into pending rules, then only the enabled
// inbound ones are kept.
std::expected<std::vector<FirewallRule>, std::string> firewall_rules_parse(
    std::string_view listing) {
  std::vector<PendingRule> read;
  for_each_line(listing, [&](std::string_view line) {
    // Splitting at the first colon keeps the one in a path: "Program: C:\x.exe" gives the value
    // "C:\x.exe".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string key = letters_lower(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (key == "rulename" || key == "regelname") {
      // A name line opens a new rule, and the fields after it belong to that rule. Lines before
      // the first name are skipped.
      read.emplace_back();
      return;
    }
    if (!read.empty()) read_field(read.back(), key, value);
  });

  // No rule found can mean two things. A blank listing or a "no rules" message is a valid empty
  // result; any other text is an error, so that an unreadable format is not reported as missing
  // rules.
  if (read.empty()) {
    const std::string text = lower(listing);
    if (trim(listing).empty() || text.find("no rules") != std::string::npos ||
        text.find("keine regeln") != std::string::npos) {
      return std::vector<FirewallRule>{};
    }
    return std::unexpected(std::string(kUnreadableListing));
  }
  std::vector<FirewallRule> rules;
  for (auto& r : read) {
    if (!r.enabled || !r.inbound) continue;
    // A rule that named no protocol becomes Other, which matches neither the TCP nor the UDP
    // checks.
    r.rule.protocol = r.protocol.value_or(RuleProtocol::Other);
    rules.push_back(std::move(r.rule));
  }
  return rules;
}

// Gathers the profile bits of all matching rules into one allowing and one blocking mask, then
// compares them with the category's bits. The order of the rules does not matter, and a block wins
// over an allow.
RuleStatus firewall_rule_match(const std::vector<FirewallRule>& rules, RuleProtocol protocol,
                               std::uint16_t port, NetworkCategory category,
                               const std::optional<std::string>& own_program) {
  const std::optional<std::string> own =
      own_program ? std::optional(normalized_program(*own_program)) : std::nullopt;
  std::uint8_t allowed = 0;
  std::uint8_t blocked = 0;
  for (const auto& rule : rules) {
    // A rule for any protocol matches without a look at its ports.
    const bool protocol_matches = rule.protocol == RuleProtocol::Any ||
                                  (rule.protocol == protocol && covers_port(rule, port));
    if (!protocol_matches) continue;
    // A rule bound to a program counts only for this program. When the own path is unknown, every
    // such rule is passed over, blocking ones included.
    if (rule.program && (!own || normalized_program(*rule.program) != *own)) continue;
    (rule.allow ? allowed : blocked) |= rule.profiles;
  }
  const std::uint8_t bits = category_profile_bits(category);
  if ((blocked & bits) != 0) return RuleStatus::Blocked;
  if ((allowed & bits) != 0) return RuleStatus::Allowed;
  // For example, on a Private network (bit 2) with an allowing rule for Domain alone (bit 1), 1 &
  // 2 is 0 but the mask is not empty.
  if (allowed != 0) return RuleStatus::OtherProfilesOnly;
  return RuleStatus::Missing;
}

boost::asio::awaitable<FirewallReport> diagnostics_firewall_check(
    std::shared_ptr<DiagnosticsProvider> provider, std::uint16_t port) {
  // A failed category query is only logged: the check goes on as Unknown and weighs the rules of
  // all profiles.
  NetworkCategory category = NetworkCategory::Unknown;
  if (auto read = co_await provider->network_category()) {
    category = *read;
  } else {
    ferrun_core::log::debug(kFirewallLog, "could not read the network category",
                            {{"err", read.error().message()}});
  }

  std::expected<std::vector<FirewallRule>, std::string> rules = std::unexpected(std::string());
  if (auto listing = co_await provider->firewall_listing()) {
    rules = firewall_rules_parse(*listing);
  } else {
    rules = std::unexpected(listing.error().message());
  }
  const auto own = provider->current_exe();

  if (!rules) {
    // Without rules no port can be judged, so all three results carry the same error, while the
    // category is still reported.
    const RuleCheck failed = std::unexpected(rules.error());
    co_return FirewallReport{failed, failed, failed, category};
  }
  co_return FirewallReport{
      firewall_rule_match(*rules, RuleProtocol::Tcp, port, category, own),
      firewall_rule_match(*rules, RuleProtocol::Udp, port, category, own),
      firewall_rule_match(*rules, RuleProtocol::Udp, kDnsSdPort, category, own),
      category,
  };
}

// Only composes the text and runs nothing. For port 8080 the first line ends in "protocol=TCP
// localport=8080 profile=private,domain". The quotes keep a rule name with spaces as one argument.
std::array<std::string, 3> firewall_allow_rule_command(std::uint16_t port) {
  const auto line = [](std::string_view label, std::string_view protocol, std::uint16_t p) {
    std::string out = "netsh advfirewall firewall add rule name=\"";
    out += kRuleName;
    out += " (";
    out += label;
    out += ")\" dir=in action=allow protocol=";
    out += protocol;
    out += " localport=";
    out += std::to_string(p);
    // The public profile is left out, so on a Public network these rules alone give
    // OtherProfilesOnly, not Allowed.
    out += " profile=private,domain";
    return out;
  };
  return {line("TCP", "TCP", port), line("UDP", "UDP", port), line("Bonjour", "UDP", kDnsSdPort)};
}

}  // namespace ferrun_server::diagnostics
