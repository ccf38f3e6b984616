/*
 * Tests the tracker end to end: pair registration with its 512-id limit and protection marks, the
 * word algebra checked against hand-worked words, the queries that map words back to names, the
 * batch loops against their scalar forms and the ref model, and the borrow flag. Each test builds
 * its own Tracker, so pair ids and dense signatures start empty. Where a test compares with the
 * model or with a second tracker, both sides get the same calls in the same order, because a dense
 * signature depends on which entries were interned before it.
 */
#include "tracker.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reference.hpp"
#include "test_util.hpp"

namespace korval {
namespace {

using testing::to_ref;

// Takes the ids by value so that callers can pass a brace list; it only forwards to
// Tracker::encode.
std::uint32_t word(Tracker& t, std::vector<PairId> ids, std::uint32_t entity, std::uint32_t chain,
                   bool taint, std::uint32_t depth) {
  return t.encode(ids, entity, chain, taint, depth);
}

// ---- registry --------------------------------------------------------------------------------

TEST(Registration, IdsAreDenseInOrderOfFirstRegistration) {
  // Ids are keyed by the (table, column) pair and given out 0, 1, 2 in order of first sight, so
  // registering an existing pair again returns its old id without adding one.
  Tracker t;
  EXPECT_EQ(t.register_pair("t", "a", false), 0);
  EXPECT_EQ(t.register_pair("t", "b", false), 1);
  EXPECT_EQ(t.register_pair("t", "a", false), 0);
  EXPECT_EQ(t.register_pair("u", "a", false), 2);
  EXPECT_EQ(t.pair_count(), 3u);
  ASSERT_NE(t.name_of(1), nullptr);
  EXPECT_EQ(t.name_of(1)->table, "t");
  EXPECT_EQ(t.name_of(1)->column, "b");
  // Three pairs are registered, so id 3 is past the end and has no name.
  EXPECT_EQ(t.name_of(3), nullptr);
  EXPECT_EQ(t.get_id("u", "a"), PairId{2});
  EXPECT_EQ(t.get_id("T", "a"), std::nullopt);  // case-sensitive
  EXPECT_EQ(t.register_pair("", "", false), 3);  // empty names are names
}

TEST(Registration, ProtectionIsNeverCleared) {
  Tracker t;
  // Protection sticks once set: the later call with false leaves the flag from the first call in
  // place.
  t.register_pair("t", "c", true);
  t.register_pair("t", "c", false);
  const std::string_view c = "c", d = "d";
  EXPECT_TRUE(t.is_protected("t", &c));
  // A null column asks about a mark on the table itself, and column protection does not count as
  // one.
  EXPECT_FALSE(t.is_protected("t", nullptr));  // no table mark
  EXPECT_FALSE(t.is_protected("t", &d));
}

TEST(Registration, TableMarksNeedNoRegistration) {
  Tracker t;
  // A table mark protects every column of that table, even unregistered ones, without creating any
  // pair id.
  t.mark_table_protected("u");
  const std::string_view d = "d";
  EXPECT_TRUE(t.is_protected("u", nullptr));
  EXPECT_TRUE(t.is_protected("u", &d));
  EXPECT_EQ(t.pair_count(), 0u);
}

TEST(Registration, RegisterTableRepeatsIdsOfRepeatedColumns) {
  Tracker t;
  EXPECT_TRUE(t.register_table("t", {}, false).empty());
  // The repeated "a" gets the same id twice rather than a new one, so the result has one entry per
  // column given, not one per distinct column.
  EXPECT_EQ(t.register_table("t", {"a", "a", "b"}, true), (std::vector<PairId>{0, 0, 1}));
  const std::string_view b = "b";
  EXPECT_TRUE(t.is_protected("t", &b));
}

TEST(Registration, LimitIs512Pairs) {
  Tracker t;
  // Fills ids 0 through 511, the whole range the limit allows.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(t.register_pair("t", std::to_string(i), false), i);
  try {
    t.register_pair("t", "one too many", true);
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "Cannot register more than 512 pairs");
  }
  EXPECT_EQ(t.pair_count(), 512u);
  EXPECT_EQ(t.get_id("t", "one too many"), std::nullopt);
  const std::string_view c = "one too many";
  EXPECT_FALSE(t.is_protected("t", &c));
  // The limit only refuses new pairs; looking up an existing one still succeeds when the registry
  // is full.
  EXPECT_EQ(t.register_pair("t", "511", false), 511);  // known pairs still resolve
  EXPECT_EQ(t.name_of(511)->column, "511");
}

TEST(Registration, LimitPartWayThroughATableKeepsTheColumnsBefore) {
  Tracker t;
  // With 510 ids taken, "a" gets 510 and "b" gets 511, and "c" throws. The columns registered
  // before the throw stay registered.
  for (int i = 0; i < 510; ++i) t.register_pair("t", std::to_string(i), false);
  EXPECT_THROW(t.register_table("u", {"a", "b", "c", "d"}, false), InternalError);
  EXPECT_EQ(t.pair_count(), 512u);
  EXPECT_EQ(t.get_id("u", "b"), PairId{511});
  EXPECT_EQ(t.get_id("u", "c"), std::nullopt);
}

// ---- algebra: worked examples ------------------------------------------------------------------

TEST(Algebra, WorkedExamples) {
  Tracker t;
  // Mode 0 packs (id + 1) << 16 | entity << 8 | chain. Here that is 4 << 16 | 0x12 << 8 | 0x34 =
  // 0x00041234, with a zero header.
  const std::uint32_t a = word(t, {3}, 0x12, 0x34, false, 0);
  // The header adds taint 0x20000000 and depth 2 << 26 = 0x08000000, giving 0x28000000 above the
  // payload 6 << 16 | 0x5678.
  const std::uint32_t b = word(t, {5}, 0x56, 0x78, true, 2);
  ASSERT_EQ(a, 0x00041234u);
  ASSERT_EQ(b, 0x28065678u);
  // The union {3, 5} goes to mode 1 with rank 3 + C(5,2) = 13, and 13 << 9 = 0x1A00. Entity is
  // (0x12 ^ 0x56) & 0x1F = 4, giving 0x40. Chain is (OP_ADD + 0x4C * 31) & 0xF = 5. Depth is
  // max(0, 2) + 1 = 3, and taint comes from b.
  EXPECT_EQ(t.combine(a, b, OP_ADD), 0x6C001A45u);
  EXPECT_EQ(t.combine(0, b, OP_ADD), b);
  EXPECT_EQ(t.combine(a, 0, OP_ADD), a);
  // Chain becomes (OP_NEG + 0x34 * 31) & 0xFF. Here 1612 & 0xFF = 0x4C, so the chain is 0x51 when
  // OP_NEG's low byte is 5, as the next line shows. Depth rises from 0 to 1.
  EXPECT_EQ(t.update_chain(a, OP_NEG), 0x04041251u);
  // The zero word decodes to no pairs with chain 0, so update_chain leaves OP_NEG & 0xFF as the
  // chain at depth 1. Unlike combine, update_chain does not pass zero through unchanged.
  EXPECT_EQ(t.update_chain(0, OP_NEG), 0x04000005u);
  // Payload 0xB6 >> 1 = 91 unranks to {1, 4, 9}, since C(9,3) = 84 and the remaining 7 = 1 +
  // C(4,2). Three pairs keep no chain, so only the depth moves from 3 to 4.
  EXPECT_EQ(t.update_chain(0xAC0000B6u, OP_ADD), 0xB00000B6u);
  // Taint is set and the depth bits (0x2806AB12 >> 26) & 7 give 2, so the score is 1 / (2 + 1).
  EXPECT_DOUBLE_EQ(risk_score(0x2806AB12u), 1.0 / 3.0);
  const Header h = read_header(0xAC0000B6u);
  EXPECT_EQ(h.mode, 2u);
  EXPECT_TRUE(h.taint);
  EXPECT_EQ(h.depth, 3u);
  EXPECT_EQ(t.combine(0, 0, OP_MUL), 0u);
}

TEST(Algebra, CombiningAWordWithItself) {
  Tracker t;
  const std::uint32_t x = word(t, {4}, 0x9A, 0x33, false, 2);
  // Entities cancel under XOR (0x9A ^ 0x9A = 0), as do the chains, so the new chain is OP_ADD's
  // low byte alone. The pair set stays {4} and the depth goes from 2 to 3.
  const DecodedWord d = t.decode(t.combine(x, x, OP_ADD));
  EXPECT_EQ(to_ref(d.pairs), (ref::Set{4}));
  EXPECT_EQ(d.entity, 0u);
  EXPECT_EQ(d.chain, 1u);
  EXPECT_EQ(d.depth, 3u);
}

struct DepthCase {
  std::uint32_t da, db, expected;
};
class DepthSaturation : public ::testing::TestWithParam<DepthCase> {};
// The header clamps depth to 7, so max(da, db) + 1 saturates there: {7, 7} and {6, 0} both give 7.
TEST_P(DepthSaturation, MaxPlusOneUpToSeven) {
  Tracker t;
  const auto [da, db, expected] = GetParam();
  const std::uint32_t r = t.combine(word(t, {1}, 0, 0, false, da), word(t, {2}, 0, 0, false, db), OP_ADD);
  EXPECT_EQ(get_depth(r), expected);
}
INSTANTIATE_TEST_SUITE_P(Algebra, DepthSaturation,
                         ::testing::Values(DepthCase{7, 7, 7}, DepthCase{6, 0, 7},
                                           DepthCase{3, 5, 6}, DepthCase{0, 0, 1}));

TEST(Algebra, PairCountPicksTheMode) {
  Tracker t;
  const std::uint32_t ab = word(t, {0, 1}, 3, 3, false, 0), cd = word(t, {2, 3}, 5, 5, false, 0),
                      bc = word(t, {1, 2}, 5, 5, false, 0);
  // Four pairs go to the dense registry. Its chain keeps 16 bits, so 3 ^ 5 = 6 gives (OP_ADD +
  // 186) & 0xFFFF.
  const std::uint32_t disjoint = t.combine(ab, cd, OP_ADD);
  EXPECT_EQ(mode_of(disjoint), Mode::Dense);
  const DecodedWord dd = t.decode(disjoint);
  EXPECT_EQ(to_ref(dd.pairs), (ref::Set{0, 1, 2, 3}));
  EXPECT_EQ(dd.entity, 3u ^ 5u);
  EXPECT_EQ(dd.chain, (OP_ADD + (3u ^ 5u) * 31u) & 0xFFFFu);
  // The union {0, 1, 2} lands in mode 2, whose payload holds only the rank. Entity and chain are
  // dropped and decode back as 0.
  const DecodedWord three = t.decode(t.combine(ab, bc, OP_ADD));
  EXPECT_EQ(three.label, Label::Exact3);
  EXPECT_EQ(to_ref(three.pairs), (ref::Set{0, 1, 2}));
  EXPECT_EQ(three.entity, 0u);
  EXPECT_EQ(three.chain, 0u);
}

TEST(Algebra, TaintSpreadsExceptThroughTheWordZero) {
  Tracker t;
  // The words have distinct pairs, so combining either order yields a mode-1 word whose taint is
  // the OR of the inputs.
  const std::uint32_t clean = word(t, {1}, 0, 0, false, 0), dirty = word(t, {2}, 0, 0, true, 0);
  EXPECT_TRUE(is_tainted(t.combine(clean, dirty, OP_SUB)));
  EXPECT_TRUE(is_tainted(t.combine(dirty, clean, OP_SUB)));
  EXPECT_EQ(t.combine(dirty, 0, OP_SUB), dirty);
  // a word with no pair but other bits set is not the identity
  EXPECT_EQ(get_depth(t.combine(0x04000000u, clean, OP_ADD)), 2u);
}

// A three-pair word keeps no chain, because its width mask is 0. Any op therefore leaves the
// payload unchanged.
TEST(Algebra, UpdateChainOnThreePairsRaisesOnlyTheDepth) {
  Tracker t;
  const std::uint32_t w = word(t, {1, 4, 9}, 0, 0, false, 2);
  const std::uint32_t u = t.update_chain(w, OP_MAP);
  EXPECT_EQ(u & PAYLOAD_MASK, w & PAYLOAD_MASK);
  EXPECT_EQ(get_depth(u), 3u);
}

TEST(Algebra, UnknownDenseWordAddsTaintAndDepthButNoPairs) {
  Tracker t;
  // Mode 3 with taint set and depth bits (0xF2A0004B >> 26) & 7 = 4. The signature is held by no
  // registry here, so the word decodes to no pairs, entity 0 and chain 0.
  const std::uint32_t foreign = 0xF2A0004Bu;  // tainted, depth 4, signature unknown here
  const std::uint32_t w = word(t, {3}, 0, 0, false, 0);
  const DecodedWord d = t.decode(t.combine(foreign, w, OP_ADD));
  EXPECT_EQ(to_ref(d.pairs), (ref::Set{3}));
  EXPECT_TRUE(d.taint);
  EXPECT_EQ(d.depth, 5u);
  // With no pairs the result falls to mode 0: taint 0x20000000, depth 5 << 26, chain OP_NEG & 0xFF
  // = 5. That gives 0x34000005.
  const std::uint32_t u = t.update_chain(foreign, OP_NEG);
  EXPECT_EQ(mode_of(u), Mode::Single);
  EXPECT_EQ(u, 0x34000005u);
  EXPECT_FALSE(t.contains(foreign, 5));
}

TEST(Algebra, RiskByDepth) {
  // A tainted word scores 1 / (depth + 1). A clean word scores 0 at every depth.
  const double expected[8] = {1.0, 0.5, 1.0 / 3, 0.25, 0.2, 1.0 / 6, 1.0 / 7, 0.125};
  for (std::uint32_t d = 0; d < 8; ++d) {
    EXPECT_EQ(risk_score(TAINT_MASK | d << DEPTH_SHIFT), expected[d]);
    EXPECT_EQ(risk_score(d << DEPTH_SHIFT), 0.0);
  }
}

TEST(Queries, ContainsHasProtectedExplain) {
  Tracker t;
  const PairId age = t.register_pair("people", "age", true);
  const PairId income = t.register_pair("people", "income", false);
  t.mark_table_protected("loans");
  const PairId amount = t.register_pair("loans", "amount", false);
  // Pair sets are stored sorted, so explain lists age (id 0) before income (id 1), whatever order
  // was given here.
  const std::uint32_t w = word(t, {income, age}, 0, 0, false, 0);
  EXPECT_TRUE(t.contains(w, age));
  EXPECT_FALSE(t.contains(w, amount));
  EXPECT_TRUE(t.has_protected(w));
  // a table mark does not make its columns protected here
  EXPECT_FALSE(t.has_protected(word(t, {amount}, 0, 0, false, 0)));
  const auto names = t.explain(w);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->column, "age");
  EXPECT_EQ(names[1]->column, "income");
  // pair_data 1023 is id 1022, which has no name
  EXPECT_TRUE(t.explain(0x03FF0000u).empty());
  EXPECT_FALSE(t.has_protected(0x03FF0000u));
  // ids beyond the registered ones are skipped
  const auto partial = t.explain(word(t, {age, 40, 41}, 0, 0, false, 0));
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0]->column, "age");
}

