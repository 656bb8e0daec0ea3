// The conversion sink, the failure summary, the read-back probe and the pool steps the
// job bodies share.
#include "ferrun_jobs/jobs/common.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "ferrun_core/probe/parse.hpp"
#include "ferrun_core/utf8.hpp"
#include "ferrun_jobs/progress_lines.hpp"
#include "ferrun_jobs/text.hpp"

namespace ferrun_jobs::jobs {

namespace {

// Turns what the tools print into progress values and one-line failure texts, and carries blocking
// file and cache calls to the pool as coroutine steps. While ffmpeg runs, a ConversionSink takes
// its output and keeps the newest error lines. After a failed run those lines go to
// conversion_failure_line, which picks one, and error_summary then strips the paths and trims what
// is left. After a good run, file_size_of, probe_file and duration_mismatch serve to judge the
// finished file before cache_commit stores it.
bool is_trimmed_punctuation(char32_t c) {
  return c == U'"' || c == U'\'' || c == U',' || c == U':' || c == U';' || c == U'`';
}

bool is_trimmed(char32_t c) {
  return is_white_space(c) || is_trimmed_punctuation(c);
}

// White space and the listed punctuation off both ends, until neither end has any.
std::string_view trim_summary(std::string_view text) {
  namespace utf8 = ferrun_core::utf8;
  std::size_t begin = 0;
  // An invalid byte sequence ends the trimming here and counts as kept text below, so damaged text
  // is never dropped from the ends.
  while (begin < text.size()) {
    const auto d = utf8::decode(text, begin);
    if (!d.valid || !is_trimmed(d.cp)) break;
    begin += d.len;
  }
  // The end is found by a forward scan too, since characters vary in length: end moves only past a
  // kept character. For 'a b', with its quotes and comma, begin is 1, a sets end to 2, the space
  // leaves it, b sets it to 4, and the result is a b. If nothing is kept, end stays at begin and
  // the result is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const auto d = utf8::decode(text, i);
    i += d.len;
    if (!(d.valid && is_trimmed(d.cp))) end = i;
  }
  return text.substr(begin, end - begin);
}

// Counts decoded characters, not bytes, so the cut does not split a multi-byte character; the
// result may hold more than count bytes.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    pos += ferrun_core::utf8::decode(text, pos).len;
  }
  return std::string(text.substr(0, pos));
}

// One pass from left to right; text that a removal joins together is not searched again. An empty
// what would be found at the same place forever, so callers must not pass one.
void remove_all(std::string& line, std::string_view what) {
  std::string out;
  std::size_t from = 0;
  for (auto at = line.find(what); at != std::string::npos; at = line.find(what, from)) {
    out.append(line, from, at - from);
    // Removing /m/a.mkv from "in /m/a.mkv: bad" finds it at 3, copies "in ", and goes on from 11,
    // which leaves "in : bad".
    from = at + what.size();
  }
  out.append(line, from);
  line = std::move(out);
}

// The lines ffmpeg 5 prints after the cause of a failed run, by their beginning.
constexpr std::string_view kFfmpegTrailers[] = {
    "Conversion failed!",
    "Error initializing output stream ",
    "Error while opening encoder for output stream ",
    "Could not write header for output file ",
    "Error opening output file",
    "Error opening output files",
    "To ignore this, add a trailing '?' to the map.",
    "Exiting normally, received signal ",
};

// Compares beginnings only, because several of these lines go on with a stream number or a file
// name.
bool is_ffmpeg_trailer(std::string_view line) {
  const auto text = trim_white_space(line);
  return std::any_of(std::begin(kFfmpegTrailers), std::end(kFfmpegTrailers),
                     [&](std::string_view trailer) { return text.starts_with(trailer); });
}

}  // namespace

std::string conversion_failure_line(const std::deque<std::string>& tail) {
  // Searches from the newest line back: with "Invalid argument", "Error initializing output stream
  // 0:1 --" and "Conversion failed!" in the tail, the last two are skipped and "Invalid argument"
  // is returned.
  const auto cause = std::find_if(tail.rbegin(), tail.rend(),
                                  [](const std::string& line) { return !is_ffmpeg_trailer(line); });
  if (cause != tail.rend()) return *cause;
  return tail.empty() ? std::string() : tail.back();
}

// An absent, zero, negative or NaN duration counts as none. duration_us_ is computed from
// has_duration_, so has_duration_ must stay declared first in the class.
ConversionSink::ConversionSink(std::optional<double> duration_sec, JobProgress& progress)
    : has_duration_(duration_sec && *duration_sec > 0.0),
      duration_us_(has_duration_ ? *duration_sec * 1'000'000.0 : 0.0),
      progress_(progress) {}

// A chunk may end in the middle of a line, so line_ lives in the sink and is handed in again with
// the next chunk.
void ConversionSink::on_stdout(std::span<const std::uint8_t> bytes) {
  progress_lines_feed(line_, bytes, has_duration_ ? std::optional(duration_us_) : std::nullopt,
                      progress_);
}

void ConversionSink::on_stderr_line(std::string line) {
  // Drops the oldest line before adding, so the tail never exceeds its limit: the ninth line
  // pushes out the first.
  if (stderr_tail_.size() == kStderrTailLines) stderr_tail_.pop_front();
  stderr_tail_.push_back(std::move(line));
}

