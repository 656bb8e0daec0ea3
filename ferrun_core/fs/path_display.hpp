// A path as one line of text for a message or a log: bytes that are not valid UTF-8 become
// U+FFFD and a NUL shows as "\0", where it would otherwise end the text for many readers.
#pragma once

#include <filesystem>
#include <string>

namespace ferrun_core::fs {

std::string path_display(const std::filesystem::path& path);

}  // namespace ferrun_core::fs