// ---- against the literal model -------------------------------------------------------------

// Random chains of combine and update_chain over words of every mode, on a tracker and on the
// model side by side: every word must be the same.
TEST(Algebra, RandomOperationsMatchTheReference) {
  // Even rounds draw ids below 12, which makes repeated pair sets and dense hits likely. Odd
  // rounds spread ids over all 512. Entity and chain are full 32-bit values, so each mode's
  // masking is exercised, and depths up to 8 test the clamp at 7.
  std::mt19937 rng(2024);
  for (int round = 0; round < 20; ++round) {
    Tracker t;
    ref::Registry model;
    std::vector<std::uint32_t> pool{0};
    for (int i = 0; i < 40; ++i) {
      const ref::Set s = testing::random_set(rng, rng() % 5, round % 2 ? 512 : 12);
      const std::uint32_t e = rng(), c = rng(), d = rng() % 9;
      const bool taint = rng() % 4 == 0;
      const std::vector<PairId> ids(s.begin(), s.end());
      const std::uint32_t w = t.encode(ids, e, c, taint, d);
      ASSERT_EQ(w, ref::encode(s, e, c, taint, d, model));
      pool.push_back(w);
    }
    pool.push_back(0xC1234567u);  // a dense word neither side knows
    // A random word masked with ~MODE_MASK, so that an arbitrary mode-0 word with odd entity,
    // chain and pair_data is in the pool.
    pool.push_back(static_cast<std::uint32_t>(rng()) & ~MODE_MASK);
    for (int i = 0; i < 4000; ++i) {
      // A third of the ops are full 32-bit values, so op + chain * 31 wraps; the rest are small
      // codes.
      const std::uint32_t op = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng()) : rng() % 16;
      const std::uint32_t a = pool[rng() % pool.size()];
      std::uint32_t got, want;
      if (rng() % 3 == 0) {
        got = t.update_chain(a, op);
        want = ref::update_chain(a, op, model);
      } else {
        const std::uint32_t b = pool[rng() % pool.size()];
        got = t.combine(a, b, op);
        want = ref::combine(a, b, op, model);
      }
      ASSERT_EQ(got, want) << std::hex << "round " << round << " step " << i;
      // Results feed back into the pool, so later steps combine words of growing depth and union
      // size. Past 400 words a random slot is replaced to keep the pool bounded.
      if (pool.size() < 400) pool.push_back(got);
      else pool[rng() % pool.size()] = got;
    }
  }
}

