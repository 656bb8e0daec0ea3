// How this platform tells two paths apart: "/" separates components, repeated and
// trailing separators and "." after the first component count for nothing, and every
// component compares byte for byte (the file system is case-sensitive).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ferrun_core::fs {

std::vector<std::string> path_components(const std::filesystem::path& path);

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ferrun_core::fs
