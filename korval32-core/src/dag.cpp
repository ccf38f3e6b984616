/*
 * Keeps an append-only log of node batches ("steps"), each giving consecutive ids to its nodes and
 * storing a word per node plus the ids of that node's inputs, either as compacted columns or as
 * ragged offset/flat arrays. Writers validate input, build the Step outside the lock, then append
 * under a unique lock, and append runs an eviction count that drops non-source nodes in creation
 * order. A step's dropped nodes are always a leading prefix found by comparing the running evicted
 * total with the step's rank. Readers take a shared lock, find the step by binary search on
 * first_id and reject ids inside that prefix. Fully dropped steps have their arrays freed and
 * their records later removed.
 */
#include "dag.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <unordered_set>

#include "errors.hpp"

namespace korval {
namespace {

constexpr std::uint32_t kTaintBit = 0x20000000u;

// Spreads key bits over the whole word, so keys that differ only in high bits still land in
// different slots once FlatSet masks off the low bits.
std::uint64_t mix(std::uint64_t x) noexcept {  // splitmix64's finalizer
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// An open-addressing set (linear probing), far lighter than std::unordered_set for the tens of
// millions of probes a distinct() over a large log makes.
template <class Key, class Hash>
class FlatSet {
 public:
  // true when the key was not there yet
  bool insert(const Key& key) {
    // Keeps the load at or below one half, so an empty slot always exists and the probe loop below
    // ends. The first insert grows the empty table to 64 slots.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    // The mask works only because the capacity is a power of two: it starts at 64 and only
    // doubles. There is no erase, so a run of used slots is never broken.
    for (std::size_t i = Hash{}(key) & mask;; i = (i + 1) & mask) {
      if (!used_[i]) {
        used_[i] = 1;
        slots_[i] = key;
        ++size_;
        return true;
      }
      if (slots_[i] == key) return false;
    }
  }
  std::size_t size() const noexcept { return size_; }

 private:
  void grow() {
    std::vector<Key> old_slots = std::move(slots_);
    std::vector<std::uint8_t> old_used = std::move(used_);
    // Reinserting into the doubled table cannot trigger another grow, because the old size fits
    // well under half the new capacity.
    const std::size_t cap = std::max<std::size_t>(64, old_slots.size() * 2);
    slots_.assign(cap, Key{});
    used_.assign(cap, 0);
    size_ = 0;
    for (std::size_t i = 0; i < old_slots.size(); ++i) {
      if (old_used[i]) insert(old_slots[i]);
    }
  }
  std::vector<Key> slots_;
  std::vector<std::uint8_t> used_;
  std::size_t size_ = 0;
};

struct WordHash {
  std::size_t operator()(std::uint32_t w) const noexcept { return mix(w); }
};
using WordSet = FlatSet<std::uint32_t, WordHash>;

// An edge between words: parent word, child word, input position.
struct WordEdge {
  std::uint32_t parent = 0, child = 0, position = 0;
  bool operator==(const WordEdge&) const = default;
};
struct EdgeHash {
  std::size_t operator()(const WordEdge& e) const noexcept {
    // Parent and child fill one 64-bit value. Position is mixed in as position + 1, so position 0
    // still changes the hash.
    return mix((std::uint64_t{e.parent} << 32 | e.child) ^ mix(e.position + 1));
  }
};

void check_kind(NodeKind kind) {
  const auto k = static_cast<unsigned>(kind);
  // Only kinds 1 to 8 are accepted. Anything else throws before the log is touched.
  if (k < 1 || k > 8) {
    throw InvalidArgument("node kind must be 1 to 8, not " + std::to_string(k));
  }
}

void check_bound(std::int64_t max_nodes) {
  if (max_nodes < 0) throw InvalidArgument("max_nodes must not be negative");
}

// The stored form of one input position over the created rows.
InputColumn compact_column(std::span<const std::int64_t> in, const std::vector<std::size_t>* rows,
                           std::size_t count) {
  InputColumn c;
  if (count == 0) return c;
  // With rows, i indexes the created rows and maps back to the original row. Without rows, the
  // column is read directly.
  auto at = [&](std::size_t i) { return rows ? in[(*rows)[i]] : in[i]; };
  const std::int64_t first = at(0);
  bool same = true, range = true;
  if (!rows) {
    // Plain loops over the contiguous column: the compiler vectorises them.
    for (std::size_t i = 1; i < count && same; ++i) same = in[i] == first;
    if (!same) {
      for (std::size_t i = 1; i < count && range; ++i) {
        range = in[i] == first + static_cast<std::int64_t>(i);
      }
    }
  } else {
    // The loop stops as soon as neither form can still hold. For example, [4,5,9] fails same at 5
    // and range at 9.
    for (std::size_t i = 1; i < count && (same || range); ++i) {
      const std::int64_t v = at(i);
      same = same && v == first;
      range = range && v == first + static_cast<std::int64_t>(i);
    }
  }
  // Examples: [4,4,4] or a single [7] gives Same with start 4 or 7, [5,6,7] gives Range with start
  // 5, and [2,9] gives Array with both ids copied.
  if (same || (range && count == 1)) {
    c.form = InputColumn::Form::Same;
    c.start = first;
  } else if (range) {
    c.form = InputColumn::Form::Range;
    c.start = first;
  } else {
    c.form = InputColumn::Form::Array;
    c.start = kNoNode;
    c.ids.resize(count);
    if (!rows) {
      std::memcpy(c.ids.data(), in.data(), count * sizeof(std::int64_t));
    } else {
      for (std::size_t i = 0; i < count; ++i) c.ids[i] = at(i);
    }
  }
  return c;
}

}  // namespace

// ---- the eviction rule ---------------------------------------------------------------------

void NodeLog::create_nodes(Counts& c, bool source, std::int64_t count, std::int64_t max_nodes) {
  // Credits the created nodes to sources or to others. Only others can ever be evicted.
  auto add = [&](std::int64_t r) { (source ? c.sources : c.others) += r; };
  std::int64_t left = count;
  while (left > 0) {
    const std::int64_t others_held = c.others - c.evicted;
    // With no non-source node held, every creation is a source that cannot be dropped, so the rest
    // are simply counted.
    if (source && others_held == 0) {  // only sources left and coming: nothing can be dropped
      add(left);
      return;
    }
    const std::int64_t h = c.held();
    // t is how many creations push held past max_nodes. Example: max_nodes 100 and held 95 gives t
    // = 6, and held already at 100 or more gives t = 1.
    const std::int64_t t = h >= max_nodes ? 1 : max_nodes - h + 1;  // creations to go over
    if (t > left) {
      add(left);
      return;
    }
    // Each time the bound is passed, a tenth of the held count (after the t creations) is evicted,
    // rounded down.
    const std::int64_t quota = (h + t) / 10;
    // A cycle of t creations whose eviction drops t nodes comes back to h held: it repeats
    // as long as enough non-source nodes are there to drop.
    if (quota == t) {
      // Example: max_nodes 10 with 10 held gives t = 1 and quota 11/10 = 1, so every creation
      // evicts one node. All left creations are then done in one step, and for sources the count
      // is limited by how many others can still be dropped.
      const std::int64_t cycles = source ? std::min(left / t, others_held / quota) : left / t;
      if (cycles > 0) {
        add(cycles * t);
        c.evicted += cycles * t;
        left -= cycles * t;
        continue;
      }
    }
    add(t);
    left -= t;
    // The cap keeps evicted from passing the number of non-source nodes ever created.
    c.evicted += std::min(quota, c.others - c.evicted);
  }
}

std::int64_t NodeLog::dropped_of(const Step& s) const noexcept {
  if (s.kind == NodeKind::Source) return 0;
  // rank is the number of others created before this step, so the step loses nodes from its front
  // once evicted passes rank. Example: rank 100, count 50 and evicted 120 gives 20 dropped, ids
  // first_id to first_id + 19.
  return std::clamp<std::int64_t>(counts_.evicted - s.rank, 0, s.count);
}

// ---- writers -------------------------------------------------------------------------------

std::int64_t NodeLog::append(Step&& s, std::int64_t max_nodes) {
  const bool source = s.kind == NodeKind::Source;
  // These must be read before create_nodes, which raises counts_.others that rank is measured
  // against.
  s.first_id = next_id_;
  s.rank = counts_.others;
  s.serial = next_serial_;
  const std::int64_t count = s.count;
  steps_.push_back(std::move(s));
  ++next_serial_;
  next_id_ += count;
  const std::int64_t before = counts_.evicted;
  create_nodes(counts_, source, count, max_nodes);
  // Storage can only become reclaimable when the evicted total moves.
  if (counts_.evicted != before) release_dropped();
  return steps_.back().first_id;
}

// Frees the arrays of non-source steps whose nodes are all dropped, and from time to time
// removes their records, so that a long run of single nodes keeps the log bounded.
void NodeLog::release_dropped() {
  // scan_ resumes where the last pass stopped, so each step is checked about once between
  // compactions.
  while (scan_ < steps_.size()) {
    Step& s = steps_[scan_];
    if (s.kind != NodeKind::Source) {
      // Non-source steps drop in creation order. If this one still has a held node, every later
      // non-source step has none dropped, so the walk can stop here.
      if (dropped_of(s) < s.count) break;
      if (!s.freed) {
        s.freed = true;
        // Swapping with an empty vector releases the capacity, which clear() would keep.
        std::vector<std::uint32_t>().swap(s.words);
        std::vector<InputColumn>().swap(s.columns);
        std::vector<std::int64_t>().swap(s.offsets);
        std::vector<std::int64_t>().swap(s.flat);
        ++dead_;
      }
    }
    ++scan_;
  }
  // Records are removed only when at least 64 are dead and they make up half the log. erase_if
  // keeps serial and id order, so the binary searches stay valid.
  if (dead_ >= 64 && dead_ * 2 >= steps_.size()) {
    std::erase_if(steps_, [](const Step& s) { return s.freed; });
    dead_ = 0;
    scan_ = 0;
    while (scan_ < steps_.size() && steps_[scan_].kind == NodeKind::Source) ++scan_;
  }
}

std::int64_t NodeLog::add_step(NodeKind kind, std::uint32_t op,
                               std::span<const std::uint32_t> words,
                               std::span<const std::span<const std::int64_t>> inputs,
                               std::int64_t max_nodes, std::span<std::int64_t> out,
                               bool is_protected) {
  check_kind(kind);
  check_bound(max_nodes);
  const std::size_t n = words.size();
  for (std::size_t p = 0; p < inputs.size(); ++p) {
    if (inputs[p].size() != n) {
      throw InvalidArgument("input " + std::to_string(p) + " has " +
                            std::to_string(inputs[p].size()) + " ids for " + std::to_string(n) +
                            " rows");
    }
  }
  if (out.size() != n) throw InvalidArgument("out must have one slot per row");

  // Which rows get a node: those whose inputs are all ids (>= 0). The common case is all.
  std::vector<std::size_t> rows;
  // A first pass checks whole columns, so the common all-valid case never builds the row list.
  bool all = true;
  for (const auto& in : inputs) {
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) ok &= in[i] >= 0;
    if (!ok) {
      all = false;
      break;
    }
  }
  // Example: one input [3,-1,5] gives rows {0,2} and count 2. The out values are then [first,
  // kNoNode, first+1].
  if (!all) {
    for (std::size_t i = 0; i < n; ++i) {
      bool ok = true;
      for (const auto& in : inputs) ok = ok && in[i] >= 0;
      if (ok) rows.push_back(i);
    }
  }
  const std::size_t count = all ? n : rows.size();