// ---- batch loops --------------------------------------------------------------------------------

TEST(Batch, LoopsEqualTheScalarOperations) {
  std::mt19937 rng(8);
  Tracker t;
  std::vector<std::uint32_t> a, b;
  for (int i = 0; i < 5000; ++i) {
    const ref::Set s = testing::random_set(rng, rng() % 5, 20);
    a.push_back(t.encode(std::vector<PairId>(s.begin(), s.end()), rng(), rng(), rng() & 1, rng() % 8));
    // Every tenth b is zero, the identity, so the batch must return a unchanged on those rows.
    b.push_back(i % 10 == 0 ? 0 : static_cast<std::uint32_t>(rng()) & ~MODE_MASK);
  }
  std::vector<std::uint32_t> out(a.size());
  t.combine_batch(a, b, OP_MUL, out);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(out[i], t.combine(a[i], b[i], OP_MUL));
  t.update_chain_batch(a, OP_CLIP, out);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(out[i], t.update_chain(a[i], OP_CLIP));
  std::vector<std::uint8_t> flags(a.size());
  std::vector<double> risk(a.size());
  is_tainted_batch(a, flags);
  risk_score_batch(a, risk);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(flags[i], is_tainted(a[i]) ? 1 : 0);
    ASSERT_EQ(risk[i], risk_score(a[i]));
  }
}

