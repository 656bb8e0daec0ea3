// One pass over the files with hash maps for every lookup; sorts only inside buckets,
// collision sets and the final list.
#include "ferrun_core/rules/group.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "ferrun_core/rules/candidates.hpp"
#include "ferrun_core/rules/ids.hpp"
#include "ferrun_core/rules/title.hpp"
#include "ferrun_core/rules/unicode.hpp"

namespace ferrun_core::rules {
namespace {

// Turns a flat list of files into the sorted list of titles. group_titles drops duplicate (dir,
// name) entries, then works folder by folder, sending each accepted file to a part bucket, a
// chapter bucket or a title of its own; emit_bucket turns the part buckets into titles. Totals and
// collision renumbering wait until every folder is done, because two folders can yield the same
// identifier. The final sort comes last, since it reads the totals, the titles and the settled
// identifiers.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The result depends on the order of the arguments, so swapping the two texts of a pair normally
// gives another hash.
std::size_t mix(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2));
}

// Holds views, so the texts must outlive the pair; the deduplication map in group_titles points
// into the caller's files.
struct TextPair {
  std::string_view a;
  std::string_view b;
  bool operator==(const TextPair&) const = default;
};
struct TextPairHash {
  std::size_t operator()(const TextPair& k) const noexcept {
    const std::hash<std::string_view> h;
    return mix(h(k.a), h(k.b));
  }
};

// is_letter keeps a lettered and a numbered chapter run with the same key apart while each is
// checked for gaps. Part buckets always use false, so runs that pass the check meet there.
struct BucketKey {
  std::string key;
  std::string extension;
  bool is_letter = false;
  bool operator==(const BucketKey&) const = default;
};
struct BucketKeyHash {
  std::size_t operator()(const BucketKey& k) const noexcept {
    const std::hash<std::string> h;
    return mix(mix(h(k.key), h(k.extension)), k.is_letter ? 1 : 0);
  }
};

struct PartRecord {
  std::string base_title;
  std::string full_title;
  std::vector<std::string> base_tokens;
  std::size_t file = 0;
  std::uint32_t number = 0;
};

struct Bucket {
  std::string key;
  std::string extension;
  std::vector<PartRecord> records;
};

// Buckets in the order they were first met, found through a map from their key.
class Buckets {
 public:
  // The map stores positions rather than pointers, so growth of list_ does not break it. The
  // returned reference lasts only until the next call that adds a bucket. After try_emplace the
  // texts are read from it->first, because key may have been moved from.
  Bucket& at(BucketKey key) {
    const auto [it, inserted] = index_.try_emplace(std::move(key), list_.size());
    if (inserted) list_.push_back(Bucket{it->first.key, it->first.extension, {}});
    return list_[it->second];
  }
  std::vector<Bucket>& list() { return list_; }

 private:
  std::unordered_map<BucketKey, std::size_t, BucketKeyHash> index_;
  std::vector<Bucket> list_;
};

bool duration_known(const std::optional<double>& d) {
  return d.has_value() && std::isfinite(*d) && *d >= 0;  // -0 counts as known
}

// Of two entries for the same (dir, name), whether `a` should replace the kept `b`.
bool replaces(const GroupFile& a, const GroupFile& b) {
  // Newer wins, then larger, then the one with a duration, then the longer, then the visible one.
  // On a full tie the kept entry stays.
  if (a.modified_ms != b.modified_ms) return a.modified_ms > b.modified_ms;
  if (a.size != b.size) return a.size > b.size;
  if (a.duration_sec.has_value() != b.duration_sec.has_value()) return a.duration_sec.has_value();
  if (a.duration_sec) {
    // Unlike the plain operators, the total order also ranks NaN and tells -0 from +0, so the
    // choice between two entries stays consistent for every value.
    const auto c = std::strong_order(*a.duration_sec, *b.duration_sec);
    if (c != 0) return c > 0;
  }
  return !a.hidden && b.hidden;
}

// The identifier is made with counter 0 here; renumber_part_collisions replaces it if another part
// has the same one.
GroupedPart make_part(const GroupFile& file, std::string_view key_text,
                      std::optional<std::uint32_t> number, std::uint32_t index) {
  const bool known = duration_known(file.duration_sec);
  return GroupedPart{
      .duration_known = known,
      .duration_sec = known ? *file.duration_sec : 0.0,
      .id = part_id_for(key_text, file.name, 0),
      .file_name = file.name,
      .dir = file.dir,
      .number = number,
      .size = file.size,
      .modified_ms = file.modified_ms,
      .index = index,
  };
}