  Step s;
  s.count = static_cast<std::int64_t>(count);
  s.kind = kind;
  s.op = op;
  s.is_protected = is_protected;
  if (count > 0) {
    if (all) {
      s.words.assign(words.begin(), words.end());
    } else {
      s.words.resize(count);
      for (std::size_t i = 0; i < count; ++i) s.words[i] = words[rows[i]];
    }
    s.columns.reserve(inputs.size());
    for (const auto& in : inputs) s.columns.push_back(compact_column(in, all ? nullptr : &rows, count));
  }

  // The words and columns are copied and compacted before the lock is taken, so the exclusive
  // section is only the append and the id fill.
  std::unique_lock lock(mutex_);
  const std::int64_t first = count > 0 ? append(std::move(s), max_nodes) : next_id_;
  if (all) {
    for (std::size_t i = 0; i < n; ++i) out[i] = first + static_cast<std::int64_t>(i);
  } else {
    // Rows without a node get kNoNode. When no row qualifies, nothing is appended and every slot
    // is kNoNode.
    std::fill(out.begin(), out.end(), kNoNode);
    for (std::size_t i = 0; i < count; ++i) out[rows[i]] = first + static_cast<std::int64_t>(i);
  }
  return static_cast<std::int64_t>(count);
}

std::int64_t NodeLog::add_ragged(NodeKind kind, std::uint32_t op,
                                 std::span<const std::uint32_t> words,
                                 std::span<const std::int64_t> offsets,
                                 std::span<const std::int64_t> flat, std::int64_t max_nodes,
                                 bool is_protected) {
  check_kind(kind);
  check_bound(max_nodes);
  const std::size_t m = words.size();
  // Offsets follow a CSR layout: row j's inputs are flat[offsets[j]] to flat[offsets[j+1]-1]. The
  // size check comes first, so offsets[0] is safe to read.
  if (offsets.size() != m + 1) throw InvalidArgument("offsets must have one entry per row plus one");
  if (offsets[0] != 0) throw InvalidArgument("offsets must start at 0");
  for (std::size_t j = 0; j < m; ++j) {
    if (offsets[j + 1] < offsets[j]) throw InvalidArgument("offsets must not decrease");
  }
  // Example: offsets [0,2,2,5] need exactly 5 flat ids. Row 1 then has no inputs.
  if (offsets[m] != static_cast<std::int64_t>(flat.size())) {
    throw InvalidArgument("the last offset must be the number of flat ids");
  }
  Step s;
  s.count = static_cast<std::int64_t>(m);
  s.kind = kind;
  s.op = op;
  s.is_protected = is_protected;
  s.ragged = true;
  if (m > 0) {
    s.words.assign(words.begin(), words.end());
    s.offsets.assign(offsets.begin(), offsets.end());
    s.flat.assign(flat.begin(), flat.end());
  }
  std::unique_lock lock(mutex_);
  // An empty batch appends nothing and returns the id the next node would get.
  return m > 0 ? append(std::move(s), max_nodes) : next_id_;
}

std::int64_t NodeLog::add_node(NodeKind kind, std::uint32_t op, std::uint32_t word,
                               std::span<const std::int64_t> inputs, std::int64_t max_nodes,
                               bool is_protected) {
  check_kind(kind);
  check_bound(max_nodes);
  Step s;
  s.count = 1;
  s.kind = kind;
  s.op = op;
  s.is_protected = is_protected;
  s.words.assign(1, word);
  s.columns.resize(inputs.size());
  // Each input id goes into its column's start field, one column per input position.
  for (std::size_t p = 0; p < inputs.size(); ++p) s.columns[p].start = inputs[p];
  std::unique_lock lock(mutex_);
  return append(std::move(s), max_nodes);
}

std::int64_t NodeLog::evict_pass() {
  std::unique_lock lock(mutex_);
  // Example: with 1000 held and only 30 non-source nodes held, d is 30. Sources are never evicted.
  const std::int64_t d = std::min(counts_.held() / 10, counts_.others - counts_.evicted);
  counts_.evicted += d;
  if (d > 0) release_dropped();
  return d;
}

// ---- readers -------------------------------------------------------------------------------

std::int64_t NodeLog::next_id() const {
  std::shared_lock lock(mutex_);
  return next_id_;
}

std::int64_t NodeLog::held() const {
  std::shared_lock lock(mutex_);
  return counts_.held();
}

std::int64_t NodeLog::nbytes() const {
  std::shared_lock lock(mutex_);
  // An estimate built from vector capacities plus the log object itself. Column id arrays are
  // counted separately because they hang off each InputColumn.
  std::size_t total = sizeof(NodeLog) + steps_.capacity() * sizeof(Step);
  for (const Step& s : steps_) {
    total += s.words.capacity() * sizeof(std::uint32_t) +
             s.columns.capacity() * sizeof(InputColumn) +
             (s.offsets.capacity() + s.flat.capacity()) * sizeof(std::int64_t);
    for (const InputColumn& c : s.columns) total += c.ids.capacity() * sizeof(std::int64_t);
  }
  return static_cast<std::int64_t>(total);
}

std::int64_t NodeLog::evicted() const {
  std::shared_lock lock(mutex_);
  return counts_.evicted;
}

std::size_t NodeLog::step_count() const {
  std::shared_lock lock(mutex_);
  // This counts every step ever appended, including steps whose records have since been removed.
  return next_serial_;
}

const NodeLog::Step* NodeLog::find_step(std::size_t serial) const {
  // Serials rise with each append and compaction keeps order, so a binary search finds a serial or
  // shows it was removed. No lock is taken here.
  auto it = std::lower_bound(steps_.begin(), steps_.end(), serial,
                             [](const Step& s, std::size_t v) { return s.serial < v; });
  return it != steps_.end() && it->serial == serial ? &*it : nullptr;
}

// Takes no lock itself. The readers in this file call it under their shared lock.
const NodeLog::Step* NodeLog::step_of(std::int64_t id) const {
  auto it = std::upper_bound(steps_.begin(), steps_.end(), id,
                             [](std::int64_t v, const Step& s) { return v < s.first_id; });
  // An id below the first stored step's first_id belongs to no stored step.
  if (it == steps_.begin()) return nullptr;
  --it;
  // Example: steps at first_id 0 (count 5) and 5 (count 3). Id 6 maps to the second step. Ids in
  // the gap left by a removed step return null.
  return id < it->first_id + it->count ? &*it : nullptr;
}

StepView NodeLog::view(const Step& s) const {
  StepView v{};
  v.first_id = s.first_id;
  v.count = s.count;
  // dropped is taken at the current evicted count, so a later append can make it stale.
  v.dropped = dropped_of(s);
  v.kind = s.kind;
  v.op = s.op;
  v.is_protected = s.is_protected;
  v.words = s.words;
  v.columns = s.columns;
  v.offsets = s.offsets;
  v.flat = s.flat;
  v.is_ragged = s.ragged;
  return v;
}

template <class F>
void NodeLog::for_each_input(const Step& s, std::int64_t pos, F&& f) const {
  // For a ragged step, the reported position is the offset within the row. Otherwise it is the
  // column index, and each column gives the id at pos.
  if (s.ragged) {
    const auto p = static_cast<std::size_t>(pos);
    for (std::int64_t j = s.offsets[p]; j < s.offsets[p + 1]; ++j) {
      f(static_cast<std::uint32_t>(j - s.offsets[p]), s.flat[static_cast<std::size_t>(j)]);
    }
  } else {
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
      f(static_cast<std::uint32_t>(c), s.columns[c].at(static_cast<std::size_t>(pos)));
    }
  }
}