// Mode-00 words take a path of their own, a block at a time; every pair_data value that matters
// (none, the smallest ids, the largest the format names, past it, 1023) against the model.
TEST(Batch, SinglePairWordsMatchTheReference) {
  std::mt19937 rng(12);
  const std::uint32_t pair_data[] = {0, 1, 2, 3, 511, 512, 513, 1022, 1023};
  std::vector<std::uint32_t> a, b;
  for (int i = 0; i < 20000; ++i) {
    auto single = [&]() -> std::uint32_t {
      if (rng() % 17 == 0) return 0;  // the identity
      const std::uint32_t r = static_cast<std::uint32_t>(rng());
      // Random bits pick taint, a depth from 0 to 7, one of the listed pair_data values, and the
      // low 16 bits as entity and chain bytes. pair_data 512, 513, 1022 and 1023 decode to ids
      // past the registered range.
      return (r & 1 ? TAINT_MASK : 0u) | (r >> 1 & 7) << DEPTH_SHIFT |
             pair_data[(r >> 4) % std::size(pair_data)] << 16 | (r >> 16);
    };
    a.push_back(single());
    b.push_back(single());
  }
  // 0xAC0000B6 is a mode-2 word, so the block holding row 7000 cannot take the mode-0 path.
  a[7000] = 0xAC0000B6u;  // one block falls back to the general rule
  Tracker t;
  ref::Registry model;
  std::vector<std::uint32_t> out(a.size());
  // Ops 0 and 0xFFFFFFFF probe the ends of the range, where op + chain * 31 wraps.
  for (std::uint32_t op : {0u, 1u, 15u, 0xFFFFFFFFu}) {
    t.combine_batch(a, b, op, out);
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(out[i], ref::combine(a[i], b[i], op, model)) << std::hex << a[i] << " " << b[i];
    }
    t.update_chain_batch(a, op, out);
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(out[i], ref::update_chain(a[i], op, model));
  }
}

