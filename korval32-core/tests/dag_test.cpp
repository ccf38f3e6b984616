/*
 * Tests a native node log against RefLog, a plain map-based model that stores one record per node
 * and applies the eviction rule after every single node. Both feeds the same add_step, add_ragged
 * and add_node calls to the two sides and compares the returned ids as it goes. check then
 * compares every reader of the log: membership, words, inputs, step location, held spans, ids per
 * word, stats, distinct words and edges, and ancestry. The scenarios run under a spread of bounds,
 * then a manual eviction pass, then more nodes. Separate tests compare the closed-form count rule
 * with a node-by-node loop, and cover the documented eviction cases, stored input forms, refused
 * arguments, distinct over a step range, and concurrent writers and readers.
 */
#include "dag.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "errors.hpp"

namespace korval {
namespace {

using Ids = std::vector<std::int64_t>;
using Words = std::vector<std::uint32_t>;

// ---- a literal reference: one record per node, the eviction rule run node by node ----------

struct RefNode {
  NodeKind kind;
  std::uint32_t op, word;
  // May hold negative ids or ids never created; they are stored as given and skipped only when a
  // reader looks them up.
  Ids inputs;
  bool is_protected;
};

// Models the log with a map ordered by id and runs the eviction rule after each added node.
class RefLog {
 public:
  // Ids come from a counter that is never reset, so they stay consecutive in creation order even
  // after eviction. The size check runs after insertion, so with max_nodes 10 the eleventh node
  // triggers one pass.
  std::int64_t add(NodeKind kind, std::uint32_t op, std::uint32_t word, Ids inputs,
                   std::int64_t max_nodes, bool prot) {
    const std::int64_t id = next_++;
    nodes_.emplace(id, RefNode{kind, op, word, std::move(inputs), prot});
    if (static_cast<std::int64_t>(nodes_.size()) > max_nodes) evict();
    return id;
  }
  std::int64_t evict() {
    // Integer tenth of the held count, taken before any erase: 11 held gives 1 and 19 gives 1.
    // With 9 or fewer it is 0, so a small log can stay over a small bound.
    const std::int64_t quota = static_cast<std::int64_t>(nodes_.size()) / 10;
    std::int64_t dropped = 0;
    // Walks ids oldest first and skips sources, so it drops the oldest non-source nodes. If fewer
    // non-sources exist than the quota, it drops them all and stops at the end of the map.
    for (auto it = nodes_.begin(); it != nodes_.end() && dropped < quota;) {
      if (it->second.kind == NodeKind::Source) {
        ++it;
      } else {
        it = nodes_.erase(it);
        ++dropped;
      }
    }
    evicted_ += dropped;
    return dropped;
  }
  // Null for negative, never-created and evicted ids alike.
  const RefNode* get(std::int64_t id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  std::int64_t next() const { return next_; }
  std::int64_t evicted() const { return evicted_; }
  const std::map<std::int64_t, RefNode>& nodes() const { return nodes_; }

  // Breadth-first from root over inputs; the visited set expands each id once, even when it is
  // reached by several edges or listed twice as an input. An absent id adds no node, but an edge
  // from a held node to it is still recorded, with the input's index as its position. An absent
  // root yields an empty result.
  Ancestry ancestors(std::int64_t root) const {
    Ancestry a;
    std::set<std::int64_t> visited;
    std::deque<std::int64_t> queue{root};
    while (!queue.empty()) {
      const std::int64_t id = queue.front();
      queue.pop_front();
      if (!visited.insert(id).second) continue;
      const RefNode* n = get(id);
      if (!n) continue;
      a.nodes.push_back(id);
      for (std::size_t i = 0; i < n->inputs.size(); ++i) {
        a.edge_source.push_back(n->inputs[i]);
        a.edge_target.push_back(id);
        a.edge_position.push_back(static_cast<std::int64_t>(i));
        if (!visited.count(n->inputs[i])) queue.push_back(n->inputs[i]);
      }
    }
    return a;
  }

 private:
  std::map<std::int64_t, RefNode> nodes_;  // ordered by id, which is creation order
  std::int64_t next_ = 0, evicted_ = 0;
};

// Drives the native log and the reference with the same calls.
struct Both {
  NodeLog log;
  RefLog ref;
  // Node bound passed to every call on both sides.
  std::int64_t bound;

