// The running program's path and the file check of the tool search, over POSIX.
#include "ferrun_core/process/program_files.hpp"

#include <sys/stat.h>

#include <system_error>

namespace ferrun_core::process {

std::optional<std::filesystem::path> own_program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

bool is_file_following_links(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace ferrun_core::process
