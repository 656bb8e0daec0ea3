// The listing's runs of pieces: where they end, and the identity body joined run by run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ferrun_core/fs/file_system.hpp"
#include "ferrun_core/testing/child_run.hpp"
#include "ferrun_core/testing/temp_dir.hpp"
#include "ferrun_server/api/gzip_listing.hpp"
#include "ferrun_server/api/piece_runs.hpp"

namespace ferrun_server::api::piece_runs_test {
namespace {

using Owned = std::vector<std::shared_ptr<const std::string>>;

std::string gunzipped(const std::string& zipped) {
  ferrun_core::testing::TempDir dir;
  const auto path = dir / "runs.json.gz";
  ferrun_core::testing::write_file(path, zipped);
  const auto run = ferrun_core::test::run_child({"gunzip", "-c", path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out;
}

std::shared_ptr<const std::string> item_piece(int n) {
  return std::make_shared<const std::string>(
      fmt::format(R"({{"id":"i_{:016x}","title":"Clip {}","pad":"{}"}})", n * 7919, n,
                  std::string(700 + n % 300, 'p')));
}

ferrun_core::SharedPiecedText text_of(const Owned& pieces) {
  auto text = std::make_shared<ferrun_core::PiecedText>();
  text->append_owned("{\"items\":[");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) text->append_static(",");
    text->append(*pieces[i], pieces[i]);
  }
  text->append_static("]}");
  return text;
}

// Each run ends where the rule says, holds whole pieces in order, and all runs together are
// the text.
TEST(PieceRuns, RunsAreTheTextInOrderWithinTheirBounds) {
  Owned pieces;
  for (int n = 0; n < 3000; ++n) pieces.push_back(item_piece(n));
  pieces.insert(pieces.begin() + 5, std::make_shared<const std::string>(std::string(600000, 'b')));
  const auto text = text_of(pieces);
  std::string again;
  std::size_t runs = 0;
  std::size_t count = 0;
  piece_runs(*text, [&](std::span<const std::string_view> run, std::uint64_t, std::size_t bytes) {
    std::size_t sum = 0;
    for (const auto piece : run) {
      again.append(piece);
      sum += piece.size();
    }
    EXPECT_EQ(sum, bytes);
    count += run.size();
    const bool last = count == text->pieces().size();
    // Short only where the text ends; long only by its last piece.
    if (!last) {
      EXPECT_GE(bytes, kPieceRunLeast);
    }
    EXPECT_LT(bytes - run.back().size(), kPieceRunMost);
    ++runs;
  });
  EXPECT_EQ(again, text->joined());
  EXPECT_GT(runs, 10u);
}

// A series of texts: each joined body reads as its text, and a body shares with the one
// before every run away from the pieces that changed.
TEST(PieceRuns, JoinedBodiesAreTheirTextsAndKeepTheRunsThatStayed) {
  Owned pieces;
  for (int n = 0; n < 3000; ++n) pieces.push_back(item_piece(n));
  struct Step {
    const char* name;
    void (*change)(Owned&);
    std::size_t most_new;  // runs of the body not in the one before, at most
  };
  const Step steps[] = {
      {"first", [](Owned&) {}, 1000},
      {"the same pieces", [](Owned&) {}, 1},  // the head is the text's own
      {"one piece replaced", [](Owned& p) { p[1500] = item_piece(7000); }, 4},
      {"one piece added and one gone",
       [](Owned& p) {
         p.insert(p.begin() + 100, item_piece(7001));
         p.erase(p.begin() + 2500);
       },
       7},
      {"a piece remade in place, same size",
       [](Owned& p) {
         const auto size = p[900]->size();
         p[900].reset();
         p[900] = std::make_shared<const std::string>(std::string(size, 'z'));
       },
       4},
      {"no pieces", [](Owned& p) { p.clear(); }, 1},
  };
  PieceRunTable<std::shared_ptr<const std::string>> table;
  std::set<const char*> before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(pieces);
    const auto text = text_of(pieces);
    const auto body = joined_runs(text, table);
    EXPECT_EQ(body->joined(), text->joined());
    std::set<const char*> now;
    std::size_t fresh = 0;
    for (const auto piece : body->pieces()) {
      now.insert(piece.data());
      if (!before.contains(piece.data())) ++fresh;
    }
    EXPECT_LE(fresh, step.most_new);
    before = std::move(now);
  }
}

// An allocator hands a freed place to the next owner: a region of one buffer is given out
// again with other bytes once nothing owns the piece that lay there. The bodies must read as
// their texts, so a run's pieces must stay owned while the run may be taken again.
TEST(PieceRuns, APlaceGivenOutAgainWithOtherBytesIsNotTakenForTheOldRun) {
  constexpr std::size_t kPiece = 2048;
  constexpr std::size_t kPieces = 64;
  std::string arena(2 * kPieces * kPiece, 'a');
  std::vector<std::weak_ptr<const void>> owned_before(kPieces);
  const auto text_in = [&](std::size_t region, char fill) {
    auto text = std::make_shared<ferrun_core::PiecedText>();
    for (std::size_t i = 0; i < kPieces; ++i) {
      // The first region again where nothing owns its piece any more, else the second.
      const bool free = owned_before[i].expired();
      char* at = arena.data() + ((free ? region : 1) * kPieces + i) * kPiece;
      if (free) std::fill(at, at + kPiece, static_cast<char>(fill + i % 7));
      auto owner = std::make_shared<int>(0);
      owned_before[i] = owner;
      text->append(std::string_view(at, kPiece), owner);
    }
    return ferrun_core::SharedPiecedText(std::move(text));
  };
  PieceRunTable<std::shared_ptr<const std::string>> joined_table;
  GzipRunCache gzip_table;
  for (const char fill : {'a', 'k', 'u'}) {
    SCOPED_TRACE(fill);
    auto text = text_in(0, fill);
    const std::string expected = text->joined();
    EXPECT_EQ(joined_runs(text, joined_table)->joined(), expected);
    auto zipped = gzip_table.gzip(text);
    ASSERT_TRUE(zipped.has_value());
    EXPECT_EQ(gunzipped(*zipped), expected);
  }
}

}  // namespace
}  // namespace ferrun_server::api::piece_runs_test