  Ids step(NodeKind kind, std::uint32_t op, const Words& words, const std::vector<Ids>& inputs,
           bool prot = false) {
    std::vector<std::span<const std::int64_t>> spans(inputs.begin(), inputs.end());
    // Filled with 99 so the comparison below fails for any row the native call leaves unwritten.
    Ids out(words.size(), 99);
    const std::int64_t created = log.add_step(kind, op, words, spans, bound, out, prot);
    Ids expect(words.size(), kNoNode);
    std::int64_t n = 0;
    // A row is created only when every input column holds a non-negative id there; existence is
    // not checked, and a step with no columns creates every row. Reference nodes are added one at
    // a time, each able to trigger eviction, so the native step must reach the same ids and
    // evictions as node-by-node adds.
    for (std::size_t i = 0; i < words.size(); ++i) {
      Ids row;
      bool ok = true;
      for (const Ids& in : inputs) {
        ok = ok && in[i] >= 0;
        row.push_back(in[i]);
      }
      if (ok) {
        expect[i] = ref.add(kind, op, words[i], row, bound, prot);
        ++n;
      }
    }
    EXPECT_EQ(created, n);
    EXPECT_EQ(out, expect);
    return out;
  }
  std::int64_t ragged(NodeKind kind, std::uint32_t op, const Words& words, const Ids& offsets,
                      const Ids& flat) {
    const std::int64_t first = log.add_ragged(kind, op, words, offsets, flat, bound);
    // Row j takes flat[offsets[j], offsets[j+1]) as its inputs, with negative ids kept. The native
    // call returns only the first id, so rows must be numbered consecutively from it.
    for (std::size_t j = 0; j < words.size(); ++j) {
      const std::int64_t id = ref.add(kind, op, words[j],
                                      Ids(flat.begin() + offsets[j], flat.begin() + offsets[j + 1]),
                                      bound, false);
      EXPECT_EQ(id, first + static_cast<std::int64_t>(j));
    }
    return first;
  }
  std::int64_t node(NodeKind kind, std::uint32_t op, std::uint32_t word, const Ids& inputs,
                    bool prot = false) {
    const std::int64_t id = log.add_node(kind, op, word, inputs, bound, prot);
    EXPECT_EQ(id, ref.add(kind, op, word, inputs, bound, prot));
    return id;
  }
};

// All four parallel arrays must match element by element, so the native traversal order must match
// too.
void expect_same(const Ancestry& a, const Ancestry& b) {
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.edge_source, b.edge_source);
  EXPECT_EQ(a.edge_target, b.edge_target);
  EXPECT_EQ(a.edge_position, b.edge_position);
}

// Every reader of the native log against the reference.
void check(const Both& b) {
  const NodeLog& log = b.log;
  const RefLog& ref = b.ref;
  ASSERT_EQ(log.next_id(), ref.next());
  ASSERT_EQ(log.held(), static_cast<std::int64_t>(ref.nodes().size()));
  ASSERT_EQ(log.evicted(), ref.evicted());
  // Runs two ids past each end, so negative ids and ids not yet created must read as absent, with
  // no word and no inputs.
  for (std::int64_t id = -2; id < ref.next() + 2; ++id) {
    const RefNode* n = ref.get(id);
    ASSERT_EQ(log.holds(id), n != nullptr) << "id " << id;
    ASSERT_EQ(log.word_of(id), n ? std::optional(n->word) : std::nullopt) << "id " << id;
    ASSERT_EQ(log.inputs_of(id), n ? n->inputs : Ids{}) << "id " << id;
    // locate gives a step index and the node's offset within that step. read_step reports whether
    // the step's record still exists, and the offset must be at least that step's dropped count.
    const auto at = log.locate(id);
    ASSERT_EQ(at.has_value(), n != nullptr);
    if (at) {
      const bool found = log.read_step(at->first, [&](const StepView& v) {
        EXPECT_EQ(v.first_id + at->second, id);
        EXPECT_GE(at->second, v.dropped);
        EXPECT_EQ(v.kind, n->kind);
        EXPECT_EQ(v.op, n->op);
        EXPECT_EQ(v.words[static_cast<std::size_t>(at->second)], n->word);
      });
      EXPECT_TRUE(found);
    }
  }
  // held spans, ids by word
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  std::map<std::uint32_t, Ids> by_word;
  // Ids arrive in ascending order, so consecutive held ids merge into half-open runs: held 0, 1,
  // 2, 5 gives {0,3} and {5,6}.
  for (const auto& [id, n] : ref.nodes()) {
    if (!spans.empty() && spans.back().second == id) {
      ++spans.back().second;
    } else {
      spans.emplace_back(id, id + 1);
    }
    by_word[n.word].push_back(id);
  }
  EXPECT_EQ(log.held_spans(), spans);
  for (const auto& [w, ids] : by_word) EXPECT_EQ(log.ids_with_word(w), ids);
  // A word no scenario uses must give an empty list.
  EXPECT_TRUE(log.ids_with_word(0xDEADBEEF).empty());
  // stats
  LogStats want;
  std::set<std::uint32_t> words;
  for (const auto& [id, n] : ref.nodes()) {
    ++want.held;
    words.insert(n.word);
    // A node counts once as flagged whether it is protected, has bit 0x20000000 in its word, or
    // both.
    if (n.is_protected || (n.word & 0x20000000u)) ++want.flagged;
    // Sources count toward held and unique words but never toward op_counts.
    if (n.kind == NodeKind::Source) {
      ++want.sources;
      continue;
    }
    // op_counts lists each non-source op in the order of its first held node, so the native stats
    // must keep that order.
    auto it = std::find_if(want.op_counts.begin(), want.op_counts.end(),
                           [&](const auto& e) { return e.first == n.op; });
    if (it == want.op_counts.end()) {
      want.op_counts.emplace_back(n.op, 1);
    } else {
      ++it->second;
    }
  }
  want.unique_words = static_cast<std::int64_t>(words.size());
  const LogStats got = log.stats();
  EXPECT_EQ(got.held, want.held);
  EXPECT_EQ(got.sources, want.sources);
  EXPECT_EQ(got.flagged, want.flagged);
  EXPECT_EQ(got.unique_words, want.unique_words);
  EXPECT_EQ(got.op_counts, want.op_counts);
  // distinct over the whole log
  Distinct dw;
  std::set<std::uint32_t> seen;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> seen_edges;
  // Each word is kept with the id of its first held node. An edge is keyed by parent word, child
  // word and input position and kept at first sight in id and input order. Edges to absent parents
  // are skipped.
  for (const auto& [id, n] : ref.nodes()) {
    if (seen.insert(n.word).second) {
      dw.node_words.push_back(n.word);
      dw.node_ids.push_back(id);
    }
    for (std::size_t i = 0; i < n.inputs.size(); ++i) {
      const RefNode* p = ref.get(n.inputs[i]);
      if (!p) continue;
      if (seen_edges.insert({p->word, n.word, static_cast<std::uint32_t>(i)}).second) {
        dw.edge_parent.push_back(p->word);
        dw.edge_child.push_back(n.word);
        dw.edge_position.push_back(static_cast<std::uint32_t>(i));
      }
    }
  }
  // The range 0 to step_count covers every step.
  const Distinct dg = log.distinct(0, log.step_count());
  EXPECT_EQ(dg.node_words, dw.node_words);
  EXPECT_EQ(dg.node_ids, dw.node_ids);
  EXPECT_EQ(dg.edge_parent, dw.edge_parent);
  EXPECT_EQ(dg.edge_child, dw.edge_child);
  EXPECT_EQ(dg.edge_position, dw.edge_position);
  // ancestors from every id, and a few that were never created
  for (std::int64_t id = -1; id <= ref.next(); ++id) expect_same(log.ancestors(id), ref.ancestors(id));
}

// ---- the closed-form rule against the node-by-node one ---------------------------------------

NodeLog::Counts naive(NodeLog::Counts c, bool source, std::int64_t count, std::int64_t max) {
  // Adds nodes one at a time; after each, if held exceeds max, it evicts a tenth of held, capped
  // by the non-sources not yet evicted. This is RefLog::evict reduced to counts.
  for (std::int64_t i = 0; i < count; ++i) {
    (source ? c.sources : c.others) += 1;
    if (c.held() > max) c.evicted += std::min(c.held() / 10, c.others - c.evicted);
  }
  return c;
}

// An exhaustive grid, including starting states already over the bound and evicted totals equal to
// others, checks the closed-form create_nodes against the loop.
TEST(NodeLogRule, ClosedFormMatchesNodeByNode) {
  for (std::int64_t sources : {0, 1, 3, 9, 12, 40}) {
    for (std::int64_t others : {0, 1, 5, 12, 60}) {
      for (std::int64_t evicted : {std::int64_t{0}, others / 2, others}) {
        for (bool source : {false, true}) {
          for (std::int64_t count : {0, 1, 2, 7, 50, 333}) {
            for (std::int64_t max = 0; max <= 45; ++max) {
              const NodeLog::Counts start{sources, others, evicted};
              NodeLog::Counts fast = start;
              NodeLog::create_nodes(fast, source, count, max);
              const NodeLog::Counts slow = naive(start, source, count, max);
              ASSERT_EQ(fast.sources, slow.sources);
              ASSERT_EQ(fast.others, slow.others);
              ASSERT_EQ(fast.evicted, slow.evicted)
                  << "sources " << sources << " others " << others << " evicted " << evicted
                  << " source " << source << " count " << count << " max " << max;
            }
          }
        }
      }
    }
  }
}

// Seed 7 makes the runs repeatable. Each trial chains six random batches of up to 20000 nodes from
// empty Counts under one bound of up to 5000.
TEST(NodeLogRule, LargeBoundsMatchNodeByNode) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const std::int64_t max = std::uniform_int_distribution<std::int64_t>(0, 5000)(rng);
    NodeLog::Counts fast, slow;
    for (int op = 0; op < 6; ++op) {
      const bool source = rng() % 4 == 0;
      const std::int64_t count = std::uniform_int_distribution<std::int64_t>(0, 20000)(rng);
      NodeLog::create_nodes(fast, source, count, max);
      slow = naive(slow, source, count, max);
      ASSERT_EQ(fast.evicted, slow.evicted) << "max " << max << " trial " << trial;
      ASSERT_EQ(fast.held(), slow.held());
    }
  }
}

