// The title parser, title cleanup and site-prefix removal, all on one decoded character list.
#include "ferrun_core/rules/title.hpp"

#include <algorithm>

#include "ferrun_core/ascii.hpp"
#include "ferrun_core/rules/candidates.hpp"
#include "ferrun_core/rules/tokenize.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::rules {
namespace {

using Chars = std::vector<char32_t>;

// Tabs and other control characters do not count as white. cleanup_chars turns these three into a
// plain space, so its later passes need to look for ' ' only.
bool is_white(char32_t c) {
  return c == ' ' || c == 0x00A0 || c == 0x3000;
}

// A word made up of these alone is a stray dash to cleanup_chars; a dash inside a word such as
// "spider-man" is left in place.
bool is_dash(char32_t c) {
  return c == '-' || c == 0x2010 || c == 0x2011 || c == 0x2013 || c == 0x2014;
}

bool is_cleanup_separator(char32_t c) {
  return is_white(c) || is_dash(c) || c == '.' || c == '_';
}

// Each closing bracket matches only its own partner, so "(]" is not an empty pair. The same
// characters are listed in is_disallowed_label_char and is_token_separator; a pair added here has
// to go there too if all three are to treat it alike.
constexpr std::pair<char32_t, char32_t> kBrackets[] = {
    {'(', ')'},       {'[', ']'},       {'{', '}'},      {0xFF08, 0xFF09},
    {0x3010, 0x3011}, {0xFF3B, 0xFF3D}, {0xFF5B, 0xFF5D}};

bool is_opening(char32_t c) {
  return std::ranges::any_of(kBrackets, [c](const auto& b) { return b.first == c; });
}

bool is_closing(char32_t c) {
  return std::ranges::any_of(kBrackets, [c](const auto& b) { return b.second == c; });
}

// The opening partner of a closing bracket, or 0.
char32_t opening_of(char32_t c) {
  for (const auto& [open, close] : kBrackets) {
    if (close == c) return open;
  }
  return 0;
}

// The dot is in the list because is_host_prefix has already split at dots. The ASCII hyphen is
// not, since host labels may contain it; is_host_prefix rejects it only at the ends of a label.
bool is_disallowed_label_char(char32_t c) {
  if (c < 33 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case '"':
    case '(':
    case ')':
    case '*':
    case '.':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '_':
    case '{':
    case '|':
    case '}':
    case 0x00A0:
    case 0x2010:
    case 0x2011:
    case 0x2013:
    case 0x2014:
    case 0x3000:
    case 0x3010:
    case 0x3011:
    case 0xFF08:
    case 0xFF09:
    case 0xFF3B:
    case 0xFF3D:
    case 0xFF5B:
    case 0xFF5D:
      return true;
    default:
      return false;
  }
}

bool any_disallowed(std::span<const char32_t> chars) {
  return std::ranges::any_of(chars, is_disallowed_label_char);
}

bool is_ascii_letter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// The passes depend on their order: cut, dots and underscores to spaces, empty brackets out,
// spaces inside brackets out, then words joined by single spaces. "Some.Film.5.1.[]" becomes "Some
// Film 5.1 []", loses the pair and ends as "Some Film 5.1".
std::string cleanup_chars(std::span<const char32_t> input, std::optional<CharRange> cut) {
  Chars c(input.begin(), input.end());
  // Judged before the cut, so that removing the only spaces does not change how dots are read:
  // "Foo.Bar cd1" with "cd1" cut gives "Foo.Bar", in line with its uncut title.
  const bool has_white = std::ranges::any_of(c, is_white);
  if (cut) {
    // The end is clamped to the text and the start to the end, so the range to erase can run
    // neither outside the text nor backwards.
    const std::size_t e = std::min(cut->end, c.size());
    std::size_t s = std::min(cut->start, e);
    while (s > 0 && is_cleanup_separator(c[s - 1])) --s;
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(s), c.begin() + static_cast<std::ptrdiff_t>(e));
  }
  if (!has_white) {
    // Dot- and underscore-separated names: the decimal points are judged before any dot goes.
    std::vector<bool> decimal(c.size(), false);
    for (std::size_t i = 0; i < c.size(); ++i) decimal[i] = c[i] == '.' && is_decimal_point(c, i);
    for (std::size_t i = 0; i < c.size(); ++i) {
      if (c[i] == '_' || (c[i] == '.' && !decimal[i])) c[i] = ' ';
    }
  }
  for (char32_t& ch : c) {
    if (is_white(ch)) ch = ' ';
  }

  // The output serves as a stack: a closing bracket looks back over separators for its partner and
  // removes both. Nested empty pairs therefore collapse from the inside, "[()]" first to "[ ]" and
  // then to a space.
  Chars bracketed;
  bracketed.reserve(c.size() + 1);
  for (const char32_t ch : c) {
    const char32_t open = opening_of(ch);
    if (open != 0) {
      std::size_t j = bracketed.size();
      while (j > 0 && is_cleanup_separator(bracketed[j - 1])) --j;
      if (j > 0 && bracketed[j - 1] == open) {
        // An empty (or separator-only) pair leaves a word break behind.
        bracketed.resize(j - 1);
        bracketed.push_back(' ');
        continue;
      }
    }
    bracketed.push_back(ch);
  }

