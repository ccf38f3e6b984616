// A literal, slow model of the word format for the tests to check the fast code against: the
// binomials by the textbook loop, the ranks found by upward searches, pair sets as std::set,
// and a dense registry as a std::map with the same probing rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ref {

using Set = std::set<std::uint32_t>;

inline std::uint64_t binom(std::uint64_t n, std::uint64_t k) {
  if (n < k) return 0;
  if (n == k) return 1;
  std::uint64_t r = 1;
  const std::uint64_t steps = k < n - k ? k : n - k;
  for (std::uint64_t i = 1; i <= steps; ++i) {
    r = r * n / i;
    n = n - 1;
  }
  return r;
}

// Largest n with C(n, k) <= x, searched upward from n = k.
inline std::uint32_t search_up(std::uint64_t x, std::uint32_t k) {
  std::uint32_t n = k;
  while (binom(n + 1, k) <= x) ++n;
  return n;
}

inline Set unrank2(std::uint32_t idx) {
  if (idx == 0) return {0, 1};
  const std::uint32_t b = search_up(idx, 2);
  return {static_cast<std::uint32_t>(idx - binom(b, 2)), b};
}

inline Set unrank3(std::uint32_t f) {
  std::uint32_t c = 2;
  std::uint64_t g = 0;
  if (f != 0) {
    c = search_up(f, 3);
    g = binom(c, 3);
  }
  const std::uint64_t r = f - g;
  std::uint32_t a = 0, b = 1;
  if (r != 0) {
    b = search_up(r, 2);
    a = static_cast<std::uint32_t>(r - binom(b, 2));
  }
  return {a, b, c};
}

inline std::uint32_t fmix(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  return h;
}

struct Entry {
  Set pairs;
  std::uint32_t entity = 0, chain = 0;
  bool operator==(const Entry&) const = default;
};

struct Registry {
  std::map<std::uint32_t, Entry> slots;
  std::uint32_t bits = 26;  // signatures below 2^bits; the real format has 26

  std::size_t capacity() const { return std::size_t{1} << bits; }

  // The first hash folds with 31; a taken signature sends the entry on by a second, odd hash, at
  // most 64 times. Past that, the entry is wherever it already is, or else it takes the first
  // free signature above its first one, wrapping around. A new entry in a full registry is
  // refused: returns false.
  bool intern(const Entry& e, std::uint32_t& sig) {
    const std::uint32_t mask = static_cast<std::uint32_t>(capacity() - 1);
    std::uint32_t h = 0;
    for (auto x : e.pairs) h = h * 31 + x;
    h = h * 31 + e.entity;
    h = h * 31 + e.chain;
    std::uint32_t h2 = 0x811C9DC5u;
    for (auto x : e.pairs) h2 = (h2 ^ x) * 0x01000193u;
    h2 = (h2 ^ e.entity) * 0x01000193u;
    h2 = (h2 ^ e.chain) * 0x01000193u;
    const std::uint32_t step = fmix(h2) | 1u;
    auto candidate = [&](std::uint32_t k) {
      const std::uint32_t f = fmix(h + k * step);
      return ((f & 0x03FFFFFF) ^ (f >> 16)) & mask;
    };
    for (std::uint32_t k = 0; k < 64; ++k) {
      sig = candidate(k);
      const auto it = slots.find(sig);
      if (it == slots.end()) {
        slots[sig] = e;
        return true;
      }
      if (it->second == e) return true;
    }
    for (const auto& [s, held] : slots) {
      if (held == e) {
        sig = s;
        return true;
      }
    }
    if (slots.size() >= capacity()) return false;
    sig = candidate(0);
    while (slots.count(sig) != 0) sig = (sig + 1) & mask;
    slots[sig] = e;
    return true;
  }

  std::uint32_t intern(const Entry& e) {
    std::uint32_t sig = 0;
    if (!intern(e, sig)) throw std::runtime_error("reference registry is full");
    return sig;
  }
};

