"""tallyra._korval32.NodeLog: the native node log against a plain Python model of the log."""

import threading
from collections import deque

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tallyra._korval32 import NodeLog

SOURCE, UNARY, BINARY, AGGREGATE, MERGE = 1, 3, 4, 5, 6
TAINT = 0x20000000
BIG = 1 << 40


def u32(values):
    return np.asarray(values, dtype=np.uint32)


def i64(values):
    return np.asarray(values, dtype=np.int64)


class Model:
    """One dict entry per node, the eviction rule run after each creation."""

    def __init__(self):
        self.nodes = {}  # id -> (kind, op, word, inputs, protected); insertion order = ids
        self.next_id = 0
        self.evicted = 0

    def add(self, kind, op, word, inputs, bound, protected=False):
        node_id = self.next_id
        self.next_id += 1
        self.nodes[node_id] = (kind, op, word, list(inputs), protected)
        if len(self.nodes) > bound:
            self.evict()
        return node_id

    def evict(self):
        quota = len(self.nodes) // 10
        dropped = 0
        for node_id in list(self.nodes):
            if dropped >= quota:
                break
            if self.nodes[node_id][0] != SOURCE:
                del self.nodes[node_id]
                dropped += 1
        self.evicted += dropped
        return dropped

    def ancestors(self, root):
        visited, queue, nodes, edges = set(), deque([root]), [], []
        while queue:
            node_id = queue.popleft()
            if node_id in visited:
                continue
            visited.add(node_id)
            if node_id not in self.nodes:
                continue
            nodes.append(node_id)
            for pos, parent in enumerate(self.nodes[node_id][3]):
                edges.append((parent, node_id, pos))
                if parent not in visited:
                    queue.append(parent)
        return nodes, edges

    def stats(self):
        ops = {}
        for kind, op, _, _, _ in self.nodes.values():
            if kind != SOURCE:
                ops[op] = ops.get(op, 0) + 1
        return (len(self.nodes),
                sum(n[0] == SOURCE for n in self.nodes.values()),
                sum(bool(n[4] or n[2] & TAINT) for n in self.nodes.values()),
                len({n[2] for n in self.nodes.values()}),
                list(ops.items()))

    def distinct(self):
        words, edges = {}, {}
        for node_id, (_, _, word, inputs, _) in self.nodes.items():
            if word not in words:
                words[word] = node_id
            for pos, parent in enumerate(inputs):
                if parent in self.nodes:
                    edges.setdefault((self.nodes[parent][2], word, pos), None)
        return list(words), list(words.values()), list(edges)


