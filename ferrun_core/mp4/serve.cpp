// Patch application and entity-tag variants. The patch step touches only the part of
// each window that lies inside the buffer, so ranges that start or end inside a patched
// code are served correctly and nothing outside the buffer is ever looked at.
#include "ferrun_core/mp4/serve.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "ferrun_core/saturating.hpp"
#include "ferrun_core/utf8.hpp"

namespace ferrun_core::mp4 {
namespace {

// The gaps between the ranges shut out the controls below 0x20, the space, the double quote (0x22)
// and DEL (0x7F), and nothing above 0xFF passes. A quote let through would end the tag early.
bool tag_char_allowed(char32_t c) {
  return c == U'!' || (c >= 0x23 && c <= 0x7E) || (c >= 0x80 && c <= 0xFF);
}

bool suffix_allowed(std::string_view suffix) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (suffix.empty() || suffix.size() > 32 || !alnum(suffix[0])) return false;
  return std::all_of(suffix.begin() + 1, suffix.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Checks only the quotes, not the other characters or a suffix already there, so a second call
// adds the suffix again. A weak tag fails because it starts with W, and an empty pair of quotes
// fails the length test.
std::optional<std::string> quoted_variant(std::string_view tag, std::string_view suffix) {
  if (tag.size() < 3 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
  const std::string_view inner = tag.substr(1, tag.size() - 2);
  if (inner.find('"') != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(tag.size() + suffix.size() + 1);
  out.append("\"").append(inner).append("-").append(suffix).append("\"");
  return out;
}

}  // namespace

// A guarded patch at offset 100 has the window 96 to 104. With pos 102 and ten bytes in the
// buffer, only bytes 102 and 103 are compared and replaced, from indexes 6 and 7 of the two
// arrays. Patches run in the given order, each over what the earlier ones wrote.
std::expected<void, PatchMismatch> mp4_apply_patches(std::span<const Patch> patches,
                                                     std::uint64_t pos,
                                                     std::span<std::uint8_t> buffer) {
  const std::uint64_t range_end = saturating_add(pos, buffer.size());
  for (const Patch& patch : patches) {
    std::array<std::uint8_t, 8> expected{};
    std::array<std::uint8_t, 8> replacement{};
    std::uint64_t window_start = patch.offset;
    std::uint64_t window_len = 4;
    // The guard goes into both arrays, so its bytes are checked like the old ones but written back
    // as they were. The offset test comes before the overlap test: a guarded patch below offset 4
    // fails every range, even one far from it.
    if (patch.guard) {
      // The window would begin before the file: no byte of it can be right.
      if (patch.offset < 4) return std::unexpected(PatchMismatch{patch.offset});
      window_start = patch.offset - 4;
      window_len = 8;
      std::copy(patch.guard->begin(), patch.guard->end(), expected.begin());
      std::copy(patch.guard->begin(), patch.guard->end(), replacement.begin());
      std::copy(patch.old_bytes.begin(), patch.old_bytes.end(), expected.begin() + 4);
      std::copy(patch.new_bytes.begin(), patch.new_bytes.end(), replacement.begin() + 4);
    } else {
      std::copy(patch.old_bytes.begin(), patch.old_bytes.end(), expected.begin());
      std::copy(patch.new_bytes.begin(), patch.new_bytes.end(), replacement.begin());
    }
    const std::uint64_t window_end = saturating_add(window_start, window_len);
    if (window_start >= range_end || window_end <= pos) continue;
    const std::uint64_t from = std::max(window_start, pos);
    const std::uint64_t to = std::min(window_end, range_end);
    for (std::uint64_t i = from; i < to; ++i) {
      std::uint8_t& byte = buffer[i - pos];
      if (byte != expected[i - window_start]) return std::unexpected(PatchMismatch{i});
      byte = replacement[i - window_start];
    }
  }
  return {};
}

// Reduces the patches to one span: a guarded patch at 100 and another at 500 give 96 to 504, with
// the unpatched bytes between them included. Without patches it stays 0 to 0, which byte_run takes
// as nothing to patch. The plan must not be null.
PatchedFile::PatchedFile(std::shared_ptr<const fs::RandomAccessFile> file,
                         std::shared_ptr<const PatchPlan> plan)
    : file_(std::move(file)), plan_(std::move(plan)) {
  bool first = true;
  for (const auto& patch : plan_->patches) {
    const std::uint64_t begin =
        patch.guard ? patch.offset - std::min<std::uint64_t>(patch.offset, 4) : patch.offset;
    const std::uint64_t end = saturating_add(patch.offset, 4);
    patched_begin_ = first ? begin : std::min(patched_begin_, begin);
    patched_end_ = first ? end : std::max(patched_end_, end);
    first = false;
  }
}

// May answer for the front of the range only, so the caller goes on from where the run ends. With
// the span 96 to 504, a request for 100 bytes at 90 asks the file about six bytes, and one at 500
// gets a run of four marked -1, to be read instead of sent direct.
fs::ByteRun PatchedFile::byte_run(std::uint64_t offset, std::uint64_t length) const {
  // A file no longer of the planned size fails its reads: nothing of it goes direct.
  if (file_->len() != plan_->file_size) return {-1, 0, length};
  const std::uint64_t end = saturating_add(offset, length);
  if (patched_begin_ < patched_end_ && offset < patched_end_ && end > patched_begin_) {
    if (offset >= patched_begin_) return {-1, 0, std::min(end, patched_end_) - offset};
    auto run = file_->byte_run(offset, patched_begin_ - offset);
    return run;
  }
  return file_->byte_run(offset, length);
}

fs::IoResult<void> PatchedFile::read_exact_at(std::uint64_t offset,
                                              std::span<std::uint8_t> buffer) const {
  if (file_->len() != plan_->file_size) return std::unexpected(patch_mismatch_error(offset));
  if (auto r = file_->read_exact_at(offset, buffer); !r) return r;
  return patched(offset, buffer);
}

std::optional<fs::IoResult<void>> PatchedFile::read_exact_at_if_ready(
    std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (file_->len() != plan_->file_size) return std::unexpected(patch_mismatch_error(offset));
  auto read = file_->read_exact_at_if_ready(offset, buffer);
  // An empty result or an error goes back as it is; the buffer is patched only after a read that
  // took place and succeeded.
  if (!read || !*read) return read;
  return patched(offset, buffer);
}

fs::IoResult<void> PatchedFile::patched(std::uint64_t offset,
                                        std::span<std::uint8_t> buffer) const {
  if (auto r = mp4_apply_patches(plan_->patches, offset, buffer); !r) {
    return std::unexpected(patch_mismatch_error(r.error().offset));
  }
  return {};
}

std::optional<std::string> etag_with_suffix(std::string_view tag, std::string_view suffix) {
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
  const std::string_view inner = tag.substr(1, tag.size() - 2);
  // Decoding is needed because each byte of a multi-byte character is 0x80 or more and would pass
  // the test by itself: U+00E9 is accepted, U+4E2D is not. An invalid sequence returns before its
  // length is used to step on.
  for (std::size_t i = 0; i < inner.size();) {
    const auto d = utf8::decode(inner, i);
    if (!d.valid || !tag_char_allowed(d.cp)) return std::nullopt;
    i += d.len;
  }
  if (!suffix_allowed(suffix)) return std::nullopt;
  std::string tail = "-";
  tail.append(suffix);
  // Keeps repeated calls from stacking the suffix: abc with v1 becomes abc-v1, and abc-v1 with v1
  // gives none.
  if (inner.ends_with(tail)) return std::nullopt;
  std::string out;
  out.reserve(inner.size() + tail.size() + 2);
  out.append("\"").append(inner).append(tail).append("\"");
  return out;
}

std::optional<std::string> etag_audio_variant(std::string_view tag) {
  return quoted_variant(tag, kAudioTagSuffix);
}

std::optional<std::string> etag_audio_tc_variant(std::string_view tag) {
  return quoted_variant(tag, kAudioTcTagSuffix);
}

}  // namespace ferrun_core::mp4