// For the path /m/a.mkv, a blank line followed by "/m/a.mkv: Invalid data" gives ": Invalid data"
// after the removal and "Invalid data" after the trim.
std::string error_summary(std::string_view text, std::span<const std::filesystem::path> paths,
                          std::string_view fallback) {
  std::optional<std::string> first;
  for (std::string_view rest = text;;) {
    const auto end = rest.find('\n');
    // Without a further newline, end is npos and substr takes the whole rest, so a last line
    // without a line break is still looked at.
    const auto piece = trim_white_space(rest.substr(0, end));
    if (!piece.empty()) {
      first = std::string(piece);
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!first) return std::string(fallback);

  std::vector<std::string> forms;
  for (const auto& path : paths) {
    const std::string own = path_text(path);
    std::string forward = own;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    // Empty forms are left out because remove_all would not end on them. Where a path has no
    // backslash both forms are equal, and the second removal finds nothing.
    if (!forward.empty()) forms.push_back(forward);
    if (!own.empty()) forms.push_back(own);
  }
  // A shorter path may be the beginning of a longer one: removing /m/a.mkv before /m/a.mkv.tmp
  // would leave .tmp in the text.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string line = std::move(*first);
  for (const auto& form : forms) remove_all(line, form);

  // Trimming has to follow the removal, which leaves behind the quotes and colons that stood
  // around a path. A line that was only a path ends up empty and gives the fallback.
  const auto left = trim_summary(line);
  if (left.empty()) return std::string(fallback);
  return first_chars(left, kSummaryMaxChars);
}

// The runner is held by reference and must outlive the await. A failed run and unreadable output
// both reach the caller as a CoreError.
asio::awaitable<std::expected<ProbeResult, ferrun_core::CoreError>> probe_file(
    FfprobeRunner& runner, std::filesystem::path path) {
  auto json = co_await runner.probe_json(std::move(path));
  if (!json) co_return std::unexpected(std::move(json.error()));
  co_return ferrun_core::probe::ffprobe_parse_output(*json);
}

std::string one_decimal(double value) {
  return fmt::format("{:.1f}", value);
}

// Divides by 2^30: 68719476736 bytes read "64.0".
std::string gib_one_decimal(std::uint64_t bytes) {
  return one_decimal(static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30));
}

std::optional<std::string> duration_mismatch(std::string_view subject,
                                             std::optional<double> expected,
                                             std::optional<double> probed) {
  // Tested first, so a source without a duration accepts a result that has none either.
  if (!expected) return std::nullopt;
  if (!probed) return fmt::format("{} has no duration", subject);
  // The quarter second rules below 25 s, the 1 % above: 10 s allows 0.25 s of difference, 7200 s
  // allows 72 s.
  const double tolerance = std::max(*expected * 0.01, 0.25);
  if (std::abs(*probed - *expected) <= tolerance) return std::nullopt;
  return fmt::format("{} is {} s long instead of {} s", subject, one_decimal(*probed),
                     one_decimal(*expected));
}

// path is taken by value so that it lives in the coroutine's frame; the work refers to it from a
// pool thread while this coroutine is suspended. The cache steps below rely on the same
// arrangement.
asio::awaitable<std::optional<std::uint64_t>> file_size_of(const JobContext& context,
                                                           std::filesystem::path path) {
  const auto& fs = *context.fs;
  auto work = [&fs, &path]() -> std::optional<std::uint64_t> {
    auto meta = fs.file_meta(path);
    if (!meta) return std::nullopt;
    return meta->size;
  };
  co_return co_await ferrun_core::sync::run_blocking(context.pool, work);
}

// After a success the caller owns the temporary file's fate: it ends in cache_commit or
// cache_remove_temp.
asio::awaitable<std::expected<CacheReservation, ToolError>> cache_reserve(const JobContext& context,
                                                                          CacheKey key) {
  auto& cache = *context.cache;
  auto work = [&cache, &key] { return cache.reserve(key); };
  co_return co_await ferrun_core::sync::run_blocking(context.pool, work);
}

// Reports no result, so a caller on its way to a failure or cancel keeps its own outcome.
asio::awaitable<void> cache_remove_temp(const JobContext& context, std::filesystem::path path) {
  auto& cache = *context.cache;
  auto work = [&cache, &path] { cache.remove_temp(path); };
  co_await ferrun_core::sync::run_blocking(context.pool, work);
}

asio::awaitable<std::expected<CacheAsset, ToolError>> cache_commit(const JobContext& context,
                                                                   CacheReservation reservation) {
  auto& cache = *context.cache;
  auto work = [&cache, &reservation] { return cache.commit(reservation); };
  co_return co_await ferrun_core::sync::run_blocking(context.pool, work);
}

// Takes a path rather than a reservation, since run_conversion needs it once the commit has
// already produced an asset.
asio::awaitable<void> cache_forget(const JobContext& context, std::filesystem::path path) {
  auto& cache = *context.cache;
  auto work = [&cache, &path] { cache.forget_assets(path); };
  co_await ferrun_core::sync::run_blocking(context.pool, work);
}

}  // namespace ferrun_jobs::jobs
