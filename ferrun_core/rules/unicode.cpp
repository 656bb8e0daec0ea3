// Text foldings on top of ICU's normalisation and case data, with word-at-a-time ASCII paths.
#include "ferrun_core/rules/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ferrun_core/ascii.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_core::rules {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// memcpy permits any alignment. Byte order does not matter, since the callers treat all eight
// bytes alike.
std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Every byte of the word is below 0x80, so no addition carries into its neighbour.
std::uint64_t lower_ascii_word(std::uint64_t w) {
  // The sums set a byte's high bit from 'A' up and from past 'Z' up, so the exclusive or leaves it
  // set for capitals only. 'G' (0x47) gives 0x86 and 0x6C, hence 0x80, which shifted by two is the
  // 0x20 that makes 'g'. For '[' both bits are set and cancel.
  const std::uint64_t at_least_a = w + (0x80 - 'A') * kOnes;
  const std::uint64_t above_z = w + (0x7F - 'Z') * kOnes;
  const std::uint64_t upper = (at_least_a ^ above_z) & kHighBits;
  return w | (upper >> 2);
}

// The text must be pure ASCII, as lower_ascii_word requires; the callers check with is_ascii.
// Whole words go first, the last zero to seven bytes singly.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = lower_ascii_word(load_word(p + i));
    std::memcpy(p + i, &w, sizeof w);
  }
  for (; i < out.size(); ++i) {
    if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + ('a' - 'A'));
  }
  return out;
}

[[noreturn]] void icu_failed(const char* what, UErrorCode status) {
  // The normalisation and case data are built into the ICU library; without them no name
  // could be compared, so there is nothing sensible to go on with.
  std::fprintf(stderr, "ICU %s failed: %s\n", what, u_errorName(status));
  std::abort();
}

// Looked up once, on first use; the instance belongs to ICU and must not be deleted.
const icu::Normalizer2& nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) icu_failed("NFC data", status);
    return n;
  }();
  return *instance;
}

const icu::Normalizer2& nfd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) icu_failed("NFD data", status);
    return n;
  }();
  return *instance;
}

// Expects valid UTF-8, because ICU would put U+FFFD in place of broken bytes; map_valid_runs sees
// to that. ICU takes the length as a 32-bit signed count, so a run has to fit in one.
std::string normalize_valid(const icu::Normalizer2& form, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  form.normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink,
                     nullptr, status);
  if (U_FAILURE(status)) icu_failed("normalisation", status);
  return out;
}

// This is full folding, which can change the length: "ß" becomes "ss". The default option leaves
// out the special Turkic treatment of i.
std::string case_fold_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT,
                         icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                         sink, nullptr, status);
  if (U_FAILURE(status)) icu_failed("case folding", status);
  return out;
}

// Applies `f` to each maximal run of valid UTF-8 and keeps the invalid bytes between runs as
// they are, so a broken name stays distinct from its neighbours instead of collapsing to U+FFFD.
template <class F>
std::string map_valid_runs(std::string_view text, F f) {
  // `f` is called once for a valid text. Otherwise "ab", a bad byte and "cd" give f("ab"), the
  // byte itself and f("cd"); nothing composes across the bad byte.
  if (utf8::is_valid(text)) return f(text);
  std::string out;
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = utf8::decode(text, i);
    if (d.valid) {
      i += d.len;
      continue;
    }
    if (run < i) out += f(text.substr(run, i - run));
    out.push_back(text[i]);
    // Only one byte is skipped, so decoding starts afresh at the next one and valid text right
    // after the bad byte is still found.
    i += 1;
    run = i;
  }
  if (run < text.size()) out += f(text.substr(run));
  return out;
}

// Case folding can undo normalisation, hence the second NFC pass; without it, equal names could
// end up with different bytes.
std::string fold_valid(std::string_view text) {
  return normalize_valid(nfc(), case_fold_valid(normalize_valid(nfc(), text)));
}

// Decomposing splits accents off as combining marks, which the loop then drops: "É" becomes "e"
// plus U+0301 and ends as "e". The result stays decomposed, so it is suited to comparison and not
// to display.
std::string fold_for_sort_valid(std::string_view text) {
  const std::string decomposed =
      normalize_valid(nfd(), case_fold_valid(normalize_valid(nfc(), text)));
  std::string out;
  out.reserve(decomposed.size());
  for (std::size_t i = 0; i < decomposed.size();) {
    const auto d = utf8::decode(decomposed, i);
    if (u_getCombiningClass(static_cast<UChar32>(d.cp)) == 0) out.append(decomposed, i, d.len);
    i += d.len;
  }
  return out;
}

// Each character is mapped without its context, so a capital sigma at the end of a word becomes
// the ordinary small sigma, not the final form.
std::string lowercase_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    i += d.len;
    if (d.cp == 0x0130) {
      // The one unconditional lowercase mapping of more than one character; u_tolower only
      // knows the single-character mappings.
      out += "i\xCC\x87";
    } else {
      utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    }
  }
  return out;
}

}  // namespace

