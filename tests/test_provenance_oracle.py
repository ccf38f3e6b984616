"""The oracle of provenance_oracle.py checked on its own, against pandas and hand-worked words.

Nothing here runs an operation on tracked objects except wrapping: these tests hold whatever the
tracked layer does, so that a failure of the table and pipeline tests is the layer's, not the
oracle's.
"""

from __future__ import annotations

import itertools
from collections import Counter
from typing import Any

import numpy as np
import pandas as pd
import pytest

from provenance_oracle import SERIES, Oracle, agg_combine
from test_pipelines import PIPELINES
from test_op_output_types import (ALL_CASES, ARITH_CASES, INDEXES, MERGE_CASES, loans_frame,
                                  sources)
from tallyra.utilities.korval32 import OpCode, ProvenanceTracker

# ---- agg_combine ---------------------------------------------------------------------------------


def _words(tracker: ProvenanceTracker) -> list:
    """Words of 0 to 5 pairs, tainted or not, at several depths."""
    for t, c in itertools.product("abc", "xyz"):
        tracker.register(t, c, t == "b")
    enc = tracker.encode
    words = [enc({p}, entity=e, chain=c, taint=p == 3, depth=d)
             for p, e, c, d in [(0, 5, 0, 0), (3, 200, 17, 2), (8, 255, 255, 6), (4, 1, 1, 7)]]
    words.append(tracker.combine(words[0], words[1], OpCode.ADD))  # 2 pairs
    words.append(tracker.combine(words[4], words[2], OpCode.MUL))  # 3 pairs
    words.append(tracker.combine(words[5], words[3], OpCode.SUB))  # 4 pairs, dense
    words.append(tracker.combine(words[6], enc({6}, entity=9), OpCode.DIV))  # 5 pairs
    words.append(tracker.update_chain(0, OpCode.FILL))  # no pair, depth 1
    return words


def test_agg_of_one_word_is_one_agg_step() -> None:
    tracker = ProvenanceTracker()
    for w in _words(tracker):
        assert agg_combine(tracker, [w]) == tracker.update_chain(w, OpCode.AGG), hex(w)
        assert agg_combine(tracker, [0, w, 0]) == tracker.update_chain(w, OpCode.AGG)


def test_agg_of_nothing_is_zero() -> None:
    tracker = ProvenanceTracker()
    assert agg_combine(tracker, []) == 0
    assert agg_combine(tracker, [0, 0]) == 0


def test_agg_of_two_single_pair_words_by_hand() -> None:
    tracker = ProvenanceTracker()
    a = tracker.encode({3}, entity=0x12, chain=0x34, taint=False, depth=0)
    b = tracker.encode({5}, entity=0x56, chain=0x78, taint=True, depth=2)
    word = agg_combine(tracker, [a, b])
    info = tracker.decode_full(word)
    assert info.pairs == {3, 5} and info.taint and info.depth == 3
    assert info.entity == (0x12 ^ 0x56) & 0x1F  # mode 01 keeps 5 entity bits
    assert info.chain == (11 + (0x34 ^ 0x78) * 31) & 0xF
    # the order of the words does not matter; a repeated word cancels its entity and chain
    assert agg_combine(tracker, [b, a]) == word
    twice = tracker.decode_full(agg_combine(tracker, [a, a]))
    assert twice.pairs == {3} and twice.entity == 0 and twice.chain == 11 and twice.depth == 1


def test_agg_unions_pairs_and_saturates_depth() -> None:
    tracker = ProvenanceTracker()
    words = _words(tracker)
    word = agg_combine(tracker, words)
    info = tracker.decode_full(word)
    assert info.pairs == set().union(*(tracker.decode_full(w).pairs for w in words))
    assert info.mode == "DENSE" and info.taint and info.depth == 7
    assert info.chain == (11 + np.bitwise_xor.reduce(
        [tracker.decode_full(w).chain for w in words]) * 31) % (1 << 32) & 0xFFFF


