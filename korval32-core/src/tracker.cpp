#include "tracker.hpp"

#include <algorithm>
#include <bit>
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

// ---- aggregate -------------------------------------------------------------------------------
//
// Every word of a call is read before any result is encoded, so the call reads its words as the
// registry stood when it began: a dense word it does not hold stays a word of no pairs even if
// a result of this call takes its signature. Results are then encoded in group order.

// The distinct pair sets an aggregate meets, each stored once: the ids of all of them in one
// pool, found again by a hash of their ids. A set's stamp is the last group (plus one) that took
// its ids, so that a group takes each set once however many of its rows name it.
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

// What an aggregate reads from a nonzero word besides taint and depth: its pair set (an id in
// the PairSetTable), entity and chain. The pair set of an exact word depends only on its mode
// and pair field, so those bits alone key the cache and a column's words, however many entity
// and chain bits they differ in, share a few entries; entity and chain come from the word's
// bits. A dense word is looked up in the registry once while its entry stays in the cache.
class WordFacts {
 public:
  struct Facts {
    std::uint32_t set;
    std::uint32_t entity;
    std::uint32_t chain;
  };

  WordFacts(const DenseRegistry& dense, DenseRegistry::Memo& memo, PairSetTable& sets,
            std::size_t expected)
      : dense_(dense), memo_(memo), sets_(sets) {
    unsigned bits = 6;
    while (bits < 14 && (std::size_t{1} << bits) < expected) ++bits;
    slots_.assign(std::size_t{1} << bits, Slot{kEmpty, 0, 0, 0});
    shift_ = 32 - bits;
  }

  Facts get(std::uint32_t w) {
    const Mode mode = mode_of(w);
    const std::uint32_t key = mode == Mode::Dense ? w : w & kPairKey[static_cast<int>(mode)];
    Slot& slot = slots_[(key * 0x9E3779B1u) >> shift_];
    if (slot.key != key) fill(slot, key);
    switch (mode) {
      case Mode::Single: return {slot.set, (w >> 8) & 0xFFu, w & 0xFFu};
      case Mode::Two: return {slot.set, (w >> 4) & 0x1Fu, w & 0xFu};
      case Mode::Three: return {slot.set, 0, 0};
      case Mode::Dense: break;
    }
    return {slot.set, slot.entity, slot.chain};
  }

 private:
  // Mode and pair field of an exact word, by mode; taint, depth, entity and chain are left out.
  static constexpr std::uint32_t kPairKey[3] = {0xC3FF0000u, 0xC3FFFE00u, 0xC3FFFFFEu};
  // No key has depth bits without mode bits: an exact key has no depth bits, a dense one has
  // mode 11.
  static constexpr std::uint32_t kEmpty = DEPTH_MASK;

  struct Slot {
    std::uint32_t key;
    std::uint32_t set;
    std::uint32_t entity;  // of a dense word
    std::uint32_t chain;   // of a dense word
  };

  void fill(Slot& slot, std::uint32_t key) {
    slot.entity = 0;
    slot.chain = 0;
    if (mode_of(key) != Mode::Dense) {
      ExactWord x;
      decode_exact(key, x);
      slot.set = sets_.intern(x.ids, x.n);
    } else if (dense_.lookup(key & PAYLOAD_MASK, pairs_, slot.entity, slot.chain, &memo_)) {
      slot.set = sets_.intern(pairs_.data(), static_cast<std::uint32_t>(pairs_.size()));
    } else {
      slot.set = sets_.intern(nullptr, 0);  // a signature the registry does not hold: no pairs
    }
    slot.key = key;
  }

  const DenseRegistry& dense_;
  DenseRegistry::Memo& memo_;
  PairSetTable& sets_;
  std::vector<Slot> slots_;
  unsigned shift_ = 26;
  PairSet pairs_;  // reused for every dense word
};

#if defined(__GNUC__)
#define KORVAL_PREFETCH_FOR_WRITE(p) __builtin_prefetch((p), 1)
#else
#define KORVAL_PREFETCH_FOR_WRITE(p) ((void)(p))
#endif

// A group's word before it is encoded.
struct Reduced {
  std::uint32_t entity;
  std::uint16_t chain;   // the low 16 bits, all that a result of any width keeps
  std::uint16_t header;  // kHeld, and the taint bit and the highest depth, as in a word >> 16
};
constexpr std::uint16_t kHeld = 0x8000;  // the group holds a nonzero word

