// What the tool search asks of the system: where the running program's file is, and
// whether a path names a file once links are followed.
#pragma once

#include <filesystem>
#include <optional>

namespace ferrun_core::process {

// The running program's own file (/proc/self/exe resolved); none when it cannot be read.
std::optional<std::filesystem::path> own_program_path();

// True for a regular file, following links; false for a folder or a missing path.
bool is_file_following_links(const std::filesystem::path& path);

}  // namespace ferrun_core::process
