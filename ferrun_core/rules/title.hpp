// Display titles from file names: the cleaned title, the part marker or sequence suffix with
// the title and grouping key around it, download-site prefixes, and a folder's own name as the
// title of a group of parts.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ferrun_core/rules/markers.hpp"

namespace ferrun_core::rules {

struct ParsedName {
  std::string extension;  // folded; empty when the name has none
  std::string stem;       // character indices of the markers count in this text
  std::string title;
  std::optional<SequenceMarker> sequence;
  std::optional<std::string> base_title;  // the title with the marker or suffix cut out
  std::optional<std::string> part_key;
  std::optional<PartMarker> part;
  std::vector<std::string> base_tokens;  // folded tokens in front of the marker or suffix
  bool operator==(const ParsedName&) const = default;
};

struct CharRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

ParsedName title_from_file_name(std::string_view file_name, bool strip_site_prefix);

// Display form: dots and underscores as spaces when the text has no spaces of its own, empty
// brackets and stray dashes gone, single spaces; `cut` (characters) is removed first with the
// separators in front of it. A text that would come out empty is returned as it is.
std::string title_text_cleanup(std::string_view text, std::optional<CharRange> cut);

// Removes leading "host.name@" prefixes (and, with allow_user_id, "name@id@" prefixes); the
// text comes back unchanged when nothing but separators would remain.
std::string site_prefix_strip(std::string_view text, bool allow_user_id);

// The cleaned name of the folder (its last path component) when its tokens, run together,
// match the given folded tokens run together.
std::optional<std::string> group_title_text(std::string_view folder_path,
                                            std::span<const std::string> tokens,
                                            bool strip_site_prefix);

// The tokens run together, digit runs without their leading zeros.
std::string token_compact_key(std::span<const std::string> tokens);

bool has_disallowed_label_char(std::string_view text);

}  // namespace ferrun_core::rules
