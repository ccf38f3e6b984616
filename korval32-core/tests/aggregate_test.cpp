// Tracker::aggregate against the literal reference, and the consequences of its rule: a group of
// one word is update_chain, a group of two nonzero words is combine.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "reference.hpp"
#include "test_util.hpp"
#include "tracker.hpp"

namespace korval {
namespace {

using testing::to_ref;

constexpr std::int64_t kNoGroup = -1;

// The parts of a word, encoded on a tracker and on the reference side by side.
struct Parts {
  std::vector<PairId> pairs;
  std::uint32_t entity = 0, chain = 0;
  bool taint = false;
  std::uint32_t depth = 0;
};

// A tracker and the reference registry, kept in step: every word is encoded on both, in the
// same order, so that dense signatures agree.
struct Side {
  Tracker t;
  ref::Registry model;

  std::uint32_t word(const Parts& p) {
    const std::uint32_t w = t.encode(p.pairs, p.entity, p.chain, p.taint, p.depth);
    const ref::Set s(p.pairs.begin(), p.pairs.end());
    EXPECT_EQ(w, ref::encode(s, p.entity, p.chain, p.taint, p.depth, model));
    return w;
  }

  // Words of every mode to draw rows from: encoded ones over ids below `bound`, their
  // combinations, 64 single-id words when the bound is past 64, a foreign dense word and a raw
  // mode-00 word.
  std::vector<std::uint32_t> random_pool(std::mt19937& rng, std::uint32_t bound) {
    std::vector<std::uint32_t> pool;
    for (int i = 0; i < 30; ++i) {
      const ref::Set s = testing::random_set(rng, rng() % 6, bound);
      pool.push_back(word({std::vector<PairId>(s.begin(), s.end()),
                           static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                           rng() % 4 == 0, static_cast<std::uint32_t>(rng() % 9)}));
    }
    for (int i = 0; i < 30; ++i) {
      const std::uint32_t a = pool[rng() % pool.size()], b = pool[rng() % pool.size()];
      const std::uint32_t got = t.combine(a, b, OP_ADD);
      EXPECT_EQ(got, ref::combine(a, b, OP_ADD, model));
      pool.push_back(got);
    }
    for (PairId id = 0; bound > 64 && id < 64; ++id) pool.push_back(word({{id}, id, id}));
    pool.push_back(0xC1234567u);
    pool.push_back(static_cast<std::uint32_t>(rng()) & ~MODE_MASK);
    return pool;
  }

  // Aggregates on both sides, checks that they agree, and returns the tracker's words.
  std::vector<std::uint32_t> aggregate(const std::vector<std::uint32_t>& words,
                                       const std::vector<std::int64_t>& groups,
                                       std::size_t n_groups, std::uint32_t op) {
    std::vector<std::uint32_t> out(n_groups, 0xDEADBEEFu);
    t.aggregate(words, groups, op, out);
    EXPECT_EQ(out, ref::aggregate(words, groups, n_groups, op, model));
    return out;
  }

  using Columns = std::vector<std::vector<std::uint32_t>>;

  // aggregate_columns on the tracker, checked against the literal rule on the reference and,
  // while `same_as_calls`, against one reference aggregate per column of the concatenation of
  // that column and the keys, in turn, on a copy of the registry: the same words and the same
  // dense entries. Returns the tracker's words.
  Columns aggregate_columns(const Columns& columns, const Columns& keys,
                            const std::vector<std::int64_t>& groups, std::size_t n_groups,
                            std::uint32_t op, bool same_as_calls = true) {
    ref::Registry calls = model;
    Columns out(columns.size(), std::vector<std::uint32_t>(n_groups, 0xDEADBEEFu));
    const std::vector<std::span<const std::uint32_t>> cs(columns.begin(), columns.end());
    const std::vector<std::span<const std::uint32_t>> ks(keys.begin(), keys.end());
    const std::vector<std::span<std::uint32_t>> os(out.begin(), out.end());
    t.aggregate_columns(cs, ks, groups, n_groups, op, os);
    EXPECT_EQ(out, ref::aggregate_columns(columns, keys, groups, n_groups, op, model));
    if (same_as_calls) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        std::vector<std::uint32_t> words;
        std::vector<std::int64_t> codes;
        ref::concatenate(columns[c], keys, groups, words, codes);
        EXPECT_EQ(out[c], ref::aggregate(words, codes, n_groups, op, calls)) << "column " << c;
      }
      EXPECT_TRUE(calls.slots == model.slots);
    }
    return out;
  }
};

// ---- table of cases against the reference ------------------------------------------------------

// A word of the case: the parts of an encoded word, or a raw 32-bit value.
struct Item {
  Parts parts;
  std::uint32_t raw = 0;
  bool is_raw = false;
};
Item raw(std::uint32_t w) { return {{}, w, true}; }
Item enc(std::vector<PairId> pairs, std::uint32_t entity = 0, std::uint32_t chain = 0,
         bool taint = false, std::uint32_t depth = 0) {
  return {{std::move(pairs), entity, chain, taint, depth}, 0, false};
}