void reduce_word(Reduced& r, std::uint32_t w, std::uint32_t entity, std::uint32_t chain) noexcept {
  const auto header = static_cast<std::uint16_t>(w >> 16);
  constexpr std::uint16_t depth = DEPTH_MASK >> 16, taint = TAINT_MASK >> 16;
  r.entity ^= entity;
  r.chain = static_cast<std::uint16_t>(r.chain ^ chain);
  r.header = static_cast<std::uint16_t>(std::max<std::uint16_t>(r.header & depth, header & depth) |
                                        ((r.header | header) & taint) | kHeld);
}

// Encodes a reduced group of the ascending ids `ids`.
std::uint32_t encode_reduced(const Reduced& r, const PairId* ids, std::size_t n, std::uint32_t op,
                             DenseRegistry& dense, DenseRegistry::Memo& memo, PairSet& scratch) {
  const std::uint32_t chain = (op + static_cast<std::uint32_t>(r.chain) * 31u) & chain_mask(n);
  const std::uint32_t depth = detail::next_depth((r.header & (DEPTH_MASK >> 16)) >> (DEPTH_SHIFT - 16));
  const bool taint = (r.header & (TAINT_MASK >> 16)) != 0;
  if (n <= 3) return encode_exact(ids, n, r.entity, chain, taint, depth);
  scratch.assign(ids, n);
  return encode_dense(scratch, r.entity, chain, taint, depth, dense, &memo);
}

[[noreturn]] void bad_group(std::int64_t g, std::size_t row, std::size_t n_groups) {
  throw InvalidArgument("group code " + std::to_string(g) + " at row " + std::to_string(row) +
                        " is not below n_groups (" + std::to_string(n_groups) + ")");
}

// The one-pass route, for calls whose words name at most 64 distinct pair ids, which is nearly
// every column: each id gets a bit, each group a 64-bit mask of the ids it holds, and every row
// is folded into its group's accumulator in one pass over the rows. Returns false, having
// changed nothing outside its own state, on meeting a 65th id.
bool aggregate_by_masks(DenseRegistry& dense, DenseRegistry::Memo& memo, PairSetTable& sets,
                        WordFacts& facts, std::span<const std::uint32_t> words,
                        std::span<const std::int64_t> groups, std::uint32_t op,
                        std::span<std::uint32_t> out) {
  const std::size_t n_groups = out.size();
  struct Group {
    std::uint64_t mask;
    Reduced r;
  };
  std::vector<Group> state(n_groups, Group{0, {0, 0, 0}});
  std::vector<std::uint64_t> set_masks;  // by set id
  std::vector<std::uint8_t> bit_of;      // by pair id: its bit + 1, 0 if it has none yet
  PairId id_of[64];                      // by bit
  unsigned n_bits = 0;

  std::uint32_t last_word = 0;
  WordFacts::Facts f{0, 0, 0};
  // Rows reach their groups in no order: ask for the accumulator of a row some way ahead, so that
  // its cache miss overlaps the work on the rows before it.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i + kAhead < words.size()) {
      const auto ahead = static_cast<std::uint64_t>(groups[i + kAhead]);
      if (ahead < n_groups) KORVAL_PREFETCH_FOR_WRITE(&state[ahead]);
    }
    const std::int64_t g = groups[i];
    if (g < 0) continue;
    if (static_cast<std::uint64_t>(g) >= n_groups) bad_group(g, i, n_groups);
    const std::uint32_t w = words[i];
    if (w == 0) continue;
    if (w != last_word) {
      f = facts.get(w);
      last_word = w;
      while (set_masks.size() <= f.set) {  // the masks of sets met since the last one
        const PairSetTable::Entry& e = sets[static_cast<std::uint32_t>(set_masks.size())];
        std::uint64_t mask = 0;
        for (std::uint32_t k = 0; k < e.size; ++k) {
          const PairId id = sets.ids(e)[k];
          if (bit_of.empty()) bit_of.assign(std::size_t{1} << 16, 0);
          if (bit_of[id] == 0) {
            if (n_bits == 64) return false;
            id_of[n_bits] = id;
            bit_of[id] = static_cast<std::uint8_t>(++n_bits);
          }
          mask |= std::uint64_t{1} << (bit_of[id] - 1);
        }
        set_masks.push_back(mask);
      }
    }
    Group& s = state[static_cast<std::size_t>(g)];
    s.mask |= set_masks[f.set];
    reduce_word(s.r, w, f.entity, f.chain);
  }

  // Bits in ascending order of their ids, so that a mask reads out its ids in order.
  unsigned order[64];
  for (unsigned b = 0; b < n_bits; ++b) order[b] = b;
  std::sort(order, order + n_bits, [&](unsigned x, unsigned y) { return id_of[x] < id_of[y]; });
  unsigned rank[64];
  for (unsigned k = 0; k < n_bits; ++k) rank[order[k]] = k;

  PairSet scratch;
  PairId ids[64];
  for (std::size_t g = 0; g < n_groups; ++g) {
    const Group& s = state[g];
    if ((s.r.header & kHeld) == 0) {
      out[g] = 0;
      continue;
    }
    std::uint64_t ranked = 0;
    for (std::uint64_t m = s.mask; m != 0; m &= m - 1) {
      ranked |= std::uint64_t{1} << rank[std::countr_zero(m)];
    }
    std::size_t n = 0;
    for (std::uint64_t m = ranked; m != 0; m &= m - 1) ids[n++] = id_of[order[std::countr_zero(m)]];
    out[g] = encode_reduced(s.r, ids, n, op, dense, memo, scratch);
  }
  return true;
}