struct Decoded {
  std::string label;
  Set pairs;
  std::uint32_t entity = 0, chain = 0, depth = 0;
  bool taint = false;
  bool operator==(const Decoded&) const = default;
};

inline std::uint32_t header(std::uint32_t mode, bool taint, std::uint32_t depth) {
  return mode << 30 | (taint ? 0x20000000u : 0u) | (depth < 7 ? depth : 7u) << 26;
}

inline std::uint32_t encode(const Set& p, std::uint32_t entity, std::uint32_t chain, bool taint,
                            std::uint32_t depth, Registry& reg) {
  std::vector<std::uint32_t> v(p.begin(), p.end());
  std::uint64_t payload = 0;
  std::uint32_t mode = 0;
  switch (v.size()) {
    case 0: payload = (entity & 0xFF) << 8 | (chain & 0xFF); break;
    case 1: payload = (std::uint64_t{v[0]} + 1) << 16 | (entity & 0xFF) << 8 | (chain & 0xFF); break;
    case 2:
      mode = 1;
      payload = (v[0] + binom(v[1], 2)) << 9 | (entity & 0x1F) << 4 | (chain & 0xF);
      break;
    case 3:
      mode = 2;
      payload = (v[0] + binom(v[1], 2) + binom(v[2], 3)) << 1;
      break;
    default:
      return header(3, taint, depth) | reg.intern({p, entity, chain});
  }
  return header(mode, taint, depth) | static_cast<std::uint32_t>(payload & 0x03FFFFFF);
}

inline Decoded decode(std::uint32_t w, const Registry& reg) {
  Decoded d;
  d.taint = (w >> 29) & 1;
  d.depth = (w >> 26) & 7;
  const std::uint32_t e = w & 0x03FFFFFF;
  switch (w >> 30) {
    case 0: {
      const std::uint32_t pd = e >> 16;
      d.label = pd ? "EXACT-1" : "EXACT-0";
      if (pd) d.pairs = {pd - 1};
      d.entity = (w >> 8) & 0xFF;
      d.chain = w & 0xFF;
      break;
    }
    case 1:
      d.label = "EXACT-2";
      d.pairs = unrank2(e >> 9);
      d.entity = (w >> 4) & 0x1F;
      d.chain = w & 0xF;
      break;
    case 2:
      d.label = "EXACT-3";
      d.pairs = unrank3(e >> 1);
      break;
    default: {
      d.label = "DENSE";
      const auto it = reg.slots.find(e);
      if (it != reg.slots.end()) {
        d.pairs = it->second.pairs;
        d.entity = it->second.entity;
        d.chain = it->second.chain;
      }
    }
  }
  return d;
}

inline std::uint32_t width_mask(std::size_t n) {
  return n <= 1 ? 0xFF : n == 2 ? 0xF : n == 3 ? 0 : 0xFFFF;
}

inline std::uint32_t combine(std::uint32_t a, std::uint32_t b, std::uint32_t op, Registry& reg) {
  if (a == 0) return b;
  if (b == 0) return a;
  const Decoded x = decode(a, reg), y = decode(b, reg);
  Set p = x.pairs;
  p.insert(y.pairs.begin(), y.pairs.end());
  const std::uint32_t c = (op + (x.chain ^ y.chain) * 31u) & width_mask(p.size());
  const std::uint32_t d = std::max(x.depth, y.depth) + 1;
  return encode(p, x.entity ^ y.entity, c, x.taint || y.taint, d, reg);
}

inline std::uint32_t update_chain(std::uint32_t w, std::uint32_t op, Registry& reg) {
  const Decoded x = decode(w, reg);
  const std::uint32_t c = (op + x.chain * 31u) & width_mask(x.pairs.size());
  return encode(x.pairs, x.entity, c, x.taint, x.depth + 1, reg);
}