struct Case {
  std::string name;
  std::vector<Item> items;
  std::vector<std::int64_t> groups;
  std::size_t n_groups;
  std::uint32_t op;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class AggregateCases : public ::testing::TestWithParam<Case> {};

TEST_P(AggregateCases, MatchTheReference) {
  const Case& c = GetParam();
  Side side;
  std::vector<std::uint32_t> words;
  for (const Item& it : c.items) words.push_back(it.is_raw ? it.raw : side.word(it.parts));
  side.aggregate(words, c.groups, c.n_groups, c.op);
}

const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Around the most distinct pair ids the one-pass route takes (64): `n` single-pair words with
// ids 0, 7, 14, ..., some of them repeated, over three groups, and a dense word of four more.
Case many_ids(std::string name, int n) {
  Case c{std::move(name), {}, {}, 3, OP_AGG};
  for (int i = 0; i < n; ++i) {
    c.items.push_back(enc({static_cast<PairId>(7 * i)}, static_cast<std::uint32_t>(i), 1, i % 9 == 0,
                          static_cast<std::uint32_t>(i % 5)));
    c.groups.push_back(i % 3);
    if (i % 4 == 0) {
      c.items.push_back(enc({static_cast<PairId>(7 * i)}, 5));
      c.groups.push_back((i + 1) % 3);
    }
  }
  c.items.push_back(enc({1, 2, 3, 4}, 9, 9));
  c.groups.push_back(0);
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Aggregate, AggregateCases,
    ::testing::Values(
        Case{"no_rows", {}, {}, 3, OP_AGG},
        Case{"no_groups", {enc({1})}, {kNoGroup}, 0, OP_AGG},
        Case{"one_word_per_group",
             {enc({1}, 0xAB, 0xCD), enc({2, 7}, 3, 9, true), enc({1, 4, 9}, 0, 0, false, 3),
              enc({0, 1, 2, 3}, 77, 99)},
             {0, 1, 2, 3}, 4, OP_AGG},
        Case{"zeros_are_skipped", {raw(0), enc({5}, 1, 2), raw(0)}, {0, 0, 0}, 1, OP_AGG},
        Case{"groups_of_zeros_and_empty_groups_are_0", {raw(0), raw(0), enc({3})}, {0, 2, 3},
             5, OP_AGG},
        Case{"negative_codes_belong_to_no_group",
             {enc({1}, 1), enc({2}, 2, 0, true), enc({3}, 3), enc({4}, 4, 0, false, 6)},
             {0, kNoGroup, kMin, -2}, 1, OP_AGG},
        Case{"two_singles_make_two_pairs", {enc({3}, 0x12, 0x34), enc({5}, 0x56, 0x78, true, 2)},
             {0, 0}, 1, OP_ADD},
        Case{"the_same_word_twice_cancels_entity_and_chain",
             {enc({4}, 0x9A, 0x33, false, 2), enc({4}, 0x9A, 0x33, false, 2)}, {0, 0}, 1, OP_AGG},
        Case{"the_same_word_three_times",
             {enc({4}, 0x9A, 0x33), enc({4}, 0x9A, 0x33), enc({4}, 0x9A, 0x33)}, {0, 0, 0}, 1,
             OP_AGG},
        Case{"three_singles_make_three_pairs", {enc({1}, 1), enc({2}, 2), enc({3}, 4)},
             {0, 0, 0}, 1, OP_AGG},
        Case{"four_singles_make_a_dense_word",
             {enc({1}, 1, 1), enc({2}, 2, 2), enc({3}, 4, 4), enc({4}, 8, 8)}, {0, 0, 0, 0}, 1,
             OP_AGG},
        Case{"more_than_eight_pairs",
             {enc({0, 1, 2, 3, 4}, 5), enc({5, 6, 7, 8, 9}, 6), enc({10, 11}, 7), enc({12})},
             {0, 0, 0, 0}, 1, OP_AGG},
        Case{"mixed_modes_overlapping",
             {enc({1}), enc({1, 2}, 9, 9), enc({1, 2, 3}), enc({2, 3, 4, 5}, 11, 12), enc({5}, 1),
              raw(0)},
             {0, 0, 0, 0, 0, 0}, 1, OP_MUL},
        Case{"a_subset_adds_no_pairs", {enc({1, 2, 3}, 0, 0, true), enc({2}, 7, 7)}, {0, 0}, 1,
             OP_AGG},
        Case{"taint_from_any_word", {enc({1}), enc({1}, 0, 0, true), enc({1})}, {0, 0, 0}, 1,
             OP_AGG},
        Case{"depth_saturates", {enc({1}, 0, 0, false, 7), enc({2}, 0, 0, false, 7)}, {1, 1}, 2,
             OP_AGG},
        Case{"depth_six_and_zero_give_seven", {enc({1}, 0, 0, false, 6), enc({2})}, {0, 0}, 1,
             OP_AGG},
        Case{"depth_is_max_plus_one_not_per_word",
             {enc({1}, 0, 0, false, 2), enc({2}, 0, 0, false, 1), enc({3}, 0, 0, false, 2)},
             {0, 0, 0}, 1, OP_AGG},
        Case{"a_word_with_no_pair_but_other_bits", {raw(0x04000000u), raw(0x20000001u)},
             {0, 0}, 1, OP_AGG},
        Case{"a_dense_word_this_tracker_does_not_hold", {raw(0xF2A0004Bu), enc({3}, 5)},
             {0, 0}, 1, OP_AGG},
        Case{"ids_past_511_from_raw_words", {raw(0x03FF0000u), raw(0x02000000u), enc({0, 511})},
             {0, 0, 0}, 1, OP_AGG},
        Case{"a_dense_result_with_ids_past_511",
             {raw(0x03FF0000u), raw(0x02000000u), enc({0, 1}, 3, 3)}, {0, 0, 0}, 1, OP_AGG},
        Case{"interleaved_groups",
             {enc({1}, 1), enc({2}, 2), enc({1}, 3), enc({3}, 4), enc({2}, 5), enc({4, 5, 6, 7}),
              enc({1}, 1)},
             {0, 1, 0, 2, 1, 2, 0}, 3, OP_AGG},
        Case{"any_op_value", {enc({1}, 0, 0xFF), enc({2}, 0, 0x0F)}, {0, 0}, 1, 0xFFFFFFFFu},
        many_ids("exactly_64_ids", 60),  // 60 single ids and the dense word's four
        many_ids("65_ids", 61),
        many_ids("104_ids", 100)),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- the rule's consequences ----------------------------------------------------------------------

// Words of every kind: none, no pair with bits, one to three pairs, dense, a foreign dense word.
std::vector<std::uint32_t> words_of_every_mode(Side& side) {
  return {
      0x04000000u,
      side.word({{3}, 0x12, 0x34, false, 0}),
      side.word({{5}, 0x56, 0x78, true, 2}),
      side.word({{3, 9}, 0x1F, 0xF, false, 1}),
      side.word({{1, 4, 9}, 0, 0, true, 3}),
      side.word({{0, 1, 2, 3}, 0x1234, 0x5678, false, 6}),
      side.word({{2, 3, 5, 7, 11, 13, 17, 19, 23}, 0xFFFFFFFFu, 0xFFFF, true, 7}),
      0xC1234567u,
  };
}

TEST(Aggregate, AGroupOfOneWordIsUpdateChain) {
  Side side;
  const std::vector<std::uint32_t> words = words_of_every_mode(side);
  std::vector<std::int64_t> groups;
  for (std::size_t i = 0; i < words.size(); ++i) groups.push_back(static_cast<std::int64_t>(i));
  for (std::uint32_t op : {0u, std::uint32_t{OP_AGG}, 0xFFFFFFFFu}) {
    const auto out = side.aggregate(words, groups, words.size(), op);
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(out[i], side.t.update_chain(words[i], op)) << std::hex << words[i];
    }
  }
}

// Two nonzero words give exactly combine's word, in either order and for a word with itself. With
// a zero among them they do not: combine returns the other word as it is, the aggregate still
// applies the operation (the word 0 is skipped, not an identity of the result).
TEST(Aggregate, AGroupOfTwoNonzeroWordsIsCombine) {
  Side side;
  const std::vector<std::uint32_t> words = words_of_every_mode(side);
  for (std::uint32_t a : words) {
    for (std::uint32_t b : words) {
      const auto out = side.aggregate({a, b, a}, {0, 0, 1}, 2, OP_AGG);
      EXPECT_EQ(out[0], side.t.combine(a, b, OP_AGG)) << std::hex << a << " " << b;
      EXPECT_EQ(out[0], side.t.combine(b, a, OP_AGG));
    }
    const auto with_zero = side.aggregate({a, 0}, {0, 0}, 1, OP_AGG);
    EXPECT_EQ(with_zero[0], side.t.update_chain(a, OP_AGG));
    EXPECT_NE(with_zero[0], side.t.combine(a, 0, OP_AGG));
  }
}

// Three or more words are one step, not a chain of combines: pairs, taint and entity agree with
// the nested combine (while no step drops entity bits), but depth rises once and the chain is
// hashed once.
TEST(Aggregate, ThreeWordsAreOneStepNotNestedCombines) {
  Side side;
  const std::uint32_t a = side.word({{1}, 0x11, 0x21, false, 2});
  const std::uint32_t b = side.word({{2}, 0x02, 0x42, true, 1});
  const std::uint32_t c = side.word({{1}, 0x04, 0x84, false, 0});
  const std::uint32_t agg = side.aggregate({a, b, c}, {0, 0, 0}, 1, OP_AGG)[0];
  const std::uint32_t nested = side.t.combine(side.t.combine(a, b, OP_AGG), c, OP_AGG);
  const DecodedWord x = side.t.decode(agg), y = side.t.decode(nested);
  EXPECT_EQ(to_ref(x.pairs), to_ref(y.pairs));
  EXPECT_EQ(x.taint, y.taint);
  EXPECT_EQ(x.entity, y.entity);
  EXPECT_EQ(x.entity, (0x11u ^ 0x02u ^ 0x04u) & 0x1Fu);
  EXPECT_EQ(x.depth, 3u);
  EXPECT_EQ(y.depth, 4u);
  EXPECT_EQ(x.chain, (OP_AGG + (0x21u ^ 0x42u ^ 0x84u) * 31u) & 0xFu);
  EXPECT_NE(x.chain, y.chain);
}

TEST(Aggregate, ADenseResultDecodesToTheUnionAndItsOwnFields) {
  Side side;
  std::vector<std::uint32_t> words;
  for (PairId id : {40, 7, 300, 511, 7}) words.push_back(side.word({{id}, id, id, id == 300, 1}));
  const std::uint32_t w = side.aggregate(words, {0, 0, 0, 0, 0}, 1, OP_AGG)[0];
  EXPECT_EQ(mode_of(w), Mode::Dense);
  const DecodedWord d = side.t.decode(w);
  EXPECT_EQ(to_ref(d.pairs), (ref::Set{7, 40, 300, 511}));
  EXPECT_EQ(d.entity, (40u ^ 7u ^ 300u ^ 511u ^ 7u) & 0xFFu);
  EXPECT_EQ(d.chain, (OP_AGG + ((40u ^ 7u ^ 300u ^ 511u ^ 7u) & 0xFFu) * 31u) & 0xFFFFu);
  EXPECT_TRUE(d.taint);
  EXPECT_EQ(d.depth, 2u);
}

// Every word is read as the registry stood when the call began. A foreign dense word stays a
// word of no pairs even when a result of the same call takes its signature: it never comes to
// stand for another group's pairs.
TEST(Aggregate, WordsAreReadAsTheRegistryStoodWhenTheCallBegan) {
  std::vector<Parts> parts{{{1}, 1, 1}, {{2}, 2, 2}, {{3}, 3, 3}, {{4}, 4, 4}};
  Side scratch;
  std::vector<std::uint32_t> four;
  for (const Parts& p : parts) four.push_back(scratch.word(p));
  const std::uint32_t made = scratch.aggregate(four, {0, 0, 0, 0}, 1, OP_AGG)[0];
  const std::uint32_t foreign = MODE_MASK | (made & PAYLOAD_MASK);  // untainted, depth 0

  Side side;
  std::vector<std::uint32_t> words;
  for (const Parts& p : parts) words.push_back(side.word(p));
  words.push_back(foreign);  // adds nothing to group 0: its signature is unknown
  words.push_back(foreign);
  ASSERT_TRUE(side.t.decode(foreign).pairs.empty());
  // group 0, encoded first, takes the signature; group 1 still reads the word as unknown
  const auto out = side.aggregate(words, {0, 0, 0, 0, 0, 1}, 2, OP_AGG);
  EXPECT_EQ(out[0], made);
  EXPECT_EQ(out[1], 0x04000000u | OP_AGG);  // no pairs, chain op, depth 1
  // after the call the registry holds the signature, and the word reads as that entry
  EXPECT_EQ(to_ref(side.t.decode(foreign).pairs), (ref::Set{1, 2, 3, 4}));
}

// ---- random inputs against the reference ----------------------------------------------------------

// Pools of words of every mode (exact, dense, derived by combine, foreign, raw), rows drawn from
// them with group codes that include negatives, for several group counts. Even rounds name ten
// ids, which the one-pass route takes; odd rounds over 64, which take the bucketed route.
TEST(Aggregate, RandomInputsMatchTheReference) {
  std::mt19937 rng(31);
  for (int round = 0; round < 6; ++round) {
    Side side;
    std::vector<std::uint32_t> pool = side.random_pool(rng, round % 2 ? 512 : 10);
    pool.push_back(static_cast<std::uint32_t>(rng()));
    const std::size_t rows = 20000 + rng() % 20000;
    const std::size_t n_groups = std::size_t{1} << (2 * round + 1);  // 2 to 2048 groups
    std::vector<std::uint32_t> words(rows);
    std::vector<std::int64_t> groups(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      words[i] = rng() % 5 == 0 ? 0 : pool[rng() % pool.size()];
      groups[i] = static_cast<std::int64_t>(rng() % (n_groups + 2)) - 2;
    }
    for (std::uint32_t op : {std::uint32_t{OP_AGG}, static_cast<std::uint32_t>(rng())}) {
      side.aggregate(words, groups, n_groups + 3, op);  // three more groups than codes: empty
    }
  }
}

// Many distinct words over few distinct pair sets: dense words of their own entity and chain
// overflow the cache of word facts, exact ones share theirs, and groups hold thousands of rows.
// Six ids (nine with the dense words') take the one-pass route, a hundred the bucketed one.
TEST(Aggregate, ManyDistinctWordsMatchTheReference) {
  for (std::uint32_t n_ids : {6u, 100u}) {
    std::mt19937 rng(32 + n_ids);
    Side side;
    const std::uint32_t three = side.word({{200, 201, 202}, 0, 0, false, 0});
    std::vector<std::uint32_t> words;
    std::vector<std::int64_t> groups;
    for (int i = 0; i < 60000; ++i) {
      std::uint32_t w = (rng() % n_ids + 1) << 16 | (static_cast<std::uint32_t>(rng()) & 0xFFFFu) |
                        (rng() % 8) << DEPTH_SHIFT;
      if (i % 3 == 0) {  // four pairs: a dense word
        const std::uint32_t want = ref::combine(w, three, OP_ADD, side.model);
        w = side.t.combine(w, three, OP_ADD);
        ASSERT_EQ(w, want);
      }
      words.push_back(w);
      groups.push_back(static_cast<std::int64_t>(rng() % 40));
    }
    side.aggregate(words, groups, 40, OP_AGG);
  }
}

// ---- arguments ----------------------------------------------------------------------------------

TEST(Aggregate, AGroupCodePastTheLastGroupChangesNothing) {
  Tracker t;
  const std::uint32_t a = t.encode(std::vector<PairId>{1, 2}, 0, 0, false, 0);
  const std::uint32_t b = t.encode(std::vector<PairId>{3, 4}, 0, 0, false, 0);
  const std::size_t before = t.dense().size();
  std::vector<std::uint32_t> out(2, 7);
  // a dense result for group 0 would come first; the bad code, even on a zero word, stops it
  try {
    t.aggregate(std::vector<std::uint32_t>{a, b, 0}, std::vector<std::int64_t>{0, 0, 2}, OP_AGG, out);
    FAIL() << "no exception";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "group code 2 at row 2 is not below n_groups (2)");
  }
  EXPECT_EQ(t.dense().size(), before);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{7, 7}));
  std::vector<std::uint32_t> none;
  EXPECT_THROW(t.aggregate(std::vector<std::uint32_t>{a}, std::vector<std::int64_t>{0}, OP_AGG, none),
               InvalidArgument);
}