# ---- every table case, against pandas alone ----------------------------------------------------------

@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize(("name", "build"), ALL_CASES, ids=[n for n, _ in ALL_CASES])
def test_table_case_rows_match_the_source_rows(index: str, name: str, build: Any) -> None:
    """Every value a case carries unchanged from a source equals that source's value in the row
    the oracle says it came from; the words have one entry per row."""
    o = Oracle("tracked", run_tracked=False)
    checked = 0
    for label, obj in build(o, sources(o, index)):
        for col in obj.columns():
            assert len(obj.words[col]) == len(obj.plain) == len(obj.nodes[col])
            assert obj.words[col].dtype == np.uint32
        checked += o.check_identity(obj)
    assert checked or name.startswith("groupby"), "a case whose rows the oracle cannot check"


@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize(("name", "left", "right", "op", "code"), ARITH_CASES,
                         ids=[c[0] for c in ARITH_CASES])
def test_arith_words_follow_labels(index: str, name: str, left: Any, right: Any, op: Any,
                                   code: int) -> None:
    """Each result row combines the source words of its own label in each operand (0 where an
    operand lacks the label or the row is new); the values are pandas' own."""
    o = Oracle("tracked", run_tracked=False)
    d = sources(o, index)
    a, b = o.rows(d.loans, left), o.rows(d.loans, right)
    out = o.binop(a, b, op, code)
    src = d.loans.plain.index

    def words_by_label(s: pd.Series) -> dict:
        col = d.loans.words[s.name]
        return {lab: col[src.get_loc(lab)] for lab in s.index if lab in src}

    aw, bw = words_by_label(a.plain), words_by_label(b.plain)
    for i, lab in enumerate(out.plain.index):
        assert out.words[SERIES][i] == o.combine(aw.get(lab, 0), bw.get(lab, 0), code)
    pd.testing.assert_series_equal(out.plain, op(a.plain, b.plain))


# ---- joins: the oracle's row pairs are the nested-loop join's ----------------------------------------

def _loop_join(left: pd.DataFrame, right: pd.DataFrame, keys: list, how: str) -> Counter:
    pairs = Counter()
    lkeys = [tuple(r) for r in left[keys].itertuples(index=False)]
    rkeys = [tuple(r) for r in right[keys].itertuples(index=False)]
    matched_r = set()
    for i, lk in enumerate(lkeys):
        hits = [j for j, rk in enumerate(rkeys) if rk == lk]
        matched_r.update(hits)
        for j in hits:
            pairs[(i, j)] += 1
        if not hits and how in ("left", "outer"):
            pairs[(i, -1)] += 1
    if how in ("right", "outer"):
        for j in range(len(rkeys)):
            if j not in matched_r:
                pairs[(-1, j)] += 1
    return pairs


KEYED = [(n, b) for n, b in MERGE_CASES if n.startswith(("merge on", "pd.merge on"))]


@pytest.mark.parametrize("index", INDEXES)
@pytest.mark.parametrize(("name", "build"), KEYED, ids=[n for n, _ in KEYED])
def test_merge_rows_are_the_nested_loop_join(index: str, name: str, build: Any) -> None:
    o = Oracle("tracked", run_tracked=False)
    d = sources(o, index)
    merged = build(o, d)[-1][1]
    how = name.rsplit(", ", 1)[-1] if ", " in name else "outer"
    keys = ["region", "sex"] if "two keys" in name else ["region"]
    pl, pr = merged.merge_positions
    assert Counter(zip(pl.tolist(), pr.tolist())) == _loop_join(d.loans.plain, d.bureau.plain,
                                                                keys, how)


