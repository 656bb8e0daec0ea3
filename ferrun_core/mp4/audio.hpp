// The audio-only MP4 rendition of a file: a small header built in memory (a new "ftyp",
// a "moov" with the source's "mvhd" and its first sound track, an "mdat" header) and the
// list of source byte ranges that follow it, served like a file and never written out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/io_error.hpp"
#include "ferrun_core/patch_plan.hpp"

namespace ferrun_core::mp4 {

struct AudioRenditionError {
  struct NoAudioTrack {};
  struct Fragmented {};
  struct NoMoov {};
  struct Malformed {
    std::string_view text;  // one of the fixed texts of the builder
  };
  struct OffsetsTooLarge {};
  struct Io {
    IoError error;
  };
  using Variant = std::variant<NoAudioTrack, Fragmented, NoMoov, Malformed, OffsetsTooLarge, Io>;

  Variant value;

  std::string message() const;
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
};

template <class T>
using RenditionResult = std::expected<T, AudioRenditionError>;

struct RenditionRange {
  std::uint64_t source_offset = 0;
  std::uint64_t rendition_offset = 0;
  std::uint64_t length = 0;
  bool operator==(const RenditionRange&) const = default;
};

struct AudioRendition {
  std::vector<std::uint8_t> header;    // ftyp + moov + mdat header
  std::vector<RenditionRange> ranges;  // in rendition order, back to back after the header
  std::uint64_t source_len = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t chunk_count = 0;

  std::uint64_t total_len() const;
};

// Reads the top-level box headers and the movie box only, never the media data.
RenditionResult<AudioRendition> audio_rendition_build(const fs::RandomAccessFile& source);

// The rendition served like a file over an opened source.
class AudioRenditionFile final : public fs::RandomAccessFile {
 public:
  AudioRenditionFile(std::shared_ptr<const fs::RandomAccessFile> source,
                     std::shared_ptr<const AudioRendition> rendition);
  std::uint64_t len() const override { return rendition_->total_len(); }
  fs::IoResult<void> read_exact_at(std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) const override;

 private:
  std::shared_ptr<const fs::RandomAccessFile> source_;
  std::shared_ptr<const AudioRendition> rendition_;
};

// Helpers over the in-memory movie box.

struct RenditionBox {
  std::size_t start = 0;
  std::size_t payload_start = 0;
  std::size_t end = 0;
  Fourcc type{};
  bool operator==(const RenditionBox&) const = default;
};

RenditionResult<std::vector<RenditionBox>> rendition_parse_boxes(std::span<const std::uint8_t> buf,
                                                                 std::size_t start,
                                                                 std::size_t end);
RenditionResult<std::optional<RenditionBox>> rendition_find_child(std::span<const std::uint8_t> buf,
                                                                  std::size_t start,
                                                                  std::size_t end,
                                                                  const Fourcc& type);
std::vector<std::uint8_t> rendition_make_box(const Fourcc& type,
                                             std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> rendition_ftyp();
// "stsz" tables whose sizes all fit 16 bits become "stz2"; the track is rebuilt around them.
RenditionResult<std::vector<std::uint8_t>> rendition_compact_sample_sizes(
    std::span<const std::uint8_t> trak);

struct ChunkTable {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> sizes;
  std::uint64_t sample_count = 0;
  std::size_t first_offset_pos = 0;  // position of the first offset entry in the track bytes
  bool is_64 = false;                // "co64" rather than "stco"
};
RenditionResult<ChunkTable> rendition_chunk_table(std::span<const std::uint8_t> trak);

// A view of a sample size table ("stsz" or "stz2") inside its buffer.
struct SampleSizes {
  std::span<const std::uint8_t> buf;
  std::uint32_t default_size = 0;  // nonzero: every sample has this size, no table
  std::uint64_t count = 0;
  std::size_t table_pos = 0;
  std::size_t table_end = 0;
  std::uint8_t field_bits = 32;  // 32 ("stsz"), or 16, 8, 4 ("stz2")
};
RenditionResult<SampleSizes> rendition_sample_sizes(std::span<const std::uint8_t> buf,
                                                    std::size_t stbl_payload, std::size_t stbl_end);
RenditionResult<std::uint32_t> rendition_sample_size_at(const SampleSizes& sizes, std::uint64_t i);
RenditionResult<void> rendition_write_chunk_offset(std::vector<std::uint8_t>& trak,
                                                   std::size_t table_pos, bool is_64,
                                                   std::uint64_t index, std::uint64_t value);

}  // namespace ferrun_core::mp4