TEST(Aggregate, InputsOfDifferentLengthsAreRefused) {
  Tracker t;
  std::vector<std::uint32_t> out(1);
  try {
    t.aggregate(std::vector<std::uint32_t>{1, 2}, std::vector<std::int64_t>{0}, OP_AGG, out);
    FAIL() << "no exception";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "words and groups differ in length (2 and 1)");
  }
}

// As in the other batch loops, a result that finds the dense registry full stops the call with
// the internal error; the groups before it stored their entries.
TEST(Aggregate, AFullDenseRegistryStopsTheCall) {
  Tracker t(3);  // eight signatures
  std::vector<std::uint32_t> words;
  std::vector<std::int64_t> groups;
  for (PairId g = 0; g < 20; ++g) {
    for (PairId id : {PairId(0), PairId(1), PairId(2), static_cast<PairId>(3 + g)}) {
      words.push_back(t.encode(std::vector<PairId>{id}, 0, 0, false, 0));
      groups.push_back(g);
    }
  }
  std::vector<std::uint32_t> out(20);
  EXPECT_THROW(t.aggregate(words, groups, OP_AGG, out), InternalError);
  EXPECT_EQ(t.dense().size(), 8u);
}

// ---- aggregate_columns -------------------------------------------------------------------------

using Col = std::vector<Item>;