class Both:
    def __init__(self, bound):
        self.log, self.model, self.bound = NodeLog(), Model(), bound

    def step(self, kind, op, words, inputs, protected=False):
        created, ids = self.log.add_step(kind, op, u32(words), [i64(c) for c in inputs],
                                         self.bound, protected)
        expect = []
        for row, word in enumerate(words):
            row_inputs = [c[row] for c in inputs]
            if all(i >= 0 for i in row_inputs):
                expect.append(self.model.add(kind, op, word, row_inputs, self.bound, protected))
            else:
                expect.append(-1)
        assert ids.dtype == np.int64
        assert ids.tolist() == expect
        assert created == sum(i >= 0 for i in expect)
        return expect

    def ragged(self, kind, op, words, offsets, flat):
        first = self.log.add_ragged(kind, op, u32(words), i64(offsets), i64(flat), self.bound)
        for j, word in enumerate(words):
            assert self.model.add(kind, op, word, flat[offsets[j]:offsets[j + 1]],
                                  self.bound) == first + j
        return first

    def node(self, kind, op, word, inputs, protected=False):
        node_id = self.log.add_node(kind, op, word, inputs, self.bound, protected)
        assert node_id == self.model.add(kind, op, word, inputs, self.bound, protected)
        return node_id

    def check(self):
        log, model = self.log, self.model
        assert (log.next_id, log.held, len(log), log.evicted) == (
            model.next_id, len(model.nodes), len(model.nodes), model.evicted)
        for node_id in range(-1, model.next_id + 1):
            got = log.node(node_id)
            assert log.holds(node_id) == (node_id in model.nodes)
            if node_id not in model.nodes:
                assert got is None
                continue
            kind, op, word, inputs, protected = model.nodes[node_id]
            assert got[:5] == (kind, op, word, inputs, bool(protected or word & TAINT))
            record = log.step(got[5])
            assert record["first_id"] + got[6] == node_id
            assert record["words"][got[6]] == word
        spans = []
        for node_id in model.nodes:
            if spans and spans[-1][1] == node_id:
                spans[-1][1] += 1
            else:
                spans.append([node_id, node_id + 1])
        assert log.held_spans().reshape(-1, 2).tolist() == spans
        for word in {n[2] for n in model.nodes.values()}:
            assert log.ids_with_word(word).tolist() == [
                i for i, n in model.nodes.items() if n[2] == word]
        assert log.stats() == model.stats()
        words, ids, edges = log.distinct()
        want_words, want_ids, want_edges = model.distinct()
        assert (words.tolist(), ids.tolist()) == (want_words, want_ids)
        assert [tuple(e) for e in edges.reshape(-1, 3).tolist()] == want_edges
        for root in range(-1, model.next_id + 1):
            nodes, edges = log.ancestors(root)
            want_nodes, want_edges = model.ancestors(root)
            assert nodes.tolist() == want_nodes
            assert [tuple(e) for e in edges.reshape(-1, 3).tolist()] == want_edges


# ---- the surface -------------------------------------------------------------------------------

def test_a_small_log_reads_back():
    log = NodeLog()
    created, src = log.add_step(SOURCE, 0, u32([1, 2, 3]), [], BIG)
    assert (created, src.tolist()) == (3, [0, 1, 2])
    created, ids = log.add_step(UNARY, 5, u32([4, 4, 4]), (src,), BIG, is_protected=True)
    assert ids.tolist() == [3, 4, 5]
    merged = log.add_ragged(MERGE, 10, u32([9]), i64([0, 2]), i64([3, 5]), BIG)
    single = log.add_node(BINARY, 1, TAINT | 2, [merged, -4], BIG)
    assert (merged, single) == (6, 7)
    assert (log.next_id, log.held, len(log), log.evicted, log.step_count) == (8, 8, 8, 0, 4)
    assert log.node(4) == (UNARY, 5, 4, [1], True, 1, 1)
    assert log.node(7) == (BINARY, 1, TAINT | 2, [6, -4], True, 3, 0)
    assert log.node(6) == (MERGE, 10, 9, [3, 5], False, 2, 0)
    assert log.node(8) is None and log.node(-1) is None
    unary = log.step(1)
    assert unary["inputs"] == [("range", 0)]
    assert (unary["first_id"], unary["count"], unary["dropped"]) == (3, 3, 0)
    assert unary["words"].dtype == np.uint32 and unary["words"].tolist() == [4, 4, 4]
    ragged = log.step(2)
    assert ragged["inputs"] is None
    assert (ragged["offsets"].tolist(), ragged["flat"].tolist()) == ([0, 2], [3, 5])
    assert log.step(3)["inputs"] == [("same", 6), ("same", -4)]
    assert log.step(4) is None and log.step(-1) is None
    assert log.stats() == (8, 3, 4, 6, [(5, 3), (10, 1), (1, 1)])
    nodes, edges = log.ancestors(7)
    assert nodes.tolist() == [7, 6, 3, 5, 0, 2]
    assert edges.dtype == np.int64
    assert edges.tolist() == [[6, 7, 0], [-4, 7, 1], [3, 6, 0], [5, 6, 1], [0, 3, 0], [2, 5, 0]]
    spans = log.held_spans()
    assert spans.shape == (1, 2) and spans.tolist() == [[0, 8]]


