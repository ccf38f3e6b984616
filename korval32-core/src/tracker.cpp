#include "tracker.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace korval {

Tracker::Tracker() : Tracker(DenseRegistry::kSignatureBits) {}

Tracker::Tracker(unsigned dense_signature_bits) : dense_(dense_signature_bits) {
  names_.reserve(MAX_PAIRS);
  protected_pairs_.reserve(MAX_PAIRS);
}

PairId Tracker::register_pair(std::string_view table, std::string_view column, bool protect) {
  std::pair<std::string, std::string> key{std::string(table), std::string(column)};
  PairId id;
  if (const auto it = ids_.find(key); it != ids_.end()) {
    id = it->second;
  } else {
    if (names_.size() >= MAX_PAIRS) {
      throw InternalError("Cannot register more than " + std::to_string(MAX_PAIRS) + " pairs");
    }
    id = static_cast<PairId>(names_.size());
    // Insert into the map first: if it throws, nothing has changed; the vectors have their
    // room reserved and cannot throw.
    ids_.emplace(key, id);
    names_.push_back(PairName{std::move(key.first), std::move(key.second)});
    protected_pairs_.push_back(false);
  }
  if (protect) protected_pairs_[id] = true;
  return id;
}

std::vector<PairId> Tracker::register_table(std::string_view table,
                                            const std::vector<std::string>& columns,
                                            bool protect) {
  std::vector<PairId> out;
  out.reserve(columns.size());
  for (const std::string& column : columns) out.push_back(register_pair(table, column, protect));
  return out;
}

const PairName* Tracker::name_of(std::uint32_t id) const noexcept {
  return id < names_.size() ? &names_[id] : nullptr;
}

std::optional<PairId> Tracker::get_id(std::string_view table, std::string_view column) const {
  const auto it = ids_.find({std::string(table), std::string(column)});
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

void Tracker::mark_table_protected(std::string_view table) {
  protected_tables_.emplace(table);
}

bool Tracker::is_protected(std::string_view table, const std::string_view* column) const {
  if (protected_tables_.count(std::string(table)) != 0) return true;
  if (column == nullptr) return false;
  const auto id = get_id(table, *column);
  return id && protected_pairs_[*id];
}

std::uint32_t Tracker::encode(std::span<const PairId> ids, std::uint32_t entity,
                              std::uint32_t chain, bool taint, std::uint32_t depth) {
  const PairSet pairs = PairSet::from_unsorted(ids.data(), ids.size());
  return encode_dense(pairs, entity, chain, taint, depth, dense_);
}

std::uint32_t Tracker::combine_slow(std::uint32_t a, std::uint32_t b, std::uint32_t op,
                                    DenseRegistry::Memo* memo) {
  DecodedWord x, y;
  korval::decode(a, dense_, x, memo);
  korval::decode(b, dense_, y, memo);
  PairSet pairs;
  set_union(x.pairs, y.pairs, pairs);
  const std::uint32_t entity = x.entity ^ y.entity;
  const std::uint32_t chain = (op + (x.chain ^ y.chain) * 31u) & chain_mask(pairs.size());
  const std::uint32_t depth = detail::next_depth(std::max(x.depth, y.depth));
  return encode_dense(pairs, entity, chain, x.taint || y.taint, depth, dense_, memo);
}

std::uint32_t Tracker::update_chain_slow(std::uint32_t w, std::uint32_t op,
                                         DenseRegistry::Memo* memo) {
  DecodedWord x;
  korval::decode(w, dense_, x, memo);
  const std::uint32_t chain = (op + x.chain * 31u) & chain_mask(x.pairs.size());
  return encode_dense(x.pairs, x.entity, chain, x.taint, detail::next_depth(x.depth), dense_,
                      memo);
}

bool Tracker::contains(std::uint32_t w, std::uint32_t pair_id) const {
  if (pair_id > 0xFFFFu) return false;
  return decode(w).pairs.contains(static_cast<PairId>(pair_id));
}

bool Tracker::has_protected(std::uint32_t w) const {
  const DecodedWord d = decode(w);
  return std::any_of(d.pairs.begin(), d.pairs.end(),
                     [&](PairId id) { return id < names_.size() && protected_pairs_[id]; });
}

std::vector<const PairName*> Tracker::explain(std::uint32_t w) const {
  const DecodedWord d = decode(w);
  std::vector<const PairName*> out;
  out.reserve(d.pairs.size());
  for (PairId id : d.pairs) {
    if (const PairName* name = name_of(id)) out.push_back(name);
  }
  return out;
}

namespace {

// The loops over runs of mode-00 words have no branches; on x86-64 they are also built for AVX2
// (eight words a step, with the 32-bit multiply and unsigned min/max the baseline lacks) and
// the best version is picked when the module loads. Both versions compute the same integers.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#define KORVAL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KORVAL_CLONES
#endif

KORVAL_CLONES void combine_single_run(const std::uint32_t* a, const std::uint32_t* b,
                                      std::uint32_t op, std::uint32_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = detail::combine_single(a[i], b[i], op);
}

KORVAL_CLONES void update_chain_single_run(const std::uint32_t* in, std::uint32_t op,
                                           std::uint32_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = detail::update_chain_single(in[i], op);
}

// Runs of this many words are checked for mode 00 and then taken in one branch-free loop.
constexpr std::size_t kRun = 512;

// Splits [0, n) into runs: a run whose words' OR (`bits(i)` per element) has no mode bits goes
// to `single(start, length)`, any other run element by element to `general(i)`.
template <class Bits, class Single, class General>
void by_runs(std::size_t n, Bits bits, Single single, General general) {
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t end = std::min(n, start + kRun);
    std::uint32_t modes = 0;
    for (std::size_t i = start; i < end; ++i) modes |= bits(i);
    if ((modes & MODE_MASK) == 0) {
      single(start, end - start);
    } else {
      for (std::size_t i = start; i < end; ++i) general(i);
    }
  }
}

}  // namespace