  Chars spaced;
  spaced.reserve(bracketed.size());
  for (std::size_t i = 0; i < bracketed.size(); ++i) {
    if (bracketed[i] == ' ') {
      // Spaces just inside a bracket are dropped, so "( 2019 )" becomes "(2019)". In a run before
      // a closing bracket, each space looks ahead for itself and goes.
      if (!spaced.empty() && is_opening(spaced.back())) continue;
      std::size_t j = i;
      while (j < bracketed.size() && bracketed[j] == ' ') ++j;
      if (j < bracketed.size() && is_closing(bracketed[j])) continue;
    }
    spaced.push_back(bracketed[i]);
  }

  // The words are views into `spaced`, which must stay unchanged until `joined` has been built.
  std::vector<std::span<const char32_t>> words;
  const std::span<const char32_t> all(spaced);
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j] != ' ') ++j;
    if (j > i) {
      const auto word = all.subspan(i, j - i);
      const bool dash = std::ranges::all_of(word, is_dash);
      const bool after_dash = !words.empty() && std::ranges::all_of(words.back(), is_dash);
      // A dash word is kept only after a real word, and the loop below removes one left at the
      // end: "- A - - B -" becomes "A - B".
      if (!(dash && (words.empty() || after_dash))) words.push_back(word);
    }
    i = j + 1;
  }
  while (!words.empty() && std::ranges::all_of(words.back(), is_dash)) words.pop_back();
  // The fallback is the whole input, including the part named by `cut`, so a name that is nothing
  // but a marker still has a title.
  if (words.empty()) return encode_chars(input);

  Chars joined;
  joined.reserve(spaced.size());
  for (const auto& word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined.insert(joined.end(), word.begin(), word.end());
  }
  return encode_chars(joined);
}

// Needs at least two dot-separated labels, the last of 2 to 24 ASCII letters: "abc.com" passes,
// "abc" and "abc.c0m" do not. Lengths count characters, not bytes. The loop also runs at the end
// position, so a trailing dot yields an empty label and fails.
bool is_host_prefix(std::span<const char32_t> prefix) {
  std::size_t labels = 0;
  std::span<const char32_t> last;
  for (std::size_t i = 0; i <= prefix.size();) {
    std::size_t j = i;
    while (j < prefix.size() && prefix[j] != '.') ++j;
    const auto label = prefix.subspan(i, j - i);
    // The empty test must come first, because front() and back() are undefined on an empty span.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        any_disallowed(label)) {
      return false;
    }
    ++labels;
    last = label;
    i = j + 1;
  }
  return labels >= 2 && last.size() >= 2 && last.size() <= 24 &&
         std::ranges::all_of(last, is_ascii_letter);
}

// At least one digit is required, so that an ordinary word between two "@" is not taken for an id.
bool is_user_id(std::span<const char32_t> id) {
  return !id.empty() && id.size() <= 32 && std::ranges::all_of(id, [](char32_t c) {
    return is_ascii_letter(c) || is_ascii_digit(c);
  }) && std::ranges::any_of(id, is_ascii_digit);
}

// Returns chars.size() when nothing is found, also when `from` is already at the end;
// site_prefix_strip compares with that value.
std::size_t find_char(std::span<const char32_t> chars, char32_t c, std::size_t from) {
  for (std::size_t i = from; i < chars.size(); ++i) {
    if (chars[i] == c) return i;
  }
  return chars.size();
}

std::string join_words(std::span<const std::string> a, std::span<const std::string> b) {
  std::string out;
  for (const auto* part : {&a, &b}) {
    for (const std::string& w : *part) {
      if (!out.empty()) out.push_back(' ');
      out += w;
    }
  }
  return out;
}

// Keeps one entry per token in the same order, so an index into the folded list is also valid in
// the token list. title_from_file_name relies on this.
std::vector<std::string> folded_texts(const std::vector<NameToken>& tokens) {
  std::vector<std::string> folded;
  folded.reserve(tokens.size());
  for (const NameToken& t : tokens) folded.push_back(fold_text(t.text));
  return folded;
}

}  // namespace

std::string title_text_cleanup(std::string_view text, std::optional<CharRange> cut) {
  return cleanup_chars(decode_chars(text), cut);
}

bool has_disallowed_label_char(std::string_view text) {
  return any_disallowed(decode_chars(text));
}