def test_merge_words_by_hand() -> None:
    o = Oracle("tracked", run_tracked=False)
    left = o.source("l", pd.DataFrame({"k": ["a", "b"], "x": [1, 2]}), protected=["x"])
    right = o.source("r", pd.DataFrame({"k": ["b", "b", "c"], "x": [7, 8, 9]}))
    m = o.merge(left, right, on="k", how="outer")
    assert m.plain["k"].tolist() == ["a", "b", "b", "c"]
    lk, lx, rk, rx = left.words["k"], left.words["x"], right.words["k"], right.words["x"]
    uc = lambda w: o.tracker.update_chain(int(w), OpCode.MERGE)  # noqa: E731
    assert m.words["k"].tolist() == [uc(lk[0]), o.tracker.combine(int(lk[1]), int(rk[0]), 10),
                                     o.tracker.combine(int(lk[1]), int(rk[1]), 10), uc(rk[2])]
    assert m.words["x_x"].tolist() == [uc(lx[0]), uc(lx[1]), uc(lx[1]), 0]
    assert m.words["x_y"].tolist() == [0, uc(rx[0]), uc(rx[1]), uc(rx[2])]
    assert m.rows == {"l": [(0,), (1,), (1,), ()], "r": [(), (0,), (1,), (2,)]}


# ---- groups, concat and row moves by hand ------------------------------------------------------------

def test_group_words_by_hand() -> None:
    o = Oracle("tracked", run_tracked=False)
    src = o.source("t", pd.DataFrame({"g": ["p", "q", "p", "p"], "v": [1.0, 2.0, 3.0, 4.0]},
                                     index=["w", "x", "y", "z"]), protected=["g"])
    out = o.groupby(src, "g", lambda gb: gb["v"].mean())
    g, v = src.words["g"].tolist(), src.words["v"].tolist()
    assert out.plain.index.tolist() == ["p", "q"]
    assert out.words[SERIES].tolist() == [
        agg_combine(o.tracker, [v[0], v[2], v[3], g[0], g[2], g[3]]),
        agg_combine(o.tracker, [v[1], g[1]])]
    assert out.rows == {"t": [(0, 2, 3), (1,)]}
    tr = o.groupby(src, "g", lambda gb: gb["v"].transform("sum"), kind="transform")
    assert tr.words[SERIES].tolist() == [out.words[SERIES][k] for k in (0, 1, 0, 0)]
    size = o.groupby(src, "g", lambda gb: gb.size(), as_index=False)
    assert size.words["g"].tolist() == [agg_combine(o.tracker, [g[0], g[2], g[3]]),
                                        agg_combine(o.tracker, [g[1]])]
    assert size.words["size"].tolist() == size.words["g"].tolist()


@pytest.mark.parametrize("index", INDEXES)
def test_group_members_are_the_rows_with_the_key(index: str) -> None:
    o = Oracle("tracked", run_tracked=False)
    d = sources(o, index)
    for kwargs in ({}, {"sort": False}, {"as_index": False}):
        out = o.groupby(d.loans, ["region", "sex"], lambda g: g["income"].sum(), **kwargs)
        keys = d.loans.plain[["region", "sex"]].apply(tuple, axis=1).tolist()
        seen = []
        for rows in out.members:
            key = keys[rows[0]]
            assert sorted(rows.tolist()) == [i for i, k in enumerate(keys) if k == key]
            seen.append(key)
        assert len(set(seen)) == len(seen) == len(set(keys))


