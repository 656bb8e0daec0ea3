// Reading, making and saving the server id.
#include "ferrun_server/engine/server_id.hpp"

#include <unistd.h>

#include <chrono>
#include <random>

#include <fmt/format.h>

#include "ferrun_core/int128.hpp"
#include "ferrun_core/siphash.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_server::engine {

namespace {

// Larger than the id's 8 characters, which leaves room for white space around it.
constexpr std::uint64_t kReadLimit = 64;

// Each failure gives the same nullopt without a reason, so the caller simply makes a new id and
// overwrites what was there.
std::optional<std::string> stored_id(const ferrun_core::fs::FileSystem& fs,
                                     const std::filesystem::path& path) {
  auto bytes = fs.read_limited(path, kReadLimit);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!ferrun_core::utf8::is_valid(text)) return std::nullopt;
  // A file edited by hand may end in a newline: "1a2b3c4d\n" is 9 bytes, trims to 8 and is
  // accepted.
  const auto trimmed = ferrun_core::utf8::trim_white_space(text);
  if (!is_valid_server_id(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

bool is_valid_server_id(std::string_view text) {
  if (text.size() != kServerIdLength) return false;
  for (const char c : text) {
    // Upper case is refused, so "1A2B3C4D" counts as invalid. The generator writes lower case
    // only.
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

std::string server_id_generate() {
  std::random_device device;
  // The device gives 32 bits a call, so two calls fill one 64-bit key half.
  auto draw = [&] { return (std::uint64_t{device()} << 32) | device(); };
  const std::uint64_t k0 = draw();
  ferrun_core::SipHasher hasher(k0, draw());
  // Nanoseconds since 1970 as 128 bits, low half first, then the process id.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 counts as 0; a negative count would otherwise fill the high half with
  // ones.
  const auto wide = static_cast<ferrun_core::Uint128>(ns < 0 ? 0 : ns);
  hasher.write_u64(static_cast<std::uint64_t>(wide));
  hasher.write_u64(static_cast<std::uint64_t>(wide >> 64));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  unsigned char pid_bytes[4];
  // Lowest byte first whatever the machine's byte order: process id 4660 (0x1234) is hashed as 34
  // 12 00 00.
  for (int i = 0; i < 4; ++i) pid_bytes[i] = static_cast<unsigned char>(pid >> (8 * i));
  hasher.write(pid_bytes, sizeof pid_bytes);
  // Keeps the low 32 bits of the hash and pads with zeros, so 0x2a becomes "0000002a" and the
  // result passes is_valid_server_id.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hasher.finish()));
}

ServerIdentity server_id_load_or_create(const ferrun_core::fs::FileSystem& fs,
                                        const std::filesystem::path& path,
                                        std::string default_device_name) {
  if (auto id = stored_id(fs, path))
    return {std::move(*id), std::nullopt, std::move(default_device_name)};
  auto id = server_id_generate();
  std::optional<std::string> failure;
  // A bare file name has no folder to create.
  if (path.has_parent_path()) {
    if (auto made = fs.create_dir_all(path.parent_path()); !made) failure = made.error().text();
  }
  // The write is skipped when the folder could not be made, so the warning carries the first
  // cause.
  if (!failure) {
    if (auto written = fs.write_atomic(path, ferrun_core::fs::as_byte_span(id)); !written) {
      failure = written.error().text();
    }
  }
  std::optional<std::string> warning;
  if (failure) {
    warning = "The server id could not be saved (" + *failure +
              "); headsets will see this PC as a new server after a restart";
  }
  // The new id is returned even when saving failed: the server still starts with it, and the
  // warning tells of the consequence.
  return {std::move(id), std::move(warning), std::move(default_device_name)};
}

}  // namespace ferrun_server::engine