// ---- scenarios against the reference ---------------------------------------------------------

struct Scenario {
  const char* name;
  void (*run)(Both&);
};

const Scenario kScenarios[] = {
    {"sources then unary steps",
     [](Both& b) {
       const Ids src = b.step(NodeKind::Source, 0, {1, 2, 3, 4}, {});
       const Ids u = b.step(NodeKind::Unary, 5, {7, 7, 7, 8}, {src});
       // Repeats the Binary step with identical words and inputs, so distinct must not list its
       // edges twice.
       b.step(NodeKind::Binary, 6, {9, 10, 9, 10}, {u, src});
       b.step(NodeKind::Binary, 6, {9, 10, 9, 10}, {u, src});
     }},
    {"a step evicting its own first nodes",
     [](Both& b) {
       const std::int64_t s = b.node(NodeKind::Source, 0, 5, {});
       // Sixty unary rows all read the one source; under small bounds the step's own earlier rows
       // are evicted while it is still being added.
       b.step(NodeKind::Unary, 1, Words(60, 3), {Ids(60, s)});
       // A step with no input columns creates all 25 rows.
       b.step(NodeKind::Unary, 2, Words(25, 4), {});
     }},
    {"rows with missing inputs",
     [](Both& b) {
       const Ids src = b.step(NodeKind::Source, 0, {1, 2, 3, 4, 5, 6}, {});
       // Rows 1, 2 and 4 each have a -1 in some column, so only rows 0, 3 and 5 are created.
       b.step(NodeKind::Binary, 3, {1, 2, 3, 4, 5, 6}, {{src[0], -1, src[2], src[3], -1, src[5]},
                                                        {src[5], src[4], -1, src[2], src[1], src[0]}});
       // Every row is -1, so this step creates nothing.
       b.step(NodeKind::Filter, 4, {8, 8, 8}, {{-1, -1, -1}});
     }},
    {"single nodes, duplicated and absent inputs",
     [](Both& b) {
       // A protected source whose word also carries the flag bit must be counted as flagged once.
       const std::int64_t a = b.node(NodeKind::Source, 0, 0x20000001, {}, true);
       std::int64_t last = a;
       for (int i = 0; i < 40; ++i) {
         // Each node lists the previous id twice, plus -7 and 1000, which is past every id created
         // here, so ancestry must collapse the repeat and still record edges to the absent ids.
         // Every third node is Binary.
         last = b.node(i % 3 ? NodeKind::Unary : NodeKind::Binary, static_cast<std::uint32_t>(i % 4),
                       static_cast<std::uint32_t>(i % 5), {last, last, -7, 1000});
       }
     }},
    {"ragged merges and aggregates",
     [](Both& b) {
       const Ids src = b.step(NodeKind::Source, 0, {1, 2, 3}, {});
       // Offsets {0,3,3,5} give row 0 all three sources, row 1 no inputs, and row 2 the inputs -1
       // and src[0].
       const std::int64_t first =
           b.ragged(NodeKind::Aggregate, 11, {4, 4, 5}, {0, 3, 3, 5}, {src[0], src[1], src[2], -1, src[0]});
       // Row 0 reads first and first + 2; row 1 reads first + 1 twice.
       b.ragged(NodeKind::Merge, 10, {6, 6}, {0, 2, 4}, {first, first + 2, first + 1, first + 1});
       // Zero rows with the single offset 0 must be accepted and create nothing.
       b.ragged(NodeKind::Merge, 10, {}, {0}, {});
     }},
    {"a long mixed pipeline",
     [](Both& b) {
       // Seed 11; roughly one word in seven gets the flag bit.
       std::mt19937 rng(11);
       Ids cur = b.step(NodeKind::Source, 0, Words(30, 1), {});
       for (int s = 0; s < 25; ++s) {
         Words words(cur.size());
         for (auto& w : words) w = rng() % 6 | (rng() % 7 == 0 ? 0x20000000u : 0u);
         Ids other(cur.size());
         // Each row's second input is a random id from 0 to the reference's next id, so it may be
         // evicted or not yet created.
         for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::int64_t>(rng() % (b.ref.next() + 1));
         // Adds an extra source every fifth step.
         if (s % 5 == 0) b.node(NodeKind::Source, 0, 9, {});
         if (s % 3 == 0) {
           // Every third step is Binary, and s = 0 and s = 21 are also protected.
           cur = b.step(NodeKind::Binary, static_cast<std::uint32_t>(s % 4), words, {cur, other}, s % 7 == 0);
         } else {
           cur = b.step(NodeKind::Unary, static_cast<std::uint32_t>(s % 4), words, {cur});
         }
         // Any -1 in the returned ids becomes 0, so every row of the next step has a non-negative
         // input.
         std::replace(cur.begin(), cur.end(), std::int64_t{-1}, std::int64_t{0});
       }
     }},
};