// The aggregate, literally: each group's nonzero words gathered in a list, every word of every
// group decoded and the pairs united in a std::set, and only then the groups encoded in order.
// A group code past the last group throws std::out_of_range.
inline std::vector<std::uint32_t> aggregate(const std::vector<std::uint32_t>& words,
                                            const std::vector<std::int64_t>& groups,
                                            std::size_t n_groups, std::uint32_t op,
                                            Registry& reg) {
  std::vector<std::vector<std::uint32_t>> members(n_groups);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (groups.at(i) < 0) continue;
    auto& group = members.at(static_cast<std::size_t>(groups[i]));
    if (words[i] != 0) group.push_back(words[i]);
  }
  struct Folded {
    Set pairs;
    std::uint32_t entity = 0, chain = 0, depth = 0;
    bool taint = false;
  };
  std::vector<Folded> folded(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    for (std::uint32_t w : members[g]) {
      const Decoded x = decode(w, reg);
      Folded& f = folded[g];
      f.pairs.insert(x.pairs.begin(), x.pairs.end());
      f.entity ^= x.entity;
      f.chain ^= x.chain;
      f.taint = f.taint || x.taint;
      f.depth = std::max(f.depth, x.depth);
    }
  }
  std::vector<std::uint32_t> out;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const Folded& f = folded[g];
    if (members[g].empty()) {
      out.push_back(0);
      continue;
    }
    const std::uint32_t chain = (op + f.chain * 31u) & width_mask(f.pairs.size());
    out.push_back(encode(f.pairs, f.entity, chain, f.taint, f.depth + 1, reg));
  }
  return out;
}

// The words of `column` followed by those of every key, and the group codes repeated to match.
inline void concatenate(const std::vector<std::uint32_t>& column,
                        const std::vector<std::vector<std::uint32_t>>& keys,
                        const std::vector<std::int64_t>& groups, std::vector<std::uint32_t>& words,
                        std::vector<std::int64_t>& codes) {
  words = column;
  codes = groups;
  for (const auto& key : keys) {
    words.insert(words.end(), key.begin(), key.end());
    codes.insert(codes.end(), groups.begin(), groups.end());
  }
}

// The aggregate of several columns with shared keys, literally: column c's groups are those of
// the concatenation of column c and the keys; every word of every column is decoded first, and
// only then the columns are encoded one after another, each in group order.
inline std::vector<std::vector<std::uint32_t>> aggregate_columns(
    const std::vector<std::vector<std::uint32_t>>& columns,
    const std::vector<std::vector<std::uint32_t>>& keys, const std::vector<std::int64_t>& groups,
    std::size_t n_groups, std::uint32_t op, Registry& reg) {
  struct Group {
    bool held = false;
    Set pairs;
    std::uint32_t entity = 0, chain = 0, depth = 0;
    bool taint = false;
  };
  std::vector<std::vector<Group>> folded;
  for (const auto& column : columns) {
    std::vector<std::uint32_t> words;
    std::vector<std::int64_t> codes;
    concatenate(column, keys, groups, words, codes);
    std::vector<Group> col(n_groups);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (codes.at(i) < 0 || words[i] == 0) continue;
      Group& f = col.at(static_cast<std::size_t>(codes[i]));
      const Decoded x = decode(words[i], reg);
      f.held = true;
      f.pairs.insert(x.pairs.begin(), x.pairs.end());
      f.entity ^= x.entity;
      f.chain ^= x.chain;
      f.taint = f.taint || x.taint;
      f.depth = std::max(f.depth, x.depth);
    }
    folded.push_back(std::move(col));
  }
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& col : folded) {
    std::vector<std::uint32_t> words;
    for (const Group& f : col) {
      if (!f.held) {
        words.push_back(0);
        continue;
      }
      const std::uint32_t chain = (op + f.chain * 31u) & width_mask(f.pairs.size());
      words.push_back(encode(f.pairs, f.entity, chain, f.taint, f.depth + 1, reg));
    }
    out.push_back(std::move(words));
  }
  return out;
}

}  // namespace ref
