#include "registry.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "errors.hpp"

namespace korval {

namespace {

bool same_entry(const DenseEntry& e, const PairSet& pairs, std::uint32_t entity,
                std::uint32_t chain) noexcept {
  return e.entity == entity && e.chain == chain &&
         std::equal(e.pairs.begin(), e.pairs.end(), pairs.begin(), pairs.end());
}

// "pairs [0, 1, 2, 3], entity 1, chain 0", for messages.
std::string describe(const DenseEntry& e) {
  std::string s = "pairs [";
  for (std::size_t i = 0; i < e.pairs.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(e.pairs[i]);
  }
  return s + "], entity " + std::to_string(e.entity) + ", chain " + std::to_string(e.chain);
}

// Locking a std::shared_mutex only fails when the system refuses; report that as an internal
// failure rather than letting std::system_error cross into the binding.
template <class Lock>
Lock acquire(std::shared_mutex& m) {
  try {
    return Lock(m);
  } catch (const std::system_error& e) {
    throw InternalError(std::string("dense registry lock failed: ") + e.what());
  }
}

}  // namespace

DenseRegistry::DenseRegistry(unsigned signature_bits) {
  if (signature_bits < 1 || signature_bits > kSignatureBits) {
    throw std::invalid_argument("a dense registry has 1 to 26 signature bits");
  }
  mask_ = (std::uint32_t{1} << signature_bits) - 1;
}

DenseRegistry::Probe DenseRegistry::probe(std::uint32_t raw, const PairSet& pairs,
                                          std::uint32_t entity, std::uint32_t chain) const {
  static_assert(kProbeLimit >= 2, "the overflow index is keyed by the step");
  std::uint32_t step = 0;  // computed only if the first candidate is taken
  for (std::uint32_t k = 0; k < kProbeLimit; ++k) {
    if (k == 1) step = probe_step(pairs, entity, chain);
    const std::uint32_t sig = candidate_signature(raw, step, k) & mask_;
    const auto it = slots_.find(sig);
    if (it == slots_.end()) {
      // An adopted entry may be held beyond a candidate that is free here.
      if (!overflow_.empty()) {
        if (step == 0) step = probe_step(pairs, entity, chain);
        if (const std::uint32_t* held = find_placed(step, pairs, entity, chain)) {
          return {Probe::Found, *held, step};
        }
      }
      return {Probe::Free, sig, step};
    }
    if (same_entry(it->second, pairs, entity, chain)) return {Probe::Found, sig, step};
  }
  if (const std::uint32_t* held = find_placed(step, pairs, entity, chain)) {
    return {Probe::Found, *held, step};
  }
  return {Probe::Crowded, candidate_signature(raw, step, 0) & mask_, step};
}

const std::uint32_t* DenseRegistry::find_placed(std::uint32_t step, const PairSet& pairs,
                                                std::uint32_t entity, std::uint32_t chain) const {
  const auto [first, last] = overflow_.equal_range(step);
  for (auto it = first; it != last; ++it) {
    if (same_entry(slots_.find(it->second)->second, pairs, entity, chain)) return &it->second;
  }
  return nullptr;
}

std::uint32_t DenseRegistry::intern(std::uint32_t raw, const PairSet& pairs, std::uint32_t entity,
                                    std::uint32_t chain, Memo* memo) {
  if (memo == nullptr) return intern_locked(raw, pairs, entity, chain);
  // By the second hash: entries that share their first hash would share a slot.
  Memo::Slot& slot = memo->slot(0, probe_step(pairs, entity, chain));
  if (slot.holds(pairs, entity, chain)) return slot.signature;
  const std::uint32_t sig = intern_locked(raw, pairs, entity, chain);
  slot.keep(sig, pairs, entity, chain);
  return sig;
}

std::uint32_t DenseRegistry::intern_locked(std::uint32_t raw, const PairSet& pairs,
                                           std::uint32_t entity, std::uint32_t chain) {
  {
    // Most encodes repeat an entry already stored: a read lock suffices for them.
    const auto lock = acquire<std::shared_lock<std::shared_mutex>>(mutex_);
    const Probe p = probe(raw, pairs, entity, chain);
    if (p.kind == Probe::Found) return p.signature;
  }
  const auto lock = acquire<std::unique_lock<std::shared_mutex>>(mutex_);
  // Another writer may have stored it between the two locks.
  const Probe p = probe(raw, pairs, entity, chain);
  if (p.kind == Probe::Found) return p.signature;
  if (slots_.size() >= capacity()) {
    throw InternalError("dense signature registry is full: all " + std::to_string(capacity()) +
                        " signatures are taken");
  }
  DenseEntry entry{std::vector<PairId>(pairs.begin(), pairs.end()), entity, chain};
  if (p.kind == Probe::Free) {
    slots_.emplace(p.signature, std::move(entry));  // leaves the map unchanged if it throws
    return p.signature;
  }
  // Crowded: the first free signature above the entry's own. One exists, since the registry is
  // not full, so the walk ends within capacity() steps.
  std::uint32_t sig = p.signature;
  do {
    sig = (sig + 1) & mask_;
  } while (slots_.count(sig) != 0);
  slots_.emplace(sig, std::move(entry));
  try {
    overflow_.emplace(p.step, sig);
  } catch (...) {
    slots_.erase(sig);
    throw;
  }
  return sig;
}

bool DenseRegistry::lookup(std::uint32_t signature, PairSet& pairs, std::uint32_t& entity,
                           std::uint32_t& chain, Memo* memo) const {
  Memo::Slot* slot = memo ? &memo->slot(1, signature) : nullptr;
  if (slot && slot->size != 0 && slot->signature == signature) {
    pairs.assign(slot->ids, slot->size);
    entity = slot->entity;
    chain = slot->chain;
    return true;
  }
  {
    const auto lock = acquire<std::shared_lock<std::shared_mutex>>(mutex_);
    const auto it = slots_.find(signature);
    if (it == slots_.end()) return false;
    pairs.assign(it->second.pairs.data(), it->second.pairs.size());
    entity = it->second.entity;
    chain = it->second.chain;
  }
  // Absent signatures are not remembered: a later encode may still store them.
  if (slot) slot->keep(signature, pairs, entity, chain);
  return true;
}

std::vector<SignedEntry> DenseRegistry::entries() const {
  std::vector<SignedEntry> out;
  {
    const auto lock = acquire<std::shared_lock<std::shared_mutex>>(mutex_);
    out.reserve(slots_.size());
    for (const auto& [sig, entry] : slots_) out.push_back({sig, entry});
  }
  std::sort(out.begin(), out.end(),
            [](const SignedEntry& x, const SignedEntry& y) { return x.signature < y.signature; });
  return out;
}

void DenseRegistry::adopt(std::uint32_t signature, const PairSet& pairs, std::uint32_t entity,
                          std::uint32_t chain) {
  const SignedEntry one{signature, {std::vector<PairId>(pairs.begin(), pairs.end()), entity, chain}};
  adopt(std::span<const SignedEntry>(&one, 1));
}

void DenseRegistry::adopt(std::span<const SignedEntry> entries) {
  const bool numbered = entries.size() > 1;
  auto fail = [&](std::size_t i, const std::string& why) {
    throw InvalidArgument(numbered ? "entry " + std::to_string(i) + ": " + why : why);
  };
  // The shape of every entry first, without the lock.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const SignedEntry& e = entries[i];
    if (e.signature > mask_) {
      fail(i, "signature " + std::to_string(e.signature) + " is outside the registry's " +
                  std::to_string(capacity()) + " signatures (0 to " + std::to_string(mask_) + ")");
    }
    const std::vector<PairId>& ids = e.entry.pairs;
    if (ids.size() < 4) {
      fail(i, "a dense entry has at least 4 pairs, not " + std::to_string(ids.size()));
    }
    for (std::size_t j = 1; j < ids.size(); ++j) {
      if (ids[j - 1] >= ids[j]) {
        fail(i, "the pairs of a dense entry must be ascending and distinct, and " +
                    std::to_string(ids[j]) + " follows " + std::to_string(ids[j - 1]));
      }
    }
  }
  const auto lock = acquire<std::unique_lock<std::shared_mutex>>(mutex_);
  // What this call has stored, taken out again if a later entry fails.
  struct Placed {
    std::uint32_t signature;
    std::uint32_t step;  // its key in the overflow index, or 0 when it is not there
  };
  std::vector<Placed> placed;
  placed.reserve(entries.size());
  try {
    PairSet pairs;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint32_t sig = entries[i].signature;
      const DenseEntry& entry = entries[i].entry;
      pairs.assign(entry.pairs.data(), entry.pairs.size());
      if (const auto it = slots_.find(sig); it != slots_.end()) {
        if (it->second == entry) continue;  // already here: nothing to do
        fail(i, "signature " + std::to_string(sig) + " already holds a different entry (" +
                    describe(it->second) + ")");
      }
      const Probe p = probe(dense_hash(pairs, entry.entity, entry.chain), pairs, entry.entity,
                            entry.chain);
      if (p.kind == Probe::Found) {
        fail(i, "the entry (" + describe(entry) + ") is already held under signature " +
                    std::to_string(p.signature) + ", not " + std::to_string(sig));
      }
      // The signature is free, so the registry is not full.
      slots_.emplace(sig, entry);
      placed.push_back({sig, 0});
      // Where the walk over its candidates stops at this very signature, the walk finds it;
      // anywhere else the overflow index has to.
      if (p.kind != Probe::Free || p.signature != sig) {
        const std::uint32_t step = p.step != 0 ? p.step : probe_step(pairs, entry.entity, entry.chain);
        overflow_.emplace(step, sig);
        placed.back().step = step;
      }
    }
  } catch (...) {
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      // (by key and value: the index may have rehashed since, which moves its iterators)
      const auto [first, last] = overflow_.equal_range(it->step);
      const auto at = std::find_if(first, last, [&](const auto& kv) { return kv.second == it->signature; });
      if (at != last) overflow_.erase(at);
      slots_.erase(it->signature);
    }
    throw;
  }
}

std::size_t DenseRegistry::size() const {
  const auto lock = acquire<std::shared_lock<std::shared_mutex>>(mutex_);
  return slots_.size();
}

}  // namespace korval
