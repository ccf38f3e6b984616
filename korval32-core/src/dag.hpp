// The DAG's node log, held column-wise. One column step (one operation over n rows) is one
// record: its node kind, its operation, its rows' words and its inputs, each input position
// stored as one id for every row, a contiguous range of ids, or an array. Nodes logged one at a
// time are steps of one node. Ids are handed out from 0 in creation order.
//
// Eviction: whenever a creation makes the number of held nodes exceed the bound, the oldest
// tenth of the held nodes (rounded down), sources skipped, is dropped. Since it always drops the
// oldest non-source nodes, the dropped nodes are always the first `evicted()` non-source nodes
// ever created, and a column step applies the rule node by node in closed form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace korval {

inline constexpr std::int64_t kNoNode = -1;

// Node kinds, as the Python layer numbers them.
enum class NodeKind : std::uint8_t {
  Source = 1, Constant = 2, Unary = 3, Binary = 4, Aggregate = 5, Merge = 6, Filter = 7,
  Custom = 8,
};

// One input position of a column step, for the step's i-th node.
struct InputColumn {
  enum class Form : std::uint8_t { Same, Range, Array };
  Form form = Form::Same;
  std::int64_t start = kNoNode;     // Same: the id of every row; Range: the id of node 0
  std::vector<std::int64_t> ids;    // Array: one id per node
  std::int64_t at(std::size_t i) const noexcept {
    return form == Form::Same ? start
         : form == Form::Range ? start + static_cast<std::int64_t>(i)
         : ids[i];
  }
};

// A step's record, as readers see it.
struct StepView {
  std::int64_t first_id;        // id of the step's node 0
  std::int64_t count;           // nodes the step created
  std::int64_t dropped;         // of those, how many (the first ones) are evicted
  NodeKind kind;
  std::uint32_t op;             // the caller's operation number
  bool is_protected;            // every node flagged protected, tainted or not
  std::span<const std::uint32_t> words;        // `count` words (empty once all are dropped)
  std::span<const InputColumn> columns;         // fixed inputs, one per position
  std::span<const std::int64_t> offsets;        // ragged inputs: count + 1 offsets into flat
  std::span<const std::int64_t> flat;
  bool is_ragged = false;                      // logged by add_ragged (its arrays may be freed)
  bool ragged() const noexcept { return is_ragged || !offsets.empty(); }
};

struct Ancestry {
  std::vector<std::int64_t> nodes;  // ids of held nodes reached, in walk order (root first)
  // every input of every node reached, in walk order: source id, target id, input position
  std::vector<std::int64_t> edge_source, edge_target, edge_position;
};

struct LogStats {
  std::int64_t held = 0, sources = 0, flagged = 0, unique_words = 0;
  // operation number and held non-source nodes, in order of each operation's first held node
  std::vector<std::pair<std::uint32_t, std::int64_t>> op_counts;
};

// The first held node of each distinct word, and each distinct (parent word, child word, input
// position) over held nodes whose parent is held, both in creation order.
struct Distinct {
  std::vector<std::uint32_t> node_words;
  std::vector<std::int64_t> node_ids;
  std::vector<std::uint32_t> edge_parent, edge_child, edge_position;
};

class NodeLog {
 public:
  // A column step of n = words.size() rows with k = inputs.size() fixed input positions (each
  // n long). Row i gets a node when every input id of the row is >= 0 (always when k == 0);
  // those rows get consecutive ids in row order, the others kNoNode in `out` (n long). The
  // step holds only its nodes' words. Returns the number of nodes created. max_nodes is the
  // bound in force; the eviction rule runs after each creation.
  std::int64_t add_step(NodeKind kind, std::uint32_t op, std::span<const std::uint32_t> words,
                        std::span<const std::span<const std::int64_t>> inputs,
                        std::int64_t max_nodes, std::span<std::int64_t> out,
                        bool is_protected = false);
  // m = words.size() nodes; node j's inputs are flat[offsets[j] .. offsets[j+1]). offsets has
  // m + 1 entries, starts at 0 and never decreases. Returns the first id.
  std::int64_t add_ragged(NodeKind kind, std::uint32_t op, std::span<const std::uint32_t> words,
                          std::span<const std::int64_t> offsets,
                          std::span<const std::int64_t> flat, std::int64_t max_nodes,
                          bool is_protected = false);
  // One node; returns its id.
  std::int64_t add_node(NodeKind kind, std::uint32_t op, std::uint32_t word,
                        std::span<const std::int64_t> inputs, std::int64_t max_nodes,
                        bool is_protected = false);
  // One eviction pass as a creation over the bound makes it; returns the nodes dropped.
  std::int64_t evict_pass();