struct ColumnsCase {
  std::string name;
  std::vector<Col> columns;
  std::vector<Col> keys;
  std::vector<std::int64_t> groups;
  std::size_t n_groups;
  std::uint32_t op = OP_AGG;
};

std::ostream& operator<<(std::ostream& os, const ColumnsCase& c) { return os << c.name; }

// `n` single-pair words of ids first, first + step, ..., with assorted entity, chain, taint and
// depth.
Col ids_column(int first, int step, int n) {
  Col c;
  for (int i = 0; i < n; ++i) {
    c.push_back(enc({static_cast<PairId>(first + step * i)}, static_cast<std::uint32_t>(7 * i),
                    static_cast<std::uint32_t>(i), i % 7 == 0, static_cast<std::uint32_t>(i % 5)));
  }
  return c;
}

// `n` single-pair words cycling through the k ids first, ..., first + k - 1.
Col cycle_column(int first, int k, int n) {
  Col c;
  for (int i = 0; i < n; ++i) {
    c.push_back(enc({static_cast<PairId>(first + i % k)}, static_cast<std::uint32_t>(i), 3));
  }
  return c;
}

// Codes 0, 1, ..., n_groups - 1, 0, ... for `rows` rows.
std::vector<std::int64_t> round_robin(int rows, int n_groups) {
  std::vector<std::int64_t> g;
  for (int i = 0; i < rows; ++i) g.push_back(i % n_groups);
  return g;
}

