// Media and audio responses: entry resolution, files that changed on disk, streams cut by a
// growing file, renditions made from real clips and the rendition cache's order.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <fstream>
#include <future>
#include <latch>

#include "ferrun_core/fs/real_file_system.hpp"
#include "ferrun_core/testing/mp4_clips.hpp"
#include "ferrun_core/testing/runtime.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/media.hpp"
#include "ferrun_server/tests/api/bytes_support.hpp"

namespace ferrun_server::api::media_test {
namespace {

namespace library = ferrun_core::library;
namespace mp4 = ferrun_core::mp4;
namespace stdfs = std::filesystem;
using ferrun_core::ItemId;
using ferrun_core::PartId;
using ferrun_core::testing::TempDir;
using ferrun_core::testing::write_file;

constexpr std::string_view kItem = "i_aaaaaaaaaaaaaaaa";
constexpr std::string_view kOtherItem = "i_bbbbbbbbbbbbbbbb";

// The number becomes two letters in base 26 at the end of the id: 0 gives aa, 27 gives bb and 99
// gives dv. It works for 0 to 675; beyond that the first letter runs past z.
std::string part_name(int n) {
  return "p_aaaaaaaaaaaaaa" + std::string(1, 'a' + n / 26) + std::string(1, 'a' + n % 26);
}

// An absent serving and an empty PartServing are two different cases: with the first the snapshot
// has no record for the part, with the second it has a record that names no file.
struct PartSpec {
  ServingMode mode = ServingMode::Direct;
  std::optional<std::string> detail;
  std::optional<std::string> reason;
  std::optional<library::PartServing> serving;
};

// Builds a snapshot with the single item kItem, in which the spec at position i becomes the part
// part_name(i). Tests rely on that position to address a part, so a spec put in the middle
// renumbers those after it.
library::SharedSnapshot snapshot_of(const std::vector<PartSpec>& specs) {
  library::LibraryItem item{.id = *ItemId::parse(kItem)};
  std::unordered_map<PartId, library::PartServing> serving;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    library::LibraryPart part{.id = *PartId::parse(part_name(static_cast<int>(i)))};
    part.index = static_cast<std::uint32_t>(i);
    part.state_detail = specs[i].detail;
    part.playable.mode = specs[i].mode;
    part.playable.reason = specs[i].reason;
    // The record is stored under the part's id, and the part is moved into the item only
    // afterwards.
    if (specs[i].serving) serving.emplace(part.id, *specs[i].serving);
    item.parts.push_back(std::move(part));
  }
  std::vector<library::LibraryItem> items;
  items.push_back(std::move(item));
  return library::library_snapshot_from_items(1, 0, std::move(items), std::move(serving), {});
}

// Reads the time through the same file system class the handlers are given, so both round to
// milliseconds alike. A missing file makes value() throw.
std::int64_t mtime_ms_of(const stdfs::path& path) {
  return ferrun_core::fs::RealFileSystem().file_meta(path).value().modified_ms;
}

// Sets the access and modification times together. The milliseconds are split into seconds and
// microseconds: 1700000005250 becomes 1700000005 s and 250000 us. The value must not be negative,
// since the remainder would then be negative too.
void set_mtime_ms(const stdfs::path& path, std::int64_t ms) {
  struct timeval times[2];
  for (auto& t : times) {
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
  }
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Records the file as a library scan would have seen it, with the size and time it has at this
// moment. A test that wants a mismatch has to call this before it changes the file.
ServedFile served(const stdfs::path& path, library::MediaSourceKind kind,
                  std::string etag = "\"m1\"", std::string mime = "video/mp4") {
  auto meta = ferrun_core::fs::RealFileSystem().file_meta(path).value();
  return ServedFile{
      kind, path.native(), std::move(etag), std::move(mime), meta.size, meta.modified_ms, {}};
}

TEST(ResolveMediaEntry, Table) {
  // The tab and the 300 letters are there to be cleaned and cut; the expected text is built
  // further down.
  const std::string long_reason = "bad\tframe " + std::string(300, 'x');
  library::PartServing with_media;
  with_media.video =
      ServedFile{library::MediaSourceKind::SourceFile, "/v/a.mp4", "\"e\"", "video/mp4", 1, 1, {}};
  // The cases below name these parts by position, from part_name(0) for the served one to
  // part_name(8) for the record without a file.
  const auto snap = snapshot_of({
      {ServingMode::Direct, {}, {}, with_media},
      {ServingMode::Pending, {}, {}, {}},
      {ServingMode::Pending, "probing", "queued", {}},
      {ServingMode::Pending, {}, "queued", {}},
      {ServingMode::Unsupported, {}, {}, {}},
      {ServingMode::Unsupported, "detail", long_reason, {}},
      {ServingMode::Unsupported, "only detail", {}, {}},
      {ServingMode::Remuxed, {}, {}, {}},
      {ServingMode::Patched, {}, {}, library::PartServing{}},
  });
  struct Case {
    std::string name;
    std::string item;
    std::string part;
    std::uint16_t status;
    std::string message;
  };
  // The tab has become a space and the reason stops at 200 characters: 10 for "bad frame " and 190
  // of the letter x.
  const std::string cut = "bad frame " + std::string(190, 'x');
  // The item id has to be well formed, but the part is found by its own id: kOtherItem is not in
  // the snapshot and still gets the file. When a part has both texts, a pending one shows its
  // detail ("probing" wins over "queued") and an unsupported one its reason. Part 99 is well
  // formed too, so it gives 404 and not 400.
  const Case cases[] = {
      {"served", std::string(kItem), part_name(0), 200, ""},
      {"under another item's id", std::string(kOtherItem), part_name(0), 200, ""},
      {"malformed item id", "i_short", part_name(0), 400, "malformed item id"},
      {"malformed part id", std::string(kItem), "q_aaaaaaaaaaaaaaaa", 400, "malformed part id"},
      {"unknown part", std::string(kItem), part_name(99), 404, "no such part"},
      {"pending bare", std::string(kItem), part_name(1), 409,
       "this part is not ready yet: being prepared"},
      {"pending detail first", std::string(kItem), part_name(2), 409,
       "this part is not ready yet: probing"},
      {"pending reason", std::string(kItem), part_name(3), 409,
       "this part is not ready yet: queued"},
      {"unsupported bare", std::string(kItem), part_name(4), 409,
       "this part cannot be played: no reason given"},
      {"unsupported reason cut and cleaned", std::string(kItem), part_name(5), 409,
       "this part cannot be played: " + cut},
      {"unsupported detail", std::string(kItem), part_name(6), 409,
       "this part cannot be played: only detail"},
      {"no serving record", std::string(kItem), part_name(7), 409,
       "this part has no playable file yet"},
      {"no media file", std::string(kItem), part_name(8), 409,
       "this part has no playable file yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = resolve_media_entry(*snap, c.item, c.part);
    // Here 200 just marks the cases that resolve; the entry itself has no status.
    if (c.status == 200) {
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->file.path, "/v/a.mp4");
      EXPECT_EQ(entry->mode, ServingMode::Direct);
      continue;
    }
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().status, c.status);
    EXPECT_EQ(entry.error().message, c.message);
  }
}

// The result has two layers. An error is the note sent as a 409, a filled value is the part's own
// audio file, and an empty value says that no such file or note exists, which is no failure:
// get_part_audio can still make the sound from the video file, as a later test shows.
TEST(ResolveAudioEntry, OwnFileNoteOrNone) {
  library::PartServing own;
  own.audio =
      ServedFile{library::MediaSourceKind::CacheAsset, "/c/a.m4a", "\"a\"", "audio/mp4", 1, 1, {}};
  library::PartServing noted;
  noted.audio_note = "the sound is being converted";
  const auto snap = snapshot_of({{ServingMode::Direct, {}, {}, own},
                                 {ServingMode::Direct, {}, {}, noted},
                                 {ServingMode::Direct, {}, {}, library::PartServing{}},
                                 {ServingMode::Direct, {}, {}, {}}});
  auto first = resolve_audio_entry(*snap, kItem, part_name(0));
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->path, "/c/a.m4a");
  auto second = resolve_audio_entry(*snap, kItem, part_name(1));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().status, 409);
  EXPECT_EQ(second.error().message, "the sound is being converted");
  // Part 2 has an empty record and part 3 has none; both must give the empty value.
  for (int i : {2, 3}) {
    auto none = resolve_audio_entry(*snap, kItem, part_name(i));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

class MediaFiles : public ::testing::Test {
 protected:
  // Roots and file paths both start from the resolved base, so a symlinked temp directory does not
  // put the files outside their roots. The lib and cache directories must exist before a test
  // writes into them.
  void SetUp() override {
    base = ferrun_core::fs::RealFileSystem().canonicalize(dir.path()).value();
    stdfs::create_directories(base / "lib");
    stdfs::create_directories(base / "cache");
    context.fs = std::make_shared<ferrun_core::fs::RealFileSystem>();
    context.roots = std::make_shared<const ferrun_core::AllowedRoots>(
        ferrun_core::AllowedRoots{{base / "lib"}, base / "cache"});
    context.plan_cache = mp4::mp4_plan_cache_new();
  }

  // The mode is set on the part and the file in its record, so both halves of the snapshot agree
  // on part_name(0), the part that media() asks for.
  library::SharedSnapshot one_part(const ServedFile& file, ServingMode mode = ServingMode::Direct) {
    library::PartServing serving;
    serving.video = file;
    return snapshot_of({{mode, {}, {}, serving}});
  }

  // Runs the handler to its end and flattens the two layers of the result. A timeout turns into an
  // Internal error, so a test that expects 404 or 409 fails on the status instead of reading an
  // empty value.
  std::expected<http::Response, ApiError> media(library::SharedSnapshot snap,
                                                RequestConditions request = {}, bool head = false) {
    auto r = rt.block_on(get_part_media(std::move(snap), context, std::string(kItem), part_name(0),
                                        head, std::move(request)));
    if (!r) return std::unexpected(api_error_new(ApiErrorCode::Internal, "timeout"));
    return std::move(*r);
  }

  // A stored plan for the path, so a test can see whether the handler dropped it.
  void plant_plan(const stdfs::path& path) {
    // The key is the path with its present size and time, so the plan has to be planted before the
    // file is changed. The plan is empty, as only its presence matters.
    auto meta = context.fs->file_meta(path).value();
    context.plan_cache->store({path, meta.size, meta.modified_ms},
                              std::make_shared<const ferrun_core::PatchPlan>());
  }
  bool plan_kept(const stdfs::path& path, std::uint64_t size, std::int64_t mtime) {
    // Expects the size and time the plan was stored under; with those of the changed file the
    // lookup would miss even if the plan were still there.
    return context.plan_cache->lookup({path, size, mtime}) != nullptr;
  }

  TempDir dir;
  stdfs::path base;
  // The pool is declared before the runtime, and the runtime before the context, because each is
  // used to make the next. SetUp then fills in the file system, the roots and the plan cache.
  boost::asio::thread_pool pool{2};
  ferrun_core::testing::ThreadedRuntime rt{pool, 2};
  MediaContext context{nullptr, nullptr, nullptr, {rt.executor(), pool.get_executor()}, nullptr};
};

TEST_F(MediaFiles, ServesTheLibraryFileAndItsRanges) {
  const auto path = base / "lib/a.mp4";
  write_file(path, "0123456789");
  const auto snap = one_part(served(path, library::MediaSourceKind::SourceFile));
  auto whole = media(snap);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(test::header_of(*whole, "etag"), "\"m1\"");
  auto drained = rt.block_on(test::drain_source(test::source_of(*whole)));
  EXPECT_EQ(drained->bytes, "0123456789");

  // The second member of the conditions holds the Range values. From offset 7 of ten bytes to the
  // end leaves "789".
  auto part = media(snap, {{}, {"bytes=7-"}, {}});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(rt.block_on(test::drain_source(test::source_of(*part)))->bytes, "789");
}

// Holds every thread of a pool busy until released (or dropped).
class PoolHold {
 public:
  // Returns once every posted task is running, so from then on no thread is free. The count must
  // equal the size of the pool: with fewer, a thread stays free, and with more the wait does not
  // end, since the tasks already running block the threads that the others need.
  PoolHold(boost::asio::thread_pool& pool, int threads) : started_(threads) {
    auto released = release_.get_future().share();
    for (int i = 0; i < threads; ++i) {
      // Each task has its own copy of the shared future, so waiting on it does not depend on the
      // PoolHold object.
      boost::asio::post(pool, [this, released] {
        started_.count_down();
        released.wait();
      });
    }
    started_.wait();
  }
  // Releasing here matters when an assertion leaves the test early: the tasks would otherwise keep
  // the pool's threads blocked while the fixture is torn down.
  ~PoolHold() { release(); }
  void release() {
    // A promise accepts its value once and throws the second time, so the flag lets a test release
    // by hand before the destructor does it again.
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::latch started_;
  std::promise<void> release_;
  bool released_ = false;
};

// The first piece of a body is read where the file is opened: a body that fits that read
// reaches the connection with no second trip to the file pool, and a longer one goes on
// from the right offset once the pool is free again.
TEST_F(MediaFiles, TheFirstPieceOfTheBodyComesWithTheOpen) {
  // Ten bytes beyond kChunkSize, in a pattern that repeats every 23, so a piece read from a wrong
  // offset does not match.
  std::string content(kChunkSize + 10, 'a');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const auto path = base / "lib/a.mp4";
  write_file(path, content);
  const auto snap = one_part(served(path, library::MediaSourceKind::SourceFile));
  struct Case {
    std::string name;
    std::vector<std::string> range;
    std::string first;  // what arrives while the pool is held
    std::string rest;   // what follows once it is free
  };
  // The rest begins kBodyHeadLimit bytes after the start of the range, not of the file: for
  // "bytes=5-" that is offset 5 + kBodyHeadLimit. For the two short ranges it is empty, as
  // "bytes=2-5" is just the four bytes "cdef".
  const Case cases[] = {
      {"a small range", {"bytes=2-5"}, content.substr(2, 4), ""},
      {"a suffix range", {"bytes=-3"}, content.substr(content.size() - 3), ""},
      {"the whole file", {}, content.substr(0, kBodyHeadLimit), content.substr(kBodyHeadLimit)},
      {"a range past the opening read",
       {"bytes=5-"},
       content.substr(5, kBodyHeadLimit),
       content.substr(5 + kBodyHeadLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = media(snap, {{}, c.range, {}});
    ASSERT_TRUE(response.has_value());
    auto body = test::source_of(*response);
    ASSERT_NE(body, nullptr);
    // The pool is taken only after the handler has answered, because opening the file needs it.
    // From here a piece that had to be read on the pool would not arrive, and the wait of ten
    // seconds would run out.
    PoolHold hold(pool, 2);
    auto first = rt.block_on(body->next(), std::chrono::seconds(10));
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(std::string(**first), c.first);
    // Must come before the drain, as the longer bodies read their rest on the pool.
    hold.release();
    auto rest = rt.block_on(test::drain_source(body));
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->error.has_value());
    EXPECT_EQ(rest->bytes, c.rest);
  }
}

TEST_F(MediaFiles, ChangedFilesAreRefusedAndTheirPlansDropped) {
  struct Case {
    std::string name;
    library::MediaSourceKind kind;
    std::function<void(const stdfs::path&)> change;
    bool served;
  };
  // A library file must match in both size and time, so a touch of 5 seconds is enough to refuse
  // it. A cache file is held to its size: the same touch still serves it, while shrinking from 10
  // bytes to 5 does not.
  const Case cases[] = {
      {"library file touched", library::MediaSourceKind::SourceFile,
       [](const stdfs::path& p) { set_mtime_ms(p, mtime_ms_of(p) + 5000); }, false},
      {"library file grew", library::MediaSourceKind::SourceFile,
       [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, false},
      {"cache file shrank", library::MediaSourceKind::CacheAsset,
       [](const stdfs::path& p) { write_file(p, "01234"); }, false},
      {"cache file touched keeps serving", library::MediaSourceKind::CacheAsset,
       [](const stdfs::path& p) { set_mtime_ms(p, mtime_ms_of(p) + 5000); }, true},
      {"library file deleted", library::MediaSourceKind::SourceFile,
       [](const stdfs::path& p) { stdfs::remove(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path =
        base / (c.kind == library::MediaSourceKind::CacheAsset ? "cache" : "lib") / "f.mp4";
    write_file(path, "0123456789");
    // A fixed time in the past makes sure that appending to the file moves its time, however
    // coarse the file system's clock is.
    set_mtime_ms(path, 1'700'000'000'000);
    const auto file = served(path, c.kind);
    // The record and the plan both describe the file as it was, so they have to be made before the
    // change.
    plant_plan(path);
    c.change(path);
    auto response = media(one_part(file));
    if (c.served) {
      ASSERT_TRUE(response.has_value());
      EXPECT_EQ(rt.block_on(test::drain_source(test::source_of(*response)))->bytes, "0123456789");
      continue;
    }
    ASSERT_FALSE(response.has_value());
    // A deleted file cannot be compared with its record, so it is simply not found. The fate of
    // the plan is checked for files that are still there.
    if (!stdfs::exists(path)) {
      EXPECT_EQ(response.error().status, 404);
      EXPECT_EQ(response.error().message, "no such file");
    } else {
      EXPECT_EQ(response.error().status, 409);
      EXPECT_EQ(response.error().message,
                "the file changed on disk; the library is being refreshed");
      EXPECT_FALSE(plan_kept(path, file.size, file.mtime_ms));
    }
  }
}

// The file exists, but lies in neither lib nor cache. Its answer has the same status and text as
// that of a deleted file, so it does not tell the two apart.
TEST_F(MediaFiles, FileOutsideTheRootsIsNoSuchFile) {
  write_file(base / "elsewhere.mp4", "x");
  auto response =
      media(one_part(served(base / "elsewhere.mp4", library::MediaSourceKind::SourceFile)));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().status, 404);
  EXPECT_EQ(response.error().message, "no such file");
}

TEST_F(MediaFiles, FileGrowingWhileStreamedCutsTheStream) {
  const auto path = base / "lib/big.mp4";
  // Ten chunks leave much of the file unread when it grows after the first piece.
  const std::uint64_t size = 10 * kChunkSize;
  write_file(path, std::string(size, 'v'));
  const auto file = served(path, library::MediaSourceKind::SourceFile);
  plant_plan(path);
  auto response = media(one_part(file));
  ASSERT_TRUE(response.has_value());
  // The body and the path go in as parameters, which live in the coroutine's own frame, and not as
  // captures, which would live in the lambda object.
  auto got = rt.block_on([](std::shared_ptr<http::BodySource> body,
                            stdfs::path p) -> boost::asio::awaitable<test::Drained> {
    test::Drained out;
    auto first = co_await body->next();
    // Only the sizes are kept: the letter is filled in, so this test checks how much arrives and
    // not what.
    if (first) out.bytes.append(first->size(), 'v');
    // The temporary stream closes at the end of the statement, so the added bytes are in the file
    // before the next piece is asked for.
    std::ofstream(p, std::ios::app) << "grown";
    for (;;) {
      auto piece = co_await body->next();
      if (!piece) {
        out.error = piece.error().message;
        break;
      }
      // An empty piece is the normal end of a body. Ending this way would leave no error and fail
      // the checks below, so the cut has to arrive as an error.
      if (piece->empty()) break;
      out.bytes.append(piece->size(), 'v');
    }
    co_return out;
  }(test::source_of(*response), path));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->error.has_value());
  EXPECT_EQ(*got->error, "the file changed while it was being planned");
  EXPECT_LT(got->bytes.size(), size);
  // The plan was stored for the size and time before the growth; the cut has to drop it as well as
  // end the stream.
  EXPECT_FALSE(plan_kept(path, file.size, file.mtime_ms));
}

TEST(RenditionCacheOrder, OldestDropsAndUseRefreshes) {
  int builds = 0;
  // The builder ignores its source and counts its calls, so a rise in builds means that the cache
  // did not have the key.
  RenditionCache cache([&builds](const ferrun_core::fs::RandomAccessFile&) {
    ++builds;
    return mp4::RenditionResult<mp4::AudioRendition>(mp4::AudioRendition{});
  });
  test::BytesFile source("x");
  const auto key = [](int i) {
    return RenditionKey{"/v/" + std::to_string(i) + ".mp4", "\"e\"", 1, 2, ServingMode::Direct};
  };
  // One key more than the cache holds: after 25 different keys the size is kCapacity and key 0,
  // the oldest, is gone.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(cache.get_or_build(key(i), source).has_value());
  EXPECT_EQ(builds, 25);
  EXPECT_EQ(cache.size(), RenditionCache::kCapacity);
  ASSERT_TRUE(cache.get_or_build(key(1), source).has_value());  // kept, now newest
  EXPECT_EQ(builds, 25);
  ASSERT_TRUE(cache.get_or_build(key(0), source).has_value());  // was dropped: built again
  EXPECT_EQ(builds, 26);
  // 0 came back as newest and pushed out the oldest, 2; 1 survived because it was used.
  ASSERT_TRUE(cache.get_or_build(key(1), source).has_value());
  EXPECT_EQ(builds, 26);
  // Key 2 was pushed out by the return of key 0, so asking for it again builds it for the 27th
  // count.
  ASSERT_TRUE(cache.get_or_build(key(2), source).has_value());
  EXPECT_EQ(builds, 27);
  // Any key member that differs is another rendition; an equal spelling of the path is not.
  RenditionKey same = key(1);
  // The doubled slash still finds the entry of key 1, so the count stays at 27.
  same.path = "/v//1.mp4";
  ASSERT_TRUE(cache.get_or_build(same, source).has_value());
  EXPECT_EQ(builds, 27);
  RenditionKey other_mode = key(1);
  // The path, tag, size and time stay equal; the mode alone makes this a new key and a new build.
  other_mode.mode = ServingMode::Patched;
  ASSERT_TRUE(cache.get_or_build(other_mode, source).has_value());
  EXPECT_EQ(builds, 28);
}

// A stored failure would answer the second request without the builder and leave the count at 1.
// Two calls and an empty cache show that a failed build can be tried again.
TEST(RenditionCacheOrder, FailuresAreNotStored) {
  int builds = 0;
  RenditionCache cache([&builds](const ferrun_core::fs::RandomAccessFile&) {
    ++builds;
    return mp4::RenditionResult<mp4::AudioRendition>(
        std::unexpected(mp4::AudioRenditionError{mp4::AudioRenditionError::NoAudioTrack{}}));
  });
  test::BytesFile source("x");
  const RenditionKey key{"/v/a.mp4", "\"e\"", 1, 2, ServingMode::Direct};
  EXPECT_FALSE(cache.get_or_build(key, source).has_value());
  EXPECT_FALSE(cache.get_or_build(key, source).has_value());
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(cache.size(), 0u);
}

// HEAD comes first and has to state the length of a rendition it does not send; the GET after it
// must state the same length and deliver that many bytes. Probing the body then shows that it is a
// readable file with one audio stream.
TEST_F(MediaFiles, AudioRenditionOfARealClip) {
  const auto clip = mp4::test::make_clip(
      "h264_faststart", {"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"});
  ASSERT_TRUE(clip);
  const auto path = base / "lib/clip.mp4";
  stdfs::copy_file(*clip, path);
  const auto snap = one_part(served(path, library::MediaSourceKind::SourceFile, "\"clip\""));
  auto head =
      rt.block_on(get_part_audio(snap, context, std::string(kItem), part_name(0), true, {}));
  ASSERT_TRUE(head && head->has_value());
  EXPECT_EQ((*head)->status, 200);
  // The rendition's tag is the file's tag with a suffix inside the quotes: "clip" becomes
  // "clip-audio-v1".
  EXPECT_EQ(test::header_of(**head, "etag"), "\"clip-audio-v1\"");
  EXPECT_EQ(test::header_of(**head, "content-type"), "audio/mp4");
  EXPECT_TRUE(test::has_no_body(**head));
  const auto length = std::stoull(test::header_of(**head, "content-length"));
  EXPECT_GT(length, 0u);

  auto get =
      rt.block_on(get_part_audio(snap, context, std::string(kItem), part_name(0), false, {}));
  ASSERT_TRUE(get && get->has_value());
  EXPECT_EQ(std::stoull(test::header_of(**get, "content-length")), length);
  auto body = rt.block_on(test::drain_source(test::source_of(**get)));
  ASSERT_TRUE(body && !body->error);
  ASSERT_EQ(body->bytes.size(), length);
  // The copy goes to a file because the probe takes a path; it lies outside the lib root and
  // leaves the served clip alone.
  const auto copy = base / "audio.mp4";
  write_file(copy, body->bytes);
  const auto probed = mp4::test::probe(copy);
  ASSERT_FALSE(probed.is_null());
  ASSERT_EQ(probed["streams"].size(), 1u);
  EXPECT_EQ(probed["streams"][0]["codec_type"], "audio");

  // The rendition's own tag is what If-Match compares; the file's tag is another one.
  for (const auto& [tag, status] :
       {std::pair<std::string, std::uint16_t>{"\"clip-audio-v1\"", 200}, {"\"clip\"", 412}}) {
    SCOPED_TRACE(tag);
    RequestConditions request{.if_match = {tag}};
    auto r =
        rt.block_on(get_part_audio(snap, context, std::string(kItem), part_name(0), true, request));
    ASSERT_TRUE(r.has_value());
    // A failed If-Match comes back as an error value and not as a response, so the two outcomes
    // are read from different sides of the result.
    if (status == 412) {
      ASSERT_FALSE(r->has_value());
      EXPECT_EQ(r->error().status, 412);
    } else {
      ASSERT_TRUE(r->has_value()) << r->error().message;
      EXPECT_EQ((*r)->status, status);
    }
  }
}

// A rendition one server made is not another's: each builds its own and keeps it.
TEST_F(MediaFiles, TwoServersKeepTheirRenditionsApart) {
  const auto clip = mp4::test::make_clip(
      "h264_faststart", {"-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart"});
  ASSERT_TRUE(clip);
  const auto path = base / "lib/clip.mp4";
  stdfs::copy_file(*clip, path);
  const auto snap = one_part(served(path, library::MediaSourceKind::SourceFile, "\"clip\""));
  struct Server {
    int builds = 0;
    std::shared_ptr<RenditionCache> renditions;
  };
  // Each builder keeps a reference to its own array element, so the array must stay in place for
  // as long as the caches are used.
  std::array<Server, 2> servers;
  for (auto& server : servers) {
    server.renditions = std::make_shared<RenditionCache>(
        [&server](const ferrun_core::fs::RandomAccessFile& source) {
          ++server.builds;
          return mp4::audio_rendition_build(source);
        });
  }
  const auto answer = [&](const Server& server) {
    // The copied context shares the file system, roots and plan cache with the fixture; the
    // rendition cache is what sets the two servers apart.
    MediaContext own = context;
    own.renditions = server.renditions;
    // A HEAD request is enough here, since its length already requires the rendition to be built.
    auto r = rt.block_on(get_part_audio(snap, own, std::string(kItem), part_name(0), true, {}));
    return r && r->has_value() && (*r)->status == 200;
  };
  ASSERT_TRUE(answer(servers[0]));
  // The second request has to be met from the cache, which is why the count below is still 1.
  ASSERT_TRUE(answer(servers[0]));
  EXPECT_EQ(servers[0].builds, 1);
  ASSERT_TRUE(answer(servers[1]));
  EXPECT_EQ(servers[1].builds, 1);
  EXPECT_EQ(servers[0].renditions->size(), 1u);
  EXPECT_EQ(servers[1].renditions->size(), 1u);
}

// The -map 0:v option leaves the video as the clip's one kind of stream. The part itself is
// playable and has no audio note, so the missing track is found only when the rendition is made,
// and gives 404 rather than the 409 of a part that is not ready.
TEST_F(MediaFiles, AudioOfAClipWithoutSoundIsNotFound) {
  const auto clip = mp4::test::make_clip("h264_video_only", {"-map", "0:v", "-c:v", "libx264"});
  ASSERT_TRUE(clip);
  const auto path = base / "lib/silent.mp4";
  stdfs::copy_file(*clip, path);
  const auto snap = one_part(served(path, library::MediaSourceKind::SourceFile, "\"silent\""));
  auto r = rt.block_on(get_part_audio(snap, context, std::string(kItem), part_name(0), false, {}));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().status, 404);
  EXPECT_EQ(r->error().message, "this part has no audio track");
}

}  // namespace
}  // namespace ferrun_server::api::media_test
