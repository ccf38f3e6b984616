// The dense signature registry: the table that lets a mode-11 word, whose payload is only a
// 26-bit signature, be decoded back into its pairs, entity and chain.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "pairs.hpp"

namespace korval {

// What a mode-11 word stands for. Entity and chain are kept exactly as the encoder was given
// them, not cut to any field width.
struct DenseEntry {
  std::vector<PairId> pairs;  // ascending, distinct
  std::uint32_t entity = 0;
  std::uint32_t chain = 0;

  friend bool operator==(const DenseEntry&, const DenseEntry&) = default;
};

// An entry and the signature a registry holds it under: what entries() gives and adopt() takes.
struct SignedEntry {
  std::uint32_t signature = 0;
  DenseEntry entry;

  friend bool operator==(const SignedEntry&, const SignedEntry&) = default;
};

// The raw hash behind a dense signature: the ids in ascending order, then entity and chain,
// folded as h = h * 31 + x with 32-bit wrap-around.
inline std::uint32_t dense_hash(const PairSet& pairs, std::uint32_t entity,
                                std::uint32_t chain) noexcept {
  std::uint32_t h = 0;
  for (PairId id : pairs) h = h * 31u + id;
  h = h * 31u + entity;
  h = h * 31u + chain;
  return h;
}

// MurmurHash3's 32-bit finalizer.
constexpr std::uint32_t fmix32(std::uint32_t h) noexcept {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h;
}

// The 26-bit signature of a raw (unfinalised) dense hash.
constexpr std::uint32_t signature_of(std::uint32_t raw) noexcept {
  const std::uint32_t h = fmix32(raw);
  return (h ^ (h >> 16)) & 0x03FFFFFFu;
}

// The step between the signatures an entry tries once its own is taken: a second hash of the
// entry, odd. The first hash folds every field with the multiplier 31, so entries that differ by
// +31 in one field and -1 in the next share it; a step from an unrelated fold sends them, and
// the entries near them, along different paths instead of one crowded run.
inline std::uint32_t probe_step(const PairSet& pairs, std::uint32_t entity,
                                std::uint32_t chain) noexcept {
  std::uint32_t h = 0x811C9DC5u;
  for (PairId id : pairs) h = (h ^ id) * 0x01000193u;
  h = (h ^ entity) * 0x01000193u;
  h = (h ^ chain) * 0x01000193u;
  return fmix32(h) | 1u;
}

// The k-th signature an entry tries: k = 0 gives its own signature.
constexpr std::uint32_t candidate_signature(std::uint32_t raw, std::uint32_t step,
                                            std::uint32_t k) noexcept {
  return signature_of(raw + k * step);
}

// Signature -> entry, behind a reader-writer lock: many decoders, or one encoder storing a new
// entry. A signature, once given to an entry, is never given to another, so every word keeps
// decoding to exactly what made it, and encoding an identical entry again gives the same
// signature. An entry whose signature is held by a different entry tries the next
// candidate_signature, up to kProbeLimit of them. When all of those are held (only in a nearly
// full registry), it takes the first free signature above its own, wrapping around, and an
// overflow index keyed by its second hash remembers where. Finding an entry therefore costs at
// most kProbeLimit map look-ups plus one index look-up, and a full registry refuses a new entry
// just as quickly.
//
// adopt() stores an entry at a signature chosen elsewhere, such as the one another process's
// registry gave it, so that words made there decode here. Such a signature need not be where
// the walk over the entry's candidates would stop: an earlier candidate may be free here, or
// the signature may be none of its candidates. Those adopted entries go into the overflow index
// too, and a walk that meets a free candidate consults the index (only when it is not empty)
// before it calls the entry new. So every entry is reached either by its walk, which only ever
// gets longer as signatures fill, or through the index, and an entry is never stored twice.
class DenseRegistry {
 public:
  // Width of a signature, and so the number of entries a registry can hold.
  static constexpr unsigned kSignatureBits = 26;
  static constexpr std::size_t kCapacity = std::size_t{1} << kSignatureBits;
  // Candidates of its own probe sequence that an entry tries before the overflow route. At a
  // load factor a, a new entry finds them all taken with probability a^64: 1e-3 at a = 0.9.
  static constexpr std::uint32_t kProbeLimit = 64;

  // Remembers recent interns and look-ups for one caller, such as one batch loop, so that
  // repeated entries skip the lock and the map. It is exact: a signature, once given, keeps its
  // entry for the life of the registry. A memo serves one registry and one thread; its tables
  // are allocated on first use, so a caller that never meets a dense word pays nothing.
  class Memo {
   public:
    // `expected` is roughly how many encodes the caller will make: the tables grow with it, from
    // 64 to 4096 slots each.
    explicit Memo(std::size_t expected = 0) noexcept {
      while (slots_ < kMaxSlots && slots_ < expected / 4) slots_ *= 2;
    }

   private:
    friend class DenseRegistry;
    static constexpr std::size_t kMinSlots = 64;
    static constexpr std::size_t kMaxSlots = 4096;
    // Entries of up to kIds pairs are remembered; larger ones always go to the registry.
    static constexpr std::size_t kIds = 8;
    struct Slot {
      std::uint32_t signature;
      std::uint32_t entity;
      std::uint32_t chain;
      std::uint16_t size;  // 0: empty (a dense entry has at least four pairs)
      PairId ids[kIds];