  std::int64_t next_id() const;
  std::int64_t held() const;
  std::int64_t evicted() const;  // non-source nodes dropped so far
  bool holds(std::int64_t id) const;
  // Bytes the log's records and arrays take (their reserved capacity included).
  std::int64_t nbytes() const;

  // Readers. Each takes the log's lock for its whole run.
  std::optional<std::uint32_t> word_of(std::int64_t id) const;
  // the held node's step index and position in it
  std::optional<std::pair<std::size_t, std::int64_t>> locate(std::int64_t id) const;
  std::vector<std::int64_t> inputs_of(std::int64_t id) const;  // empty when not held
  // Steps are numbered from 0 in creation order (steps that created no node are not logged),
  // and keep their number when fully evicted records are compacted away.
  std::size_t step_count() const;
  // Calls f(const StepView&) under the shared lock and returns true, or returns false without
  // calling f when the step does not exist or was compacted away.
  template <class F> bool read_step(std::size_t index, F&& f) const {
    std::shared_lock lock(mutex_);
    const Step* s = find_step(index);
    if (!s) return false;
    f(view(*s));
    return true;
  }
  std::vector<std::int64_t> ids_with_word(std::uint32_t word) const;  // held, ascending
  // [start, stop) id ranges of held nodes, ascending
  std::vector<std::pair<std::int64_t, std::int64_t>> held_spans() const;
  // Breadth-first walk back from root along inputs (a visited set, a queue; absent nodes are
  // skipped but the edges into held nodes from them are still recorded).
  Ancestry ancestors(std::int64_t root) const;
  LogStats stats() const;
  Distinct distinct(std::size_t first_step, std::size_t stop_step) const;

 private:
  struct Step {
    std::int64_t first_id = 0, count = 0;
    std::int64_t rank = 0;  // non-source nodes created before this step
    std::size_t serial = 0;  // the step's number, kept across compaction
    NodeKind kind = NodeKind::Custom;
    std::uint32_t op = 0;
    bool is_protected = false;
    bool ragged = false;
    bool freed = false;  // every node dropped and the arrays released
    std::vector<std::uint32_t> words;
    std::vector<InputColumn> columns;
    std::vector<std::int64_t> offsets, flat;
  };

 public:
  // Node counts, enough to apply the eviction rule: held = sources + others - evicted.
  struct Counts {
    std::int64_t sources = 0, others = 0, evicted = 0;
    std::int64_t held() const noexcept { return sources + others - evicted; }
  };
  // Creates `count` nodes of one kind one at a time, applying the eviction rule after each, in
  // closed form: the cost grows with the evictions, not with `count`.
  static void create_nodes(Counts& c, bool source, std::int64_t count, std::int64_t max_nodes);

 private:
  std::int64_t dropped_of(const Step& s) const noexcept;
  StepView view(const Step& s) const;
  const Step* find_step(std::size_t serial) const;
  const Step* step_of(std::int64_t id) const;  // the step holding id's slot, or nullptr
  std::int64_t append(Step&& s, std::int64_t max_nodes);  // under the exclusive lock
  void release_dropped();                                // under the exclusive lock
  void for_each_input(const Step& s, std::int64_t pos, auto&& f) const;

  mutable std::shared_mutex mutex_;
  std::vector<Step> steps_;      // ascending first_id (and serial)
  Counts counts_;
  std::int64_t next_id_ = 0;
  std::size_t next_serial_ = 0;
  std::size_t scan_ = 0;         // steps_[0, scan_) hold no non-source node still held
  std::size_t dead_ = 0;         // records of fully dropped non-source steps in steps_
};

}  // namespace korval