// Parameter is (scenario index, bound).
class NodeLogScenario : public ::testing::TestWithParam<std::tuple<int, std::int64_t>> {};

TEST_P(NodeLogScenario, MatchesReference) {
  const auto [which, bound] = GetParam();
  // Fresh log and reference for each parameter pair.
  Both b{{}, {}, bound};
  kScenarios[which].run(b);
  check(b);
  // One pass of the rule by hand, then more nodes.
  EXPECT_EQ(b.log.evict_pass(), b.ref.evict());
  check(b);
  // Fifteen input-less nodes after the pass, then a final check.
  b.step(NodeKind::Unary, 77, Words(15, 3), {});
  check(b);
}

// Bounds 0 and 1 evict from the first nodes, where a tenth of a small log rounds to zero; 100000
// is above any count these scenarios reach.
INSTANTIATE_TEST_SUITE_P(Bounds, NodeLogScenario,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kScenarios))),
                                            ::testing::Values(0, 1, 5, 9, 10, 11, 20, 37, 100, 100000)));

// ---- the rule's documented cases -------------------------------------------------------------

TEST(NodeLogEviction, ElevenNodesOverTenDropTheOldestNonSource) {
  NodeLog log;
  // Ids 0 and 1 are sources and 2 to 10 are unary. The eleventh node exceeds 10, a tenth of 11 is
  // 1, and the oldest non-source, id 2, goes.
  log.add_node(NodeKind::Source, 0, 1, {}, 10);
  log.add_node(NodeKind::Source, 0, 2, {}, 10);
  for (int i = 0; i < 9; ++i) log.add_node(NodeKind::Unary, 1, 3, {}, 10);
  EXPECT_EQ(log.held(), 10);
  EXPECT_EQ(log.evicted(), 1);
  EXPECT_FALSE(log.holds(2));
  EXPECT_TRUE(log.holds(0));
  EXPECT_TRUE(log.holds(1));
  EXPECT_TRUE(log.holds(3));
}