def test_row_moves_and_concat_by_hand() -> None:
    o = Oracle("tracked", run_tracked=False)
    src = o.source("t", pd.DataFrame({"a": [5, 6, 7], "b": [1.0, None, 3.0]}, index=["x", "y", "z"]))
    a, b = src.words["a"].tolist(), src.words["b"].tolist()
    kept = o.rows(src, lambda df: df[df["a"] != 6].sort_values("a", ascending=False))
    assert kept.words["a"].tolist() == [a[2], a[0]] and kept.words["b"].tolist() == [b[2], b[0]]
    grown = o.rows(src, lambda df: df.reindex(["z", "new"]))
    assert grown.words["a"].tolist() == [a[2], 0]
    reset = o.rows(kept, lambda df: df.reset_index(), by="pos")
    assert reset.words["index"].tolist() == [0, 0] and reset.words["a"].tolist() == [a[2], a[0]]
    glued = o.concat([kept, src], ignore_index=True)
    assert glued.words["a"].tolist() == [a[2], a[0], a[0], a[1], a[2]]
    side = o.concat([o.rows(src, lambda df: df[["a"]].iloc[:2]),
                     o.rows(src, lambda df: df[["b"]].iloc[1:])], axis=1)
    assert side.plain.index.tolist() == ["x", "y", "z"]
    assert side.words["a"].tolist() == [a[0], a[1], 0]
    assert side.words["b"].tolist() == [0, b[1], b[2]]
    hidden = o.rows(src, lambda df: df.where(df["a"] > 5), replaced=lambda df: ~(
        pd.DataFrame({c: df["a"] > 5 for c in df.columns})))
    assert hidden.words["a"].tolist() == [0, a[1], a[2]]


# ---- the checker reports what differs ----------------------------------------------------------------

def test_check_passes_on_fresh_sources_and_reports_a_swapped_word() -> None:
    for layer in ("tracked", "dag"):
        o = Oracle(layer)
        src = o.source("loans", loans_frame("str"), protected=["age"])
        o.check(src, "source")  # wrapping is right today: the oracle agrees with it
        words = src.tracked._col_prov["age"]
        src.tracked._col_prov["age"] = words[[1, 0] + list(range(2, len(words)))]
        wrong = r"column 'age': 2 of 12 words differ; first at row 'r07'.*expected 0x"
        with pytest.raises(pytest.fail.Exception, match=wrong):
            o.check(src, "swapped")


def test_check_reports_a_plain_result() -> None:
    o = Oracle("tracked")
    src = o.source("loans", loans_frame("range"))
    src.tracked = pd.DataFrame(src.plain)
    with pytest.raises(pytest.fail.Exception, match="not a TrackedDataFrame"):
        o.check(src, "plain")


@pytest.mark.parametrize("pipeline", PIPELINES, ids=lambda p: p.__name__)
def test_pipeline_rows_and_lineage(pipeline: Any) -> None:
    """The pipelines' oracle side alone: every carried value matches its source row, and the
    hand-stated sources and taint of their columns hold."""
    pipeline(Oracle("tracked", run_tracked=False))


def _ideal(o: Oracle, obj: Any) -> None:
    """Replace obj.tracked by what a correct layer would return: pandas' result with the
    expected words (and, for the DAG layer, a node for each cell that needs one)."""
    def node_ids(col: Any) -> np.ndarray:
        ids = obj.nodes[col].copy()
        for i in np.flatnonzero(ids < -1).tolist():
            ids[i] = o.tracker.log_unary("ideal", 0, int(obj.words[col][i]))
        return ids

    if isinstance(obj.plain, pd.Series):
        extra = {"_node_ids": node_ids(SERIES)} if o.dag else {}
        obj.tracked = o.series_type(obj.plain.copy(), _prov=obj.words[SERIES].copy(),
                                    _tracker=o.tracker, **extra)
    else:
        extra = {"_col_nodes": {c: node_ids(c) for c in obj.plain.columns}} if o.dag else {}
        obj.tracked = o.frame_type(obj.plain.copy(), _tracker=o.tracker,
                                   _col_prov={c: obj.words[c].copy() for c in obj.plain.columns},
                                   **extra)


@pytest.mark.parametrize("layer", ["tracked", "dag"])
@pytest.mark.parametrize(("name", "build"), ALL_CASES, ids=[n for n, _ in ALL_CASES])
def test_check_accepts_a_correct_result(layer: str, name: str, build: Any) -> None:
    """No false alarms: results built from the oracle's own expectations pass its check."""
    o = Oracle(layer, run_tracked=False)
    results = build(o, sources(o, "str"))
    o.run_tracked = True
    for label, obj in results:
        _ideal(o, obj)
        o.check(obj, label)