// Sets only what is known before the parts are. The caller adds the parts, finish_totals fills the
// sums and group_titles the sort key. A caller passing a kind other than SingleFile must also set
// group_key, which renumber_item_collisions dereferences.
GroupedItem make_item(ItemId id, std::string title, const SharedText& dir,
                      const SharedText& key_text, GroupKind kind) {
  return GroupedItem{
      .sort_key = {},
      .durations_known = false,
      .duration_sec = 0,
      .id = std::move(id),
      .title = std::move(title),
      .dir = dir,
      .parts = {},
      .missing_parts = {},
      .newest_modified_ms = 0,
      .lone_part = kind == GroupKind::LonePart,
      .short_clip = false,
      .kind = kind,
      .key_text = key_text,
      .group_key = std::nullopt,
      .extension = {},
  };
}

GroupedItem single_item(const GroupFile& file, std::string title, const SharedText& key_text) {
  GroupedItem item = make_item(item_id_for_file(key_text, file.name, 0), std::move(title), file.dir,
                               key_text, GroupKind::SingleFile);
  item.parts.push_back(make_part(file, key_text, std::nullopt, 0));
  return item;
}

void finish_totals(GroupedItem& item, double threshold) {
  item.durations_known = std::ranges::all_of(item.parts, &GroupedPart::duration_known);
  double total = 0;
  // Starting from the lowest value keeps negative times right: parts at -5 and -9 give -5, not 0.
  item.newest_modified_ms = std::numeric_limits<std::int64_t>::min();
  for (const GroupedPart& p : item.parts) {
    total += p.duration_sec;
    item.newest_modified_ms = std::max(item.newest_modified_ms, p.modified_ms);
  }
  // Huge probed durations may sum past the largest float; the total must stay writable.
  if (!std::isfinite(total)) total = std::numeric_limits<double>::max();
  // One unknown duration voids the sum: 600 s plus an unknown part gives 0, and the title is then
  // not marked short despite that 0.
  item.duration_sec = item.durations_known ? total : 0.0;
  item.short_clip = item.durations_known && threshold > 0 && item.duration_sec < threshold;
}

// Turns one bucket into a lone part, a multi-part title, or single files when numbers clash. The
// bucket must hold at least one record, which holds because group_titles adds records whenever it
// creates one.
void emit_bucket(Bucket& bucket, const SharedText& dir, const SharedText& key_text,
                 std::span<const GroupFile> files, bool strip, std::vector<GroupedItem>& out) {
  auto& records = bucket.records;
  // The identifier comes from the bucket's key and extension, not from file names, so a lone part
  // keeps it when further parts turn up.
  const auto grouped = [&](GroupKind kind, const PartRecord& first) {
    std::string title = group_title_text(dir, first.base_tokens, strip).value_or(first.base_title);
    GroupedItem item = make_item(item_id_for_group(key_text, bucket.key, bucket.extension, 0),
                                 std::move(title), dir, key_text, kind);
    item.group_key = bucket.key;
    item.extension = bucket.extension;
    return item;
  };
  if (records.size() == 1) {
    GroupedItem item = grouped(GroupKind::LonePart, records.front());
    item.parts.push_back(
        make_part(files[records.front().file], key_text, records.front().number, 0));
    out.push_back(std::move(item));
    return;
  }
  // Sorting must come first, as adjacent_find sees only neighbours: 2, 1, 2 becomes 1, 2, 2 and
  // the clash shows.
  std::ranges::stable_sort(records, {}, &PartRecord::number);
  const bool shared_number =
      std::ranges::adjacent_find(records, {}, &PartRecord::number) != records.end();
  if (shared_number) {
    // Two files claim the same part: no order can be trusted, so each stands alone.
    for (PartRecord& r : records)
      out.push_back(single_item(files[r.file], std::move(r.full_title), key_text));
    return;
  }
  GroupedItem item = grouped(GroupKind::MultiPart, records.front());
  std::uint32_t index = 0;
  for (const PartRecord& r : records)
    item.parts.push_back(make_part(files[r.file], key_text, r.number, index++));
  std::size_t present = 0;
  // Numbers are distinct and ascending here, so one walk finds the gaps: parts 2 and 4 give
  // missing 1 and 3.
  for (std::uint32_t n = 1; n <= records.back().number; ++n) {
    if (present < records.size() && records[present].number == n) {
      ++present;
    } else {
      item.missing_parts.push_back(n);
    }
  }
  out.push_back(std::move(item));
}