TEST(NodeLogEviction, SourcesAloneAreNeverDropped) {
  NodeLog log;
  Ids out(6);
  // Six sources against bound 5: held stays at 6, and a manual pass must also drop nothing.
  log.add_step(NodeKind::Source, 0, Words(6, 1), {}, 5, out);
  EXPECT_EQ(log.held(), 6);
  EXPECT_EQ(log.evict_pass(), 0);
  EXPECT_EQ(log.evicted(), 0);
}

TEST(NodeLogEviction, FullyDroppedStepsFreeTheirArraysAndRecordsGoAway) {
  NodeLog log;
  const std::int64_t src = log.add_node(NodeKind::Source, 0, 1, {}, 10);
  std::int64_t last = src;
  // A chain of 5000 unary nodes, each reading the one before, under bound 10; each add_node call
  // makes its own step record, hence 5001 steps.
  for (int i = 0; i < 5000; ++i) last = log.add_node(NodeKind::Unary, 2, 3, std::vector{last}, 10);
  EXPECT_LE(log.held(), 10);
  EXPECT_EQ(log.step_count(), 5001u);
  // The source's record stays, the early non-source ones are gone, the last one is there.
  EXPECT_TRUE(log.read_step(0, [](const StepView& v) { EXPECT_EQ(v.count, 1); }));
  EXPECT_FALSE(log.read_step(1, [](const StepView&) {}));
  const auto at = log.locate(last);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->first, 5000u);
  EXPECT_TRUE(log.read_step(at->first, [&](const StepView& v) { EXPECT_EQ(v.first_id, last); }));
  // The last node's single input, the node before it, is still among those held.
  EXPECT_EQ(log.inputs_of(last), Ids{last - 1});
  // The source, id 0, is never evicted, so the first held run is exactly {0,1}.
  EXPECT_EQ(log.held_spans().front(), (std::pair<std::int64_t, std::int64_t>{0, 1}));
}

