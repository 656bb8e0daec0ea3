// A listing's text cut into runs of pieces whose ends depend on the pieces alone, and what
// was made of each run of the last text, so that the next text, which shares most of its
// pieces (a listing's items outlive its revisions), makes again only the runs about the
// pieces that changed: one changed piece does not move the ends of the runs after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ferrun_core/pieced_text.hpp"

namespace ferrun_server::api {

// A run ends after a piece that says so once it holds this much, or at the most.
// The least is well below the usual length, so that a change near a run's least end
// seldom moves the ends after it.
inline constexpr std::size_t kPieceRunLeast = 8 * 1024;
inline constexpr std::size_t kPieceRunMost = 1024 * 1024;

namespace detail {

inline std::uint64_t piece_mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Where a piece lies and how long it is: two texts hold the same piece where both agree,
// as long as the first one's owners keep it alive and unchanged.
inline std::uint64_t piece_mark(std::string_view piece) {
  return piece_mix(reinterpret_cast<std::uintptr_t>(piece.data()) ^ (piece.size() << 48));
}

// About one piece in 32 may end a run (runs of about 40 KiB for a listing's items). Short pieces
// never do: a separator is one piece repeated at one place, and were it to end runs, the ends would
// follow the byte counts and move after any change.
inline bool ends_run(std::string_view piece, std::uint64_t mark) {
  return piece.size() >= 64 && (mark & 31) == 0;
}

}  // namespace detail

// Calls `take(std::span<const std::string_view> pieces, std::uint64_t key, std::size_t
// bytes)` for each run in order.
template <class Take>
void piece_runs(const ferrun_core::PiecedText& text, Take&& take) {
  const auto& pieces = text.pieces();
  std::size_t first = 0;
  std::size_t held = 0;
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::uint64_t mark = detail::piece_mark(pieces[i]);
    key = detail::piece_mix(key ^ mark);
    held += pieces[i].size();
    if ((held >= kPieceRunLeast && detail::ends_run(pieces[i], mark)) || held >= kPieceRunMost ||
        i + 1 == pieces.size()) {
      take(std::span(pieces).subspan(first, i + 1 - first), key, held);
      first = i + 1;
      held = 0;
      key = 0;
    }
  }
}

// What was made of each run of the last text, found again by the places of its pieces.
// The last text is kept, so that no piece of a later one can lie where one of its pieces
// did and hold other bytes. One caller at a time.
template <class Made>
class PieceRunTable {
 public:
  // What was made of a run of exactly these pieces of the last text, taken out (a second
  // run of the same pieces in one text is made anew).
  std::optional<Made> take(std::uint64_t key, std::span<const std::string_view> pieces) {
    const auto [from, to] = last_.equal_range(key);
    for (auto it = from; it != to; ++it) {
      if (!same_places(it->second.first, pieces)) continue;
      Made made = std::move(it->second.second);
      last_.erase(it);
      return made;
    }
    return std::nullopt;
  }
  void keep(std::uint64_t key, std::span<const std::string_view> pieces, Made made) {
    std::vector<std::pair<const char*, std::size_t>> places;
    places.reserve(pieces.size());
    for (const auto piece : pieces) places.emplace_back(piece.data(), piece.size());
    next_.emplace(key, std::make_pair(std::move(places), std::move(made)));
  }
  // The runs kept since are let go: their text was not made whole.
  void abandon() { next_.clear(); }
  // The runs kept since become the last text's, `text`'s.
  void turn(ferrun_core::SharedPiecedText text) {
    last_ = std::move(next_);
    next_.clear();
    made_of_ = std::move(text);
  }

 private:
  using Places = std::vector<std::pair<const char*, std::size_t>>;
  static bool same_places(const Places& places, std::span<const std::string_view> pieces) {
    if (places.size() != pieces.size()) return false;
    for (std::size_t i = 0; i < places.size(); ++i) {
      if (places[i].first != pieces[i].data() || places[i].second != pieces[i].size()) {
        return false;
      }
    }
    return true;
  }
  ferrun_core::SharedPiecedText made_of_;
  std::unordered_multimap<std::uint64_t, std::pair<Places, Made>> last_;
  std::unordered_multimap<std::uint64_t, std::pair<Places, Made>> next_;
};

// `text` with each run joined into one piece, or taken from the last text's where its
// pieces are the same: a text of a few hundred pieces, little of it copied per revision.
inline ferrun_core::SharedPiecedText joined_runs(
    const ferrun_core::SharedPiecedText& text,
    PieceRunTable<std::shared_ptr<const std::string>>& runs) {
  auto joined = std::make_shared<ferrun_core::PiecedText>();
  try {
    piece_runs(*text,
               [&](std::span<const std::string_view> pieces, std::uint64_t key, std::size_t bytes) {
                 auto run = runs.take(key, pieces);
                 if (!run) {
                   std::string bytes_of_run;
                   bytes_of_run.reserve(bytes);
                   for (const auto piece : pieces) bytes_of_run.append(piece);
                   run = std::make_shared<const std::string>(std::move(bytes_of_run));
                 }
                 joined->append(**run, *run);
                 runs.keep(key, pieces, std::move(*run));
               });
  } catch (...) {
    runs.abandon();
    throw;
  }
  runs.turn(text);
  return joined;
}

}  // namespace ferrun_server::api