Col zeros(int n) { return Col(static_cast<std::size_t>(n), raw(0)); }

// `n` rows of zeros but for `item` at `row`.
Col one_word(int n, int row, Item item) {
  Col c = zeros(n);
  c[static_cast<std::size_t>(row)] = std::move(item);
  return c;
}

class AggregateColumnsCases : public ::testing::TestWithParam<ColumnsCase> {};

TEST_P(AggregateColumnsCases, MatchOneAggregatePerColumnOfTheConcatenation) {
  const ColumnsCase& c = GetParam();
  Side side;
  auto words_of = [&](const std::vector<Col>& cols) {
    Side::Columns out;
    for (const Col& col : cols) {
      std::vector<std::uint32_t> words;
      for (const Item& it : col) words.push_back(it.is_raw ? it.raw : side.word(it.parts));
      out.push_back(std::move(words));
    }
    return out;
  };
  const Side::Columns columns = words_of(c.columns);
  const Side::Columns keys = words_of(c.keys);
  const auto out = side.aggregate_columns(columns, keys, c.groups, c.n_groups, c.op);
  EXPECT_EQ(out.size(), columns.size());
}

const Col kKey{enc({20}, 0x21, 0x31), enc({20}, 0x22, 0x32, true), enc({21}, 0x23, 0x33, false, 4),
               enc({20}, 0x24, 0x34)};