def test_array_inputs_keep_only_the_created_rows():
    log = NodeLog()
    log.add_step(SOURCE, 0, u32([1, 2, 3, 4]), [], BIG)
    created, ids = log.add_step(BINARY, 1, u32([5, 6, 7, 8]),
                                [i64([3, -1, 0, 2]), i64([1, 1, 1, -1])], BIG)
    assert (created, ids.tolist()) == (2, [4, -1, 5, -1])
    record = log.step(1)
    kinds = [c[0] for c in record["inputs"]]
    assert kinds == ["array", "same"]
    assert record["inputs"][0][1].tolist() == [3, 0]
    assert record["words"].tolist() == [5, 7]


def test_an_empty_log():
    log = NodeLog()
    assert (log.next_id, log.held, log.evicted, log.step_count, len(log)) == (0, 0, 0, 0, 0)
    assert log.stats() == (0, 0, 0, 0, [])
    words, ids, edges = log.distinct()
    assert (words.dtype, ids.dtype, edges.dtype, edges.shape) == (
        np.uint32, np.int64, np.uint32, (0, 3))
    nodes, edges = log.ancestors(3)
    assert nodes.tolist() == [] and edges.shape == (0, 3)
    assert log.held_spans().shape == (0, 2)
    assert log.ids_with_word(1).tolist() == []
    assert log.evict_pass() == 0


@pytest.mark.parametrize(("call", "error", "match"), [
    (lambda log: NodeLog(1), TypeError, "no arguments"),
    (lambda log: log.add_step(0, 1, u32([1]), [], 10), ValueError, "'kind'"),
    (lambda log: log.add_step(9, 1, u32([1]), [], 10), ValueError, "'kind'"),
    (lambda log: log.add_step("3", 1, u32([1]), [], 10), TypeError, "'kind'"),
    (lambda log: log.add_step(3, -1, u32([1]), [], 10), OverflowError, "'op'"),
    (lambda log: log.add_step(3, 1, i64([1]), [], 10), TypeError, "'words'"),
    (lambda log: log.add_step(3, 1, [1], [], 10), TypeError, "'words'"),
    (lambda log: log.add_step(3, 1, u32([1]), i64([0]), 10), TypeError, "'inputs'"),
    (lambda log: log.add_step(3, 1, u32([1]), [u32([0])], 10), TypeError, "'inputs' item 0"),
    (lambda log: log.add_step(3, 1, u32([1, 2]), [i64([0])], 10), ValueError, "'inputs' item 0"),
    (lambda log: log.add_step(3, 1, u32([1]), [i64([[0]])], 10), TypeError, "1-D"),
    (lambda log: log.add_step(3, 1, u32([1, 2, 3, 4])[::2], [], 10), TypeError, "contiguous"),
    (lambda log: log.add_step(3, 1, u32([1]), [], -1), ValueError, "'max_nodes'"),
    (lambda log: log.add_step(3, 1, u32([1]), [], -(1 << 70)), ValueError, "'max_nodes'"),
    (lambda log: log.add_step(3, 1, u32([1]), [], 1.5), TypeError, "'max_nodes'"),
    (lambda log: log.add_step(3, 1, u32([1]), [], 10, 1), TypeError, "'is_protected'"),
    (lambda log: log.add_ragged(6, 1, u32([1]), i64([0]), i64([]), 10), ValueError, "'offsets'"),
    (lambda log: log.add_ragged(6, 1, u32([1]), i64([1, 1]), i64([2]), 10), ValueError, "start"),
    (lambda log: log.add_ragged(6, 1, u32([1, 2]), i64([0, 2, 1]), i64([2]), 10), ValueError,
     "decrease"),
    (lambda log: log.add_ragged(6, 1, u32([1]), i64([0, 1]), i64([2, 3]), 10), ValueError, "last"),
    (lambda log: log.add_node(3, 1, 1 << 32, [], 10), OverflowError, "'word'"),
    (lambda log: log.add_node(3, 1, 1, "ab", 10), TypeError, "'inputs'"),
    (lambda log: log.add_node(3, 1, 1, [1.0], 10), TypeError, "'inputs' item 0"),
    (lambda log: log.add_node(3, 1, 1, [], -2), ValueError, "'max_nodes'"),
    (lambda log: log.holds("1"), TypeError, "'id'"),
    (lambda log: log.node(None), TypeError, "'id'"),
    (lambda log: log.ids_with_word(-1), OverflowError, "'word'"),
    (lambda log: log.distinct(-1), ValueError, "'first_step'"),
    (lambda log: log.evict_pass(1), TypeError, "no arguments"),
])
def test_broken_arguments_raise_and_change_nothing(call, error, match):
    log = NodeLog()
    with pytest.raises(error, match=match):
        call(log)
    assert (log.next_id, log.step_count) == (0, 0)


