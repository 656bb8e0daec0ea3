// Identifiers derived from what names an item or a part, so that the same files keep the
// same identifiers across restarts, rescans and rebuilds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ferrun_core/ids.hpp"

namespace ferrun_core::rules {

// The first text of every hash input; changing it changes every identifier of every library.
inline constexpr std::string_view kIdNamespace = "vf2";

// 16 base32 characters of the SHA-256 of "vf2", the kind word, the texts and (when not 0) the
// counter in decimal, joined with single NUL bytes.
std::string sha256_b32_16(std::string_view kind, std::initializer_list<std::string_view> texts,
                          std::uint32_t counter);

ItemId item_id_for_file(std::string_view key_text, std::string_view file_name,
                        std::uint32_t counter);
ItemId item_id_for_group(std::string_view text1, std::string_view text2, std::string_view text3,
                         std::uint32_t counter);
PartId part_id_for(std::string_view key_text, std::string_view file_name, std::uint32_t counter);

}  // namespace ferrun_core::rules