bool NodeLog::holds(std::int64_t id) const {
  std::shared_lock lock(mutex_);
  const Step* s = step_of(id);
  // An id inside its step's dropped prefix counts as not held, just as an unknown id does.
  return s && id - s->first_id >= dropped_of(*s);
}

std::optional<std::uint32_t> NodeLog::word_of(std::int64_t id) const {
  std::shared_lock lock(mutex_);
  const Step* s = step_of(id);
  if (!s || id - s->first_id < dropped_of(*s)) return std::nullopt;
  return s->words[static_cast<std::size_t>(id - s->first_id)];
}

std::optional<std::pair<std::size_t, std::int64_t>> NodeLog::locate(std::int64_t id) const {
  std::shared_lock lock(mutex_);
  const Step* s = step_of(id);
  if (!s || id - s->first_id < dropped_of(*s)) return std::nullopt;
  // The pair is the step's serial and the node's index within that step.
  return std::pair{s->serial, id - s->first_id};
}

std::vector<std::int64_t> NodeLog::inputs_of(std::int64_t id) const {
  std::shared_lock lock(mutex_);
  std::vector<std::int64_t> out;
  const Step* s = step_of(id);
  if (!s || id - s->first_id < dropped_of(*s)) return out;
  for_each_input(*s, id - s->first_id, [&](std::uint32_t, std::int64_t in) { out.push_back(in); });
  return out;
}

