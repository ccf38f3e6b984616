// Tracker::fold_columns, unite_folds and Tracker::encode_folds: the rows of a frame split into
// parts in any way, each part folded on its own with its own group codes, the folds united under
// maps to the frame's group codes and then encoded, give what one aggregate_columns over all the
// rows gives, word for word and dense entry for dense entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tracker.hpp"

namespace korval {
namespace {

using Words = std::vector<std::uint32_t>;
using Codes = std::vector<std::int64_t>;
using Spans = std::vector<std::span<const std::uint32_t>>;

constexpr std::uint32_t kTaint = TAINT_MASK >> 16;
constexpr std::uint32_t depth_bits(std::uint32_t d) { return d << (DEPTH_SHIFT - 16); }

// A new tracker whose dense registry holds what t's holds: the copy a worker is given.
std::unique_ptr<Tracker> copy_of(const Tracker& t) {
  auto copy = std::make_unique<Tracker>();
  copy->adopt_dense(t.dense_entries());
  return copy;
}

void expect_same_folds(const GroupFolds& got, const GroupFolds& want, const std::string& what) {
  EXPECT_EQ(got.header, want.header) << what;
  EXPECT_EQ(got.entity, want.entity) << what;
  EXPECT_EQ(got.chain, want.chain) << what;
  EXPECT_EQ(got.offsets, want.offsets) << what;
  EXPECT_EQ(got.ids, want.ids) << what;
}

// Words to draw rows from, made in t: no pair but other bits, one to three pairs, dense ones of
// four to nine pairs (stored in t's registry), combinations of them, a dense word t does not
// hold, and raw mode-00 words naming ids past 511. Past a bound of 64 ids, a single-id word for
// each of 64 more ids, so that a column names more than 64 ids and takes the bucketed route.
Words pool_of(Tracker& t, std::mt19937& rng, std::uint32_t bound) {
  Words pool{0x04000000u, 0x20000001u};
  for (int i = 0; i < 40; ++i) {
    const std::size_t n = rng() % 3 == 0 ? 4 + rng() % 6 : 1 + rng() % 3;
    std::vector<PairId> ids;
    while (ids.size() < n) ids.push_back(static_cast<PairId>(rng() % bound));
    pool.push_back(t.encode(ids, static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                            rng() % 4 == 0, rng() % 8));
  }
  for (int i = 0; i < 20; ++i) {
    pool.push_back(t.combine(pool[2 + rng() % 40], pool[2 + rng() % 40], OP_ADD));
  }
  for (PairId id = 0; bound > 64 && id < 64; ++id) {
    pool.push_back(t.encode(std::vector<PairId>{static_cast<PairId>(bound - 1 - id)}, id, id, false, 0));
  }
  pool.push_back(0xC1234567u);
  pool.push_back(0x03FF0000u | (static_cast<std::uint32_t>(rng()) & 0xFFFFu));  // id 1022
  pool.push_back(0x02000000u | (static_cast<std::uint32_t>(rng()) & 0xFFFFu));  // id 511
  return pool;
}

// ---- the defining property, over a table of cases --------------------------------------------------

enum class Split {
  Whole,            // one part of every row
  Contiguous,       // k runs of rows, the second of them empty when there are three or more
  RoundRobin,       // row i to part i mod k
  Random,           // each row to a random part
  ByGroup,          // a group's rows to one part: each part lacks most groups
  OneFullRestEmpty  // every row in the last of k parts
};

enum class Local {
  Compact,  // a part numbers only the groups it holds, in a shuffled order
  Global    // a part keeps the frame's codes: most of its groups hold nothing
};

struct FoldCase {
  std::string name;
  std::uint32_t bound;  // pair ids the pool's words name
  std::size_t n_columns, n_keys, rows, n_groups;
  Split split;
  std::size_t k;
  Local local = Local::Compact;
  bool drop = false;  // groups 1, 4, 7, ... are dropped by their unite codes
  std::uint32_t op = OP_AGG;
};

std::ostream& operator<<(std::ostream& os, const FoldCase& c) { return os << c.name; }

std::vector<std::vector<std::size_t>> split_rows(const FoldCase& c, const Codes& groups,
                                                 std::mt19937& rng) {
  std::vector<std::vector<std::size_t>> parts(c.k);
  std::vector<std::size_t> cuts;  // Contiguous: where parts 1, 2, ... start
  for (std::size_t p = 1; p < c.k; ++p) cuts.push_back(rng() % (c.rows + 1));
  std::sort(cuts.begin(), cuts.end());
  if (cuts.size() >= 2) cuts[1] = cuts[0];
  for (std::size_t i = 0; i < c.rows; ++i) {
    std::size_t p = 0;
    switch (c.split) {
      case Split::Whole: p = 0; break;
      case Split::Contiguous:
        p = static_cast<std::size_t>(std::upper_bound(cuts.begin(), cuts.end(), i) - cuts.begin());
        break;
      case Split::RoundRobin: p = i % c.k; break;
      case Split::Random: p = rng() % c.k; break;
      case Split::ByGroup:
        p = groups[i] < 0 ? rng() % c.k : static_cast<std::size_t>(groups[i]) % c.k;
        break;
      case Split::OneFullRestEmpty: p = c.k - 1; break;
    }
    parts[p].push_back(i);
  }
  return parts;
}

// One part: its rows' words and local group codes, and the map from local to frame codes.
struct Part {
  std::vector<Words> columns, keys;
  Codes groups;
  std::size_t n_groups = 0;
  Codes to_frame;
};

Part make_part(const FoldCase& c, const std::vector<std::size_t>& rows,
               const std::vector<Words>& columns, const std::vector<Words>& keys,
               const Codes& groups, const Codes& unite_code, std::mt19937& rng) {
  Part part;
  part.columns.resize(columns.size());
  part.keys.resize(keys.size());
  Codes local_of(c.n_groups, -1);
  if (c.local == Local::Global) {
    std::iota(local_of.begin(), local_of.end(), 0);
    part.to_frame = unite_code;
  } else {
    Codes frame_of;  // by local code, in order of first row
    for (std::size_t i : rows) {
      const std::int64_t g = groups[i];
      if (g >= 0 && local_of[static_cast<std::size_t>(g)] < 0) {
        local_of[static_cast<std::size_t>(g)] = static_cast<std::int64_t>(frame_of.size());
        frame_of.push_back(g);
      }
    }
    // shuffle the local numbering: a part's codes follow no order of the frame's
    std::vector<std::size_t> order(frame_of.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    part.to_frame.resize(frame_of.size());
    for (std::size_t j = 0; j < frame_of.size(); ++j) {
      local_of[static_cast<std::size_t>(frame_of[j])] = static_cast<std::int64_t>(order[j]);
      part.to_frame[order[j]] = unite_code[static_cast<std::size_t>(frame_of[j])];
    }
  }
  part.n_groups = part.to_frame.size();
  for (std::size_t i : rows) {
    for (std::size_t x = 0; x < columns.size(); ++x) part.columns[x].push_back(columns[x][i]);
    for (std::size_t x = 0; x < keys.size(); ++x) part.keys[x].push_back(keys[x][i]);
    const std::int64_t g = groups[i];
    part.groups.push_back(g < 0 ? g : local_of[static_cast<std::size_t>(g)]);
  }
  return part;
}

std::vector<GroupFolds> unite_column(const std::vector<std::vector<GroupFolds>>& folds,
                                     std::size_t column, const std::vector<Codes>& maps,
                                     std::size_t n_groups) {
  std::vector<GroupFolds> parts;
  for (const auto& f : folds) parts.push_back(f[column]);
  const std::vector<std::span<const std::int64_t>> codes(maps.begin(), maps.end());
  return {unite_folds(parts, codes, n_groups)};
}

// Parts 2j and 2j + 1 united into one of the groups either holds, then those united: the fold
// of a two-level tree.
GroupFolds unite_in_pairs(const std::vector<GroupFolds>& parts, const std::vector<Codes>& maps,
                          std::size_t n_groups) {
  std::vector<GroupFolds> middle;
  std::vector<Codes> middle_maps;
  for (std::size_t p = 0; p < parts.size(); p += 2) {
    const std::size_t q = std::min(p + 2, parts.size());
    Codes local_of(n_groups, -1), frame_of;
    std::vector<Codes> codes;
    for (std::size_t x = p; x < q; ++x) {
      Codes to_middle;
      for (const std::int64_t g : maps[x]) {
        if (g >= 0 && local_of[static_cast<std::size_t>(g)] < 0) {
          local_of[static_cast<std::size_t>(g)] = static_cast<std::int64_t>(frame_of.size());
          frame_of.push_back(g);
        }
        to_middle.push_back(g < 0 ? -1 : local_of[static_cast<std::size_t>(g)]);
      }
      codes.push_back(std::move(to_middle));
    }
    const std::vector<std::span<const std::int64_t>> spans(codes.begin(), codes.end());
    middle.push_back(unite_folds(std::span(parts).subspan(p, q - p), spans, frame_of.size()));
    middle_maps.push_back(std::move(frame_of));
  }
  const std::vector<std::span<const std::int64_t>> spans(middle_maps.begin(), middle_maps.end());
  return unite_folds(middle, spans, n_groups);
}

class FoldCases : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldCases, UnitedPartFoldsEncodeAsOneAggregateOfAllRows) {
  const FoldCase& c = GetParam();
  std::seed_seq seed(c.name.begin(), c.name.end());
  std::mt19937 rng(seed);
  Tracker t;
  const Words pool = pool_of(t, rng, c.bound);
  auto random_words = [&] {
    Words w(c.rows);
    for (auto& x : w) x = rng() % 5 == 0 ? 0 : pool[rng() % pool.size()];
    return w;
  };
  std::vector<Words> columns(c.n_columns), keys(c.n_keys);
  for (auto& w : columns) w = random_words();
  for (auto& w : keys) w = random_words();
  Codes groups(c.rows);
  for (auto& g : groups) g = static_cast<std::int64_t>(rng() % (c.n_groups + 2)) - 2;
  Codes unite_code(c.n_groups);  // each frame group's code in the result: itself or dropped
  for (std::size_t g = 0; g < c.n_groups; ++g) {
    unite_code[g] = c.drop && g % 3 == 1 ? -1 : static_cast<std::int64_t>(g);
  }

