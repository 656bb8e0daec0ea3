// Text helpers of the job system: bytes and paths shown as UTF-8 text with invalid
// sequences replaced, the core's White_Space trimming, and signed decimal numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ferrun_core/utf8.hpp"

namespace ferrun_jobs {

using ferrun_core::utf8::is_white_space;
using ferrun_core::utf8::text_from_bytes_lossy;
using ferrun_core::utf8::trim_white_space;

std::string text_from_bytes_lossy(std::span<const std::uint8_t> bytes);
// A path's bytes as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);
// An optional sign, then decimal digits only; no room for anything else or an overflow.
std::optional<std::int64_t> parse_signed(std::string_view text);

}  // namespace ferrun_jobs