void Tracker::combine_batch(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                            std::uint32_t op, std::span<std::uint32_t> out) {
  const std::size_t n = std::min({a.size(), b.size(), out.size()});
  DenseRegistry::Memo memo(n);
  by_runs(
      n, [&](std::size_t i) { return a[i] | b[i]; },
      [&](std::size_t start, std::size_t len) {
        combine_single_run(&a[start], &b[start], op, &out[start], len);
      },
      [&](std::size_t i) { out[i] = combine(a[i], b[i], op, &memo); });
}

void Tracker::update_chain_batch(std::span<const std::uint32_t> in, std::uint32_t op,
                                 std::span<std::uint32_t> out) {
  const std::size_t n = std::min(in.size(), out.size());
  DenseRegistry::Memo memo(n);
  by_runs(
      n, [&](std::size_t i) { return in[i]; },
      [&](std::size_t start, std::size_t len) {
        update_chain_single_run(&in[start], op, &out[start], len);
      },
      [&](std::size_t i) { out[i] = update_chain(in[i], op, &memo); });
}

namespace {

// The distinct pair sets that an aggregate's words name, each stored once: the ids of all of them
// in one pool, found again by a hash of their ids. A set's stamp is the last group (plus one)
// that took its ids, so that a group takes each set once however many of its rows name it.
class PairSetTable {
 public:
  struct Entry {
    std::size_t offset;  // of the first id in the pool
    std::uint32_t size;
    std::uint32_t hash;
    std::size_t stamp;
  };

  // The id of the set of `n` ascending distinct ids, stored if it is new.
  std::uint32_t intern(const PairId* ids, std::uint32_t n) {
    const std::uint32_t h = hash_of(ids, n);
    if (2 * (entries_.size() + 1) > index_.size()) grow();
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = index_[i];
      if (slot == 0) {
        const auto id = static_cast<std::uint32_t>(entries_.size());
        const std::size_t offset = pool_.size();
        pool_.insert(pool_.end(), ids, ids + n);
        entries_.push_back({offset, n, h, 0});
        index_[i] = id + 1;
        return id;
      }
      const Entry& e = entries_[slot - 1];
      if (e.hash == h && e.size == n && std::equal(ids, ids + n, pool_.data() + e.offset)) {
        return slot - 1;
      }
    }
  }

  Entry& operator[](std::uint32_t id) noexcept { return entries_[id]; }
  const PairId* ids(const Entry& e) const noexcept { return pool_.data() + e.offset; }

 private:
  static std::uint32_t hash_of(const PairId* ids, std::uint32_t n) noexcept {
    std::uint32_t h = 0x811C9DC5u ^ n;
    for (std::uint32_t i = 0; i < n; ++i) h = (h ^ ids[i]) * 0x01000193u;
    return fmix32(h);
  }

  // Doubles the index (at most half full, so probes stay short).
  void grow() {
    std::vector<std::uint32_t> bigger(index_.empty() ? 64 : 2 * index_.size(), 0);
    const std::size_t mask = bigger.size() - 1;
    for (std::size_t id = 0; id < entries_.size(); ++id) {
      std::size_t i = entries_[id].hash & mask;
      while (bigger[i] != 0) i = (i + 1) & mask;
      bigger[i] = static_cast<std::uint32_t>(id + 1);
    }
    index_.swap(bigger);
  }