std::vector<std::int64_t> NodeLog::ids_with_word(std::uint32_t word) const {
  std::shared_lock lock(mutex_);
  std::vector<std::int64_t> out;
  // A linear scan over every held node. Ids come out in ascending order.
  for (const Step& s : steps_) {
    for (std::int64_t i = dropped_of(s); i < s.count; ++i) {
      if (s.words[static_cast<std::size_t>(i)] == word) out.push_back(s.first_id + i);
    }
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> NodeLog::held_spans() const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const Step& s : steps_) {
    // Each step gives a half-open range of held ids. Example: [0,5) with 2 dropped followed by
    // [5,8) merges into one span [2,8).
    const std::int64_t start = s.first_id + dropped_of(s), stop = s.first_id + s.count;
    if (start >= stop) continue;
    if (!out.empty() && out.back().second == start) {
      out.back().second = stop;
    } else {
      out.emplace_back(start, stop);
    }
  }
  return out;
}

Ancestry NodeLog::ancestors(std::int64_t root) const {
  std::shared_lock lock(mutex_);
  Ancestry a;
  std::unordered_set<std::int64_t> visited;
  std::deque<std::int64_t> queue{root};
  while (!queue.empty()) {
    const std::int64_t id = queue.front();
    queue.pop_front();
    // The visited check is at pop time, so an id queued twice is expanded only once.
    if (!visited.insert(id).second) continue;
    const Step* s = step_of(id);
    // Unknown or dropped ids are skipped, so a dropped root gives an empty result.
    if (!s || id - s->first_id < dropped_of(*s)) continue;
    a.nodes.push_back(id);
    for_each_input(*s, id - s->first_id, [&](std::uint32_t pos, std::int64_t in) {
      // The edge is recorded before the input is checked, so edge_source can name ids that never
      // appear in nodes.
      a.edge_source.push_back(in);
      a.edge_target.push_back(id);
      a.edge_position.push_back(pos);
      if (!visited.contains(in)) queue.push_back(in);
    });
  }
  return a;
}