def test_the_properties_are_read_only():
    log = NodeLog()
    for name in ("next_id", "held", "evicted", "step_count"):
        with pytest.raises(AttributeError):
            setattr(log, name, 3)


def test_returned_arrays_are_copies():
    log = NodeLog()
    words = u32([1, 2])
    _, ids = log.add_step(UNARY, 1, words, [], BIG)
    words[:] = 9
    ids[:] = 9
    record = log.step(0)
    record["words"][:] = 7
    assert log.step(0)["words"].tolist() == [1, 2]
    assert log.node(1)[2] == 2


# ---- eviction against the model ----------------------------------------------------------------

@pytest.mark.parametrize("bound", [0, 1, 5, 9, 10, 11, 20, 37, 1000])
def test_a_mixed_pipeline_matches_the_model(bound):
    b = Both(bound)
    rng = np.random.default_rng(bound)
    src = b.step(SOURCE, 0, [1, 2, 3, 4, 5], [])
    cur = src
    for s in range(12):
        if s % 4 == 0:
            b.node(SOURCE, 0, 50 + s, [])
        words = [int(w) | (TAINT if w == 3 else 0) for w in rng.integers(0, 6, len(cur))]
        if s % 3 == 0:
            other = [int(x) for x in rng.integers(-1, b.model.next_id + 1, len(cur))]
            out = b.step(BINARY, s % 4, words, [cur, other], protected=s % 5 == 0)
        else:
            out = b.step(UNARY, s % 4, words, [cur])
        cur = [i if i >= 0 else 0 for i in out]
        if s % 5 == 2:
            b.ragged(AGGREGATE, 11, [7, 8], [0, 2, 3], [cur[0], cur[1], -5])
        b.node(UNARY, 9, 4, [cur[-1], cur[-1]])
    b.check()
    assert b.log.evict_pass() == b.model.evict()
    b.check()


def test_a_step_evicts_its_own_first_nodes():
    b = Both(10)
    src = b.node(SOURCE, 0, 1, [])
    ids = b.step(UNARY, 1, list(range(40)), [[src] * 40])
    b.check()
    record = b.log.step(b.log.node(ids[-1])[5])
    assert 0 < record["dropped"] < record["count"]


def test_eleven_nodes_over_ten_drop_the_oldest_non_source():
    b = Both(10)
    b.node(SOURCE, 0, 1, [])
    b.node(SOURCE, 0, 2, [])
    for _ in range(9):
        b.node(UNARY, 1, 3, [0])
    assert b.log.evicted == 1 and not b.log.holds(2) and b.log.holds(0) and b.log.holds(3)
    b.check()


def test_sources_alone_are_never_dropped():
    log = NodeLog()
    log.add_step(SOURCE, 0, u32(range(6)), [], 5)
    assert (log.held, log.evicted) == (6, 0)


def test_a_long_run_of_single_nodes_stays_readable():
    b = Both(10)
    last = b.node(SOURCE, 0, 1, [])
    for i in range(3000):
        last = b.log.add_node(UNARY, 2, i % 7, [last], b.bound)
        b.model.add(UNARY, 2, i % 7, [last - 1], b.bound)
    b.check()
    assert b.log.step_count == 3001
    assert b.log.step(1) is None  # compacted away
    assert b.log.node(last)[5] == 3000


