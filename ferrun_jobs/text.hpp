// Text helpers of the job system: bytes and paths shown as UTF-8 text with invalid
// sequences replaced, and the core's White_Space trimming.
#pragma once

#include <cstdint>
#include <filesystem>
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

}  // namespace ferrun_jobs