  std::vector<PairId> pool_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> index_;  // set id + 1 by hash, open addressing; 0: empty
};

// What an aggregate reads from a nonzero word besides its header: its pair set (an id in the
// PairSetTable), entity and chain, decoded once per distinct word while it stays in a small
// direct-mapped cache. A column usually holds few distinct words, so most rows are a hit.
class WordFacts {
 public:
  struct Facts {
    std::uint32_t word;  // 0: an empty slot (the word 0 is never looked up)
    std::uint32_t set;
    std::uint32_t entity;
    std::uint32_t chain;
  };

  WordFacts(const DenseRegistry& dense, DenseRegistry::Memo& memo, PairSetTable& sets,
            std::size_t expected)
      : dense_(dense), memo_(memo), sets_(sets) {
    unsigned bits = 6;
    while (bits < 16 && (std::size_t{1} << bits) < expected) ++bits;
    slots_.assign(std::size_t{1} << bits, Facts{0, 0, 0, 0});
    shift_ = 32 - bits;
  }

  Facts get(std::uint32_t w) {
    Facts& slot = slots_[(w * 0x9E3779B1u) >> shift_];
    if (slot.word == w) return slot;
    Facts f{w, 0, 0, 0};
    if (mode_of(w) != Mode::Dense) {
      ExactWord x;
      decode_exact(w, x);
      f.set = sets_.intern(x.ids, x.n);
      f.entity = x.entity;
      f.chain = x.chain;
    } else if (dense_.lookup(w & PAYLOAD_MASK, pairs_, f.entity, f.chain, &memo_)) {
      f.set = sets_.intern(pairs_.data(), static_cast<std::uint32_t>(pairs_.size()));
    } else {
      // A signature the registry does not hold: no pairs, entity 0, chain 0. Not remembered,
      // since a later group's result may still take that signature, and a word is read as the
      // registry stands when its group is reached.
      f.set = sets_.intern(nullptr, 0);
      return f;
    }
    slot = f;
    return f;
  }

 private:
  const DenseRegistry& dense_;
  DenseRegistry::Memo& memo_;
  PairSetTable& sets_;
  std::vector<Facts> slots_;
  unsigned shift_ = 26;
  PairSet pairs_;  // reused for every dense word
};

