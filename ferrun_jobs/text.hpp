// Text helpers of the job system: bytes shown as UTF-8 text with invalid sequences
// replaced, and Unicode White_Space trimming.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace ferrun_jobs {

// Valid UTF-8 unchanged; every invalid sequence becomes U+FFFD.
std::string text_from_bytes_lossy(std::string_view bytes);
std::string text_from_bytes_lossy(std::span<const std::uint8_t> bytes);
// A path's bytes as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

bool is_white_space(char32_t c);
// Unicode White_Space removed at both ends; invalid bytes are never white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace ferrun_jobs
