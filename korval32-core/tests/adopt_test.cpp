// Copying dense entries between registries: entries(), adopt(), and the word rewriting that
// goes with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "encoding.hpp"
#include "registry.hpp"
#include "test_util.hpp"
#include "tracker.hpp"

namespace korval {
namespace {

using testing::pairs_of;

struct Entry {
  PairSet pairs;
  std::uint32_t entity = 0, chain = 0;
};

std::uint32_t intern(DenseRegistry& reg, const Entry& e) {
  return reg.intern(dense_hash(e.pairs, e.entity, e.chain), e.pairs, e.entity, e.chain);
}

// The k-th candidate signature of an entry in a registry of `mask`.
std::uint32_t candidate(const Entry& e, std::uint32_t k, std::uint32_t mask) {
  return candidate_signature(dense_hash(e.pairs, e.entity, e.chain),
                             k == 0 ? 0 : probe_step(e.pairs, e.entity, e.chain), k) &
         mask;
}

bool is_candidate(const Entry& e, std::uint32_t sig, std::uint32_t mask) {
  for (std::uint32_t k = 0; k < DenseRegistry::kProbeLimit; ++k) {
    if (candidate(e, k, mask) == sig) return true;
  }
  return false;
}

SignedEntry signed_entry(std::uint32_t sig, const Entry& e) {
  return {sig, {std::vector<PairId>(e.pairs.begin(), e.pairs.end()), e.entity, e.chain}};
}

// Every held signature decodes to its entry, and no entry is held twice.
void expect_sound(const DenseRegistry& reg) {
  const std::vector<SignedEntry> all = reg.entries();
  ASSERT_EQ(all.size(), reg.size());
  std::set<std::vector<std::uint32_t>> seen;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) ASSERT_LT(all[i - 1].signature, all[i].signature);
    const DenseEntry& e = all[i].entry;
    std::vector<std::uint32_t> key(e.pairs.begin(), e.pairs.end());
    key.push_back(e.entity);
    key.push_back(e.chain);
    ASSERT_TRUE(seen.insert(key).second) << "an entry is held twice";
    const DecodedWord d = decode(MODE_MASK | all[i].signature, reg);
    ASSERT_TRUE(std::equal(d.pairs.begin(), d.pairs.end(), e.pairs.begin(), e.pairs.end()));
    ASSERT_EQ(d.entity, e.entity);
    ASSERT_EQ(d.chain, e.chain);
  }
}

// (pairs, entity + 1, chain - 31) folds to the same first hash as (pairs, entity, chain).
const Entry kAdopted{pairs_of({2, 3, 5, 7}), 1, 0};
const Entry kCollider{pairs_of({2, 3, 5, 7}), 0, 31};

// ---- adopt, then intern ----------------------------------------------------------------------

// Where the adopted entry goes, given the registry's mask.
enum class Where {
  OwnFirstCandidate,       // where an intern would have put it
  SecondAfterCollider,     // its first candidate held by the colliding entry: still on its walk
  SecondWithFirstFree,     // its first candidate free: off its walk
  NoCandidate,             // none of its candidates
  LastFreeOfACrowdedOne,   // the one free signature of a registry filled by others
};

struct AdoptCase {
  const char* name;
  unsigned bits;
  Where where;
  bool collider_first;  // the colliding entry is interned before the adoption
  bool fill_after;      // other entries are interned after it until the registry is full
};

std::uint32_t choose(const AdoptCase& c, const DenseRegistry& reg) {
  const std::uint32_t mask = static_cast<std::uint32_t>(reg.capacity() - 1);
  switch (c.where) {
    case Where::OwnFirstCandidate: return candidate(kAdopted, 0, mask);
    case Where::SecondAfterCollider:
    case Where::SecondWithFirstFree:
      EXPECT_NE(candidate(kAdopted, 1, mask), candidate(kAdopted, 0, mask)) << "not a second place";
      return candidate(kAdopted, 1, mask);
    case Where::NoCandidate:
      for (std::uint32_t sig = 0; sig <= mask; ++sig) {
        if (!is_candidate(kAdopted, sig, mask) && !is_candidate(kCollider, sig, mask)) return sig;
      }
      break;
    case Where::LastFreeOfACrowdedOne:
      for (std::uint32_t sig = 0; sig <= mask; ++sig) {
        PairSet p;
        std::uint32_t e, ch;
        if (!reg.lookup(sig, p, e, ch)) return sig;
      }
      break;
  }
  ADD_FAILURE() << "no such signature";
  return 0;
}