// The aggregate in three passes over the rows: count each group's nonzero words (checking every
// group code first, so that a bad one changes nothing), gather the words into one bucket per
// group, then reduce each bucket in group order. Memory is one word per counted row and one
// Offset per group, whatever the words hold; a bucket takes each distinct pair set once.
template <class Offset>
void aggregate_rows(DenseRegistry& dense, std::span<const std::uint32_t> words,
                    std::span<const std::int64_t> groups, std::uint32_t op,
                    std::span<std::uint32_t> out) {
  const std::size_t rows = words.size();
  const std::size_t n_groups = out.size();
  std::vector<Offset> end(n_groups, 0);  // each group's count, then where its bucket ends
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t g = groups[i];
    if (g < 0) continue;
    if (static_cast<std::uint64_t>(g) >= n_groups) {
      throw InvalidArgument("group code " + std::to_string(g) + " at row " + std::to_string(i) +
                            " is not below n_groups (" + std::to_string(n_groups) + ")");
    }
    end[static_cast<std::size_t>(g)] += words[i] != 0;
  }
  Offset total = 0;
  for (Offset& e : end) {
    const Offset count = e;
    e = total;
    total += count;
  }
  std::vector<std::uint32_t> bucketed(total);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t g = groups[i];
    const std::uint32_t w = words[i];
    if (w == 0 || g < 0 || static_cast<std::uint64_t>(g) >= n_groups) continue;
    Offset& pos = end[static_cast<std::size_t>(g)];
    // Always true for the rows counted above; checked all the same, so that inputs changed
    // since the count (by a thread writing to them meanwhile) can never write past the buffer.
    if (pos < total) bucketed[pos++] = w;
  }

  DenseRegistry::Memo memo(n_groups);
  PairSetTable sets;
  WordFacts facts(dense, memo, sets, total);
  std::vector<std::uint64_t> seen(std::size_t{1} << (16 - 6), 0);  // one bit per 16-bit id
  std::vector<PairId> touched;  // the ids whose bits are set in `seen`
  PairSet pairs;                // reused for every dense result
  auto take = [&](const PairSetTable::Entry& e) {
    const PairId* ids = sets.ids(e);
    for (std::uint32_t k = 0; k < e.size; ++k) {
      std::uint64_t& bits = seen[ids[k] >> 6];
      const std::uint64_t bit = std::uint64_t{1} << (ids[k] & 63);
      if ((bits & bit) == 0) {
        bits |= bit;
        touched.push_back(ids[k]);
      }
    }
  };

  for (std::size_t g = 0; g < n_groups; ++g) {
    const Offset first = g == 0 ? 0 : end[g - 1];
    const Offset stop = end[g];
    if (first >= stop) {
      out[g] = 0;
      continue;
    }
    std::uint32_t entity = 0, chain = 0, taint = 0, depth = 0;  // taint and depth as header bits
    std::uint32_t n_sets = 0, first_set = 0;
    WordFacts::Facts f{0, 0, 0, 0};
    for (Offset j = first; j < stop; ++j) {
      const std::uint32_t w = bucketed[j];
      if (w != f.word) f = facts.get(w);
      entity ^= f.entity;
      chain ^= f.chain;
      taint |= w & TAINT_MASK;
      depth = std::max(depth, w & DEPTH_MASK);
      PairSetTable::Entry& e = sets[f.set];
      if (e.stamp == g + 1) continue;
      e.stamp = g + 1;
      // One set needs no union; the second one starts the bitset, with the first.
      if (++n_sets == 1) {
        first_set = f.set;
        continue;
      }
      if (n_sets == 2) take(sets[first_set]);
      take(e);
    }
    const PairId* ids;
    std::size_t n;
    if (n_sets == 1) {
      ids = sets.ids(sets[first_set]);
      n = sets[first_set].size;
    } else {
      std::sort(touched.begin(), touched.end());
      ids = touched.data();
      n = touched.size();
    }
    const std::uint32_t c = (op + chain * 31u) & chain_mask(n);
    const std::uint32_t d = detail::next_depth(depth >> DEPTH_SHIFT);
    if (n <= 3) {
      out[g] = encode_exact(ids, n, entity, c, taint != 0, d);
    } else {
      pairs.assign(ids, n);
      out[g] = encode_dense(pairs, entity, c, taint != 0, d, dense, &memo);
    }
    for (PairId id : touched) seen[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
    touched.clear();
  }
}

}  // namespace

void Tracker::aggregate(std::span<const std::uint32_t> words, std::span<const std::int64_t> groups,
                        std::uint32_t op, std::span<std::uint32_t> out) {
  if (words.size() != groups.size()) {
    throw InvalidArgument("words and groups differ in length (" + std::to_string(words.size()) +
                          " and " + std::to_string(groups.size()) + ")");
  }
  // Narrow offsets keep the per-group counts small in cache; they hold any row count below 2^32.
  if (words.size() <= std::numeric_limits<std::uint32_t>::max()) {
    aggregate_rows<std::uint32_t>(dense_, words, groups, op, out);
  } else {
    aggregate_rows<std::uint64_t>(dense_, words, groups, op, out);
  }
}

void encode_source_column(PairId pair_id, std::span<const std::uint32_t> entity_hashes, bool taint,
                          std::span<std::uint32_t> out) noexcept {
  // encode_exact({pair_id}, entity & 0xFF, 0, taint, 0) with the constant part hoisted.
  const std::uint32_t base =
      make_header(Mode::Single, taint, 0) | (((static_cast<std::uint32_t>(pair_id) + 1) << 16) & PAYLOAD_MASK);
  const std::size_t n = std::min(entity_hashes.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = base | (entity_hashes[i] & 0xFFu) << 8;
}

void is_tainted_batch(std::span<const std::uint32_t> in, std::span<std::uint8_t> out) noexcept {
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((in[i] >> TAINT_SHIFT) & 1u);
}

// Risk of every word. On x86-64 the AVX2 build computes four words a step; the division is
// IEEE's, correctly rounded, so every build gives risk_score's doubles bit for bit.
KORVAL_CLONES void risk_score_batch(std::span<const std::uint32_t> in, std::span<double> out) noexcept {
  const std::size_t n = std::min(in.size(), out.size());
  const std::uint32_t* src = in.data();
  double* dst = out.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = src[i];
    const double taint = static_cast<double>((w >> TAINT_SHIFT) & 1u);
    dst[i] = taint / (1.0 + static_cast<double>((w >> DEPTH_SHIFT) & 7u));
  }
}

}  // namespace korval