// Counters start at 1, because 0 means "no counter" in the hash input.
std::uint32_t counter_at(std::size_t position) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(position + 1, std::numeric_limits<std::uint32_t>::max()));
}

// Gives every part of a colliding set a fresh identifier, the first one included. Sorting each set
// by folder and file name before counting makes the numbers independent of the order in which
// files were listed.
void renumber_part_collisions(std::vector<GroupedItem>& items) {
  struct Ref {
    std::size_t item;
    std::size_t part;
  };
  struct Seen {
    Ref first;
    std::size_t group = kNone;
  };
  std::vector<std::vector<Ref>> groups;
  {
    // The keys are views into the identifiers that the second pass overwrites, so this map has to
    // be gone before that pass starts.
    std::unordered_map<std::string_view, Seen> seen;
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t p = 0; p < items[i].parts.size(); ++p) {
        const auto [it, inserted] = seen.try_emplace(items[i].parts[p].id.as_str(), Seen{{i, p}});
        if (inserted) continue;
        // A set is created only at the second sighting and then takes in the first: identifiers x,
        // y, x give one set holding positions 0 and 2.
        if (it->second.group == kNone) {
          it->second.group = groups.size();
          groups.push_back({it->second.first});
        }
        groups[it->second.group].push_back({i, p});
      }
    }
  }
  for (auto& group : groups) {
    const auto key = [&](const Ref& r) {
      return TextPair{items[r.item].dir, items[r.item].parts[r.part].file_name};
    };
    std::ranges::stable_sort(group, [&](const Ref& a, const Ref& b) {
      const TextPair ka = key(a);
      const TextPair kb = key(b);
      return ka.a != kb.a ? ka.a < kb.a : ka.b < kb.b;
    });
    for (std::size_t n = 0; n < group.size(); ++n) {
      GroupedItem& item = items[group[n].item];
      GroupedPart& part = item.parts[group[n].part];
      part.id = part_id_for(item.key_text, part.file_name, counter_at(n));
    }
  }
}

// Same scheme as for parts, with titles ordered by folder and then by the file name of their first
// part.
void renumber_item_collisions(std::vector<GroupedItem>& items) {
  std::vector<std::vector<std::size_t>> groups;
  {
    std::unordered_map<std::string_view, std::size_t> group_of;
    std::unordered_map<std::string_view, std::size_t> first_of;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto [first, inserted] = first_of.try_emplace(items[i].id.as_str(), i);
      if (inserted) continue;
      const auto [g, created] = group_of.try_emplace(items[i].id.as_str(), groups.size());
      if (created) groups.push_back({first->second});
      groups[g->second].push_back(i);
    }
  }
  for (auto& group : groups) {
    std::ranges::stable_sort(group, [&](std::size_t a, std::size_t b) {
      const auto& ia = items[a];
      const auto& ib = items[b];
      if (ia.dir != ib.dir) return ia.dir < ib.dir;
      return ia.parts.front().file_name < ib.parts.front().file_name;
    });
    for (std::size_t n = 0; n < group.size(); ++n) {
      GroupedItem& item = items[group[n]];
      // Each kind must be hashed from the same texts as at its creation, now with a counter.
      item.id =
          item.kind == GroupKind::SingleFile
              ? item_id_for_file(item.key_text, item.parts.front().file_name, counter_at(n))
              : item_id_for_group(item.key_text, *item.group_key, item.extension, counter_at(n));
    }
  }
}

}  // namespace