// Prefixes are peeled off one after another. With allow_user_id, "abc.com@name@id9@Film" first
// loses the host, then "name@id9@", and "Film" remains; without it the result is "name@id9@Film".
std::string site_prefix_strip(std::string_view text, bool allow_user_id) {
  const Chars chars = decode_chars(text);
  const std::span<const char32_t> all(chars);
  std::size_t begin = 0;
  while (true) {
    const std::size_t p = find_char(all, '@', begin);
    // An "@" right at the start of the remaining text has no prefix in front of it and ends the
    // search.
    if (p == all.size() || p == begin) break;
    const auto before = all.subspan(begin, p - begin);
    if (is_host_prefix(before)) {
      begin = p + 1;
      continue;
    }
    if (allow_user_id) {
      const std::size_t q = find_char(all, '@', p + 1);
      if (q < all.size() && q > p + 1 && !any_disallowed(before) &&
          is_user_id(all.subspan(p + 1, q - p - 1))) {
        begin = q + 1;
        continue;
      }
    }
    break;
  }
  const auto rest = all.subspan(begin);
  // An empty rest also satisfies all_of, so "abc.com@" comes back whole rather than as an empty
  // name.
  if (begin == 0 || std::ranges::all_of(rest, is_cleanup_separator)) return std::string(text);
  return encode_chars(rest);
}

// Token borders are lost on purpose of the comparison: {"ep", "07"} and {"ep7"} both give "ep7".
// Zeros are dropped within each token separately, so {"1", "02"} gives "12".
std::string token_compact_key(std::span<const std::string> tokens) {
  std::string key;
  for (const std::string& token : tokens) {
    for (std::size_t i = 0; i < token.size();) {
      if (!is_ascii_digit(static_cast<unsigned char>(token[i]))) {
        key.push_back(token[i++]);
        continue;
      }
      std::size_t j = i;
      while (j < token.size() && is_ascii_digit(static_cast<unsigned char>(token[j]))) ++j;
      // Stops at the last digit, so "000" keeps one zero instead of vanishing.
      std::size_t first = i;
      while (first + 1 < j && token[first] == '0') ++first;
      key.append(token, first, j - first);
      i = j;
    }
  }
  return key;
}

// `tokens` must already be folded, as the folder's own tokens are folded here before the keys are
// compared. A path that ends in a slash has an empty last component and gives no title.
std::optional<std::string> group_title_text(std::string_view folder_path,
                                            std::span<const std::string> tokens,
                                            bool strip_site_prefix) {
  const std::size_t slash = folder_path.rfind('/');
  std::string name(slash == std::string_view::npos ? folder_path : folder_path.substr(slash + 1));
  if (strip_site_prefix) name = site_prefix_strip(name, true);
  const std::string own = token_compact_key(folded_texts(tokenize_name(name)));
  // The empty test keeps a folder name made only of separators from matching an empty token list.
  if (own.empty() || own != token_compact_key(tokens)) return std::nullopt;
  return title_text_cleanup(name, std::nullopt);
}

// The stem must be final before it is decoded: the extension and site prefix go first, because the
// marker positions stored in the result count characters of the stored stem.
ParsedName title_from_file_name(std::string_view file_name, bool strip_site_prefix) {
  ParsedName parsed;
  std::string normal = normalize_file_name(file_name);
  if (auto split = split_extension(normal)) {
    parsed.stem = std::move(split->stem);
    parsed.extension = std::move(split->extension);
  } else {
    parsed.stem = std::move(normal);
  }
  if (strip_site_prefix) parsed.stem = site_prefix_strip(parsed.stem, false);

  const Chars chars = decode_chars(parsed.stem);
  const std::vector<NameToken> tokens = tokenize_chars(chars);
  const std::vector<std::string> folded = folded_texts(tokens);
  const std::span<const std::string> f(folded);
  parsed.title = cleanup_chars(chars, std::nullopt);

  const std::size_t r = release_marker_index(f);
  // A part marker takes precedence and returns early, so a result never holds both a part and a
  // sequence.
  if (const auto part = find_part_marker(f, r)) {
    const std::size_t y = part->first_token;
    // The marker reaches from its first token to the last one before `r`; everything between is
    // cut from the base title.
    parsed.part = PartMarker{tokens[y].start, tokens[r - 1].end, r, part->number, part->pattern};
    parsed.base_title = cleanup_chars(chars, CharRange{tokens[y].start, tokens[r - 1].end});
    // The key leaves out tokens y to r - 1 but keeps those from `r` on. With tokens "film", "cd1",
    // "1080p" and the marker at "cd1", it is "film 1080p".
    parsed.part_key = join_words(f.first(y), f.subspan(r));
    parsed.base_tokens.assign(folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(y));
    return parsed;
  }
  // Two tokens before `r` are needed so that at least one is left as the base once the suffix is
  // taken away.
  if (r >= 2) {
    const std::size_t y = r - 1;
    // Tokens do not carry their separators, so the character in front of the suffix is fetched
    // from the decoded text.
    const char32_t before = tokens[y].start > 0 ? chars[tokens[y].start - 1] : 0;
    if (const auto seq = find_sequence_suffix(f, r, before)) {
      parsed.sequence = SequenceMarker{join_words(f.first(y), f.subspan(r)), tokens[y].start,
                                       tokens[y].end, seq->number, seq->is_letter};
      parsed.base_title = cleanup_chars(chars, CharRange{tokens[y].start, tokens[y].end});
      parsed.base_tokens.assign(folded.begin(), folded.begin() + static_cast<std::ptrdiff_t>(y));
    }
  }
  return parsed;
}

}  // namespace ferrun_core::rules