LogStats NodeLog::stats() const {
  std::shared_lock lock(mutex_);
  LogStats st;
  st.held = counts_.held();
  st.sources = counts_.sources;
  WordSet words;
  std::vector<std::pair<std::uint32_t, std::int64_t>>& ops = st.op_counts;
  for (const Step& s : steps_) {
    const std::int64_t first = dropped_of(s);
    if (first >= s.count) continue;
    const std::int64_t held = s.count - first;
    std::uint32_t last = 0;
    bool have_last = false;
    for (std::int64_t i = first; i < s.count; ++i) {
      const std::uint32_t w = s.words[static_cast<std::size_t>(i)];
      // flagged counts each held node of a protected step and each held node whose word has
      // kTaintBit set.
      if (s.is_protected || (w & kTaintBit)) ++st.flagged;
      // A run of equal words inserts only once. The set would reject the repeats anyway, and this
      // saves the probes.
      if (!have_last || w != last) words.insert(w);
      last = w;
      have_last = true;
    }
    if (s.kind != NodeKind::Source) {
      // op_counts is a small vector searched linearly. It sums held nodes per op over non-source
      // steps only.
      auto it = std::find_if(ops.begin(), ops.end(), [&](const auto& e) { return e.first == s.op; });
      if (it == ops.end()) {
        ops.emplace_back(s.op, held);
      } else {
        it->second += held;
      }
    }
  }
  st.unique_words = static_cast<std::int64_t>(words.size());
  return st;
}

