#include "tracker.hpp"

#include <algorithm>
#include <array>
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

void Tracker::adopt_dense(std::span<const SignedEntry> entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for (PairId id : entries[i].entry.pairs) {
      if (id < MAX_PAIRS) continue;
      std::string why = "pair id " + std::to_string(id) + " is outside the pair ids 0 to " +
                        std::to_string(MAX_PAIRS - 1);
      throw InvalidArgument(entries.size() > 1 ? "entry " + std::to_string(i) + ": " + why : why);
    }
  }
  dense_.adopt(entries);
}

void Tracker::adopt_dense(std::uint32_t signature, std::span<const PairId> pairs,
                          std::uint32_t entity, std::uint32_t chain) {
  const SignedEntry one{signature, {std::vector<PairId>(pairs.begin(), pairs.end()), entity, chain}};
  adopt_dense(std::span<const SignedEntry>(&one, 1));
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

// The results of one batch call's rows of the general rule, by their input words, so that a
// row whose words repeat an earlier row's takes its result without decoding them. Rows of one
// column share few distinct words (a derived word's entity is the XOR of its sources' entities,
// which cancel within a row), so nearly every row after the first few hundred is found here.
// Exact: a result is kept only when every dense input word was held by the registry when the
// row was computed; such a word decodes the same for the life of the registry, and encoding the
// same entry again gives the same signature. (A dense word the registry does not hold reads as
// no pairs until an entry takes its signature, so its rows are always computed.)
class ResultCache {
 public:
  explicit ResultCache(std::size_t rows) {
    while (bits_ < kMaxBits && (std::size_t{1} << bits_) < rows / 4) ++bits_;
  }

  // A key has two slots, side by side: the first free one (or the second) keeps it.
  bool find(std::uint32_t a, std::uint32_t b, std::uint32_t& r) const {
    if (!slots_) return false;
    const Slot* pair = &slots_[index(a, b)];
    for (int k = 0; k < 2; ++k) {
      if (pair[k].used && pair[k].a == a && pair[k].b == b) {
        r = pair[k].r;
        return true;
      }
    }
    return false;
  }

  void keep(std::uint32_t a, std::uint32_t b, std::uint32_t r) {
    if (!slots_) slots_ = std::make_unique<Slot[]>(std::size_t{2} << bits_);  // zeroed: unused
    Slot* pair = &slots_[index(a, b)];
    pair[pair[0].used ? 1 : 0] = {a, b, r, 1};
  }

 private:
  static constexpr unsigned kMaxBits = 13;
  struct Slot {
    std::uint32_t a, b, r, used;
  };
  std::size_t index(std::uint32_t a, std::uint32_t b) const noexcept {  // of the first slot
    const std::uint32_t h = (a * 0x9E3779B1u) ^ (b * 0x85EBCA77u + 0x68E31DA4u);
    return static_cast<std::size_t>((h ^ (h >> 15)) >> (32 - bits_)) * 2;
  }
  unsigned bits_ = 6;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace

bool Tracker::held(std::uint32_t w, DenseRegistry::Memo* memo) const {
  if (mode_of(w) != Mode::Dense) return true;
  PairSet pairs;
  std::uint32_t entity = 0, chain = 0;
  return dense_.lookup(w & PAYLOAD_MASK, pairs, entity, chain, memo);
}

void Tracker::combine_batch(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                            std::uint32_t op, std::span<std::uint32_t> out) {
  const std::size_t n = std::min({a.size(), b.size(), out.size()});
  DenseRegistry::Memo memo(n);
  ResultCache cache(n);
  by_runs(
      n, [&](std::size_t i) { return a[i] | b[i]; },
      [&](std::size_t start, std::size_t len) {
        combine_single_run(&a[start], &b[start], op, &out[start], len);
      },
      [&](std::size_t i) {
        const std::uint32_t x = a[i], y = b[i];
        std::uint32_t r;
        if (cache.find(x, y, r)) {
          out[i] = r;
          return;
        }
        r = combine(x, y, op, &memo);
        if (held(x, &memo) && held(y, &memo)) cache.keep(x, y, r);
        out[i] = r;
      });
}

void Tracker::update_chain_batch(std::span<const std::uint32_t> in, std::uint32_t op,
                                 std::span<std::uint32_t> out) {
  const std::size_t n = std::min(in.size(), out.size());
  DenseRegistry::Memo memo(n);
  ResultCache cache(n);
  by_runs(
      n, [&](std::size_t i) { return in[i]; },
      [&](std::size_t start, std::size_t len) {
        update_chain_single_run(&in[start], op, &out[start], len);
      },
      [&](std::size_t i) {
        const std::uint32_t w = in[i];
        std::uint32_t r;
        if (cache.find(w, 0, r)) {
          out[i] = r;
          return;
        }
        r = update_chain(w, op, &memo);
        if (held(w, &memo)) cache.keep(w, 0, r);
        out[i] = r;
      });
}

namespace {

// ---- aggregate -------------------------------------------------------------------------------
//
// Every word of a call is read before any result is encoded, so the call reads its words as the
// registry stood when it began: a dense word it does not hold stays a word of no pairs even if
// a result of this call takes its signature. Results are then encoded column by column, each in
// group order.

// The distinct pair sets an aggregate meets, each stored once: the ids of all of them in one
// pool, found again by a hash of their ids. A set's stamp names the last group of a bucketed pass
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
#define KORVAL_NOINLINE __attribute__((noinline))
#else
#define KORVAL_PREFETCH_FOR_WRITE(p) ((void)(p))
#define KORVAL_NOINLINE
#endif

// A group's word before it is encoded.
struct Reduced {
  std::uint32_t entity;
  std::uint16_t chain;   // the low 16 bits, all that a result of any width keeps
  std::uint16_t header;  // kHeld, and the taint bit and the highest depth, as in a word >> 16
};
constexpr std::uint16_t kHeld = kFoldHeld;  // the group holds a nonzero word
constexpr std::uint32_t kFoldDepth = DEPTH_MASK >> 16, kFoldTaint = TAINT_MASK >> 16;

// The header of a fold that takes in `header` (a fold's header, or a word >> 16): held, the
// higher depth, the taint of either.
constexpr std::uint32_t fold_header(std::uint32_t folded, std::uint32_t header) noexcept {
  return std::max(folded & kFoldDepth, header & kFoldDepth) | ((folded | header) & kFoldTaint) |
         kHeld;
}

void reduce_word(Reduced& r, std::uint32_t w, std::uint32_t entity, std::uint32_t chain) noexcept {
  r.entity ^= entity;
  r.chain = static_cast<std::uint16_t>(r.chain ^ chain);
  r.header = static_cast<std::uint16_t>(fold_header(r.header, w >> 16));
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

// A group on the one-pass route: the pair ids it holds, one bit each, and its fold.
struct MaskGroup {
  std::uint64_t mask;
  Reduced r;
};

// A group on the bucketed route: the id of its pair set in the PairSetTable, and its fold.
struct SetGroup {
  std::uint32_t set;
  Reduced r;
};

// The bits of the one-pass route: each distinct pair id met gets one, at most 64.
class IdBits {
 public:
  // The bit of `id`, given one if it has none yet; -1 when it has none and all 64 are taken.
  int bit(PairId id) {
    if (bit_of_.empty()) bit_of_.assign(std::size_t{1} << 16, 0);
    std::uint8_t& b = bit_of_[id];
    if (b == 0) {
      if (n_ == 64) return -1;
      id_of_[n_] = id;
      b = static_cast<std::uint8_t>(++n_);
    }
    return b - 1;
  }
  unsigned size() const noexcept { return n_; }
  // The ids by bit.
  const PairId* ids() const noexcept { return id_of_; }
  // Takes back the bits given after the first n.
  void truncate(unsigned n) noexcept {
    while (n_ > n) bit_of_[id_of_[--n_]] = 0;
  }

 private:
  std::vector<std::uint8_t> bit_of_;  // by pair id: its bit + 1, 0 if it has none
  PairId id_of_[64] = {};
  unsigned n_ = 0;
};

// A column's groups once every row is folded, on the route that took them.
struct FoldedColumn {
  bool by_masks = false;
  std::vector<MaskGroup> masks;
  PairId id_of[64] = {};  // the ids of the mask bits, by bit
  unsigned n_bits = 0;
  std::vector<SetGroup> sets;
};

// One aggregate call: the rows' group codes, the decoded facts of the words met so far, and the
// routes that fold rows into per-group state and encode the state.
class Aggregation {
 public:
  Aggregation(const DenseRegistry& dense, std::span<const std::int64_t> groups,
              std::size_t n_groups, std::size_t encodes)
      : memo_(encodes),
        facts_(dense, memo_, sets_, groups.size()),
        groups_(groups),
        n_groups_(n_groups) {}

  // Throws InvalidArgument for the first code of n_groups or more.
  void check_groups() const {
    for (std::size_t i = 0; i < groups_.size(); ++i) {
      const std::int64_t g = groups_[i];
      if (g >= 0 && static_cast<std::uint64_t>(g) >= n_groups_) bad_group(g, i, n_groups_);
    }
  }

  // The one-pass route, for words that name at most 64 distinct pair ids together with those
  // `bits` already holds, which is nearly every column: every row is folded into its group's
  // mask and accumulator in one pass over the rows. Returns false on meeting a 65th id, having
  // folded part of the rows into `state` and given bits to some of their ids.
  bool fold_masks(std::span<const std::uint32_t> words, IdBits& bits, std::vector<MaskGroup>& state) {
    // The 16-byte states of a few thousand groups stay in the first-level cache; past that, rows
    // reaching their groups in no order miss it, and asking ahead pays.
    constexpr std::size_t kCached = std::size_t{1} << 11;
    return n_groups_ <= kCached ? fold_masks_rows<false>(words, bits, state)
                                : fold_masks_rows<true>(words, bits, state);
  }

  // The route for any number of distinct ids, in three passes: count each group's nonzero words
  // of all the arrays, gather them into one bucket per group, and reduce each bucket into the
  // group's state, which holds what was folded before (a bucket takes each distinct pair set
  // once, uniting them in a bitset of all 16-bit ids). Memory is one word per counted row and one
  // offset per group, whatever the words hold.
  void fold_buckets(std::span<const std::span<const std::uint32_t>> arrays,
                    std::vector<SetGroup>& state) {
    // Narrow offsets keep the per-group counts small in cache; they hold any count below 2^32.
    std::size_t rows = 0;
    for (const auto& words : arrays) rows += words.size();
    if (rows <= std::numeric_limits<std::uint32_t>::max()) {
      fold_buckets_as<std::uint32_t>(arrays, state);
    } else {
      fold_buckets_as<std::uint64_t>(arrays, state);
    }
  }

  // The groups of the one-pass route, as the bucketed route holds them.
  std::vector<SetGroup> to_sets(const std::vector<MaskGroup>& state, const PairId* id_of,
                                unsigned n_bits) {
    std::vector<SetGroup> out(state.size(), SetGroup{0, {0, 0, 0}});
    MaskIds ids(id_of, n_bits);
    for (std::size_t g = 0; g < state.size(); ++g) {
      const MaskGroup& s = state[g];
      if ((s.r.header & kHeld) == 0) continue;
      const std::size_t n = ids.read(s.mask);
      out[g] = {sets_.intern(ids.ids(), static_cast<std::uint32_t>(n)), s.r};
    }
    return out;
  }

  // Every column's groups, from a copy of the keys' groups (folded once) with the column's rows
  // folded in; with no keys each column starts from empty groups. Every column is folded before
  // any is encoded. Throws InvalidArgument on a code of n_groups or more (checked all the same
  // when there are no columns).
  std::vector<FoldedColumn> fold_columns(std::span<const std::span<const std::uint32_t>> columns,
                                         std::span<const std::span<const std::uint32_t>> keys) {
    if (columns.empty()) {
      check_groups();
      return {};
    }
    // The keys once, on the one-pass route if it holds them.
    constexpr MaskGroup kNoMask{0, {0, 0, 0}};
    constexpr SetGroup kNoSet{0, {0, 0, 0}};
    IdBits bits;
    std::vector<MaskGroup> key_masks;
    bool keys_by_masks = true;
    if (!keys.empty()) {
      key_masks.assign(n_groups_, kNoMask);
      for (const auto& key : keys) {
        if (!fold_masks(key, bits, key_masks)) {
          keys_by_masks = false;
          break;
        }
      }
    }
    std::vector<SetGroup> key_sets;  // the keys' groups for the bucketed route, once one needs them
    bool have_key_sets = false;
    if (!keys_by_masks) {
      std::vector<MaskGroup>().swap(key_masks);
      key_sets.assign(n_groups_, kNoSet);
      fold_buckets(keys, key_sets);
      have_key_sets = true;
    }
    const unsigned key_bits = bits.size();

    std::vector<FoldedColumn> folded(columns.size());
    for (std::size_t c = 0; c < columns.size(); ++c) {
      FoldedColumn& f = folded[c];
      if (keys_by_masks) {
        if (keys.empty()) {
          f.masks.assign(n_groups_, kNoMask);
        } else {
          f.masks = key_masks;
        }
        const bool held = fold_masks(columns[c], bits, f.masks);
        f.n_bits = bits.size();
        std::copy(bits.ids(), bits.ids() + f.n_bits, f.id_of);
        bits.truncate(key_bits);  // the next column starts from the keys' bits
        if (held) {
          f.by_masks = true;
          continue;
        }
        std::vector<MaskGroup>().swap(f.masks);
        if (!have_key_sets) {
          if (keys.empty()) {
            key_sets.assign(n_groups_, kNoSet);
          } else {
            key_sets = to_sets(key_masks, bits.ids(), key_bits);
          }
          have_key_sets = true;
        }
      }
      f.sets = key_sets;
      fold_buckets({&columns[c], 1}, f.sets);
    }
    return folded;
  }

  // Calls held(g, reduced, ids, n) for every group that holds a nonzero word, with its n pair
  // ids ascending, and empty(g) for every other group, in group order.
  template <class Held, class Empty>
  void each_group(const FoldedColumn& column, Held held, Empty empty) {
    if (column.by_masks) {
      MaskIds ids(column.id_of, column.n_bits);
      for (std::size_t g = 0; g < n_groups_; ++g) {
        const MaskGroup& s = column.masks[g];
        if ((s.r.header & kHeld) == 0) {
          empty(g);
          continue;
        }
        const std::size_t n = ids.read(s.mask);
        held(g, s.r, ids.ids(), n);
      }
      return;
    }
    for (std::size_t g = 0; g < n_groups_; ++g) {
      const SetGroup& s = column.sets[g];
      if ((s.r.header & kHeld) == 0) {
        empty(g);
        continue;
      }
      const PairSetTable::Entry& e = sets_[s.set];
      held(g, s.r, sets_.ids(e), e.size);
    }
  }

  // Encodes every group in order into out, storing dense results in `dense`, the registry the
  // words were read against: 0 for a group that holds no nonzero word.
  void encode(const FoldedColumn& column, std::uint32_t op, DenseRegistry& dense,
              std::span<std::uint32_t> out) {
    PairSet scratch;
    each_group(
        column,
        [&](std::size_t g, const Reduced& r, const PairId* ids, std::size_t n) {
          out[g] = encode_reduced(r, ids, n, op, dense, memo_, scratch);
        },
        [&](std::size_t g) { out[g] = 0; });
  }

  // The column's groups as GroupFolds lays them out.
  GroupFolds export_folds(const FoldedColumn& column) {
    GroupFolds f;
    f.header.assign(n_groups_, 0);
    f.entity.assign(n_groups_, 0);
    f.chain.assign(n_groups_, 0);
    f.offsets.assign(n_groups_ + 1, 0);
    each_group(
        column,
        [&](std::size_t g, const Reduced& r, const PairId* ids, std::size_t n) {
          f.header[g] = r.header;
          f.entity[g] = r.entity;
          f.chain[g] = r.chain;
          f.ids.insert(f.ids.end(), ids, ids + n);
          f.offsets[g + 1] = static_cast<std::int64_t>(f.ids.size());
        },
        [&](std::size_t g) { f.offsets[g + 1] = static_cast<std::int64_t>(f.ids.size()); });
    return f;
  }

 private:
  // Reads the ids of a mask in ascending order. Most groups of a column hold the same ids, so
  // the last mask's ids are kept.
  class MaskIds {
   public:
    MaskIds(const PairId* id_of, unsigned n_bits) : id_of_(id_of) {
      // bits in ascending order of their ids, so that a mask reads out its ids in order
      for (unsigned b = 0; b < n_bits; ++b) order_[b] = b;
      std::sort(order_, order_ + n_bits, [&](unsigned x, unsigned y) { return id_of[x] < id_of[y]; });
      for (unsigned k = 0; k < n_bits; ++k) rank_[order_[k]] = k;
    }
    std::size_t read(std::uint64_t mask) {
      if (mask == last_ && n_ != kNone) return n_;
      std::uint64_t ranked = 0;
      for (std::uint64_t m = mask; m != 0; m &= m - 1) {
        ranked |= std::uint64_t{1} << rank_[std::countr_zero(m)];
      }
      n_ = 0;
      for (std::uint64_t m = ranked; m != 0; m &= m - 1) ids_[n_++] = id_of_[order_[std::countr_zero(m)]];
      last_ = mask;
      return n_;
    }
    const PairId* ids() const noexcept { return ids_; }

   private:
    static constexpr std::size_t kNone = 65;
    const PairId* id_of_;
    unsigned order_[64] = {};
    unsigned rank_[64] = {};
    PairId ids_[64] = {};
    std::uint64_t last_ = 0;
    std::size_t n_ = kNone;
  };

  // The mask of a pair set under `bits`, remembered for the rest of this pass; false on a 65th id.
  bool set_mask(std::uint32_t set, IdBits& bits, std::uint64_t& mask) {
    if (set < mask_pass_.size() && mask_pass_[set] == pass_) {
      mask = set_masks_[set];
      return true;
    }
    const PairSetTable::Entry& e = sets_[set];
    mask = 0;
    for (std::uint32_t k = 0; k < e.size; ++k) {
      const int b = bits.bit(sets_.ids(e)[k]);
      if (b < 0) return false;
      mask |= std::uint64_t{1} << b;
    }
    if (set >= mask_pass_.size()) {
      mask_pass_.resize(set + 1, 0);
      set_masks_.resize(set + 1, 0);
    }
    mask_pass_[set] = pass_;
    set_masks_[set] = mask;
    return true;
  }

  // The masks of mode-00 words by pair field, unset until met in the pass.
  static constexpr std::uint64_t kUnset = ~std::uint64_t{0};  // no single-pair mask has every bit

  // The mask of a mode-00 word's pair field met for the first time in the pass, or kUnset on a
  // 65th id. Results come back by value: an output the hot loop passed by address would have to
  // live in memory instead of a register.
  KORVAL_NOINLINE std::uint64_t single_mask(std::uint32_t pair_data, IdBits& bits) {
    const int b = bits.bit(static_cast<PairId>(pair_data - 1));
    if (b < 0) return kUnset;
    return single_masks_[pair_data] = std::uint64_t{1} << b;
  }

  // A word of two or more pairs, or a dense one, read through the cache of word facts: its
  // mask (kUnset on a 65th id), entity and chain.
  struct Other {
    std::uint64_t mask;
    std::uint32_t entity;
    std::uint32_t chain;
  };
  KORVAL_NOINLINE Other other_word(std::uint32_t w, IdBits& bits) {
    const WordFacts::Facts f = facts_.get(w);
    std::uint64_t mask = 0;
    if (!set_mask(f.set, bits, mask)) mask = kUnset;
    return {mask, f.entity, f.chain};
  }

  // Out of line, so that the loop has the registers to itself.
  template <bool kPrefetch>
  KORVAL_NOINLINE bool fold_masks_rows(std::span<const std::uint32_t> words, IdBits& bits,
                       std::vector<MaskGroup>& state) {
    ++pass_;
    // A mode-00 word's pair set is its pair field alone (id + 1, or 0 for none): its mask is
    // looked up by that field, and its entity and chain read from its bits. Other words go
    // through the cache of word facts.
    single_masks_.fill(kUnset);
    single_masks_[0] = 0;
    std::uint32_t last_word = 0;
    Other last{0, 0, 0};
    // Plain pointers in locals: stores to the groups cannot change them, so they stay in
    // registers.
    const std::int64_t* const codes = groups_.data();
    const std::uint32_t* const in = words.data();
    MaskGroup* const groups = state.data();
    std::uint64_t* const singles = single_masks_.data();
    constexpr std::size_t kAhead = 16;
    const std::size_t rows = words.size();
    const std::uint64_t n_groups = n_groups_;
    for (std::size_t i = 0; i < rows; ++i) {
      if constexpr (kPrefetch) {
        if (i + kAhead < rows) {
          const auto ahead = static_cast<std::uint64_t>(codes[i + kAhead]);
          if (ahead < n_groups) KORVAL_PREFETCH_FOR_WRITE(groups + ahead);
        }
      }
      const std::int64_t g = codes[i];
      if (static_cast<std::uint64_t>(g) >= n_groups) {
        if (g < 0) continue;
        bad_group(g, i, n_groups);
      }
      const std::uint32_t w = in[i];
      if (w == 0) continue;
      std::uint64_t mask;
      std::uint32_t entity, chain;
      if ((w & MODE_MASK) == 0) {
        const std::uint32_t pair_data = (w >> 16) & 0x3FFu;
        mask = singles[pair_data];
        if (mask == kUnset) {
          mask = single_mask(pair_data, bits);
          if (mask == kUnset) return false;
        }
        entity = (w >> 8) & 0xFFu;
        chain = w & 0xFFu;
      } else {
        if (w != last_word) {
          last = other_word(w, bits);
          if (last.mask == kUnset) return false;
          last_word = w;
        }
        mask = last.mask;
        entity = last.entity;
        chain = last.chain;
      }
      MaskGroup& s = groups[static_cast<std::size_t>(g)];
      s.mask |= mask;
      reduce_word(s.r, w, entity, chain);
    }
    return true;
  }

  template <class Offset>
  void fold_buckets_as(std::span<const std::span<const std::uint32_t>> arrays,
                       std::vector<SetGroup>& state) {
    std::vector<Offset> end(n_groups_, 0);  // each group's count, then where its bucket ends
    for (const auto& words : arrays) {
      for (std::size_t i = 0; i < words.size(); ++i) {
        const std::int64_t g = groups_[i];
        if (g < 0) continue;
        if (static_cast<std::uint64_t>(g) >= n_groups_) bad_group(g, i, n_groups_);
        end[static_cast<std::size_t>(g)] += words[i] != 0;
      }
    }
    Offset total = 0;
    for (Offset& e : end) {
      const Offset count = e;
      e = total;
      total += count;
    }
    std::vector<std::uint32_t> bucketed(total);
    for (const auto& words : arrays) {
      for (std::size_t i = 0; i < words.size(); ++i) {
        const std::int64_t g = groups_[i];
        const std::uint32_t w = words[i];
        if (w == 0 || g < 0 || static_cast<std::uint64_t>(g) >= n_groups_) continue;
        Offset& pos = end[static_cast<std::size_t>(g)];
        // Always true for the rows counted above; checked all the same, so that inputs changed
        // since the count (by a thread writing to them meanwhile) can never write past the buffer.
        if (pos < total) bucketed[pos++] = w;
      }
    }

    std::vector<std::uint64_t> seen(std::size_t{1} << (16 - 6), 0);  // one bit per 16-bit id
    std::vector<PairId> touched;  // the ids whose bits are set in `seen`
    auto take = [&](std::uint32_t set) {
      const PairSetTable::Entry& e = sets_[set];
      const PairId* ids = sets_.ids(e);
      for (std::uint32_t k = 0; k < e.size; ++k) {
        std::uint64_t& bits = seen[ids[k] >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (ids[k] & 63);
        if ((bits & bit) == 0) {
          bits |= bit;
          touched.push_back(ids[k]);
        }
      }
    };
    for (std::size_t g = 0; g < n_groups_; ++g) {
      const Offset first = g == 0 ? 0 : end[g - 1];
      const Offset stop = end[g];
      SetGroup& s = state[g];
      // Stamps are new in every pass, so that a set taken by a group of an earlier pass is not
      // mistaken for one this group has taken.
      const std::size_t stamp = stamp_base_ + g + 1;
      std::uint32_t n_sets = 0;
      if ((s.r.header & kHeld) != 0) {  // the union folded before this pass counts as one set
        sets_[s.set].stamp = stamp;
        n_sets = 1;
      }
      std::uint32_t last_word = 0;
      WordFacts::Facts f{0, 0, 0};
      for (Offset j = first; j < stop; ++j) {
        const std::uint32_t w = bucketed[j];
        if (w != last_word) {
          f = facts_.get(w);
          last_word = w;
        }
        reduce_word(s.r, w, f.entity, f.chain);
        PairSetTable::Entry& e = sets_[f.set];
        if (e.stamp == stamp) continue;
        e.stamp = stamp;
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
      s.set = sets_.intern(touched.data(), static_cast<std::uint32_t>(touched.size()));
      for (PairId id : touched) seen[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
      touched.clear();
    }
    stamp_base_ += n_groups_;
  }

  DenseRegistry::Memo memo_;
  PairSetTable sets_;
  WordFacts facts_;
  std::span<const std::int64_t> groups_;
  std::size_t n_groups_;
  std::size_t stamp_base_ = 0;  // stamps of the bucketed passes so far
  std::array<std::uint64_t, 1024> single_masks_{};  // by the pair field of a mode-00 word
  // masks of pair sets by set id, each valid in the pass that computed it
  std::vector<std::uint64_t> set_masks_;
  std::vector<std::uint32_t> mask_pass_;
  std::uint32_t pass_ = 0;
};

}  // namespace

void Tracker::aggregate(std::span<const std::uint32_t> words, std::span<const std::int64_t> groups,
                        std::uint32_t op, std::span<std::uint32_t> out) {
  if (words.size() != groups.size()) {
    throw InvalidArgument("words and groups differ in length (" + std::to_string(words.size()) +
                          " and " + std::to_string(groups.size()) + ")");
  }
  const std::span<const std::uint32_t> columns[1] = {words};
  const std::span<std::uint32_t> outs[1] = {out};
  aggregate_columns(columns, {}, groups, out.size(), op, outs);
}

namespace {

// The checks aggregate_columns and fold_columns share, in aggregate_columns' order: for each
// column its length and, when `out` is given, its result's; then each key's length.
void check_columns(std::span<const std::span<const std::uint32_t>> columns,
                   std::span<const std::span<const std::uint32_t>> keys,
                   std::span<const std::int64_t> groups, std::size_t n_groups,
                   const std::span<const std::span<std::uint32_t>>* out) {
  if (out && out->size() != columns.size()) {
    throw InvalidArgument("out has " + std::to_string(out->size()) + " arrays for " +
                          std::to_string(columns.size()) + " columns");
  }
  auto same_length = [&](std::span<const std::uint32_t> words, const char* what, std::size_t i) {
    if (words.size() == groups.size()) return;
    throw InvalidArgument(std::string(what) + " " + std::to_string(i) + " and groups differ in length (" +
                          std::to_string(words.size()) + " and " + std::to_string(groups.size()) + ")");
  };
  for (std::size_t c = 0; c < columns.size(); ++c) {
    same_length(columns[c], "column", c);
    if (out && (*out)[c].size() != n_groups) {
      throw InvalidArgument("out " + std::to_string(c) + " has " + std::to_string((*out)[c].size()) +
                            " words for " + std::to_string(n_groups) + " groups");
    }
  }
  for (std::size_t k = 0; k < keys.size(); ++k) same_length(keys[k], "key", k);
}

}  // namespace

void Tracker::aggregate_columns(std::span<const std::span<const std::uint32_t>> columns,
                                std::span<const std::span<const std::uint32_t>> keys,
                                std::span<const std::int64_t> groups, std::size_t n_groups,
                                std::uint32_t op, std::span<const std::span<std::uint32_t>> out) {
  check_columns(columns, keys, groups, n_groups, &out);
  Aggregation agg(dense_, groups, n_groups, columns.size() * n_groups);
  std::vector<FoldedColumn> folded = agg.fold_columns(columns, keys);
  for (std::size_t c = 0; c < folded.size(); ++c) {
    agg.encode(folded[c], op, dense_, out[c]);
    std::vector<MaskGroup>().swap(folded[c].masks);
    std::vector<SetGroup>().swap(folded[c].sets);
  }
}

std::vector<GroupFolds> Tracker::fold_columns(std::span<const std::span<const std::uint32_t>> columns,
                                              std::span<const std::span<const std::uint32_t>> keys,
                                              std::span<const std::int64_t> groups,
                                              std::size_t n_groups) const {
  check_columns(columns, keys, groups, n_groups, nullptr);
  Aggregation agg(dense_, groups, n_groups, 0);
  std::vector<FoldedColumn> folded = agg.fold_columns(columns, keys);
  std::vector<GroupFolds> out;
  out.reserve(folded.size());
  for (FoldedColumn& f : folded) {
    out.push_back(agg.export_folds(f));
    std::vector<MaskGroup>().swap(f.masks);
    std::vector<SetGroup>().swap(f.sets);
  }
  return out;
}

void check_folds(const GroupFolds& folds) {
  const std::size_t n = folds.size();
  if (folds.entity.size() != n || folds.chain.size() != n) {
    throw InvalidArgument("header, entity and chain differ in length (" + std::to_string(n) + ", " +
                          std::to_string(folds.entity.size()) + " and " +
                          std::to_string(folds.chain.size()) + ")");
  }
  if (folds.offsets.size() != n + 1) {
    throw InvalidArgument("offsets has " + std::to_string(folds.offsets.size()) + " entries for " +
                          std::to_string(n) + " groups (" + std::to_string(n + 1) + " expected)");
  }
  if (folds.offsets[0] != 0) {
    throw InvalidArgument("offsets start at " + std::to_string(folds.offsets[0]) + ", not 0");
  }
  const auto n_ids = static_cast<std::uint64_t>(folds.ids.size());
  for (std::size_t g = 0; g < n; ++g) {
    const std::int64_t first = folds.offsets[g], stop = folds.offsets[g + 1];
    auto group = [g] { return "group " + std::to_string(g); };
    // first is known to be within 0..n_ids here, so these comparisons bound stop too
    if (stop < first) {
      throw InvalidArgument("offsets decrease at " + group() + " (" + std::to_string(first) + " to " +
                            std::to_string(stop) + ")");
    }
    if (static_cast<std::uint64_t>(stop) > n_ids) {
      throw InvalidArgument("offsets pass the " + std::to_string(n_ids) + " ids at " + group() +
                            " (" + std::to_string(stop) + ")");
    }
    const std::uint32_t header = folds.header[g];
    if ((header & ~(kFoldHeld | kFoldTaint | kFoldDepth)) != 0) {
      throw InvalidArgument(group() + ": header " + std::to_string(header) +
                            " has bits other than the held, taint and depth bits");
    }
    if ((header & kFoldHeld) == 0) {
      if (header != 0 || folds.entity[g] != 0 || folds.chain[g] != 0 || stop != first) {
        throw InvalidArgument(group() + " is not held (no held bit in its header) but has " +
                              (header != 0 ? "taint or depth bits" : stop != first ? "pair ids"
                                                                                   : "an entity or chain"));
      }
      continue;
    }
    if (folds.chain[g] > 0xFFFFu) {
      throw InvalidArgument(group() + ": chain " + std::to_string(folds.chain[g]) +
                            " has more than 16 bits");
    }
    const PairId* ids = folds.ids.data() + first;
    for (std::int64_t j = 1; j < stop - first; ++j) {
      if (ids[j - 1] >= ids[j]) {
        throw InvalidArgument(group() + ": pair ids are not ascending and distinct (" +
                              std::to_string(ids[j - 1]) + " before " + std::to_string(ids[j]) + ")");
      }
    }
  }
  if (static_cast<std::uint64_t>(folds.offsets[n]) != n_ids) {
    throw InvalidArgument("offsets end at " + std::to_string(folds.offsets[n]) + " for " +
                          std::to_string(n_ids) + " ids");
  }
}

GroupFolds unite_folds(std::span<const GroupFolds> parts,
                       std::span<const std::span<const std::int64_t>> codes, std::size_t n_groups) {
  if (parts.size() != codes.size()) {
    throw InvalidArgument("parts and codes differ in count (" + std::to_string(parts.size()) +
                          " and " + std::to_string(codes.size()) + ")");
  }
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (codes[p].size() != parts[p].size()) {
      throw InvalidArgument("codes " + std::to_string(p) + " has " + std::to_string(codes[p].size()) +
                            " codes for the " + std::to_string(parts[p].size()) +
                            " groups of part " + std::to_string(p));
    }
    try {
      check_folds(parts[p]);
    } catch (const InvalidArgument& e) {
      throw InvalidArgument("part " + std::to_string(p) + ": " + e.what());
    }
  }
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (std::size_t g = 0; g < codes[p].size(); ++g) {
      const std::int64_t r = codes[p][g];
      if (r >= 0 && static_cast<std::uint64_t>(r) >= n_groups) {
        throw InvalidArgument("code " + std::to_string(r) + " for group " + std::to_string(g) +
                              " of part " + std::to_string(p) + " is not below n_groups (" +
                              std::to_string(n_groups) + ")");
      }
    }
  }

  // Headers, entities and chains; and how many ids each result group is given, repeats among
  // them counted, and whether more than one group of the parts gave it some.
  GroupFolds out;
  out.header.assign(n_groups, 0);
  out.entity.assign(n_groups, 0);
  out.chain.assign(n_groups, 0);
  out.offsets.assign(n_groups + 1, 0);
  std::vector<std::int64_t>& end = out.offsets;  // group r's count at end[r + 1], then its bucket's end
  std::vector<std::uint8_t> merged(n_groups, 0);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const GroupFolds& part = parts[p];
    for (std::size_t g = 0; g < part.size(); ++g) {
      const std::int64_t code = codes[p][g];
      if (code < 0 || (part.header[g] & kFoldHeld) == 0) continue;
      const auto r = static_cast<std::size_t>(code);
      out.header[r] = fold_header(out.header[r], part.header[g]);
      out.entity[r] ^= part.entity[g];
      out.chain[r] ^= part.chain[g];
      const std::int64_t count = part.offsets[g + 1] - part.offsets[g];
      if (count == 0) continue;
      if (end[r + 1] != 0) merged[r] = 1;
      end[r + 1] += count;
    }
  }
  // Every group's ids gathered into its bucket.
  for (std::size_t r = 0; r < n_groups; ++r) end[r + 1] += end[r];
  std::vector<PairId> pool(static_cast<std::size_t>(end[n_groups]));
  std::vector<std::int64_t> fill(end.begin(), end.end() - 1);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const GroupFolds& part = parts[p];
    for (std::size_t g = 0; g < part.size(); ++g) {
      const std::int64_t code = codes[p][g];
      if (code < 0 || (part.header[g] & kFoldHeld) == 0) continue;
      std::int64_t& at = fill[static_cast<std::size_t>(code)];
      std::copy(part.ids.begin() + part.offsets[g], part.ids.begin() + part.offsets[g + 1],
                pool.begin() + at);
      at += part.offsets[g + 1] - part.offsets[g];
    }
  }
  // A bucket that more than one group gave ids to is sorted and rid of repeats; the buckets move
  // down over what was dropped, and the offsets become the result's.
  std::int64_t bucket = 0, kept = 0;
  for (std::size_t r = 0; r < n_groups; ++r) {
    const auto first = pool.begin() + bucket, stop = pool.begin() + end[r + 1];
    bucket = end[r + 1];
    auto last = stop;
    if (merged[r]) {
      std::sort(first, stop);
      last = std::unique(first, stop);
    }
    if (kept != first - pool.begin()) std::copy(first, last, pool.begin() + kept);
    kept += last - first;
    end[r + 1] = kept;
  }
  pool.resize(static_cast<std::size_t>(kept));
  out.ids = std::move(pool);
  return out;
}

void Tracker::encode_folds(const GroupFolds& folds, std::uint32_t op, std::span<std::uint32_t> out) {
  check_folds(folds);
  if (out.size() != folds.size()) {
    throw InvalidArgument("out has " + std::to_string(out.size()) + " words for " +
                          std::to_string(folds.size()) + " groups");
  }
  DenseRegistry::Memo memo(folds.size());
  PairSet scratch;
  for (std::size_t g = 0; g < folds.size(); ++g) {
    if ((folds.header[g] & kFoldHeld) == 0) {
      out[g] = 0;
      continue;
    }
    const Reduced r{folds.entity[g], static_cast<std::uint16_t>(folds.chain[g]),
                    static_cast<std::uint16_t>(folds.header[g])};
    const auto first = static_cast<std::size_t>(folds.offsets[g]);
    const auto n = static_cast<std::size_t>(folds.offsets[g + 1]) - first;
    out[g] = encode_reduced(r, folds.ids.data() + first, n, op, dense_, memo, scratch);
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

void dense_signature_batch(std::span<const std::uint32_t> in, std::span<std::uint32_t> out) noexcept {
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = in[i];
    out[i] = (w & MODE_MASK) == MODE_MASK ? w & PAYLOAD_MASK : kNoSignature;
  }
}

void replace_dense_signatures(std::span<const std::uint32_t> in,
                              std::span<const std::uint32_t> from,
                              std::span<const std::uint32_t> to, std::span<std::uint32_t> out) {
  if (from.size() != to.size()) {
    throw InvalidArgument("old and new signatures differ in length (" +
                          std::to_string(from.size()) + " and " + std::to_string(to.size()) + ")");
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> map;  // old -> new, by old
  map.reserve(from.size());
  for (std::size_t j = 0; j < from.size(); ++j) {
    for (const std::uint32_t sig : {from[j], to[j]}) {
      if (sig > PAYLOAD_MASK) {
        throw InvalidArgument("signature " + std::to_string(sig) + " at position " +
                              std::to_string(j) + " does not fit in 26 bits");
      }
    }
    map.emplace_back(from[j], to[j]);
  }
  std::sort(map.begin(), map.end());
  map.erase(std::unique(map.begin(), map.end()), map.end());
  for (std::size_t j = 1; j < map.size(); ++j) {
    if (map[j].first == map[j - 1].first) {
      throw InvalidArgument("old signature " + std::to_string(map[j].first) +
                            " is given two new ones (" + std::to_string(map[j - 1].second) +
                            " and " + std::to_string(map[j].second) + ")");
    }
  }
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t w = in[i];
    std::uint32_t r = w;
    if ((w & MODE_MASK) == MODE_MASK && !map.empty()) {
      const std::uint32_t sig = w & PAYLOAD_MASK;
      const auto it = std::lower_bound(map.begin(), map.end(), sig,
                                       [](const auto& m, std::uint32_t s) { return m.first < s; });
      if (it != map.end() && it->first == sig) r = (w & ~PAYLOAD_MASK) | it->second;
    }
    out[i] = r;
  }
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