class AdoptThenIntern : public ::testing::TestWithParam<AdoptCase> {};

TEST_P(AdoptThenIntern, GivesTheAdoptedSignature) {
  const AdoptCase& c = GetParam();
  DenseRegistry reg(c.bits);
  const std::uint32_t mask = static_cast<std::uint32_t>(reg.capacity() - 1);
  if (c.collider_first) {
    ASSERT_EQ(intern(reg, kCollider), candidate(kAdopted, 0, mask));
  }
  if (c.where == Where::LastFreeOfACrowdedOne) {
    for (PairId last = 8; reg.size() + 1 < reg.capacity(); ++last) {
      intern(reg, {pairs_of({0, 1, 2, last}), 0, 0});
    }
  }
  const std::uint32_t sig = choose(c, reg);
  const std::size_t before = reg.size();
  reg.adopt(sig, kAdopted.pairs, kAdopted.entity, kAdopted.chain);
  EXPECT_EQ(reg.size(), before + 1);
  EXPECT_EQ(intern(reg, kAdopted), sig);
  EXPECT_EQ(reg.size(), before + 1);
  // Adopting it again where it is changes nothing.
  reg.adopt(sig, kAdopted.pairs, kAdopted.entity, kAdopted.chain);
  EXPECT_EQ(reg.size(), before + 1);
  if (!c.collider_first && c.where != Where::LastFreeOfACrowdedOne) {
    // The colliding entry, new here, goes where its walk stops; the adopted one stays put.
    const std::uint32_t other = intern(reg, kCollider);
    EXPECT_NE(other, sig);
    EXPECT_EQ(intern(reg, kAdopted), sig);
  }
  if (c.fill_after) {
    for (PairId last = 8; reg.size() < reg.capacity(); ++last) {
      intern(reg, {pairs_of({0, 1, 2, last}), 0, 0});
    }
    EXPECT_THROW(intern(reg, {pairs_of({0, 1, 2, 999}), 5, 5}), InternalError);
  }
  // Once its walk is crowded, or still, it is found: never stored a second time.
  const std::size_t held = reg.size();
  EXPECT_EQ(intern(reg, kAdopted), sig);
  EXPECT_EQ(encode_dense(kAdopted.pairs, kAdopted.entity, kAdopted.chain, true, 5, reg),
            make_header(Mode::Dense, true, 5) | sig);
  EXPECT_EQ(reg.size(), held);
  expect_sound(reg);
}

INSTANTIATE_TEST_SUITE_P(
    Adopt, AdoptThenIntern,
    ::testing::Values(
        AdoptCase{"OwnFirstCandidate", 26, Where::OwnFirstCandidate, false, false},
        AdoptCase{"SecondAfterCollider", 26, Where::SecondAfterCollider, true, false},
        AdoptCase{"SecondWithFirstFree", 26, Where::SecondWithFirstFree, false, false},
        AdoptCase{"NoCandidate", 26, Where::NoCandidate, false, false},
        AdoptCase{"NarrowSecondWithFirstFreeThenFull", 4, Where::SecondWithFirstFree, false, true},
        AdoptCase{"NarrowNoCandidateThenFull", 10, Where::NoCandidate, false, true},
        AdoptCase{"NarrowSecondAfterColliderThenFull", 6, Where::SecondAfterCollider, true, true},
        AdoptCase{"OneBitOwnFirstThenFull", 1, Where::OwnFirstCandidate, false, true},
        AdoptCase{"LastFreeOfACrowdedRegistry", 4, Where::LastFreeOfACrowdedOne, false, true}),
    [](const ::testing::TestParamInfo<AdoptCase>& info) { return info.param.name; });

// ---- refusals --------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  unsigned bits;
  // Fills the registry before the call, and gives what the call adopts.
  std::function<std::vector<SignedEntry>(DenseRegistry&)> setup;
  std::string message;
};

class AdoptRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused call raises InvalidArgument with the case's message and leaves the registry as it
// was, whichever entry of the call failed.
TEST_P(AdoptRefusal, ChangesNothing) {
  const RefusalCase& c = GetParam();
  DenseRegistry reg(c.bits);
  const std::vector<SignedEntry> adopted = c.setup(reg);
  const std::vector<SignedEntry> before = reg.entries();
  try {
    reg.adopt(adopted);
    FAIL() << "the adoption was accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  EXPECT_EQ(reg.entries(), before);
  expect_sound(reg);
  // What the call would have stored is not found: interning it gives a signature of its own.
  for (const SignedEntry& a : adopted) {
    if (a.entry.pairs.size() < 4 || a.signature >= reg.capacity()) continue;
    PairSet p;
    p.assign(a.entry.pairs.data(), a.entry.pairs.size());
    if (std::adjacent_find(p.begin(), p.end(), std::greater_equal<>()) != p.end()) continue;
    reg.intern(dense_hash(p, a.entry.entity, a.entry.chain), p, a.entry.entity, a.entry.chain);
  }
  expect_sound(reg);
}

const Entry kOther{pairs_of({1, 4, 9, 16}), 3, 4};

SignedEntry raw_entry(std::uint32_t sig, std::vector<PairId> ids) { return {sig, {std::move(ids), 0, 0}}; }

INSTANTIATE_TEST_SUITE_P(
    Adopt, AdoptRefusal,
    ::testing::Values(
        RefusalCase{"SignatureHeldByAnotherEntry", 26,
                    [](DenseRegistry& reg) {
                      const std::uint32_t s = intern(reg, kOther);
                      return std::vector{signed_entry(s, kAdopted)};
                    },
                    "signature " + std::to_string(candidate(kOther, 0, DenseRegistry::kCapacity - 1)) +
                        " already holds a different entry (pairs [1, 4, 9, 16], entity 3, chain 4)"},
        RefusalCase{"EntryInternedElsewhere", 8,
                    [](DenseRegistry& reg) {
                      const std::uint32_t s = intern(reg, kAdopted);
                      return std::vector{signed_entry((s + 1) & 255, kAdopted)};
                    },
                    "the entry (pairs [2, 3, 5, 7], entity 1, chain 0) is already held under "
                    "signature " + std::to_string(candidate(kAdopted, 0, 255)) + ", not " +
                        std::to_string((candidate(kAdopted, 0, 255) + 1) & 255)},
        RefusalCase{"EntryAdoptedElsewhere", 8,
                    [](DenseRegistry& reg) {
                      reg.adopt(7, kAdopted.pairs, kAdopted.entity, kAdopted.chain);
                      return std::vector{signed_entry(9, kAdopted)};
                    },
                    "the entry (pairs [2, 3, 5, 7], entity 1, chain 0) is already held under "
                    "signature 7, not 9"},
        RefusalCase{"SignatureOutsideANarrowRegistry", 8,
                    [](DenseRegistry&) { return std::vector{signed_entry(256, kAdopted)}; },
                    "signature 256 is outside the registry's 256 signatures (0 to 255)"},
        RefusalCase{"SignatureOutsideTwentySixBits", 26,
                    [](DenseRegistry&) { return std::vector{signed_entry(1u << 26, kAdopted)}; },
                    "signature 67108864 is outside the registry's 67108864 signatures (0 to 67108863)"},
        RefusalCase{"ThreePairs", 26,
                    [](DenseRegistry&) { return std::vector{raw_entry(5, {1, 2, 3})}; },
                    "a dense entry has at least 4 pairs, not 3"},
        RefusalCase{"NoPairs", 26, [](DenseRegistry&) { return std::vector{raw_entry(5, {})}; },
                    "a dense entry has at least 4 pairs, not 0"},
        RefusalCase{"PairsDescending", 26,
                    [](DenseRegistry&) { return std::vector{raw_entry(5, {1, 2, 4, 3})}; },
                    "the pairs of a dense entry must be ascending and distinct, and 3 follows 4"},
        RefusalCase{"PairRepeated", 26,
                    [](DenseRegistry&) { return std::vector{raw_entry(5, {1, 2, 2, 3})}; },
                    "the pairs of a dense entry must be ascending and distinct, and 2 follows 2"},
        RefusalCase{"EntryInternedBeforeShippedElsewhere", 26,
                    [](DenseRegistry& reg) {
                      intern(reg, kCollider);
                      return std::vector{signed_entry(11, kAdopted), signed_entry(12, kCollider),
                                         signed_entry(11, kOther)};
                    },
                    "entry 1: the entry (pairs [2, 3, 5, 7], entity 0, chain 31) is already held "
                    "under signature " + std::to_string(candidate(kCollider, 0, DenseRegistry::kCapacity - 1)) +
                        ", not 12"},
        RefusalCase{"LaterEntryAtAnEarlierOnesSignature", 26,
                    [](DenseRegistry&) {
                      return std::vector{signed_entry(11, kAdopted), signed_entry(12, kOther),
                                         signed_entry(11, kOther)};
                    },
                    "entry 2: signature 11 already holds a different entry (pairs [2, 3, 5, 7], "
                    "entity 1, chain 0)"},
        RefusalCase{"EarlierEntryAgainElsewhere", 26,
                    [](DenseRegistry&) {
                      return std::vector{signed_entry(11, kAdopted), signed_entry(12, kAdopted)};
                    },
                    "entry 1: the entry (pairs [2, 3, 5, 7], entity 1, chain 0) is already held "
                    "under signature 11, not 12"},
        RefusalCase{"ManyOffTheirWalkThenAConflict", 26,
                    [](DenseRegistry&) {
                      std::vector<SignedEntry> many;
                      for (PairId last = 8; last < 208; ++last) {
                        many.push_back(signed_entry(1000 + last, {pairs_of({0, 1, 2, last}), 0, 0}));
                      }
                      many.push_back(signed_entry(1008, kAdopted));
                      return many;
                    },
                    "entry 200: signature 1008 already holds a different entry (pairs [0, 1, 2, 8], "
                    "entity 0, chain 0)"},
        RefusalCase{"LastEntryMisshapen", 26,
                    [](DenseRegistry&) {
                      return std::vector{signed_entry(11, kAdopted), signed_entry(12, kOther),
                                         raw_entry(13, {1, 2, 3})};
                    },
                    "entry 2: a dense entry has at least 4 pairs, not 3"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(Adopt, RepeatsOfHeldEntriesAreNoOps) {
  DenseRegistry reg(8);
  const std::uint32_t s = intern(reg, kAdopted);
  reg.adopt(std::vector{signed_entry(s, kAdopted), signed_entry(40, kOther),
                        signed_entry(40, kOther), signed_entry(s, kAdopted)});
  reg.adopt(std::vector<SignedEntry>{});
  EXPECT_EQ(reg.entries(), (std::vector{signed_entry(s, kAdopted), signed_entry(40, kOther)}));
}

// The tracker also keeps pair ids within what a word can name; unregistered ids are fine, as
// they are for encode.
TEST(Adopt, TrackerRefusesPairIdsAWordCannotName) {
  Tracker t;
  const std::vector<PairId> ids{1, 2, 3, 512};
  try {
    t.adopt_dense(5, ids, 0, 0);
    FAIL() << "pair id 512 was accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "pair id 512 is outside the pair ids 0 to 511");
  }
  const std::vector<SignedEntry> two{signed_entry(6, kOther), raw_entry(7, {0, 1, 2, 600})};
  try {
    t.adopt_dense(two);
    FAIL() << "pair id 600 was accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), "entry 1: pair id 600 is outside the pair ids 0 to 511");
  }
  EXPECT_EQ(t.dense().size(), 0u);
  const std::vector<PairId> unregistered{0, 100, 200, 511};
  t.adopt_dense(5, unregistered, 1, 2);
  EXPECT_EQ(t.decode(MODE_MASK | 5).pairs, pairs_of({0, 100, 200, 511}));
  EXPECT_TRUE(t.explain(MODE_MASK | 5).empty());
  EXPECT_EQ(t.encode(std::vector<PairId>{511, 200, 100, 0}, 1, 2, false, 0), MODE_MASK | 5);
}

// ---- round trip ------------------------------------------------------------------------------

enum class Order { Ascending, Descending, Shuffled };

struct RoundTripCase {
  const char* name;
  unsigned bits;
  Order order;
  bool one_call;  // all entries in one adopt call, or one call each
};

// Random words of a tracker: encodes of 4-6 ids and combines of earlier words, from ranges
// small enough that first hashes collide often. Stops before the registry is full.
struct Workload {
  std::mt19937 rng;
  std::vector<std::uint32_t> words;

  explicit Workload(unsigned seed) : rng(seed) {}

  // One more word from `t`; false (and nothing made) once the registry is nearly full.
  bool step(Tracker& t) {
    if (t.dense().size() + 2 >= t.dense().capacity()) return false;
    std::uint32_t w;
    if (words.size() < 4 || rng() % 2 == 0) {
      const ref::Set s = testing::random_set(rng, 4 + rng() % 3, 10);
      const std::vector<PairId> ids(s.begin(), s.end());
      w = t.encode(ids, rng() % 40, rng() % 40, rng() % 2 == 0, rng() % 8);
    } else if (rng() % 3 == 0) {
      w = t.combine(t.encode(std::vector<PairId>{static_cast<PairId>(rng() % 10)}, rng() % 4, 0, false, 0),
                    words[rng() % words.size()], rng() % 16);
    } else {
      w = t.combine(words[rng() % words.size()], words[rng() % words.size()], rng() % 16);
    }
    words.push_back(w);
    return true;
  }
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Entries exported from one tracker and adopted into a fresh one: every word of the first
// decodes identically in the second, interning any of those entries there gives its
// signature, and both trackers, going on with the same operations, make the same words.
TEST_P(RoundTrip, AdoptedEntriesDecodeEveryWordAlike) {
  const RoundTripCase& c = GetParam();
  Tracker a(c.bits);
  Workload made(7);
  const std::size_t target = std::min<std::size_t>(3000, a.dense().capacity());
  while (made.words.size() < target && made.step(a)) {
  }
  std::vector<SignedEntry> entries = a.dense_entries();
  ASSERT_GE(entries.size(), 2u);
  std::size_t displaced = 0;
  for (const SignedEntry& e : entries) {
    PairSet p;
    p.assign(e.entry.pairs.data(), e.entry.pairs.size());
    const std::uint32_t mask = static_cast<std::uint32_t>(a.dense().capacity() - 1);
    if (e.signature != (signature_of(dense_hash(p, e.entry.entity, e.entry.chain)) & mask)) ++displaced;
  }
  if (c.bits <= 12) EXPECT_GT(displaced, 0u) << "the workload was meant to collide";

  std::vector<SignedEntry> shipped = entries;
  if (c.order == Order::Descending) std::reverse(shipped.begin(), shipped.end());
  if (c.order == Order::Shuffled) std::shuffle(shipped.begin(), shipped.end(), std::mt19937(5));
  Tracker b(c.bits);
  if (c.one_call) {
    b.adopt_dense(shipped);
  } else {
    for (const SignedEntry& e : shipped) {
      b.adopt_dense(e.signature, e.entry.pairs, e.entry.entity, e.entry.chain);
    }
  }
  ASSERT_EQ(b.dense_entries(), entries);
  for (std::uint32_t w : made.words) {
    const DecodedWord x = a.decode(w), y = b.decode(w);
    ASSERT_EQ(y.label, x.label);
    ASSERT_EQ(y.pairs, x.pairs);
    ASSERT_EQ(y.entity, x.entity);
    ASSERT_EQ(y.chain, x.chain);
    ASSERT_EQ(y.taint, x.taint);
    ASSERT_EQ(y.depth, x.depth);
  }
  for (const SignedEntry& e : entries) {
    ASSERT_EQ(b.encode(e.entry.pairs, e.entry.entity, e.entry.chain, false, 0),
              MODE_MASK | e.signature);
  }
  ASSERT_EQ(b.dense().size(), entries.size());
  // Both hold the same signatures, so the same operations go on to store alike.
  Workload again_a = made, again_b = made;
  for (int i = 0; i < 200; ++i) {
    const bool more_a = again_a.step(a), more_b = again_b.step(b);
    ASSERT_EQ(more_a, more_b);
    if (!more_a) break;
    ASSERT_EQ(again_a.words.back(), again_b.words.back()) << "step " << i;
  }
  ASSERT_EQ(b.dense_entries(), a.dense_entries());
  expect_sound(b.dense());
}

INSTANTIATE_TEST_SUITE_P(
    Adopt, RoundTrip,
    ::testing::Values(RoundTripCase{"FourBitsAscendingOneCall", 4, Order::Ascending, true},
                      RoundTripCase{"SixBitsDescendingOneByOne", 6, Order::Descending, false},
                      RoundTripCase{"EightBitsShuffledOneCall", 8, Order::Shuffled, true},
                      RoundTripCase{"TenBitsShuffledOneByOne", 10, Order::Shuffled, false},
                      RoundTripCase{"TwelveBitsDescendingOneCall", 12, Order::Descending, true},
                      RoundTripCase{"FullWidthShuffledOneCall", 26, Order::Shuffled, true}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// ---- threads -----------------------------------------------------------------------------------

// Threads adopt a set of exported entries (each in its own order, overlapping one another,
// some one at a time and some in small batches) while others intern some of those entries and
// new ones, in a registry narrow enough to crowd. Each entry ends with one signature that every
// intern of it returned; an adoption that succeeded set it; one that failed did so with
// InvalidArgument; nothing is held twice.
TEST(Adopt, ConcurrentAdoptAndIntern) {
  constexpr unsigned kBits = 13;
  DenseRegistry source(kBits);
  std::mt19937 rng(21);
  std::vector<Entry> pool;
  while (pool.size() < 6000) {
    const ref::Set s = testing::random_set(rng, 4, 12);
    pool.push_back({testing::from_ref(s), static_cast<std::uint32_t>(rng() % 8),
                    static_cast<std::uint32_t>(rng() % 8)});
  }
  // The first 4000 are made in the source and shipped; the rest are new to both.
  for (std::size_t i = 0; i < 4000; ++i) intern(source, pool[i]);
  const std::vector<SignedEntry> shipped = source.entries();

  DenseRegistry reg(kBits);
  constexpr int kAdopters = 3, kInterners = 3;
  constexpr std::size_t kBatch = 4;
  // interned[t][i]: the signatures thread t got for pool[i], in order
  std::vector<std::vector<std::vector<std::uint32_t>>> interned(
      kInterners, std::vector<std::vector<std::uint32_t>>(pool.size()));
  // adopted[t][i]: thread t's call that included shipped[i] succeeded
  std::vector<std::vector<char>> adopted(kAdopters, std::vector<char>(shipped.size(), 0));
  std::vector<int> odd_failures(kAdopters, 0);
  std::latch start(kAdopters + kInterners);
  std::vector<std::thread> threads;
  for (int t = 0; t < kAdopters; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::size_t> order(shipped.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), std::mt19937(100 + t));
      const std::size_t batch = t == 0 ? 1 : kBatch;
      start.arrive_and_wait();
      for (std::size_t at = 0; at < order.size(); at += batch) {
        std::vector<SignedEntry> call;
        for (std::size_t j = at; j < std::min(order.size(), at + batch); ++j) {
          call.push_back(shipped[order[j]]);
        }
        try {
          reg.adopt(call);
          for (std::size_t j = at; j < std::min(order.size(), at + batch); ++j) {
            adopted[t][order[j]] = 1;
          }
        } catch (const InvalidArgument&) {
        } catch (...) {
          ++odd_failures[t];
        }
      }
    });
  }
  for (int t = 0; t < kInterners; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 pick(200 + t);
      start.arrive_and_wait();
      for (std::size_t n = 0; n < 2 * pool.size(); ++n) {
        const std::size_t i = pick() % pool.size();
        interned[t][i].push_back(intern(reg, pool[i]));
      }
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kAdopters; ++t) EXPECT_EQ(odd_failures[t], 0);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const std::uint32_t now = intern(reg, pool[i]);
    for (int t = 0; t < kInterners; ++t) {
      for (std::uint32_t got : interned[t][i]) ASSERT_EQ(got, now) << "entry " << i;
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < shipped.size(); ++i) {
    bool any = false;
    for (int t = 0; t < kAdopters; ++t) any = any || adopted[t][i];
    if (!any) continue;
    ++kept;
    PairSet p;
    p.assign(shipped[i].entry.pairs.data(), shipped[i].entry.pairs.size());
    const DenseEntry& e = shipped[i].entry;
    ASSERT_EQ(reg.intern(dense_hash(p, e.entity, e.chain), p, e.entity, e.chain),
              shipped[i].signature)
        << "shipped entry " << i;
  }
  EXPECT_GT(kept, 0u);
  expect_sound(reg);
}

// ---- rewriting words -------------------------------------------------------------------------

TEST(DenseSignatures, OfEveryKindOfWord) {
  const std::vector<std::uint32_t> in{0u,          0x0006AB12u, 0x40001234u, 0x80000002u,
                                      0xC0000000u, 0xE4000005u, 0xFFFFFFFFu, 0x3FFFFFFFu};
  std::vector<std::uint32_t> out(in.size());
  dense_signature_batch(in, out);
  EXPECT_EQ(out, (std::vector<std::uint32_t>{kNoSignature, kNoSignature, kNoSignature, kNoSignature,
                                             0u, 5u, 0x03FFFFFFu, kNoSignature}));
}

struct ReplaceCase {
  const char* name;
  std::vector<std::uint32_t> from, to, in, expected;
};

class ReplaceSignatures : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceSignatures, ChangesOnlyTheSignaturesOfDenseWords) {
  const ReplaceCase& c = GetParam();
  std::vector<std::uint32_t> out(c.in.size(), 0xDEADBEEFu);
  replace_dense_signatures(c.in, c.from, c.to, out);
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rewrite, ReplaceSignatures,
    ::testing::Values(
        // taint, depth and mode are kept; exact words whose low bits look like an old
        // signature are not dense and stay
        ReplaceCase{"KeepsHeaderBits", {5}, {9},
                    {0xC0000005u, 0xFC000005u, 0x00000005u, 0x80000005u, 0xC0000006u},
                    {0xC0000009u, 0xFC000009u, 0x00000005u, 0x80000005u, 0xC0000006u}},
        ReplaceCase{"SwapsAtOnce", {5, 9}, {9, 5}, {0xC0000005u, 0xC0000009u, 0xE0000009u},
                    {0xC0000009u, 0xC0000005u, 0xE0000005u}},
        ReplaceCase{"HighestSignature", {0x03FFFFFFu}, {0}, {0xFFFFFFFFu, 0xDFFFFFFFu},
                    {0xFC000000u, 0xDC000000u}},
        ReplaceCase{"SameReplacementTwice", {7, 7}, {8, 8}, {0xC0000007u}, {0xC0000008u}},
        ReplaceCase{"NothingToReplace", {}, {}, {0xC0000007u, 1u}, {0xC0000007u, 1u}},
        ReplaceCase{"NoWords", {1}, {2}, {}, {}}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.name; });

struct BadReplaceCase {
  const char* name;
  std::vector<std::uint32_t> from, to;
  const char* message;
};

class ReplaceRefusal : public ::testing::TestWithParam<BadReplaceCase> {};

TEST_P(ReplaceRefusal, WritesNothing) {
  const BadReplaceCase& c = GetParam();
  const std::vector<std::uint32_t> in{0xC0000001u, 0xC0000002u};
  std::vector<std::uint32_t> out(in.size(), 0);
  try {
    replace_dense_signatures(in, c.from, c.to, out);
    FAIL() << "accepted";
  } catch (const InvalidArgument& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Rewrite, ReplaceRefusal,
    ::testing::Values(
        BadReplaceCase{"Lengths", {1, 2}, {3}, "old and new signatures differ in length (2 and 1)"},
        BadReplaceCase{"OldTooWide", {1, 1u << 26}, {2, 3},
                       "signature 67108864 at position 1 does not fit in 26 bits"},
        BadReplaceCase{"NewTooWide", {1}, {0xFFFFFFFFu},
                       "signature 4294967295 at position 0 does not fit in 26 bits"},
        BadReplaceCase{"TwoReplacements", {1, 2, 1}, {3, 4, 5},
                       "old signature 1 is given two new ones (3 and 5)"}),
    [](const ::testing::TestParamInfo<BadReplaceCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korval