// The route for any number of distinct ids, in four passes: count each group's nonzero words,
// gather them into one bucket per group, reduce each bucket (a bucket takes each distinct pair
// set once, uniting them in a bitset of all 16-bit ids), then encode the groups in order.
// Memory is one word per counted row and a few words per group, whatever the words hold.
template <class Offset>
void aggregate_by_buckets(DenseRegistry& dense, DenseRegistry::Memo& memo, PairSetTable& sets,
                          WordFacts& facts, std::span<const std::uint32_t> words,
                          std::span<const std::int64_t> groups, std::uint32_t op,
                          std::span<std::uint32_t> out) {
  const std::size_t rows = words.size();
  const std::size_t n_groups = out.size();
  std::vector<Offset> end(n_groups, 0);  // each group's count, then where its bucket ends
  for (std::size_t i = 0; i < rows; ++i) {
    const std::int64_t g = groups[i];
    if (g < 0) continue;
    if (static_cast<std::uint64_t>(g) >= n_groups) bad_group(g, i, n_groups);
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

  struct Group {
    std::uint32_t set;  // the union's id in `sets`
    Reduced r;
  };
  std::vector<Group> reduced(n_groups, Group{0, {0, 0, 0}});
  std::vector<std::uint64_t> seen(std::size_t{1} << (16 - 6), 0);  // one bit per 16-bit id
  std::vector<PairId> touched;  // the ids whose bits are set in `seen`
  auto take = [&](std::uint32_t set) {
    const PairSetTable::Entry& e = sets[set];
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
    Group& s = reduced[g];
    std::uint32_t n_sets = 0;
    std::uint32_t last_word = 0;
    WordFacts::Facts f{0, 0, 0};
    for (Offset j = first; j < stop; ++j) {
      const std::uint32_t w = bucketed[j];
      if (w != last_word) {
        f = facts.get(w);
        last_word = w;
      }
      reduce_word(s.r, w, f.entity, f.chain);
      PairSetTable::Entry& e = sets[f.set];
      if (e.stamp == g + 1) continue;
      e.stamp = g + 1;
      // One set needs no union; the second one starts the bitset, with the first.
      if (++n_sets == 1) {
        s.set = f.set;
        continue;
      }
      if (n_sets == 2) take(s.set);
      take(f.set);
    }
    if (n_sets < 2) continue;
    std::sort(touched.begin(), touched.end());
    s.set = sets.intern(touched.data(), static_cast<std::uint32_t>(touched.size()));
    for (PairId id : touched) seen[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
    touched.clear();
  }

  PairSet scratch;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const Group& s = reduced[g];
    if ((s.r.header & kHeld) == 0) {
      out[g] = 0;
      continue;
    }
    const PairSetTable::Entry& e = sets[s.set];
    out[g] = encode_reduced(s.r, sets.ids(e), e.size, op, dense, memo, scratch);
  }
}

}  // namespace

void Tracker::aggregate(std::span<const std::uint32_t> words, std::span<const std::int64_t> groups,
                        std::uint32_t op, std::span<std::uint32_t> out) {
  if (words.size() != groups.size()) {
    throw InvalidArgument("words and groups differ in length (" + std::to_string(words.size()) +
                          " and " + std::to_string(groups.size()) + ")");
  }
  DenseRegistry::Memo memo(out.size());
  PairSetTable sets;
  WordFacts facts(dense_, memo, sets, words.size());
  if (aggregate_by_masks(dense_, memo, sets, facts, words, groups, op, out)) return;
  // More than 64 ids. Narrow offsets keep the per-group counts small in cache; they hold any
  // row count below 2^32.
  if (words.size() <= std::numeric_limits<std::uint32_t>::max()) {
    aggregate_by_buckets<std::uint32_t>(dense_, memo, sets, facts, words, groups, op, out);
  } else {
    aggregate_by_buckets<std::uint64_t>(dense_, memo, sets, facts, words, groups, op, out);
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