// All bytes are collected with OR and tested once at the end. An empty text counts as ASCII.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= text.size(); i += 8) any |= load_word(text.data() + i);
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & kHighBits) == 0;
}

// ASCII text is already in NFC and is copied as it is.
std::string to_nfc(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  return map_valid_runs(text, [](std::string_view run) { return normalize_valid(nfc(), run); });
}

// For ASCII, folding and lowercasing give the same result and normalisation changes nothing, so
// the short path agrees with the full one.
std::string fold_text(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return detail::fold_text_full(text);
}

std::string fold_for_sort(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return detail::fold_for_sort_full(text);
}

std::string lowercase_text(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return detail::lowercase_text_full(text);
}

namespace detail {
std::string fold_text_full(std::string_view text) {
  return map_valid_runs(text, fold_valid);
}
std::string fold_for_sort_full(std::string_view text) {
  return map_valid_runs(text, fold_for_sort_valid);
}
std::string lowercase_text_full(std::string_view text) {
  return map_valid_runs(text, lowercase_valid);
}
}  // namespace detail

// Both texts must already be folded, since case counts here. They are compared in alternating runs
// of digits and other bytes: "ep2" and "ep10" tie on "ep", then "2" is shorter than "10" and comes
// first.
std::weak_ordering natural_folded_compare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    // A text that ends first comes before the longer one; both ending together are equivalent.
    if (i == a.size() || j == b.size()) {
      if (i == a.size() && j == b.size()) return std::weak_ordering::equivalent;
      return i == a.size() ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    const bool digits_a = is_ascii_digit(a[i]);
    const bool digits_b = is_ascii_digit(b[j]);
    // Where one text has a digit and the other does not, the digit sorts first.
    if (digits_a != digits_b)
      return digits_a ? std::weak_ordering::less : std::weak_ordering::greater;
    std::size_t end_a = i;
    while (end_a < a.size() && is_ascii_digit(a[end_a]) == digits_a) ++end_a;
    std::size_t end_b = j;
    while (end_b < b.size() && is_ascii_digit(b[end_b]) == digits_b) ++end_b;
    std::string_view chunk_a = a.substr(i, end_a - i);
    std::string_view chunk_b = b.substr(j, end_b - j);
    if (digits_a) {
      // Digit runs compare as numbers of any length without being converted.
      chunk_a.remove_prefix(std::min(chunk_a.find_first_not_of('0'), chunk_a.size()));
      // For a run of zeros the search returns npos, which min cuts to the run's length, leaving it
      // empty. "007" and "7" are thus equivalent although their bytes differ, which is why the
      // ordering is weak.
      chunk_b.remove_prefix(std::min(chunk_b.find_first_not_of('0'), chunk_b.size()));
      // With leading zeros gone, the run with more digits is the larger number; equal lengths are
      // settled by the byte comparison below.
      if (chunk_a.size() != chunk_b.size()) {
        return chunk_a.size() < chunk_b.size() ? std::weak_ordering::less
                                               : std::weak_ordering::greater;
      }
    }
    // char_traits<char> compares as unsigned bytes, a shorter prefix first.
    const int c = chunk_a.compare(chunk_b);
    if (c != 0) return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    i = end_a;
    j = end_b;
  }
}

// Accents and case are folded away first, so "Été" and "ete" are equivalent here. Both texts are
// folded anew on each call.
std::weak_ordering natural_name_compare(std::string_view a, std::string_view b) {
  return natural_folded_compare(fold_for_sort(a), fold_for_sort(b));
}

// Larger sort_ms values come first, then titles in natural order. The id settles titles that
// compare as equivalent without being identical, so two items tie only when their ids match as
// well.
std::weak_ordering library_item_order(const ItemOrderKey& a, const ItemOrderKey& b) {
  if (a.sort_ms != b.sort_ms) {
    return a.sort_ms > b.sort_ms ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (const auto c = natural_name_compare(a.title, b.title); c != 0) return c;
  const int c = a.id.compare(b.id);
  if (c == 0) return std::weak_ordering::equivalent;
  return c < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
}

// An invalid byte becomes kRawByteBase plus its value, one entry that encode_chars can turn back
// into the same byte. Indices therefore count characters, with such a byte counting as one.
std::vector<char32_t> decode_chars(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    chars.push_back(d.valid ? d.cp : kRawByteBase + static_cast<unsigned char>(text[i]));
    i += d.len;
  }
  return chars;
}

// The inverse of decode_chars: values from kRawByteBase up are written as single raw bytes, the
// others as UTF-8.
std::string encode_chars(std::span<const char32_t> chars) {
  std::string out;
  out.reserve(chars.size());
  for (const char32_t c : chars) {
    if (c >= kRawByteBase) {
      out.push_back(static_cast<char>(c - kRawByteBase));
    } else {
      utf8::append(out, c);
    }
  }
  return out;
}

}  // namespace ferrun_core::rules