std::vector<GroupedItem> group_titles(std::span<const GroupFile> files, bool strip_site_prefix,
                                      double short_clip_threshold_sec) {
  const double threshold = short_clip_threshold_sec;
  // An unknown duration never counts as short, and one equal to the threshold does not either.
  const auto is_short = [threshold](const GroupFile& f) {
    return threshold > 0 && duration_known(f.duration_sec) && *f.duration_sec < threshold;
  };

  // Deduplicate by (dir, name), then collect the folders in the order first met.
  struct Folder {
    std::string_view dir;
    std::vector<std::size_t> files;
  };
  std::vector<Folder> folders;
  {
    std::vector<std::size_t> kept;
    kept.reserve(files.size());
    // Maps each (dir, name) to its place in kept, so a better duplicate takes over the place of
    // the first one met.
    std::unordered_map<TextPair, std::size_t, TextPairHash> slot;
    slot.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto [it, inserted] =
          slot.try_emplace(TextPair{files[i].dir, files[i].name}, kept.size());
      if (inserted) {
        kept.push_back(i);
      } else if (replaces(files[i], files[kept[it->second]])) {
        kept[it->second] = i;
      }
    }
    std::unordered_map<std::string_view, std::size_t> folder_of;
    for (const std::size_t i : kept) {
      const auto [it, inserted] = folder_of.try_emplace(files[i].dir, folders.size());
      if (inserted) folders.push_back(Folder{files[i].dir, {}});
      folders[it->second].files.push_back(i);
    }
  }

  std::vector<GroupedItem> items;
  items.reserve(files.size());
  for (const Folder& folder : folders) {
    const SharedText& dir = files[folder.files.front()].dir;
    const SharedText key_text(fold_text(dir));
    NameSet names;
    names.reserve(folder.files.size());
    // Every name in the folder, hidden files included, goes in before the first verdict, which is
    // given the whole set.
    for (const std::size_t i : folder.files) name_set_insert(files[i].name, names);

    Buckets parts;
    Buckets chapters;
    for (const std::size_t i : folder.files) {
      const GroupFile& file = files[i];
      if (!media_candidate_verdict(file.name, true, file.size, names, file.hidden).is_candidate)
        continue;
      ParsedName p = title_from_file_name(file.name, strip_site_prefix);
      // Moves base_tokens out of p, so it may run only once per file; the branches below ensure
      // that.
      const auto record = [&](std::uint32_t number) {
        return PartRecord{p.base_title.value_or(p.title), p.title, std::move(p.base_tokens), i,
                          number};
      };
      // An explicit part number outranks a chapter sequence and applies to short clips too, while
      // a short clip with only a sequence stands alone.
      if (p.part) {
        parts.at(BucketKey{*p.part_key, p.extension, false})
            .records.push_back(record(p.part->number));
      } else if (p.sequence && !is_short(file)) {
        chapters.at(BucketKey{p.sequence->key, p.extension, p.sequence->is_letter})
            .records.push_back(record(p.sequence->number));
      } else {
        items.push_back(single_item(file, std::move(p.title), key_text));
      }
    }

    // A run of chapters counts only when it is exactly 1, 2, ..., n; then it joins the parts
    // with the same key, folder and extension.
    for (Bucket& bucket : chapters.list()) {
      std::vector<std::uint32_t> numbers;
      for (const PartRecord& r : bucket.records) numbers.push_back(r.number);
      std::ranges::sort(numbers);
      bool consecutive = numbers.size() >= 2;
      // After sorting, position n must hold n + 1: 1, 2, 3 passes, 2, 3 fails at once, and 1, 1, 2
      // fails at the second entry.
      for (std::size_t n = 0; consecutive && n < numbers.size(); ++n)
        consecutive = numbers[n] == n + 1;
      if (consecutive) {
        // The target may already hold parts. If any numbers then coincide, emit_bucket splits the
        // whole bucket into single files.
        auto& target = parts.at(BucketKey{bucket.key, bucket.extension, false}).records;
        std::ranges::move(bucket.records, std::back_inserter(target));
      } else {
        for (PartRecord& r : bucket.records) {
          items.push_back(single_item(files[r.file], std::move(r.full_title), key_text));
        }
      }
    }
    // Has to follow the chapter loop, which may still add records to these buckets.
    for (Bucket& bucket : parts.list())
      emit_bucket(bucket, dir, key_text, files, strip_site_prefix, items);
  }

  for (GroupedItem& item : items) finish_totals(item, threshold);
  renumber_part_collisions(items);
  renumber_item_collisions(items);

  for (GroupedItem& item : items) item.sort_key = fold_for_sort(item.title);
  // Newest first, then natural title order, with the identifier as the last tie-break.
  std::ranges::stable_sort(items, [](const GroupedItem& a, const GroupedItem& b) {
    if (a.newest_modified_ms != b.newest_modified_ms)
      return a.newest_modified_ms > b.newest_modified_ms;
    if (const auto c = natural_folded_compare(a.sort_key, b.sort_key); c != 0) return c < 0;
    return a.id.as_str() < b.id.as_str();
  });
  return items;
}

}  // namespace ferrun_core::rules
