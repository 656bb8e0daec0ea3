// Identifier derivation: one SHA-256 (GnuTLS) over the NUL-joined naming texts.
#include "ferrun_core/rules/ids.hpp"

#include <gnutls/crypto.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "ferrun_core/int128.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::rules {
namespace {

// Derives item and part identifiers by hashing naming texts, so equal inputs give equal
// identifiers. The three id functions pass their own kind word to sha256_b32_16, which keeps an
// item and a part with the same texts apart, and then convert its result to the typed identifier.
// A failed hash or conversion ends the process, as callers get no error value.
[[noreturn]] void invariant_failed(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

std::string sha256_b32_16(std::string_view kind, std::initializer_list<std::string_view> texts,
                          std::uint32_t counter) {
  // The 11 covers a NUL and the at most ten digits of a 32-bit counter.
  std::size_t size = kIdNamespace.size() + 1 + kind.size() + 11;
  for (const std::string_view t : texts) size += t.size() + 1;
  std::string joined;
  joined.reserve(size);
  joined.append(kIdNamespace);
  joined.push_back('\0');
  joined.append(kind);
  for (const std::string_view t : texts) {
    // The separator keeps "ab", "c" distinct from "a", "bc".
    joined.push_back('\0');
    joined.append(t);
  }
  if (counter != 0) {
    joined.push_back('\0');
    fmt::format_to(std::back_inserter(joined), "{}", counter);
  }

  std::array<std::uint8_t, 32> digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, joined.data(), joined.size(), digest.data()) < 0) {
    invariant_failed("SHA-256 is not available from GnuTLS");
  }
  Uint128 value = 0;
  // Ten bytes are 80 bits, exactly 16 characters of 5 bits, with the first digest byte highest.
  for (std::size_t i = 0; i < 10; ++i) value = (value << 8) | digest[i];
  return base32_from_bits(value, 0, 16);
}

ItemId item_id_for_file(std::string_view key_text, std::string_view file_name,
                        std::uint32_t counter) {
  // Normalising to NFC gives composed and decomposed spellings of a name the same identifier.
  auto id = item_id_from_base32(sha256_b32_16("if", {key_text, to_nfc(file_name)}, counter));
  if (!id) invariant_failed("sha256_b32_16 yields 16 characters of a-z2-7");
  return *std::move(id);
}

ItemId item_id_for_group(std::string_view text1, std::string_view text2, std::string_view text3,
                         std::uint32_t counter) {
  auto id = item_id_from_base32(sha256_b32_16("ig", {text1, text2, text3}, counter));
  if (!id) invariant_failed("sha256_b32_16 yields 16 characters of a-z2-7");
  return *std::move(id);
}

PartId part_id_for(std::string_view key_text, std::string_view file_name, std::uint32_t counter) {
  auto id = part_id_from_base32(sha256_b32_16("pt", {key_text, to_nfc(file_name)}, counter));
  if (!id) invariant_failed("sha256_b32_16 yields 16 characters of a-z2-7");
  return *std::move(id);
}

}  // namespace ferrun_core::rules