INSTANTIATE_TEST_SUITE_P(
    AggregateColumns, AggregateColumnsCases,
    ::testing::Values(
        ColumnsCase{"no_keys",
                    {{enc({1}, 1, 1), enc({2}, 2, 2), raw(0), enc({3}, 3, 3)},
                     {enc({4, 5}, 4), raw(0), enc({1}, 5), enc({1, 2, 3}, 0, 0, true)}},
                    {},
                    {0, 0, 1, -1},
                    3},
        ColumnsCase{"one_key",
                    {{enc({1}, 1, 1), enc({2}, 2, 2), raw(0), enc({3}, 3, 3)},
                     {enc({4, 5}, 4), raw(0), enc({1}, 5), enc({1, 2, 3}, 0, 0, true)}},
                    {kKey},
                    {0, 1, 0, 2},
                    3},
        ColumnsCase{"two_keys",
                    {{enc({1}, 1, 1), enc({2}, 2, 2), raw(0), enc({3}, 3, 3)},
                     {enc({4, 5}, 4), raw(0), enc({1}, 5), enc({1, 2, 3}, 0, 0, true)},
                     {raw(0), raw(0), raw(0), raw(0)}},
                    {kKey, {enc({22}, 9), raw(0), enc({22}, 9, 9, false, 7), enc({23}, 1)}},
                    {0, 1, 0, 2},
                    4},
        ColumnsCase{"no_columns", {}, {kKey}, {0, 1, 0, 1}, 2},
        ColumnsCase{"no_columns_and_no_keys", {}, {}, {0, -1}, 1},
        ColumnsCase{"no_rows", {{}, {}}, {{}}, {}, 3},
        ColumnsCase{"no_groups", {{enc({1})}}, {{enc({2})}}, {-1}, 0},
        ColumnsCase{"zero_words_in_columns_and_keys",
                    {zeros(4), {enc({1}, 1), enc({2}, 2), raw(0), raw(0)}},
                    {{enc({9}, 9), raw(0), enc({9}, 8), raw(0)}},
                    {0, 1, 2, 3},
                    4},
        ColumnsCase{"negative_codes_belong_to_no_group",
                    {{enc({1}, 1), enc({2}, 2), enc({3}, 3), enc({4}, 4)}},
                    {{enc({5}, 5), enc({6}, 6, 0, true), enc({7}, 7), enc({8}, 8, 0, false, 6)}},
                    {0, -1, kMin, -2},
                    1},
        ColumnsCase{"dense_results",
                    {{enc({1, 2}, 1, 1), enc({3}, 2, 2), enc({1, 2, 3, 4}, 3, 3), enc({5, 6, 7}, 4, 4)},
                     {enc({1, 2}, 1, 1), enc({3}, 2, 2), enc({8}, 3, 3), enc({9, 10, 11, 12}, 4, 4)},
                     {enc({30}, 1), enc({31}, 2), enc({32}, 3), enc({33}, 4)}},
                    {{enc({40}, 7, 7), enc({41}, 7, 7), enc({40}, 7, 7), enc({41}, 7, 7, true)}},
                    {0, 0, 1, 1},
                    2},
        ColumnsCase{"dense_words_in_the_key",
                    {{enc({1}, 1), enc({2}, 2), enc({3}, 3)}, {enc({4}), raw(0), enc({5, 6})}},
                    {{enc({10, 11, 12, 13}, 5, 5), raw(0xC1234567u), enc({10, 11, 12, 13, 14}, 6, 6)}},
                    {0, 0, 1},
                    2},
        ColumnsCase{"the_key_shares_ids_with_the_columns",
                    {{enc({1}, 1), enc({1, 2}, 2), enc({3}, 3)}},
                    {{enc({1}, 5), enc({2}, 6), enc({1, 3}, 7)}},
                    {0, 1, 1},
                    2},
        ColumnsCase{"a_key_that_is_also_a_column_cancels_itself",
                    {{enc({4}, 0x9A, 0x33, false, 2), enc({5}, 0x9B, 0x34)}},
                    {{enc({4}, 0x9A, 0x33, false, 2), enc({5}, 0x9B, 0x34)}},
                    {0, 1},
                    2},
        ColumnsCase{"any_op_value", {{enc({1}, 0, 0xFF)}}, {{enc({2}, 0, 0x0F)}}, {0}, 1, 0xFFFFFFFFu},
        // the one-pass route holds 64 ids: a column and the key together, each column on its own
        ColumnsCase{"64_ids_with_the_key", {ids_column(100, 1, 60)}, {cycle_column(0, 4, 60)},
                    round_robin(60, 3), 3},
        ColumnsCase{"65_ids_with_the_key", {ids_column(100, 1, 61)}, {cycle_column(0, 4, 61)},
                    round_robin(61, 3), 3},
        ColumnsCase{"columns_of_64_ids_each_with_the_key",
                    {ids_column(100, 1, 60), ids_column(200, 1, 60), ids_column(300, 1, 60)},
                    {cycle_column(0, 4, 60)},
                    round_robin(60, 5),
                    5},
        ColumnsCase{"one_column_past_64_ids_among_columns_within",
                    {cycle_column(30, 10, 80), ids_column(100, 1, 80), cycle_column(50, 20, 80)},
                    {cycle_column(0, 3, 80), ids_column(5, 0, 80)},
                    round_robin(80, 7),
                    7},
        ColumnsCase{"a_column_past_64_ids_then_one_within",
                    {ids_column(100, 1, 80), ids_column(1, 0, 80)},
                    {ids_column(0, 0, 80)},
                    round_robin(80, 4),
                    4},
        ColumnsCase{"keys_past_64_ids",
                    {ids_column(0, 1, 70), zeros(70), ids_column(3, 0, 70)},
                    {ids_column(200, 1, 70)},
                    round_robin(70, 6),
                    6},
        // on the bucketed route a group takes each pair set once; a set that the same group of
        // an earlier column took is still new to this column's group
        ColumnsCase{"a_set_in_the_same_group_of_an_earlier_column",
                    {one_word(70, 69, enc({7}, 1)), one_word(70, 1, enc({7}, 2))},
                    {ids_column(200, 1, 70)},
                    round_robin(70, 2),
                    2},
        ColumnsCase{"no_keys_and_a_column_past_64_ids",
                    {ids_column(1, 0, 70), ids_column(0, 5, 70)},
                    {},
                    round_robin(70, 2),
                    2}),
    [](const ::testing::TestParamInfo<ColumnsCase>& info) { return info.param.name; });