  // the parts' folds, each with its own group codes, from t as it stands
  const std::size_t entries = t.dense().size();
  std::vector<Part> parts;
  for (const auto& rows : split_rows(c, groups, rng)) {
    parts.push_back(make_part(c, rows, columns, keys, groups, unite_code, rng));
  }
  std::vector<std::vector<GroupFolds>> folds;
  std::vector<Codes> maps;
  for (const Part& p : parts) {
    const Spans cs(p.columns.begin(), p.columns.end()), ks(p.keys.begin(), p.keys.end());
    folds.push_back(t.fold_columns(cs, ks, p.groups, p.n_groups));
    ASSERT_EQ(folds.back().size(), c.n_columns);
    for (const GroupFolds& f : folds.back()) {
      ASSERT_EQ(f.size(), p.n_groups);
      check_folds(f);
    }
    maps.push_back(p.to_frame);
  }
  EXPECT_EQ(t.dense().size(), entries) << "folding stores no dense entry";

  // what one call over all the rows gives, the dropped groups' rows in no group
  Codes frame_groups = groups;
  for (auto& g : frame_groups) {
    if (g >= 0) g = unite_code[static_cast<std::size_t>(g)];
  }
  const Spans cs(columns.begin(), columns.end()), ks(keys.begin(), keys.end());
  const std::vector<GroupFolds> whole = t.fold_columns(cs, ks, frame_groups, c.n_groups);
  const std::unique_ptr<Tracker> worker = copy_of(t);
  std::vector<Words> expected(c.n_columns, Words(c.n_groups, 0xDEADBEEFu));
  const std::vector<std::span<std::uint32_t>> outs(expected.begin(), expected.end());
  t.aggregate_columns(cs, ks, frame_groups, c.n_groups, c.op, outs);

