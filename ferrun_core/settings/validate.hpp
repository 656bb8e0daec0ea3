// Settings validation: the schema, the folder list and every bounded member, checked in one
// fixed order; the first problem is reported as CoreError InvalidSettings whose text begins
// with the member's dotted key and ": ".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/error.hpp"
#include "ferrun_core/settings/settings.hpp"

namespace ferrun_core::settings {

std::expected<void, CoreError> validate_settings(const Settings& settings);

// A folder's path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string folder_path_text(const LibraryFolder& folder);
// Why a path setting cannot be used, or none. A NUL would end the path early for the system
// while the program goes on with the whole text, and a relative path would depend on
// whatever the working folder of the process is.
std::optional<std::string> path_setting_problem(const std::filesystem::path& path);
// Empty once Unicode White_Space is trimmed from both ends.
bool is_blank(std::string_view text);
// What makes two folders the same entry: the untrimmed text without trailing "/". Letter
// case is kept, since "/srv/Videos" and "/srv/videos" are two folders here.
std::string folder_key(std::string_view path_text);

}  // namespace ferrun_core::settings