TEST(NodeLogEviction, AFullyDroppedStepKeepsItsRecordUntilCompacted) {
  NodeLog log;
  Ids out(20);
  // Bound 100 leaves these 20 held. The next step under bound 5 evicts the oldest non-sources
  // first, and at least 20 evictions covers all of step 0.
  log.add_step(NodeKind::Unary, 1, Words(20, 4), {}, 100, out);
  log.add_step(NodeKind::Unary, 1, Words(20, 4), {}, 5, out);
  ASSERT_GE(log.evicted(), 20);
  // Step 0's record still reads, reporting all 20 dropped, with empty words and columns.
  EXPECT_TRUE(log.read_step(0, [](const StepView& v) {
    EXPECT_EQ(v.dropped, 20);
    EXPECT_TRUE(v.words.empty());
    EXPECT_TRUE(v.columns.empty());
  }));
}

// ---- stored forms ----------------------------------------------------------------------------

struct FormCase {
  const char* name;
  Ids ids;
  InputColumn::Form form;
  // Compared only for Same and Range.
  std::int64_t start;
};

class NodeLogForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(NodeLogForms, InputsAreStoredCompactly) {
  const FormCase& c = GetParam();
  NodeLog log;
  // Bound 1000 keeps eviction out.
  Ids out(c.ids.size());
  // One input column whose ids need not exist in the log.
  std::vector<std::span<const std::int64_t>> in{c.ids};
  const std::int64_t created = log.add_step(NodeKind::Unary, 1, Words(c.ids.size(), 2), in, 1000, out);
  Ids kept;
  // Rows whose input is -1 are not created, so kept lists the inputs of created rows in order.
  for (auto id : c.ids) {
    if (id >= 0) kept.push_back(id);
  }
  ASSERT_EQ(created, static_cast<std::int64_t>(kept.size()));
  EXPECT_TRUE(log.read_step(0, [&](const StepView& v) {
    ASSERT_EQ(v.columns.size(), 1u);
    EXPECT_EQ(v.columns[0].form, c.form);
    if (c.form != InputColumn::Form::Array) EXPECT_EQ(v.columns[0].start, c.start);
    EXPECT_EQ(v.words.size(), kept.size());
    // at(i) indexes created rows, not the caller's rows, whatever the form.
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(v.columns[0].at(i), kept[i]);
  }));
}

