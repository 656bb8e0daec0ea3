// Accept-Encoding evaluation and the zlib gzip writer.
#include "ferrun_server/api/gzip_listing.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ferrun_core/utf8.hpp"
#include "ferrun_server/api/conditional.hpp"

namespace ferrun_server::api {

namespace {

// Only the view is narrowed; the result points into the caller's text and must not outlive it.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are shifted, so the comparison does not depend on the locale and leaves other
    // bytes alone.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Quality of a gzip element: true when it accepts gzip.
bool element_accepts(std::string_view element) {
  std::size_t semicolon = element.find(';');
  // With no semicolon the position is npos, and substr then takes the whole element.
  const std::string_view coding = trim_ascii(element.substr(0, semicolon));
  if (!equals_ascii_nocase(coding, "gzip") && !equals_ascii_nocase(coding, "x-gzip")) return false;
  // Each pass drops what came before the semicolon and looks at one parameter. For "gzip;a=1;q=0"
  // the first pass skips "a=1" and the second reads q as 0 and returns false. The next semicolon
  // is found before any continue, so skipping the last parameter ends the loop.
  while (semicolon != std::string_view::npos) {
    element.remove_prefix(semicolon + 1);
    semicolon = element.find(';');
    const std::string_view piece = element.substr(0, semicolon);
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = trim_ascii(piece.substr(0, equals));
    if (name != "q" && name != "Q") continue;
    // strtof needs a terminating null, which a view does not have, hence the copy.
    const std::string value(trim_ascii(piece.substr(equals + 1)));
    char* end = nullptr;
    const float q = std::strtof(value.c_str(), &end);
    if (value.empty() || end != value.c_str() + value.size()) return true;  // unreadable
    return q > 0.0F;  // false for 0, negatives and NaN
  }
  return true;
}

}  // namespace

bool encoding_list_allows_gzip(std::string_view value) {
  bool quoted = false;
  std::size_t begin = 0;
  // The index runs one past the end so that the last element is handled without a trailing comma.
  // Commas inside quotes do not split, and an unclosed quote makes the rest one element. For "br,
  // gzip;q=0" the elements are "br" and "gzip;q=0", and neither accepts.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i < value.size() && (value[i] != ',' || quoted)) continue;
    const std::string_view element =
        ferrun_core::utf8::trim_white_space(value.substr(begin, i - begin));
    begin = i + 1;
    if (!element.empty() && element_accepts(element)) return true;
  }
  return false;
}

bool accepts_gzip(std::span<const std::string> lines) {
  for (const auto& line : lines) {
    // An unreadable line is passed over and does not spoil the others.
    if (!header_value_is_visible(line)) continue;
    if (encoding_list_allows_gzip(line)) return true;
  }
  return false;
}

namespace {

// One gzip member over `size` bytes that `feed(deflate_run)` hands over in order, each
// run through `deflate_run(std::string_view)`.
template <class Feed>
std::expected<std::string, ferrun_core::IoError> gzip_runs(std::size_t size, Feed&& feed) {
  using ferrun_core::IoError;
  using ferrun_core::IoKind;
  // Zeroed fields make zlib use its own allocator; deflateInit2 reads them, so they must be set
  // before it.
  z_stream stream{};
  // 31 = 15-bit window with a gzip wrapper; zlib writes a plain header with time 0.
  if (deflateInit2(&stream, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(IoError::make(IoKind::Other, "the compressor could not start"));
  }
  // A quarter of the JSON is about what a listing compresses to; it grows when short.
  std::string out(std::max<std::size_t>(size / 4, 64), '\0');
  std::size_t written = 0;
  int status = Z_OK;
  const auto run = [&](std::string_view in, int flush) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    do {
      // The buffer starts at 64 bytes or more, so doubling always makes room. Growing may move it,
      // which is why next_out is worked out again from written on each pass.
      if (written == out.size()) out.resize(out.size() * 2);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + written);
      stream.avail_out = static_cast<uInt>(out.size() - written);
      status = deflate(&stream, flush);
      written = out.size() - stream.avail_out;
      // Z_BUF_ERROR only says no progress was possible this call: the output grows next.
    } while ((status == Z_OK || status == Z_BUF_ERROR) &&
             (flush == Z_FINISH || stream.avail_in != 0));
  };
  feed([&](std::string_view in) {
    // Z_BUF_ERROR counts as healthy here too, since an empty piece can leave it behind. After a
    // real failure the remaining pieces are ignored, as feed itself is not told to stop.
    if (status == Z_OK || status == Z_BUF_ERROR) run(in, Z_NO_FLUSH);
  });
  // Finishing is what writes the last block and the trailer; the loop goes on until zlib reports
  // Z_STREAM_END, the one status accepted below.
  if (status == Z_OK || status == Z_BUF_ERROR) run({}, Z_FINISH);
  // The state is freed before the status is looked at, so the failure path releases it as well.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    return std::unexpected(IoError::make(IoKind::Other, "the compressor failed"));
  }
  out.resize(written);
  return out;
}

}  // namespace