      bool holds(const PairSet& pairs, std::uint32_t e, std::uint32_t c) const noexcept {
        return size == pairs.size() && entity == e && chain == c &&
               std::equal(ids, ids + size, pairs.begin());
      }
      void keep(std::uint32_t sig, const PairSet& pairs, std::uint32_t e, std::uint32_t c) noexcept {
        if (pairs.size() > kIds) return;
        signature = sig;
        entity = e;
        chain = c;
        size = static_cast<std::uint16_t>(pairs.size());
        std::copy(pairs.begin(), pairs.end(), ids);
      }
    };
    // The slot of `hash` in table 0 (interns, by the entry's second hash) or table 1 (look-ups,
    // by signature).
    Slot& slot(int table, std::uint32_t hash) {
      if (!slots_table_) slots_table_ = std::make_unique<Slot[]>(2 * slots_);  // zeroed: empty
      return slots_table_[static_cast<std::size_t>(table) * slots_ + (hash & (slots_ - 1))];
    }
    std::size_t slots_ = kMinSlots;
    std::unique_ptr<Slot[]> slots_table_;
  };

  DenseRegistry() = default;
  // A registry that hands out only the 2^signature_bits signatures below it (1-26 bits; other
  // values throw std::invalid_argument). Only tests want fewer than 26: a small registry is one
  // they can fill.
  explicit DenseRegistry(unsigned signature_bits);
  DenseRegistry(const DenseRegistry&) = delete;
  DenseRegistry& operator=(const DenseRegistry&) = delete;

  // Stores (pairs, entity, chain), or finds the copy stored before, and returns its signature.
  // `raw` is the entry's hash before finalising; `pairs` is ascending and distinct.
  // Throws InternalError when the entry is new and every signature is taken, std::bad_alloc
  // when memory runs out; either way the registry is left as it was.
  std::uint32_t intern(std::uint32_t raw, const PairSet& pairs, std::uint32_t entity,
                       std::uint32_t chain, Memo* memo = nullptr);

  // Copies the entry stored under `signature` into the outputs and returns true, or returns
  // false (outputs untouched) when no entry has that signature.
  bool lookup(std::uint32_t signature, PairSet& pairs, std::uint32_t& entity,
              std::uint32_t& chain, Memo* memo = nullptr) const;

  // Every entry the registry holds with its signature, in ascending order of signature: a copy
  // taken under the shared lock.
  std::vector<SignedEntry> entries() const;

  // Stores each entry at exactly its signature, so that a word with that signature decodes to
  // the entry and interning the entry later gives that signature. An entry already held at its
  // signature is left as it is. All or nothing: every entry is checked, against the registry
  // and against the entries before it, before the call returns, and if one fails none is
  // stored. Throws InvalidArgument, naming the entry by its index in `entries` ("entry 3: ...")
  // when there is more than one, when a signature is not below capacity(), an entry has fewer
  // than four pairs or pairs that are not ascending and distinct, a signature holds a different
  // entry, or an entry is held under another signature; std::bad_alloc when memory runs out.
  // Pair ids are not checked against any range: that is the tracker's rule.
  void adopt(std::span<const SignedEntry> entries);
  void adopt(std::uint32_t signature, const PairSet& pairs, std::uint32_t entity,
             std::uint32_t chain);

  std::size_t size() const;
  // How many entries the registry can hold: 2^26, or fewer for a narrower registry.
  std::size_t capacity() const noexcept { return std::size_t{mask_} + 1; }

 private:
  // Where an entry stands: at `signature` (Found), or absent with `signature` the free slot it
  // would take (Free) or, when every candidate is held by others, its first candidate
  // (Crowded). `step` is its second hash once computed, else 0.
  struct Probe {
    enum Kind { Found, Free, Crowded } kind;
    std::uint32_t signature;
    std::uint32_t step;
  };
  // Walks at most kProbeLimit candidates and the overflow index (before reporting a free
  // candidate only when the index holds something). The caller holds the lock.
  Probe probe(std::uint32_t raw, const PairSet& pairs, std::uint32_t entity,
              std::uint32_t chain) const;
  std::uint32_t intern_locked(std::uint32_t raw, const PairSet& pairs, std::uint32_t entity,
                              std::uint32_t chain);

  mutable std::shared_mutex mutex_;
  std::uint32_t mask_ = static_cast<std::uint32_t>(kCapacity - 1);
  std::unordered_map<std::uint32_t, DenseEntry> slots_;
  // The signature of an entry held under it in slots_, or nullptr when the index has none.
  const std::uint32_t* find_placed(std::uint32_t step, const PairSet& pairs, std::uint32_t entity,
                                   std::uint32_t chain) const;

  // Second hash -> signature, for the entries that the walk over their candidates may not
  // reach: those placed past their kProbeLimit candidates, and adopted ones held off it.
  std::unordered_multimap<std::uint32_t, std::uint32_t> overflow_;
};

}  // namespace korval
