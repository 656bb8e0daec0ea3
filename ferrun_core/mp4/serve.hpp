// Serving a patched MP4: the plan's four-byte patches applied to every byte range while it
// is read, the reader that wraps an opened file with its plan, and the entity tags of
// content that differs from the bytes on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/patch_plan.hpp"

namespace ferrun_core::mp4 {

// Applies the patches to `buffer`, which holds the file bytes from `pos`; fails at the
// first file offset whose byte is not what the plan expects (the buffer is then spoilt).
std::expected<void, PatchMismatch> mp4_apply_patches(std::span<const Patch> patches,
                                                     std::uint64_t pos,
                                                     std::span<std::uint8_t> buffer);

// An opened file read through its plan; belongs to one response.
class PatchedFile final : public fs::RandomAccessFile {
 public:
  PatchedFile(std::shared_ptr<const fs::RandomAccessFile> file,
              std::shared_ptr<const PatchPlan> plan);
  std::uint64_t len() const override { return file_->len(); }
  fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) const override;
  std::optional<fs::IoResult<void>> read_exact_at_if_ready(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
  // Bytes outside the span the patches (and their guards) touch are the file's own; those
  // inside are read, so that each is patched and checked.
  fs::ByteRun byte_run(std::uint64_t offset, std::uint64_t length) const override;

 private:
  // The plan's patches applied to `buffer`, read from `offset`.
  fs::IoResult<void> patched(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

  std::shared_ptr<const fs::RandomAccessFile> file_;
  std::shared_ptr<const PatchPlan> plan_;
  std::uint64_t patched_begin_ = 0;
  std::uint64_t patched_end_ = 0;
};

inline constexpr std::string_view kAudioTagSuffix = "audio-v1";
inline constexpr std::string_view kAudioTcTagSuffix = "audio-tc-v1";

// A strong tag with "-" and the suffix added inside its quotes; none when the tag or
// the suffix is not of the accepted form, or the suffix is already there.
std::optional<std::string> etag_with_suffix(std::string_view tag, std::string_view suffix);
// The tag of a file's audio-only rendition and of a part with converted audio.
std::optional<std::string> etag_audio_variant(std::string_view tag);
std::optional<std::string> etag_audio_tc_variant(std::string_view tag);

}  // namespace ferrun_core::mp4