@settings(max_examples=60, deadline=None)
@given(bound=st.integers(0, 60),
       ops=st.lists(st.tuples(st.sampled_from(["source", "step", "node", "ragged", "evict"]),
                              st.integers(0, 40), st.integers(0, 5)), max_size=12))
def test_any_sequence_matches_the_model(bound, ops):
    b = Both(bound)
    for what, n, word in ops:
        if what == "source":
            b.step(SOURCE, 0, [word] * n, [])
        elif what == "step":
            parents = [(i * 7 + word) % (b.model.next_id + 1) - 1 for i in range(n)]
            b.step(UNARY, word, [word + i % 2 for i in range(n)], [parents], protected=n % 3 == 0)
        elif what == "node":
            b.node(BINARY, word, word | TAINT * (n % 2), [n - 1, b.model.next_id - 1])
        elif what == "ragged":
            m = n % 4
            flat = list(range(m * 2))
            b.ragged(MERGE, word, [word] * m, [2 * j for j in range(m + 1)], flat)
        else:
            assert b.log.evict_pass() == b.model.evict()
    b.check()


# ---- distinct over step ranges ------------------------------------------------------------------

def test_distinct_reads_only_the_steps_asked_for():
    log = NodeLog()
    _, src = log.add_step(SOURCE, 0, u32([1, 2, 1]), [], BIG)
    log.add_step(UNARY, 1, u32([5, 5, 6]), [src], BIG)
    words, ids, edges = log.distinct(1, 2)
    assert (words.tolist(), ids.tolist()) == ([5, 6], [3, 5])
    assert edges.tolist() == [[1, 5, 0], [2, 5, 0], [1, 6, 0]]
    words, ids, edges = log.distinct(first_step=0, stop_step=1)
    assert (words.tolist(), ids.tolist(), edges.shape) == ([1, 2], [0, 1], (0, 3))
    assert log.distinct(2)[0].tolist() == []


# ---- threads --------------------------------------------------------------------------------

def test_many_threads_appending_lose_nothing():
    log = NodeLog()
    got = [[] for _ in range(6)]

    def work(t):
        for r in range(200):
            if r % 3 == 0:
                got[t].extend(log.add_step(UNARY, 1, u32([t] * 4), [i64([r] * 4)], BIG)[1].tolist())
            elif r % 3 == 1:
                first = log.add_ragged(MERGE, 2, u32([t, t]), i64([0, 1, 1]), i64([r]), BIG)
                got[t].extend([first, first + 1])
            else:
                got[t].append(log.add_node(BINARY, 3, t, [r, r], BIG))
            log.ancestors(r)
            log.stats()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    every = sorted(i for ids in got for i in ids)
    assert every == list(range(log.next_id))
    assert log.held == log.next_id
    for t, ids in enumerate(got):
        assert all(log.node(i)[2] == t for i in ids)


@pytest.mark.parametrize(("inputs", "per_node"), [
    (lambda n: [], 4),                                             # words only
    (lambda n: [np.arange(n, dtype=np.int64)], 4),                 # a range: its start
    (lambda n: [np.full(n, 3, dtype=np.int64)], 4),                # one id for every row
    (lambda n: [np.arange(n, dtype=np.int64)[::-1].copy()], 12),   # an array: 8 bytes a row
])
def test_a_step_takes_its_words_and_only_the_ids_it_cannot_describe(inputs, per_node):
    log = NodeLog()
    n = 100_000
    before = log.nbytes
    log.add_step(UNARY, 0, np.zeros(n, dtype=np.uint32), inputs(n), BIG)
    assert per_node * n <= log.nbytes - before < per_node * n + 4096
    log.add_step(UNARY, 0, np.zeros(n, dtype=np.uint32), [], 10)  # evicts the first step whole
    assert log.nbytes - before < per_node * n + 4 * n