// Random columns and keys of words of every mode, with zeros and negative codes, over group
// counts from one to more than the first-level cache holds, and several column and key counts. Even rounds name ten ids (the one-pass route), odd ones
// up to 512 (the bucketed route for some columns or all).
TEST(AggregateColumns, RandomInputsMatchOneAggregatePerColumn) {
  std::mt19937 rng(41);
  for (int round = 0; round < 8; ++round) {
    Side side;
    std::vector<std::uint32_t> pool = side.random_pool(rng, round % 2 ? 512 : 10);
    const std::size_t rows = 2000 + rng() % 3000;
    const std::size_t n_groups = std::size_t{1} << (2 * round);  // 1 to 16384 groups
    auto random_words = [&] {
      std::vector<std::uint32_t> words(rows);
      for (auto& w : words) w = rng() % 5 == 0 ? 0 : pool[rng() % pool.size()];
      return words;
    };
    Side::Columns columns(rng() % 5), keys(rng() % 4);
    for (auto& c : columns) c = random_words();
    for (auto& k : keys) k = random_words();
    std::vector<std::int64_t> groups(rows);
    for (auto& g : groups) g = static_cast<std::int64_t>(rng() % (n_groups + 2)) - 2;
    side.aggregate_columns(columns, keys, groups, n_groups + 1, OP_AGG);  // one empty group
  }
}

// The dense entries are stored in the order of one aggregate call per column: a registry of 16
// signatures, where the entries of different columns collide and which one comes first decides
// where each lands, ends the same either way.
TEST(AggregateColumns, DenseEntriesAreStoredAsOneCallPerColumnStoresThem) {
  Tracker multi(4), calls(4);
  auto single = [&](PairId id, std::uint32_t entity) {
    const std::uint32_t w = multi.encode(std::vector<PairId>{id}, entity, entity, false, 0);
    EXPECT_EQ(w, calls.encode(std::vector<PairId>{id}, entity, entity, false, 0));
    return w;
  };
  std::vector<std::int64_t> groups;
  std::vector<std::uint32_t> key;
  std::vector<std::vector<std::uint32_t>> columns(3);
  for (std::uint32_t g = 0; g < 4; ++g) {
    for (PairId id : {PairId(0), PairId(1), PairId(2)}) {
      groups.push_back(g);
      key.push_back(single(static_cast<PairId>(10 + g), g));
      for (std::uint32_t c = 0; c < 3; ++c) columns[c].push_back(single(static_cast<PairId>(id + 3 * c), c + g));
    }
  }
  std::vector<std::vector<std::uint32_t>> out(3, std::vector<std::uint32_t>(4));
  const std::vector<std::span<const std::uint32_t>> cs(columns.begin(), columns.end());
  const std::vector<std::span<const std::uint32_t>> ks{key};
  const std::vector<std::span<std::uint32_t>> os(out.begin(), out.end());
  multi.aggregate_columns(cs, ks, groups, 4, OP_AGG, os);
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<std::uint32_t> words = columns[c];
    words.insert(words.end(), key.begin(), key.end());
    std::vector<std::int64_t> codes = groups;
    codes.insert(codes.end(), groups.begin(), groups.end());
    std::vector<std::uint32_t> one(4);
    calls.aggregate(words, codes, OP_AGG, one);
    EXPECT_EQ(out[c], one) << "column " << c;
    for (std::uint32_t w : one) {
      EXPECT_EQ(mode_of(w), Mode::Dense);
      EXPECT_EQ(to_ref(multi.decode(w).pairs), to_ref(calls.decode(w).pairs));
    }
  }
  EXPECT_EQ(multi.dense().size(), 12u);
  EXPECT_EQ(calls.dense().size(), 12u);
}

// The one case where the call differs from one aggregate per column in turn: a dense word the
// registry does not hold, whose signature a result of an earlier column takes. The call reads it
// as a word of no pairs in every column, as the registry stood when it began; a later call would
// read it as that result.
TEST(AggregateColumns, AForeignDenseWordStaysUnknownInEveryColumn) {
  const std::vector<Parts> parts{{{1}, 1, 1}, {{2}, 2, 2}, {{3}, 3, 3}, {{4}, 4, 4}, {{5}, 5, 5}};
  Side scratch;
  std::vector<std::uint32_t> five;
  for (const Parts& p : parts) five.push_back(scratch.word(p));
  const std::uint32_t made = scratch.aggregate(five, {0, 0, 0, 0, 0}, 1, OP_AGG)[0];
  const std::uint32_t foreign = MODE_MASK | (made & PAYLOAD_MASK);  // untainted, depth 0

  // column 0 with the key makes `made` in group 0; column 1 holds the foreign word in group 0
  Side side;
  std::vector<std::uint32_t> words;
  for (const Parts& p : parts) words.push_back(side.word(p));
  const std::uint32_t key_word = words.back();
  words.back() = 0;
  const Side::Columns columns{words, {foreign, 0, 0, 0, 0}};
  const Side::Columns keys{{0, 0, 0, 0, key_word}};
  const std::vector<std::int64_t> groups(5, 0);
  const auto out = side.aggregate_columns(columns, keys, groups, 1, OP_AGG, false);
  EXPECT_EQ(out[0][0], made);
  EXPECT_EQ(out[1][0], side.t.update_chain(key_word, OP_AGG));  // the foreign word adds no pairs

  // The same inputs, one call per column in turn: the second reads the word as column 0's entry.
  Side calls;
  for (const Parts& p : parts) calls.word(p);
  std::vector<std::uint32_t> col0 = columns[0], col1 = columns[1];
  col0.insert(col0.end(), keys[0].begin(), keys[0].end());
  col1.insert(col1.end(), keys[0].begin(), keys[0].end());
  const std::vector<std::int64_t> codes(10, 0);
  EXPECT_EQ(calls.aggregate(col0, codes, 1, OP_AGG)[0], made);
  const std::uint32_t later = calls.aggregate(col1, codes, 1, OP_AGG)[0];
  EXPECT_EQ(to_ref(calls.t.decode(later).pairs), (ref::Set{1, 2, 3, 4, 5}));
  EXPECT_NE(later, out[1][0]);
}

