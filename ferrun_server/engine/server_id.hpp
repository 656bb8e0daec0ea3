// The server id: 8 lower-case hexadecimal characters kept in the data folder, so that a
// headset recognises this PC across restarts. Read once per start; made anew only when
// the file is missing, unreadable or not a valid id.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ferrun_core/fs/file_system.hpp"

namespace ferrun_server::engine {

inline constexpr std::size_t kServerIdLength = 8;

struct ServerIdentity {
  std::string server_id;
  // Set when a new id could not be saved: the next start will make another.
  std::optional<std::string> warning;
  std::string default_device_name;
};

// True for exactly 8 characters of "0123456789abcdef".
bool is_valid_server_id(std::string_view text);

// A fresh id from a keyed hash of the time and the process id, with keys drawn from the
// operating system's random source.
std::string server_id_generate();

// Blocking (file reads and writes): run it on the blocking pool.
ServerIdentity server_id_load_or_create(const ferrun_core::fs::FileSystem& fs,
                                        const std::filesystem::path& path,
                                        std::string default_device_name);

}  // namespace ferrun_server::engine