// Same when all kept ids are equal, Range when they rise by one, Array otherwise. -1 rows are left
// out before the form is judged, so {4,-1,5,6} is still a Range from 4.
INSTANTIATE_TEST_SUITE_P(
    Table, NodeLogForms,
    ::testing::Values(FormCase{"same", {4, 4, 4, 4}, InputColumn::Form::Same, 4},
                      FormCase{"range", {4, 5, 6, 7}, InputColumn::Form::Range, 4},
                      FormCase{"range_over_created_rows", {4, -1, 5, 6}, InputColumn::Form::Range, 4},
                      FormCase{"same_over_created_rows", {3, -1, 3}, InputColumn::Form::Same, 3},
                      FormCase{"array", {4, 6, 5, 7}, InputColumn::Form::Array, 0},
                      FormCase{"array_over_created_rows", {9, -1, 2}, InputColumn::Form::Array, 0},
                      FormCase{"one_row", {8}, InputColumn::Form::Same, 8}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- arguments broken at the boundary -------------------------------------------------------

TEST(NodeLogArguments, BrokenArgumentsAreRefusedAndChangeNothing) {
  NodeLog log;
  // short_ids has one entry against two words.
  Ids out(2), short_ids(1), ids(2, 0);
  std::vector<std::span<const std::int64_t>> bad{short_ids};
  const Words w(2, 1);
  EXPECT_THROW(log.add_step(NodeKind::Unary, 1, w, bad, 10, out), InvalidArgument);
  // Kinds 0 and 9 must both be refused.
  EXPECT_THROW(log.add_step(static_cast<NodeKind>(0), 1, w, {}, 10, out), InvalidArgument);
  EXPECT_THROW(log.add_step(static_cast<NodeKind>(9), 1, w, {}, 10, out), InvalidArgument);
  // A negative bound must be refused.
  EXPECT_THROW(log.add_step(NodeKind::Unary, 1, w, {}, -1, out), InvalidArgument);
  Ids small_out(1);
  // An output buffer shorter than the words must be refused.
  EXPECT_THROW(log.add_step(NodeKind::Unary, 1, w, {}, 10, small_out), InvalidArgument);
  // With two words, a ragged call needs exactly three offsets that start at 0, never decrease and
  // end at flat's size.
  const std::vector<std::pair<Ids, Ids>> ragged = {
      {{0, 1}, {5}},        // too few offsets
      {{1, 1, 1}, {5}},     // not from 0
      {{0, 1, 0}, {5}},     // decreasing
      {{0, 1, 1}, {5, 6}},  // last offset short of flat
  };
  for (const auto& [offsets, flat] : ragged) {
    EXPECT_THROW(log.add_ragged(NodeKind::Merge, 1, w, offsets, flat, 10), InvalidArgument);
  }
  EXPECT_THROW(log.add_node(NodeKind::Unary, 1, 1, {}, -3), InvalidArgument);
  // Every refused call must leave the log empty, with no ids handed out and no step records.
  EXPECT_EQ(log.next_id(), 0);
  EXPECT_EQ(log.step_count(), 0u);
}

TEST(NodeLogDistinct, StepRangeLimitsTheNodesRead) {
  NodeLog log;
  Ids a(3), b(3);
  // Step 0 creates ids 0 to 2 with words 1, 2, 1; step 1 creates ids 3 to 5, each reading its
  // counterpart.
  log.add_step(NodeKind::Source, 0, Words{1, 2, 1}, {}, 100, a);
  std::vector<std::span<const std::int64_t>> in{a};
  log.add_step(NodeKind::Unary, 1, Words{5, 5, 6}, in, 100, b);
  // Only step 1's nodes are read: word 5 first at id 3 and word 6 at id 5. Their parents' words
  // still come from step 0, giving edges 1 to 5, 2 to 5 and 1 to 6.
  const Distinct only_second = log.distinct(1, 2);
  EXPECT_EQ(only_second.node_words, (Words{5, 6}));
  EXPECT_EQ(only_second.node_ids, (Ids{3, 5}));
  EXPECT_EQ(only_second.edge_parent, (Words{1, 2, 1}));
  EXPECT_EQ(only_second.edge_child, (Words{5, 5, 6}));
  // A range starting past the last step yields nothing.
  const Distinct none = log.distinct(2, 9);
  EXPECT_TRUE(none.node_words.empty());
  EXPECT_TRUE(none.edge_parent.empty());
}

// ---- threads ---------------------------------------------------------------------------------

TEST(NodeLogThreads, ConcurrentWritersAndReadersLoseNothing) {
  NodeLog log;
  // Each writer adds 150 single nodes and 150 five-row steps, 900 ids each and 3600 in all.
  constexpr int kWriters = 4, kRounds = 300;
  std::vector<Ids> got(kWriters);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (r % 2) {
          // The word is the writer's index, so every id can be traced to its writer afterwards.
          // Input r need not exist, and bound 1 << 30 keeps eviction out.
          got[t].push_back(log.add_node(NodeKind::Unary, 1, static_cast<std::uint32_t>(t), std::vector<std::int64_t>{r}, 1 << 30));
        } else {
          Ids out(5);
          Ids in(5, r);
          std::vector<std::span<const std::int64_t>> ins{in};
          log.add_step(NodeKind::Binary, 2, Words(5, static_cast<std::uint32_t>(t)), ins, 1 << 30, out);
          got[t].insert(got[t].end(), out.begin(), out.end());
        }
      }
    });
  }
  // Two readers loop until every writer has joined.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const std::int64_t n = log.next_id();
        if (n > 0) {
          (void)log.ancestors(n - 1);
          (void)log.word_of(n / 2);
        }
        (void)log.stats();
        (void)log.held_spans();
      }
    });
  }
  // Writers join before done is set, so the readers overlap every write.
  for (int t = 0; t < kWriters; ++t) threads[static_cast<std::size_t>(t)].join();
  done = true;
  for (std::size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  Ids all;
  for (int t = 0; t < kWriters; ++t) {
    for (auto id : got[t]) {
      all.push_back(id);
      EXPECT_EQ(log.word_of(id), static_cast<std::uint32_t>(t));
    }
  }
  // The sorted ids must be exactly 0 to next_id - 1, so none is lost and none is handed out twice.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(static_cast<std::int64_t>(all.size()), log.next_id());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int64_t>(i));
  EXPECT_EQ(log.held(), log.next_id());
}

TEST(NodeLogThreads, ConcurrentWritersUnderATightBoundAgreeOnCounts) {
  NodeLog log;
  std::vector<std::thread> threads;
  // Four writers add 500 nodes each; every fiftieth round adds a source, 10 per writer.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < 500; ++r) {
        log.add_node(r % 50 ? NodeKind::Unary : NodeKind::Source, 1, 2, {}, 50);
        (void)log.ancestors(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  const LogStats st = log.stats();
  // 2000 ids in all, 40 of them sources that are never evicted. Every node is either held or
  // counted as evicted, and held stays within the bound.
  EXPECT_EQ(log.next_id(), 2000);
  EXPECT_EQ(st.sources, 40);
  EXPECT_EQ(st.held + log.evicted(), 2000);
  EXPECT_LE(st.held, 50);
}

}  // namespace
}  // namespace korval