TEST(AggregateColumns, ArgumentsAreCheckedBeforeAnythingChanges) {
  Tracker t;
  const std::uint32_t a = t.encode(std::vector<PairId>{1, 2}, 0, 0, false, 0);
  const std::uint32_t b = t.encode(std::vector<PairId>{3, 4}, 0, 0, false, 0);
  const std::vector<std::uint32_t> col{a, b, 0}, short_col{a, b};
  const std::vector<std::int64_t> groups{0, 0, 1}, bad{0, 0, 2};
  std::vector<std::uint32_t> o0(2, 7), o1(2, 7), o_short(1, 7);
  const std::size_t before = t.dense().size();
  using Spans = std::vector<std::span<const std::uint32_t>>;
  using Outs = std::vector<std::span<std::uint32_t>>;
  auto message = [&](const Spans& cs, const Spans& ks, const std::vector<std::int64_t>& g,
                     std::size_t n, const Outs& os) -> std::string {
    try {
      t.aggregate_columns(cs, ks, g, n, OP_AGG, os);
    } catch (const InvalidArgument& e) {
      return e.what();
    }
    return "no exception";
  };
  // group 0 of column 0 would come out dense first; the bad code stops it
  EXPECT_EQ(message({col, col}, {col}, bad, 2, {o0, o1}),
            "group code 2 at row 2 is not below n_groups (2)");
  EXPECT_EQ(message({}, {col}, bad, 2, {}), "group code 2 at row 2 is not below n_groups (2)");
  EXPECT_EQ(message({}, {}, bad, 2, {}), "group code 2 at row 2 is not below n_groups (2)");
  EXPECT_EQ(message({col, short_col}, {}, groups, 2, {o0, o1}),
            "column 1 and groups differ in length (2 and 3)");
  EXPECT_EQ(message({col}, {col, short_col}, groups, 2, {o0}),
            "key 1 and groups differ in length (2 and 3)");
  EXPECT_EQ(message({col, col}, {}, groups, 2, {o0}), "out has 1 arrays for 2 columns");
  EXPECT_EQ(message({col, col}, {}, groups, 2, {o0, o_short}), "out 1 has 1 words for 2 groups");
  EXPECT_EQ(t.dense().size(), before);
  EXPECT_EQ(o0, (std::vector<std::uint32_t>{7, 7}));
  EXPECT_EQ(o1, (std::vector<std::uint32_t>{7, 7}));
  EXPECT_EQ(message({}, {col}, groups, 2, {}), "no exception");
}

// A result that finds the dense registry full stops the call with the internal error, having
// stored the entries that one call per column in turn would have stored before failing.
TEST(AggregateColumns, AFullDenseRegistryStopsTheCallWhereCallsPerColumnWould) {
  Tracker multi(3), calls(3);  // eight signatures
  std::vector<std::int64_t> groups;
  std::vector<std::uint32_t> key;
  std::vector<std::vector<std::uint32_t>> columns(3);
  for (PairId g = 0; g < 4; ++g) {
    for (PairId id : {PairId(0), PairId(1), PairId(2)}) {
      groups.push_back(g);
      key.push_back(multi.encode(std::vector<PairId>{static_cast<PairId>(20 + g)}, 0, 0, false, 0));
      for (PairId c = 0; c < 3; ++c) {
        columns[c].push_back(multi.encode(std::vector<PairId>{static_cast<PairId>(id + 3 * c)}, 0, 0, false, 0));
      }
    }
  }
  std::vector<std::vector<std::uint32_t>> out(3, std::vector<std::uint32_t>(4));
  const std::vector<std::span<const std::uint32_t>> cs(columns.begin(), columns.end());
  const std::vector<std::span<const std::uint32_t>> ks{key};
  const std::vector<std::span<std::uint32_t>> os(out.begin(), out.end());
  EXPECT_THROW(multi.aggregate_columns(cs, ks, groups, 4, OP_AGG, os), InternalError);
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<std::uint32_t> words = columns[c];
    words.insert(words.end(), key.begin(), key.end());
    std::vector<std::int64_t> codes = groups;
    codes.insert(codes.end(), groups.begin(), groups.end());
    std::vector<std::uint32_t> one(4);
    try {
      calls.aggregate(words, codes, OP_AGG, one);
    } catch (const InternalError&) {
      break;
    }
  }
  EXPECT_EQ(multi.dense().size(), 8u);
  EXPECT_EQ(calls.dense().size(), 8u);
}

}  // namespace
}  // namespace korval