// Dense entries repeat across a batch and are served from its memo; entries of more than eight
// pairs are not remembered. Both must give the model's words, element by element.
TEST(Batch, RepeatedDenseEntriesMatchTheReference) {
  std::mt19937 rng(13);
  Tracker t;
  ref::Registry model;
  std::vector<std::uint32_t> seeds;
  for (int i = 0; i < 30; ++i) {
    const ref::Set s = testing::random_set(rng, 4 + rng() % 9, 40);
    // Entity and chain below 4, with 30 seeds of 4 to 12 pairs, make the same dense entries recur
    // across the 30000 rows. Seeds of nine or more pairs exercise the entries the memo skips.
    const std::uint32_t e = rng() % 4, c = rng() % 4;
    const std::vector<PairId> ids(s.begin(), s.end());
    seeds.push_back(t.encode(ids, e, c, false, 0));
    ASSERT_EQ(seeds.back(), ref::encode(s, e, c, false, 0, model));
  }
  std::vector<std::uint32_t> a(30000), b(30000), out(30000);
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = seeds[rng() % seeds.size()];
    b[i] = i % 3 ? seeds[rng() % seeds.size()] : static_cast<std::uint32_t>(rng()) & ~MODE_MASK;
  }
  t.combine_batch(a, b, OP_ADD, out);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(out[i], ref::combine(a[i], b[i], OP_ADD, model));
  const std::vector<std::uint32_t> combined = out;
  t.update_chain_batch(combined, OP_MAP, out);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(out[i], ref::update_chain(combined[i], OP_MAP, model));
  }
}

