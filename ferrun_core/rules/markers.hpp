// Release markers (resolution, codec, sound, stereo words at the end of a name), part words
// and their numbers, and the search for a part marker or a numbered sequence suffix among
// the folded tokens of a name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrun_core::rules {

// True for the empty text too.
bool all_digits(std::string_view text);

// How many leading tokens remain once the trailing run of release markers is cut off.
std::size_t release_marker_index(std::span<const std::string> folded_tokens);

bool is_part_word(std::string_view folded);

// A part word with its number in one token ("part2", "cd01"); 1..99, and "dvd5"/"dvd9" name
// disc formats, not parts.
std::optional<std::uint32_t> part_marker_parse(std::string_view folded_token);
// The number in the token after a part word: 1..99, or a letter "a".."d" as 1..4.
std::optional<std::uint32_t> part_number_after_word(std::string_view folded_word,
                                                    std::string_view folded_token);

enum class PartPattern : std::uint8_t {
  WordNumberOfTotal,  // part 1 of 3
  TokenOfTotal,       // cd1 of 2
  NumberOfTotal,      // 1 of 3
  CompactOf,          // 1of3
  WordNumber,         // disc 2
  Token,              // part2
};

struct PartMarker {
  std::size_t start = 0;  // character range of the marker in the stem
  std::size_t end = 0;
  std::size_t release_index = 0;
  std::uint32_t number = 0;
  PartPattern pattern = PartPattern::Token;
  bool operator==(const PartMarker&) const = default;
};

struct SequenceMarker {
  std::string key;
  std::size_t start = 0;  // character range of the suffix token in the stem
  std::size_t end = 0;
  std::uint32_t number = 0;
  bool is_letter = false;
  bool operator==(const SequenceMarker&) const = default;
};

struct PartMatch {
  std::size_t first_token = 0;  // the marker spans tokens [first_token, release_index)
  std::uint32_t number = 0;
  PartPattern pattern = PartPattern::Token;
  bool operator==(const PartMatch&) const = default;
};
// The part marker that ends exactly at token `release_index`; none when there is none or
// when it would take the whole title.
std::optional<PartMatch> find_part_marker(std::span<const std::string> folded,
                                          std::size_t release_index);

struct SequenceMatch {
  std::uint32_t number = 0;
  bool is_letter = false;
  bool operator==(const SequenceMatch&) const = default;
};
// The camera-style suffix rule on token release_index - 1; `separator_before` is the stem's
// character just before that token (0 when it starts the stem).
std::optional<SequenceMatch> find_sequence_suffix(std::span<const std::string> folded,
                                                  std::size_t release_index,
                                                  char32_t separator_before);

}  // namespace ferrun_core::rules