std::expected<std::string, ferrun_core::IoError> gzip_library_body(std::string_view json) {
  return gzip_runs(json.size(), [&](auto&& deflate_run) { deflate_run(json); });
}

std::expected<std::string, ferrun_core::IoError> gzip_library_body(
    const ferrun_core::PiecedText& json) {
  // The compressor costs per call: an item's text is small, so runs of them go in at once.
  constexpr std::size_t kRun = 64 * 1024;
  std::string scratch;
  scratch.reserve(kRun);
  return gzip_runs(json.size(), [&](auto&& deflate_run) {
    ferrun_core::pieced_text_runs(json, scratch, kRun, deflate_run);
  });
}

}  // namespace ferrun_server::api

namespace ferrun_server::api {

namespace {

// `in` as raw deflate that ends on a byte and is not the last block, into `out`; the
// stream is ready for the next run after.
bool deflate_run(z_stream& stream, std::string_view in, std::string& scratch, std::string& out) {
  // The spare bytes leave room for the flush marker, and the loop still grows the buffer if they
  // do not suffice. It never shrinks, so later runs reuse it.
  scratch.resize(std::max<std::size_t>(deflateBound(&stream, in.size()) + 16, scratch.size()));
  std::size_t written = 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(scratch.data() + written);
    stream.avail_out = static_cast<uInt>(scratch.size() - written);
    const int status = deflate(&stream, Z_SYNC_FLUSH);
    written = scratch.size() - stream.avail_out;
    if (status != Z_OK && status != Z_BUF_ERROR) return false;
    // Room left over shows that the flush is complete. A full buffer may hide pending output, so
    // the call is repeated with more space even when all input is consumed.
    if (stream.avail_out != 0 && stream.avail_in == 0) break;
    scratch.resize(scratch.size() * 2);
  }
  out.assign(scratch.data(), written);
  // The reset also forgets the window, so the next run cannot refer back into this one and each
  // can be reused beside different neighbours.
  return deflateReset(&stream) == Z_OK;
}

void append_le32(std::string& out, std::uint32_t value) {
  // Low byte first, as the gzip trailer wants: 0x12345678 is appended as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

std::expected<std::string, ferrun_core::IoError> GzipRunCache::gzip(
    ferrun_core::SharedPiecedText text) {
  using ferrun_core::IoError;
  using ferrun_core::IoKind;
  z_stream stream{};
  // Negative window bits give raw deflate with no wrapper, as the header and trailer are written
  // by hand around the joined runs.
  if (deflateInit2(&stream, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(IoError::make(IoKind::Other, "the compressor could not start"));
  }
  // The header zlib writes: no name, time 0, made on Unix.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  out.reserve(text->size() / 16);
  uLong crc = crc32(0, nullptr, 0);
  std::string input;
  std::string scratch;
  std::size_t deflated = 0;
  bool failed = false;
  piece_runs(
      *text, [&](std::span<const std::string_view> pieces, std::uint64_t key, std::size_t bytes) {
        // The walk over the runs is not stopped by a failure, so the remaining ones return at
        // once.
        if (failed) return;
        auto run = runs_.take(key, pieces);
        if (!run) {
          run.emplace();
          input.clear();
          input.reserve(bytes);
          for (const auto piece : pieces) input.append(piece);
          // The size and checksum of the plain bytes are kept with the run, so a reused run needs
          // neither joining nor reading again.
          run->size = input.size();
          run->crc = static_cast<std::uint32_t>(crc32(
              0, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
          failed = !deflate_run(stream, input, scratch, run->deflated);
          deflated += input.size();
        }
        out.append(run->deflated);
        // The checksum of the whole is built from those of its parts: for runs "ab" and "cd",
        // combining theirs with length 2 gives that of "abcd". The runs must therefore come in
        // text order. This and the append above must precede the move into the table.
        crc = crc32_combine(crc, run->crc, static_cast<z_off_t>(run->size));
        runs_.keep(key, pieces, std::move(*run));
      });
  deflateEnd(&stream);
  if (failed) {
    // A failed text never reaches turn, and the last_ counters keep the values of the text before.
    runs_.abandon();
    return std::unexpected(IoError::make(IoKind::Other, "the compressor failed"));
  }
  // No run carries the last-block mark, so without this a reader would expect more blocks.
  out.append("\x03\x00", 2);  // an empty last block
  append_le32(out, static_cast<std::uint32_t>(crc));
  // The trailer holds the plain size modulo 2^32, which the cast yields.
  append_le32(out, static_cast<std::uint32_t>(text->size()));
  last_deflated_ = deflated;
  last_size_ = text->size();
  // The text is given away last, as its size is still read above.
  runs_.turn(std::move(text));
  return out;
}

}  // namespace ferrun_server::api