// A batch serves a row whose words repeat an earlier row's from that row's result, except where
// a dense input word was not held: it reads as no pairs only until an entry of the same batch
// takes its signature, and later rows must read it as that entry.
TEST(Batch, RepeatedRowsReadADenseWordAsTheRegistryHoldsItThen) {
  Tracker probe;
  const std::uint32_t p = word(probe, {0, 1}, 0, 0, false, 0);
  const std::uint32_t q = word(probe, {2, 3}, 0, 0, false, 0);
  // Combining {0, 1} and {2, 3} makes a four-pair dense entry. A fresh tracker running the same
  // steps gives it the same signature, which makes `made` a valid dense word for the trackers
  // below before they hold it.
  const std::uint32_t made = probe.combine(p, q, OP_ADD);  // the entry a fresh tracker stores
  ASSERT_EQ(mode_of(made), Mode::Dense);
  const std::uint32_t unheld = made;  // not yet held by the trackers below
  const std::uint32_t y = word(probe, {7}, 5, 0, false, 0);
  // Row 2 stores the entry in the combine pass, so rows 0 and 1 read `unheld` as no pairs and rows
  // 3 and 4 read it as {0, 1, 2, 3}. Row 4's zero b returns `unheld` itself.
  const std::vector<std::uint32_t> a{unheld, unheld, p, unheld, unheld};
  const std::vector<std::uint32_t> b{y, y, q, y, 0};
  for (const bool update : {false, true}) {
    // The scalar tracker replays the rows in order from the same empty state, so its registry
    // matches the batch's at each row.
    Tracker batch, scalar;
    std::vector<std::uint32_t> out(a.size());
    if (update) {
      batch.update_chain_batch(a, OP_ADD, out);
    } else {
      batch.combine_batch(a, b, OP_ADD, out);
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::uint32_t want = update ? scalar.update_chain(a[i], OP_ADD)
                                        : scalar.combine(a[i], b[i], OP_ADD);
      ASSERT_EQ(out[i], want) << "row " << i << (update ? " of update_chain" : " of combine");
    }
    if (!update) EXPECT_NE(out[0], out[3]);  // the same words, read before and after the entry
  }
}