Distinct NodeLog::distinct(std::size_t first_step, std::size_t stop_step) const {
  std::shared_lock lock(mutex_);
  Distinct d;
  WordSet words;
  FlatSet<WordEdge, EdgeHash> edges;
  // A parent's step, remembered: the inputs of a step mostly fall in one other step.
  const Step* cached = nullptr;
  // Returns false when the parent is unknown or dropped, so that edge is left out. cached spares a
  // binary search while consecutive inputs stay in one step.
  auto parent_word = [&](std::int64_t id, std::uint32_t& out) {
    if (!cached || id < cached->first_id || id >= cached->first_id + cached->count) {
      cached = step_of(id);
      if (!cached) return false;
    }
    const std::int64_t pos = id - cached->first_id;
    if (pos < dropped_of(*cached)) return false;
    out = cached->words[static_cast<std::size_t>(pos)];
    return true;
  };
  // The last edge seen at each of the first few positions: runs of equal edges skip the set.
  constexpr std::uint32_t kRemembered = 4;
  // The first kRemembered positions keep their last edge. An equal edge was already inserted, so
  // skipping it changes nothing. Higher positions always go through the set.
  WordEdge last_edge[kRemembered]{};
  bool have_edge[kRemembered]{};

  auto begin = std::lower_bound(steps_.begin(), steps_.end(), first_step,
                                [](const Step& s, std::size_t v) { return s.serial < v; });
  // Covers steps whose serial lies in [first_step, stop_step). Removed serials are simply absent.
  for (auto it = begin; it != steps_.end() && it->serial < stop_step; ++it) {
    const Step& s = *it;
    const std::int64_t first = dropped_of(s);
    std::uint32_t last = 0;
    bool have_last = false;
    for (std::int64_t i = first; i < s.count; ++i) {
      const std::uint32_t w = s.words[static_cast<std::size_t>(i)];
      // node_ids gets the first held id seen for each new word, in step and id order.
      if ((!have_last || w != last) && words.insert(w)) {
        d.node_words.push_back(w);
        d.node_ids.push_back(s.first_id + i);
      }
      last = w;
      have_last = true;
      for_each_input(s, i, [&](std::uint32_t pos, std::int64_t in) {
        std::uint32_t pw = 0;
        // Each distinct (parent word, child word, position) edge is emitted once, in the order
        // first seen.
        if (!parent_word(in, pw)) return;
        const WordEdge e{pw, w, pos};
        if (pos < kRemembered) {
          if (have_edge[pos] && e == last_edge[pos]) return;
          last_edge[pos] = e;
          have_edge[pos] = true;
        }
        if (edges.insert(e)) {
          d.edge_parent.push_back(pw);
          d.edge_child.push_back(w);
          d.edge_position.push_back(pos);
        }
      });
    }
  }
  return d;
}

}  // namespace korval