  // united, then encoded column by column on the fresh copy
  for (std::size_t col = 0; col < c.n_columns; ++col) {
    const std::string what = "column " + std::to_string(col);
    const GroupFolds united = unite_column(folds, col, maps, c.n_groups).front();
    expect_same_folds(united, whole[col], what + ": one level");
    std::vector<GroupFolds> column_parts;
    for (const auto& f : folds) column_parts.push_back(f[col]);
    expect_same_folds(unite_in_pairs(column_parts, maps, c.n_groups), united, what + ": two levels");
    Words got(c.n_groups, 0xDEADBEEFu);
    worker->encode_folds(united, c.op, got);
    EXPECT_EQ(got, expected[col]) << what;
  }
  EXPECT_EQ(worker->dense_entries(), t.dense_entries());
}

INSTANTIATE_TEST_SUITE_P(
    Fold, FoldCases,
    ::testing::Values(
        FoldCase{"one_part_is_all_rows", 10, 2, 1, 300, 100, Split::Whole, 1},
        FoldCase{"halves_without_keys", 10, 3, 0, 400, 200, Split::Contiguous, 2},
        FoldCase{"runs_with_an_empty_part", 10, 2, 1, 500, 150, Split::Contiguous, 4},
        FoldCase{"round_robin_with_two_keys", 10, 2, 2, 600, 13, Split::RoundRobin, 3},
        FoldCase{"random_parts_past_64_ids", 512, 3, 1, 800, 300, Split::Random, 5},
        FoldCase{"large_groups_past_64_ids", 512, 2, 0, 2000, 7, Split::Random, 3},
        FoldCase{"parts_lacking_most_groups", 512, 2, 1, 700, 230, Split::ByGroup, 4},
        FoldCase{"keys_past_64_ids", 512, 1, 2, 500, 5, Split::RoundRobin, 3},
        FoldCase{"frame_codes_in_every_part", 10, 2, 1, 400, 120, Split::Random, 3, Local::Global},
        FoldCase{"frame_codes_past_64_ids", 512, 2, 0, 400, 120, Split::ByGroup, 3, Local::Global},
        FoldCase{"dropped_groups", 10, 2, 1, 500, 100, Split::Random, 4, Local::Compact, true},
        FoldCase{"dropped_groups_past_64_ids", 512, 2, 1, 500, 100, Split::Random, 4, Local::Global,
                 true},
        FoldCase{"one_full_part_among_empty_ones", 512, 2, 1, 300, 60, Split::OneFullRestEmpty, 4},
        FoldCase{"a_part_per_row", 512, 2, 1, 40, 5, Split::RoundRobin, 40},
        FoldCase{"few_rows_many_groups", 10, 2, 1, 30, 50, Split::Random, 3},
        FoldCase{"more_groups_than_the_cache_holds", 512, 2, 1, 20000, 5000, Split::Random, 3},
        FoldCase{"no_columns", 10, 0, 1, 100, 4, Split::Random, 3},
        FoldCase{"no_rows", 10, 2, 1, 0, 4, Split::Random, 3},
        FoldCase{"no_groups", 10, 2, 1, 50, 0, Split::Random, 2},
        FoldCase{"any_op_value", 512, 2, 1, 300, 7, Split::Random, 3, Local::Compact, false,
                 0xFFFFFFFFu}),
    [](const ::testing::TestParamInfo<FoldCase>& info) { return info.param.name; });

// ---- unite_folds by its rule ------------------------------------------------------------------------

constexpr std::uint32_t H = kFoldHeld;

// Two parts of two groups each; with kCodes, part 0's groups go to 0 and 2, part 1's to 1 and 2.
std::vector<GroupFolds> two_parts() {
  return {
      // group 0: tainted, depth 2, ids {1, 4}; group 1: a word of no pairs
      {{H | kTaint | depth_bits(2), H}, {0x0F0F0F0Fu, 0x11}, {0x1234, 0x22}, {0, 2, 2}, {1, 4}},
      // group 0: holds nothing; group 1: depth 5, ids {2, 3, 9}
      {{0, H | depth_bits(5)}, {0, 0xFFFFFFFFu}, {0, 0xFFFF}, {0, 0, 3}, {2, 3, 9}},
  };
}
const std::vector<Codes> kCodes{{0, 2}, {1, 2}};

GroupFolds unite(const std::vector<GroupFolds>& parts, const std::vector<Codes>& codes,
                 std::size_t n_groups) {
  const std::vector<std::span<const std::int64_t>> spans(codes.begin(), codes.end());
  return unite_folds(parts, spans, n_groups);
}

TEST(UniteFolds, UnionXorOrMaxAndHeld) {
  const GroupFolds u = unite(two_parts(), kCodes, 4);
  // 0: part 0's group 0; 1: part 1's group 0, which holds nothing; 2: both groups 1; 3: none
  expect_same_folds(u,
                    {{H | kTaint | depth_bits(2), 0, H | depth_bits(5), 0},
                     {0x0F0F0F0Fu, 0, 0x11 ^ 0xFFFFFFFFu, 0},
                     {0x1234, 0, 0x22 ^ 0xFFFF, 0},
                     {0, 2, 2, 5, 5},
                     {1, 4, 2, 3, 9}},
                    "");
  // a negative code drops its group; the same group twice cancels entity and chain, and keeps
  // its ids once
  const GroupFolds twice = unite({two_parts()[0], two_parts()[0]}, {{0, -1}, {0, -5}}, 1);
  expect_same_folds(twice, {{H | kTaint | depth_bits(2)}, {0}, {0}, {0, 2}, {1, 4}}, "");
  // overlapping ids from several groups into one
  const GroupFolds all = unite(two_parts(), {{0, 0}, {0, 0}}, 1);
  EXPECT_EQ(all.ids, (std::vector<PairId>{1, 2, 3, 4, 9}));
  EXPECT_EQ(all.header, (std::vector<std::uint32_t>{H | kTaint | depth_bits(5)}));
  // no parts: every group holds nothing
  expect_same_folds(unite({}, {}, 2), {{0, 0}, {0, 0}, {0, 0}, {0, 0, 0}, {}}, "");
}

// Uniting is the same in any order and grouping of the parts.
TEST(UniteFolds, OrderAndGroupingOfPartsDoNotMatter) {
  const std::vector<GroupFolds> p = two_parts();
  const GroupFolds left = unite({unite(p, kCodes, 3), p[0]}, {{0, 1, 2}, {2, 1}}, 3);
  const GroupFolds right = unite({p[1], p[0], p[0]}, {{1, 2}, {0, 2}, {2, 1}}, 3);
  expect_same_folds(left, right, "");
}

// ---- refusals ------------------------------------------------------------------------------------------

struct UniteInput {
  std::vector<GroupFolds> parts = two_parts();
  std::vector<Codes> codes = kCodes;
  std::size_t n_groups = 3;
};

struct Refusal {
  std::string name;
  std::function<void(UniteInput&)> spoil;
  std::string message;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

class UniteRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(UniteRefusals, RaiseInvalidArgument) {
  UniteInput in;
  GetParam().spoil(in);
  try {
    unite(in.parts, in.codes, in.n_groups);
    FAIL() << "no exception";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Unite, UniteRefusals,
    ::testing::Values(
        Refusal{"fewer_codes_than_parts", [](UniteInput& in) { in.codes.pop_back(); },
                "parts and codes differ in count (2 and 1)"},
        Refusal{"a_code_too_few", [](UniteInput& in) { in.codes[1].pop_back(); },
                "codes 1 has 1 codes for the 2 groups of part 1"},
        Refusal{"a_code_too_many", [](UniteInput& in) { in.codes[0].push_back(0); },
                "codes 0 has 3 codes for the 2 groups of part 0"},
        Refusal{"a_code_past_the_groups", [](UniteInput& in) { in.codes[1][1] = 3; },
                "code 3 for group 1 of part 1 is not below n_groups (3)"},
        Refusal{"a_code_past_the_groups_for_a_group_holding_nothing",
                [](UniteInput& in) { in.codes[1][0] = std::numeric_limits<std::int64_t>::max(); },
                "code 9223372036854775807 for group 0 of part 1 is not below n_groups (3)"},
        Refusal{"a_corrupt_part_before_a_bad_code",
                [](UniteInput& in) {
                  in.codes[0][0] = 7;
                  in.parts[1].offsets = {0, 0, 2};
                },
                "part 1: offsets end at 2 for 3 ids"},
        Refusal{"entity_shorter", [](UniteInput& in) { in.parts[0].entity.pop_back(); },
                "part 0: header, entity and chain differ in length (2, 1 and 2)"},
        Refusal{"chain_longer", [](UniteInput& in) { in.parts[1].chain.push_back(0); },
                "part 1: header, entity and chain differ in length (2, 2 and 3)"},
        Refusal{"an_offset_missing", [](UniteInput& in) { in.parts[1].offsets.pop_back(); },
                "part 1: offsets has 2 entries for 2 groups (3 expected)"},
        Refusal{"offsets_not_from_0", [](UniteInput& in) { in.parts[0].offsets = {1, 2, 2}; },
                "part 0: offsets start at 1, not 0"},
        Refusal{"offsets_negative", [](UniteInput& in) { in.parts[0].offsets = {0, -1, 2}; },
                "part 0: offsets decrease at group 0 (0 to -1)"},
        Refusal{"offsets_past_the_ids", [](UniteInput& in) { in.parts[0].offsets = {0, 3, 3}; },
                "part 0: offsets pass the 2 ids at group 0 (3)"},
        Refusal{"offsets_far_past_the_ids",
                [](UniteInput& in) { in.parts[0].offsets[2] = std::numeric_limits<std::int64_t>::max(); },
                "part 0: offsets pass the 2 ids at group 1 (9223372036854775807)"},
        Refusal{"offsets_short_of_the_ids", [](UniteInput& in) { in.parts[1].ids.push_back(10); },
                "part 1: offsets end at 3 for 4 ids"},
        Refusal{"a_mode_bit_in_a_header", [](UniteInput& in) { in.parts[0].header[1] |= 0x4000; },
                "part 0: group 1: header 49152 has bits other than the held, taint and depth bits"},
        Refusal{"payload_bits_in_a_header", [](UniteInput& in) { in.parts[0].header[0] |= 1; },
                "part 0: group 0: header 43009 has bits other than the held, taint and depth bits"},
        Refusal{"taint_without_the_held_bit", [](UniteInput& in) { in.parts[1].header[0] = kTaint; },
                "part 1: group 0 is not held (no held bit in its header) but has taint or depth bits"},
        Refusal{"ids_without_the_held_bit", [](UniteInput& in) { in.parts[1].header[1] = 0; },
                "part 1: group 1 is not held (no held bit in its header) but has pair ids"},
        Refusal{"an_entity_without_the_held_bit", [](UniteInput& in) { in.parts[1].entity[0] = 1; },
                "part 1: group 0 is not held (no held bit in its header) but has an entity or chain"},
        Refusal{"a_chain_past_16_bits", [](UniteInput& in) { in.parts[0].chain[1] = 0x10000; },
                "part 0: group 1: chain 65536 has more than 16 bits"},
        Refusal{"ids_descending", [](UniteInput& in) { in.parts[1].ids = {2, 9, 3}; },
                "part 1: group 1: pair ids are not ascending and distinct (9 before 3)"},
        Refusal{"an_id_repeated", [](UniteInput& in) { in.parts[1].ids = {2, 2, 9}; },
                "part 1: group 1: pair ids are not ascending and distinct (2 before 2)"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// encode_folds checks its fold before it stores anything: group 0 would come out dense.
TEST(EncodeFolds, ARefusedFoldStoresNothing) {
  Tracker t;
  GroupFolds f{{H, H}, {1, 2}, {3, 4}, {0, 5, 7}, {1, 2, 3, 4, 5, 8, 7}};
  std::vector<std::uint32_t> out(2, 7);
  try {
    t.encode_folds(f, OP_AGG, out);
    FAIL() << "no exception";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "group 1: pair ids are not ascending and distinct (8 before 7)");
  }
  EXPECT_EQ(t.dense().size(), 0u);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{7, 7}));
  f.ids = {1, 2, 3, 4, 5, 7, 8};
  std::vector<std::uint32_t> short_out(1);
  EXPECT_THROW(t.encode_folds(f, OP_AGG, short_out), InvalidArgument);
  EXPECT_EQ(t.dense().size(), 0u);
  t.encode_folds(f, OP_AGG, out);
  EXPECT_EQ(mode_of(out[0]), Mode::Dense);
  EXPECT_EQ(out[1], t.encode(std::vector<PairId>{7, 8}, 2, (OP_AGG + 4 * 31) & 0xF, false, 1));
}

// fold_columns takes aggregate_columns' arguments but op and out, and refuses them as it does.
TEST(FoldColumns, RefusesWhatAggregateColumnsRefuses) {
  Tracker t;
  const Words col{t.encode(std::vector<PairId>{1, 2}, 0, 0, false, 0),
                  t.encode(std::vector<PairId>{3, 4}, 0, 0, false, 0), 0};
  const Words short_col{1, 2};
  const Codes groups{0, 0, 1}, bad{0, 0, 2};
  struct Bad {
    Spans columns, keys;
    Codes groups;
  };
  const std::vector<Bad> cases{{{col, col}, {col}, bad},  {{}, {col}, bad},
                               {{}, {}, bad},             {{col, short_col}, {}, groups},
                               {{col}, {col, short_col}, groups}};
  const std::size_t before = t.dense().size();
  for (const Bad& b : cases) {
    std::string folded = "no exception", aggregated = "no exception";
    try {
      t.fold_columns(b.columns, b.keys, b.groups, 2);
    } catch (const InvalidArgument& e) {
      folded = e.what();
    }
    std::vector<Words> out(b.columns.size(), Words(2));
    const std::vector<std::span<std::uint32_t>> outs(out.begin(), out.end());
    try {
      t.aggregate_columns(b.columns, b.keys, b.groups, 2, OP_AGG, outs);
    } catch (const InvalidArgument& e) {
      aggregated = e.what();
    }
    EXPECT_NE(folded, "no exception");
    EXPECT_EQ(folded, aggregated);
  }
  EXPECT_EQ(t.dense().size(), before);
  EXPECT_TRUE(t.fold_columns({}, Spans{col}, groups, 2).empty());
}

}  // namespace
}  // namespace korval