TEST(Batch, CombineStopsAtTheShorterInput) {
  Tracker t;
  // 0x00010000 is id 0 and 0x00020000 is id 1, both in mode 0. Every output row must combine to
  // the same word.
  const std::vector<std::uint32_t> a(5, 0x00010000u), b(3, 0x00020000u);
  std::vector<std::uint32_t> out(3, 0xDEADBEEFu);
  t.combine_batch(a, b, OP_ADD, out);
  for (std::uint32_t w : out) EXPECT_EQ(w, t.combine(a[0], b[0], OP_ADD));
}

TEST(Batch, EncodeSourceColumn) {
  const std::vector<std::uint32_t> hashes{0x1FF, 7};
  std::vector<std::uint32_t> out(2);
  encode_source_column(4, hashes, true, out);
  // Id 4 is stored as pair_data 5. The hash's low byte 0xFF or 0x07 becomes the entity, the chain
  // is 0, and taint sets 0x20000000.
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0x2005FF00u, 0x20050700u}));
  Tracker t;
  for (std::uint32_t h : {0u, 1u, 0xABCDu, 0xFFFFFFFFu}) {
    const std::vector<std::uint32_t> one{h};
    std::vector<std::uint32_t> w(1);
    encode_source_column(511, one, false, w);
    EXPECT_EQ(w[0], t.encode(std::vector<PairId>{511}, h & 0xFF, 0, false, 0));
  }
}

// A batch that needs more dense entries than the registry holds stops with the internal error
// at the first one that does not fit; the entries stored before it stay decodable.
TEST(Batch, FullDenseRegistryStopsTheBatch) {
  // A dense width of 3 bits gives 2^3 = 8 signatures.
  Tracker t(3);  // eight signatures
  std::vector<std::uint32_t> a, b;
  for (PairId i = 0; i < 20; ++i) {
    a.push_back(word(t, {0, 1}, 0, 0, false, 0));
    // Every b adds two ids no other row uses, so all 20 unions are distinct four-pair entries. The
    // ninth row cannot be stored.
    b.push_back(word(t, {static_cast<PairId>(2 + i), static_cast<PairId>(100 + i)}, 0, 0, false, 0));
  }
  std::vector<std::uint32_t> out(a.size());
  EXPECT_THROW(t.combine_batch(a, b, OP_ADD, out), InternalError);
  EXPECT_EQ(t.dense().size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    // The first eight entries are held now, so a scalar combine finds each one again and stores
    // nothing new.
    const std::uint32_t w = t.combine(a[i], b[i], OP_ADD);
    EXPECT_EQ(to_ref(t.decode(w).pairs), (ref::Set{0, 1, static_cast<std::uint32_t>(2 + i), static_cast<std::uint32_t>(100 + i)}));
  }
  EXPECT_THROW(t.combine(a[8], b[8], OP_ADD), InternalError);
}

// ---- borrow flag ---------------------------------------------------------------------------------

TEST(Borrow, ReadersShareWritersExclude) {
  BorrowFlag flag;
  {
    // Guards release their borrow when they leave scope, so the exclusive borrow at the end
    // succeeds only if all the guards in both blocks gave theirs back.
    auto r1 = flag.shared();
    auto r2 = flag.shared();
    try {
      // Any shared borrow blocks an exclusive one.
      auto w = flag.exclusive();
      FAIL();
    } catch (const BorrowError& e) {
      EXPECT_STREQ(e.what(), "Already borrowed");
    }
  }
  {
    auto w = flag.exclusive();
    try {
      // An exclusive borrow blocks shared ones, with its own message, and a second exclusive one
      // as well.
      auto r = flag.shared();
      FAIL();
    } catch (const BorrowError& e) {
      EXPECT_STREQ(e.what(), "Already mutably borrowed");
    }
    EXPECT_THROW(flag.exclusive(), BorrowError);
  }
  auto w = flag.exclusive();  // everything was released
}

}  // namespace
}  // namespace korval
