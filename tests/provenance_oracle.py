"""A slow, literal reference for the word of every cell of a tracked pandas pipeline.

The oracle runs each pipeline step three ways:

- on the tracked objects (the system under test);
- on plain pandas copies of the same data (the values, index, names and dtypes to match);
- on plain copies that carry hidden position columns (``__pos_<k>``), which tell, after pandas
  has done its own work (a merge, a groupby, a reset_index ...), which input row every output row
  came from. Steps that keep row labels (filters, sorts, ``loc``, ``take`` ...) are mapped by label
  instead, which is exact for the unique indexes the tests use; the oracle refuses a non-unique one.

From that row mapping it moves, for every source table, the source row ids of each row
(``__row_<table>``: which rows of which table an output row came from), and computes the
expected word of every cell by the rules of the team's design notes, using the tracker's own
``combine`` and ``update_chain`` and, for aggregations, ``agg_combine`` below, written literally
from its definition. ``check`` then compares cell by cell with the tracked result and reports the
first mismatches with their explanations.

Expected DAG node ids are kept beside the words: a node id carried unchanged (rows that only move),
``NO_NODE`` (-1), ``NEW_NODE`` (a node the step must have logged, whose word is the cell's word),
or ``ANY_NODE`` (either of the last two).
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
import pytest

from tallyra.utilities.korval32 import (OpCode, ProvenanceTracker, TrackedDataFrame, TrackedSeries,
                                        wrap_dataframe)
from tallyra.utilities.korval32_dag import (DAGTrackedDataFrame, DAGTrackedSeries, DAGTracker,
                                            wrap_dataframe_dag)

SERIES = "<series>"  # key of a Series' words in Obj.words
NO_NODE = -1
NEW_NODE = -2
ANY_NODE = -3
MODULUS = 1 << 32
CHAIN_WIDTH = {0: 8, 1: 8, 2: 4, 3: 0}  # bits of chain a result with n pairs keeps; 4+: 16


def agg_combine(tracker: ProvenanceTracker, words: Iterable[int]) -> int:
    """The aggregate word of a group: every nonzero word of the group's rows (a word per row and
    column, repeats included), sources by union, taint by OR, depth max + 1 saturating at 7,
    entity XOR, chain (AGG + XOR of the chains * 31) cut to the chain bits of the result's mode."""
    nonzero = [int(w) for w in words if int(w)]
    if not nonzero:
        return 0
    pairs: set = set()
    taint, depth, entity, chain = False, 0, 0, 0
    for w in nonzero:
        info = tracker.decode_full(w)
        pairs |= info.pairs
        taint = taint or info.taint
        depth = max(depth, info.depth)
        entity ^= info.entity
        chain ^= info.chain
    width = CHAIN_WIDTH.get(len(pairs), 16)
    chain = ((OpCode.AGG + chain * 31) % MODULUS) & ((1 << width) - 1)
    return tracker.encode(pairs, entity=entity, chain=chain, taint=taint, depth=min(depth + 1, 7))


def is_lost_warning(w: warnings.WarningMessage) -> bool:
    """A ProvenanceLostWarning, recognised by name so that the oracle imports without it."""
    return any(cls.__name__ == "ProvenanceLostWarning" for cls in type(w.message).__mro__)


@dataclass
class Obj:
    """One object of a pipeline: the tracked result, the plain pandas result, and what the oracle
    expects of the tracked one."""

    tracked: Any
    plain: Any  # pd.DataFrame or pd.Series
    words: Dict[Any, np.ndarray]  # column (SERIES for a Series) -> expected words, by position
    nodes: Dict[Any, np.ndarray]  # column -> expected node ids (see the module docstring)
    rows: Dict[str, List[Tuple[int, ...]]]  # table -> source row positions of each row
    origin: Dict[Any, Tuple[str, Any]] = field(default_factory=dict)  # column -> (table, column)
    is_tracked: bool = True  # False for a plain pandas input

    @property
    def is_series(self) -> bool:
        return isinstance(self.plain, pd.Series)

    def __repr__(self) -> str:  # the data would drown a failure's report
        kind = "Series" if self.is_series else f"frame of {len(self.plain.columns)} columns"
        return f"<Obj: {kind}, {len(self.plain)} rows, tables {sorted(self.rows)}>"

    def columns(self) -> List[Any]:
        return [SERIES] if self.is_series else list(self.plain.columns)

    def __len__(self) -> int:
        return len(self.plain)


def _with_node(nodes: np.ndarray) -> np.ndarray:
    """Cells known to have a node: a carried id or one a checked step must have logged."""
    return (nodes >= 0) | (nodes == NEW_NODE)


def _after_step(nodes: np.ndarray) -> np.ndarray:
    """Expected node ids of a step that logs a node for every input cell that has one."""
    return np.where(_with_node(nodes), NEW_NODE,
                    np.where(nodes == NO_NODE, NO_NODE, ANY_NODE)).astype(np.int64)


def _take(array: np.ndarray, positions: np.ndarray, missing: int) -> np.ndarray:
    out = np.full(len(positions), missing, dtype=array.dtype)
    found = positions >= 0
    out[found] = array[positions[found]]
    return out


def _take_rows(rows: Dict[str, List[tuple]], positions: np.ndarray) -> Dict[str, List[tuple]]:
    return {t: [r[p] if p >= 0 else () for p in positions.tolist()] for t, r in rows.items()}


def _merge_rows(parts: Sequence[Dict[str, List[tuple]]], n: int) -> Dict[str, List[tuple]]:
    """Row ids of rows built from several inputs' rows (one per part)."""
    out: Dict[str, List[tuple]] = {}
    for part in parts:
        for table, rows in part.items():
            have = out.setdefault(table, [()] * n)
            out[table] = [tuple(sorted(set(a) | set(b))) for a, b in zip(have, rows)]
    return out


def _label_positions(index: pd.Index, labels: pd.Index) -> np.ndarray:
    if not index.is_unique:
        raise AssertionError("oracle: mapping rows by label needs a unique index")
    return index.get_indexer(labels)


def _hidden(name: str) -> str:
    return f"__pos_{name}"


class Oracle:
    """Runs pipeline steps on tracked and plain objects and computes every cell's expected word.

    layer: "tracked" (ProvenanceTracker, wrap_dataframe) or "dag" (DAGTracker,
    wrap_dataframe_dag). With run_tracked=False only the plain and expected sides run: the oracle
    checks itself that way, against pandas alone.
    """

    def __init__(self, layer: str = "tracked", run_tracked: bool = True) -> None:
        if layer not in ("tracked", "dag"):
            raise ValueError(layer)
        self.layer = layer
        self.dag = layer == "dag"
        self.run_tracked = run_tracked
        self.tracker = DAGTracker() if self.dag else ProvenanceTracker()
        self.frame_type = DAGTrackedDataFrame if self.dag else TrackedDataFrame
        self.series_type = DAGTrackedSeries if self.dag else TrackedSeries
        self.sources: Dict[str, pd.DataFrame] = {}
        self._uc: Dict[Tuple[int, int], int] = {}

    # -- word rules --------------------------------------------------------------------------------

    def update_chain(self, word: int, op: int) -> int:
        key = (int(word), int(op))
        out = self._uc.get(key)
        if out is None:
            out = self._uc[key] = self.tracker.update_chain(*key)
        return out

    def combine(self, a: int, b: int, op: int) -> int:
        return self.tracker.combine(int(a), int(b), int(op))

    def agg(self, words: Iterable[int]) -> int:
        return agg_combine(self.tracker, words)

    # -- running one step ----------------------------------------------------------------------------

    def _tracked(self, label: str, fn: Callable[..., Any], *args: Any, lost: bool = False) -> Any:
        """fn on the tracked objects; an exception plain pandas did not raise fails the test."""
        if not self.run_tracked:
            return None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                result = fn(*args)
            except Exception as exc:  # noqa: BLE001 - reported as the test's failure
                pytest.fail(f"{label}: the tracked operation raised {type(exc).__name__}: {exc} "
                            "(plain pandas did not)")
        lost_warnings = [w for w in caught if is_lost_warning(w)]
        if lost:
            assert len(lost_warnings) == 1, (
                f"{label}: expected exactly one ProvenanceLostWarning, got "
                f"{[str(w.message) for w in lost_warnings]}")
        else:
            assert not lost_warnings, (
                f"{label}: unexpected ProvenanceLostWarning {[str(w.message) for w in lost_warnings]}")
        return result

    # -- sources -------------------------------------------------------------------------------------

    def source(self, table: str, df: pd.DataFrame, protected: Sequence[str] = ()) -> Obj:
        """A source table wrapped with the tracker; its expected words are encoded here from the
        pair, the row label's entity bits and the taint, independently of the wrap."""
        df = df.copy()
        self.sources[table] = df
        wrap = wrap_dataframe_dag if self.dag else wrap_dataframe
        tracked = wrap(df.copy(), self.tracker, table, protected=list(protected))
        n = len(df)
        entities = [self.tracker.entity_from_row(label) % 256 for label in df.index]
        words, nodes = {}, {}
        for col in df.columns:
            pair = self.tracker.get_id(table, str(col))
            taint = self.tracker.is_protected(table, str(col))
            words[col] = np.array([self.tracker.encode({pair}, entity=e, chain=0, taint=taint,
                                                       depth=0) for e in entities], dtype=np.uint32)
            if self.dag and n:
                node = self.tracker.create_source_node(table, str(col), int(words[col][0]))
                nodes[col] = np.full(n, node, dtype=np.int64)
            else:
                nodes[col] = np.full(n, NO_NODE, dtype=np.int64)
        rows = {table: [(i,) for i in range(n)]}
        origin = {col: (table, col) for col in df.columns}
        return Obj(tracked, df, words, nodes, rows, origin)

    def plain_input(self, df: Any) -> Obj:
        """A plain pandas object used beside tracked ones: it carries no provenance."""
        cols = [SERIES] if isinstance(df, pd.Series) else list(df.columns)
        n = len(df)
        return Obj(df.copy(), df.copy(), {c: np.zeros(n, dtype=np.uint32) for c in cols},
                   {c: np.full(n, NO_NODE, dtype=np.int64) for c in cols}, {}, {},
                   is_tracked=False)

    # -- rows that move (section 1) ------------------------------------------------------------------

    def rows(self, src: Any, fn: Callable[..., Any], *, by: str = "label",
             colmap: Optional[Dict[Any, Any]] = None, out_src: Optional[Sequence[int]] = None,
             replaced: Optional[Callable[..., Any]] = None, label: str = "") -> Any:
        """A step whose output rows are input rows, moved (or new rows, word 0).

        src: an Obj or a list of them (fn takes one object per input).
        by: "label" maps output rows to input rows by index label; "same" maps row i to row i;
            "pos" runs fn on the input frame with a hidden position column and reads it back.
        colmap: output column -> input column (SERIES for a Series input), where not the same
            name; None maps to no column (word 0).
        out_src: for several outputs (train_test_split), which input each came from.
        replaced: plain input -> boolean frame/Series of the cells the step replaced (word 0).
        Returns an Obj, or a list of them when fn returns a list or tuple.
        """
        srcs = list(src) if isinstance(src, (list, tuple)) else [src]
        label = label or getattr(fn, "__name__", "step")
        p_out = fn(*[s.plain for s in srcs])
        t_out = self._tracked(label, fn, *[s.tracked for s in srcs])
        multi = isinstance(p_out, (list, tuple))
        p_outs = list(p_out) if multi else [p_out]
        t_outs = (list(t_out) if multi else [t_out]) if self.run_tracked else [None] * len(p_outs)
        if out_src is None:
            out_src = [0] * len(p_outs)
        objs = []
        for k, (t, p) in enumerate(zip(t_outs, p_outs)):
            s = srcs[out_src[k]]
            if by == "label":
                positions = _label_positions(s.plain.index, p.index)
            elif by == "same":
                assert len(p) == len(s.plain), "oracle: 'same' needs an output as long as its input"
                positions = np.arange(len(p))
            elif by == "pos":
                positions = self._positions_by_column(s, fn, p, len(srcs))
            else:
                raise ValueError(by)
            mask = None
            if replaced is not None:
                mask = replaced(s.plain)
            objs.append(self._moved(s, t, p, positions, colmap or {}, mask))
        return objs if multi else objs[0]

    def _positions_by_column(self, s: Obj, fn: Callable[..., Any], p: Any, n_inputs: int) -> np.ndarray:
        if s.is_series or n_inputs != 1:
            raise AssertionError("oracle: by='pos' takes one DataFrame input")
        hidden = _hidden("0")
        lineage = s.plain.assign(**{hidden: np.arange(len(s.plain))})
        out = fn(lineage)
        assert isinstance(out, pd.DataFrame) and hidden in out.columns, (
            "oracle: the hidden position column did not survive the step")
        positions = out[hidden].to_numpy()
        # The hidden column must not have changed what pandas computed.
        pd.testing.assert_frame_equal(out.drop(columns=[hidden]), p)
        return positions.astype(np.int64)

    def _source_column(self, s: Obj, out_col: Any, out_is_series: bool, colmap: Dict[Any, Any]) -> Any:
        if out_col in colmap:
            return colmap[out_col]
        if s.is_series:
            if out_is_series:
                return SERIES
            return SERIES if out_col == (s.plain.name if s.plain.name is not None else 0) else None
        return out_col if out_col in s.words else None

    def _moved(self, s: Obj, t: Any, p: Any, positions: np.ndarray, colmap: Dict[Any, Any],
               mask: Any) -> Obj:
        n = len(p)
        out_cols = [SERIES] if isinstance(p, pd.Series) else list(p.columns)
        words, nodes, origin = {}, {}, {}
        for col in out_cols:
            name = p.name if col is SERIES else col
            src_col = self._source_column(s, name, col is SERIES, colmap)
            if src_col is None:
                words[col] = np.zeros(n, dtype=np.uint32)
                nodes[col] = np.full(n, NO_NODE, dtype=np.int64)
                continue
            words[col] = _take(s.words[src_col], positions, 0)
            nodes[col] = _take(s.nodes[src_col], positions, NO_NODE)
            if src_col in s.origin:
                origin[col] = s.origin[src_col]
            if mask is not None:
                m = mask if col is SERIES else mask[src_col]
                m = _take(np.asarray(m, dtype=bool), positions, False)
                words[col][m] = 0
                nodes[col][m] = NO_NODE
        return Obj(t, p, words, nodes, _take_rows(s.rows, positions), origin, s.is_tracked)

    # -- arithmetic on Series (section 2) ------------------------------------------------------------

    def binop(self, a: Obj, b: Any, op: Callable[[Any, Any], Any], code: int,
              label: str = "") -> Obj:
        """a op b (b an Obj or a scalar); pandas aligns by label, and so do the words."""
        label = label or getattr(op, "__name__", "binop")
        b_obj = b if isinstance(b, Obj) else None
        p = op(a.plain, b_obj.plain if b_obj else b)
        t = self._tracked(label, op, a.tracked, b_obj.tracked if b_obj else b)
        index = p.index
        n = len(p)
        pa = np.arange(n) if a.plain.index.equals(index) else _label_positions(a.plain.index, index)
        aw = _take(a.words[SERIES], pa, 0)
        an = _take(a.nodes[SERIES], pa, NO_NODE)
        if b_obj is None:
            return Obj(t, p, {SERIES: aw}, {SERIES: an}, _take_rows(a.rows, pa))
        pb = (np.arange(n) if b_obj.plain.index.equals(index)
              else _label_positions(b_obj.plain.index, index))
        bw = _take(b_obj.words[SERIES], pb, 0)
        bn = _take(b_obj.nodes[SERIES], pb, NO_NODE)
        words = np.array([self.combine(x, y, code) for x, y in zip(aw.tolist(), bw.tolist())],
                         dtype=np.uint32)
        nodes = np.full(n, ANY_NODE, dtype=np.int64)
        both = (pa >= 0) & (pb >= 0) & _with_node(an) & _with_node(bn)
        nodes[both] = NEW_NODE
        nodes[words == 0] = NO_NODE
        rows = _merge_rows([_take_rows(a.rows, pa), _take_rows(b_obj.rows, pb)], n)
        return Obj(t, p, {SERIES: words}, {SERIES: nodes}, rows)

    def raises(self, a: Obj, b: Obj, op: Callable[[Any, Any], Any]) -> type:
        """pandas raises for a op b: the tracked operation must raise the same error type."""
        with pytest.raises(Exception) as plain_info:
            op(a.plain, b.plain)
        if self.run_tracked:
            with pytest.raises(plain_info.type):
                op(a.tracked, b.tracked)
        return plain_info.type

    def unop(self, a: Obj, fn: Callable[[Any], Any], code: int, label: str = "") -> Obj:
        """An element-wise step on a Series (neg, clip, fillna, map, replace): update_chain."""
        label = label or getattr(fn, "__name__", "unop")
        p = fn(a.plain)
        t = self._tracked(label, fn, a.tracked)
        assert p.index.equals(a.plain.index), "oracle: an element-wise step keeps the rows"
        words = np.array([self.update_chain(w, code) for w in a.words[SERIES].tolist()],
                         dtype=np.uint32)
        nodes = _after_step(a.nodes[SERIES])
        return Obj(t, p, {SERIES: words}, {SERIES: nodes}, dict(a.rows))

    def lost(self, a: Obj, fn: Callable[[Any], Any], label: str = "") -> Obj:
        """A step the layer cannot follow (windows): word 0 and one ProvenanceLostWarning."""
        label = label or getattr(fn, "__name__", "lost")
        p = fn(a.plain)
        t = self._tracked(label, fn, a.tracked, lost=True)
        n = len(p)
        cols = [SERIES] if isinstance(p, pd.Series) else list(p.columns)
        return Obj(t, p, {c: np.zeros(n, dtype=np.uint32) for c in cols},
                   {c: np.full(n, NO_NODE, dtype=np.int64) for c in cols}, {})

    # -- column assignment ---------------------------------------------------------------------------

    def _column_words(self, frame: Obj, value: Any) -> Tuple[np.ndarray, np.ndarray, Any]:
        n = len(frame)
        if isinstance(value, Obj) and value.is_series and value.is_tracked:
            index = frame.plain.index
            positions = (np.arange(n) if value.plain.index.equals(index)
                         else _label_positions(value.plain.index, index))
            return (_take(value.words[SERIES], positions, 0),
                    _take(value.nodes[SERIES], positions, NO_NODE), value.plain)
        plain_value = value.plain if isinstance(value, Obj) else value
        return np.zeros(n, dtype=np.uint32), np.full(n, NO_NODE, dtype=np.int64), plain_value

    def setitem(self, frame: Obj, col: Any, value: Any, label: str = "") -> Obj:
        """frame[col] = value, in place on the tracked frame: a tracked Series gives its words
        aligned by label; anything else (scalar, list, array, plain Series) gives word 0."""
        words, nodes, plain_value = self._column_words(frame, value)
        tracked_value = value.tracked if isinstance(value, Obj) else value

        def assign(df: Any, v: Any) -> Any:
            df[col] = v
            return df

        p = assign(frame.plain.copy(), plain_value)
        t = self._tracked(label or f"setitem {col!r}", assign, frame.tracked, tracked_value)
        origin = {c: o for c, o in frame.origin.items() if c != col}
        return Obj(t, p, {**frame.words, col: words}, {**frame.nodes, col: nodes},
                   dict(frame.rows), origin, frame.is_tracked)

    def assign(self, frame: Obj, label: str = "", **values: Any) -> Obj:
        """frame.assign(**values): new columns as for setitem, existing ones keep their words."""
        words, nodes = dict(frame.words), dict(frame.nodes)
        plain_values = {}
        for k, v in values.items():
            words[k], nodes[k], plain_values[k] = self._column_words(frame, v)
        p = frame.plain.assign(**plain_values)
        tracked_values = {k: (v.tracked if isinstance(v, Obj) else v) for k, v in values.items()}
        t = self._tracked(label or "assign", lambda df: df.assign(**tracked_values), frame.tracked)
        origin = {c: o for c, o in frame.origin.items() if c not in values}
        return Obj(t, p, words, nodes, dict(frame.rows), origin, frame.is_tracked)

    # -- joins (section 3) ---------------------------------------------------------------------------

    def merge(self, left: Obj, right: Obj, form: str = "method", **kwargs: Any) -> Obj:
        """left.merge(right), pd.merge(left, right) or left.join(right) with kwargs."""
        def call(l: Any, r: Any) -> Any:
            if form == "method":
                return l.merge(r, **kwargs)
            if form == "function":
                return pd.merge(l, r, **kwargs)
            if form == "join":
                return l.join(r, **kwargs)
            raise ValueError(form)

        label = f"{form} {kwargs}"
        p = call(left.plain, right.plain)
        t = self._tracked(label, call, left.tracked, right.tracked)
        hl, hr = _hidden("left"), _hidden("right")
        lineage = call(left.plain.assign(**{hl: np.arange(len(left))}),
                       right.plain.assign(**{hr: np.arange(len(right))}))
        pd.testing.assert_frame_equal(lineage.drop(columns=[hl, hr]), p)
        pl = lineage[hl].fillna(-1).to_numpy().astype(np.int64)
        pr = lineage[hr].fillna(-1).to_numpy().astype(np.int64)
        if form == "join":
            suffixes = tuple(kwargs.get("suffixes", (kwargs.get("lsuffix", ""),
                                                     kwargs.get("rsuffix", ""))))
        else:
            suffixes = tuple(kwargs.get("suffixes", ("_x", "_y")))
        n = len(p)
        lcols, rcols = list(left.plain.columns), list(right.plain.columns)
        words, nodes, origin = {}, {}, {}
        merge_type = kwargs.get("how", "left" if form == "join" else "inner")
        for col in p.columns:
            kind, src = _merge_origin(col, lcols, rcols, suffixes)
            if kind == "key":
                words[col], nodes[col] = self._merge_key(left, right, src, pl, pr)
            else:
                side, positions = (left, pl) if kind == "left" else (right, pr)
                words[col], nodes[col] = self._merge_side(side, src, positions)
                if src in side.origin:
                    origin[col] = side.origin[src]
        rows = _merge_rows([_take_rows(left.rows, pl), _take_rows(right.rows, pr)], n)
        obj = Obj(t, p, words, nodes, rows, origin)
        obj.merge_positions = (pl, pr)  # type: ignore[attr-defined]
        obj.merge_type = merge_type  # type: ignore[attr-defined]
        return obj

    def _merge_side(self, side: Obj, col: Any, positions: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        n = len(positions)
        words = np.zeros(n, dtype=np.uint32)
        nodes = np.full(n, NO_NODE, dtype=np.int64)
        if not side.is_tracked:
            return words, nodes
        src_words, src_nodes = side.words[col], side.nodes[col]
        for i, p in enumerate(positions.tolist()):
            if p >= 0:
                words[i] = self.update_chain(src_words[p], OpCode.MERGE)
                nodes[i] = _after_step(src_nodes[p:p + 1])[0]
        return words, nodes

    def _merge_key(self, left: Obj, right: Obj, col: Any, pl: np.ndarray,
                   pr: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        n = len(pl)
        words = np.zeros(n, dtype=np.uint32)
        nodes = np.full(n, ANY_NODE, dtype=np.int64)
        lw = left.words[col] if left.is_tracked else np.zeros(len(left), dtype=np.uint32)
        rw = right.words[col] if right.is_tracked else np.zeros(len(right), dtype=np.uint32)
        for i, (a, b) in enumerate(zip(pl.tolist(), pr.tolist())):
            if a >= 0 and b >= 0:
                words[i] = self.combine(lw[a], rw[b], OpCode.MERGE)
                if _with_node(left.nodes[col][a:a + 1])[0] and _with_node(right.nodes[col][b:b + 1])[0]:
                    nodes[i] = NEW_NODE
            else:
                words[i] = self.update_chain(lw[a] if a >= 0 else rw[b], OpCode.MERGE)
        nodes[words == 0] = NO_NODE
        return words, nodes

    # -- concat (section 4) --------------------------------------------------------------------------

    def concat(self, objs: Sequence[Obj], **kwargs: Any) -> Obj:
        """pd.concat(objs, **kwargs), axis 0 or 1."""
        label = f"concat {kwargs}"
        p = pd.concat([o.plain for o in objs], **kwargs)
        t = self._tracked(label, lambda *xs: pd.concat(list(xs), **kwargs), *[o.tracked for o in objs])
        axis = kwargs.get("axis", 0)
        if axis in (1, "columns"):
            return self._concat_columns(objs, t, p)
        n = len(p)
        assert n == sum(len(o) for o in objs), "oracle: concat along rows keeps every row"
        part = np.concatenate([np.full(len(o), k) for k, o in enumerate(objs)]).astype(np.int64)
        pos = np.concatenate([np.arange(len(o)) for o in objs]).astype(np.int64)
        cols = [SERIES] if isinstance(p, pd.Series) else list(p.columns)
        words, nodes, origin = {}, {}, {}
        for col in cols:
            w = np.zeros(n, dtype=np.uint32)
            nd = np.full(n, NO_NODE, dtype=np.int64)
            origins = set()
            for k, o in enumerate(objs):
                src = SERIES if o.is_series else col
                sel = part == k
                if src in o.words and o.is_tracked:
                    w[sel] = o.words[src]
                    nd[sel] = o.nodes[src]
                origins.add(o.origin.get(src))
            words[col], nodes[col] = w, nd
            if len(origins) == 1 and None not in origins:
                origin[col] = origins.pop()
        rows: Dict[str, List[tuple]] = {}
        for k, o in enumerate(objs):
            for table in o.rows:
                rows.setdefault(table, [()] * n)
        for table in rows:
            rows[table] = [objs[k].rows.get(table, [()] * len(objs[k]))[i]
                           for k, i in zip(part.tolist(), pos.tolist())]
        return Obj(t, p, words, nodes, rows, origin)

    def _concat_columns(self, objs: Sequence[Obj], t: Any, p: pd.DataFrame) -> Obj:
        n = len(p)
        sources = [(o, c) for o in objs for c in o.columns()]
        assert len(sources) == len(p.columns), "oracle: concat along columns keeps every column"
        words, nodes, origin = {}, {}, {}
        row_parts = []
        for out_col, (o, c) in zip(p.columns, sources):
            positions = _label_positions(o.plain.index, p.index)
            if o.is_tracked:
                words[out_col] = _take(o.words[c], positions, 0)
                nodes[out_col] = _take(o.nodes[c], positions, NO_NODE)
            else:
                words[out_col] = np.zeros(n, dtype=np.uint32)
                nodes[out_col] = np.full(n, NO_NODE, dtype=np.int64)
            if c in o.origin:
                origin[out_col] = o.origin[c]
        for o in objs:
            row_parts.append(_take_rows(o.rows, _label_positions(o.plain.index, p.index)))
        return Obj(t, p, words, nodes, _merge_rows(row_parts, n), origin)

    # -- aggregations (section 5) --------------------------------------------------------------------

    def groupby(self, src: Obj, by: Any, fn: Callable[[Any], Any], *, kind: str = "agg",
                colmap: Optional[Dict[Any, Any]] = None, label: str = "", **gb_kwargs: Any) -> Obj:
        """fn(src.groupby(by, **gb_kwargs)).

        by: column name(s) of a frame, or an Obj (a key Series beside a Series src).
        kind: "agg" (a row per group) or "transform" (a row per input row).
        colmap: output column -> source column where the name does not tell (named aggregation);
            None for an output that has no source column (size).
        """
        colmap = colmap or {}
        key_obj = by if isinstance(by, Obj) else None
        keys = [] if key_obj else ([by] if not isinstance(by, list) else list(by))
        label = label or f"groupby {by if key_obj is None else '<series>'} {gb_kwargs}"

        def run(obj: Any, key: Any) -> Any:
            return fn(obj.groupby(key, **gb_kwargs))

        p = run(src.plain, key_obj.plain if key_obj else by)
        t = self._tracked(label, run, src.tracked, key_obj.tracked if key_obj else by)
        group_opts = {k: v for k, v in gb_kwargs.items() if k in ("sort", "dropna")}
        if key_obj is not None:
            group_of = key_obj.plain.groupby(key_obj.plain, **group_opts).ngroup().to_numpy()
            key_words = [key_obj.words[SERIES]]
            key_nodes = [key_obj.nodes[SERIES]]
            assert key_obj.plain.index.equals(src.plain.index), "oracle: key and values share rows"
        else:
            group_of = src.plain.groupby(keys, **group_opts).ngroup().to_numpy()
            key_words = [src.words[k] for k in keys]
            key_nodes = [src.nodes[k] for k in keys]
        n_groups = int(group_of.max()) + 1 if len(group_of) and group_of.max() >= 0 else 0
        members = [np.flatnonzero(group_of == g) for g in range(n_groups)]
        if kind == "agg":
            assert len(p) == n_groups, "oracle: one output row per group"
            self._check_group_keys(src, key_obj, keys, p, members, gb_kwargs)
        else:
            assert p.index.equals(src.plain.index), "oracle: transform keeps the input rows"

        def group_word(g: int, cols: List[np.ndarray]) -> int:
            rows = members[g]
            return self.agg([w for arr in cols for w in arr[rows].tolist()])

        out_cols = [SERIES] if isinstance(p, pd.Series) else list(p.columns)
        words, nodes = {}, {}
        for col in out_cols:
            name = p.name if col is SERIES else col
            if col is not SERIES and name in keys:  # a key kept as a column (as_index=False)
                per_group = [group_word(g, [src.words[name]]) for g in range(n_groups)]
            else:
                source = self._agg_source(src, name, col is SERIES, colmap)
                value_words = [] if source is None else [src.words[source]]
                per_group = [group_word(g, value_words + key_words) for g in range(n_groups)]
            per_group_arr = np.array(per_group, dtype=np.uint32)
            if kind == "agg":
                w = per_group_arr
            else:
                w = _take(per_group_arr, group_of.astype(np.int64), 0)
            words[col] = w
            nodes[col] = np.where(w != 0, NEW_NODE, NO_NODE).astype(np.int64)
        if kind == "agg":
            group_rows = [{t: tuple(sorted({r for i in m.tolist() for r in rs[i]}))
                           for t, rs in src.rows.items()} for m in members]
            rows = {t: [gr[t] for gr in group_rows] for t in src.rows}
        else:
            rows = {t: list(rs) for t, rs in src.rows.items()}
        obj = Obj(t, p, words, nodes, rows)
        obj.members = members  # type: ignore[attr-defined]
        obj.key_nodes = key_nodes  # type: ignore[attr-defined]
        return obj

    def _agg_source(self, src: Obj, name: Any, out_is_series: bool, colmap: Dict[Any, Any]) -> Any:
        if name in colmap:
            return colmap[name]
        if src.is_series:
            return SERIES
        if isinstance(name, tuple) and name[0] in src.words:
            return name[0]
        if name in src.words:
            return name
        if name is None or name == "size":
            return None
        raise AssertionError(f"oracle: no source column known for aggregate column {name!r}")

    @staticmethod
    def _check_group_keys(src: Obj, key_obj: Optional[Obj], keys: List[Any], p: Any,
                          members: List[np.ndarray], gb_kwargs: Dict[str, Any]) -> None:
        """The oracle's groups are pandas' groups, in pandas' order: each output row's key is the
        key of the rows the oracle put in its group."""
        key_frame = (key_obj.plain.to_frame("__key") if key_obj is not None
                     else src.plain[keys])
        firsts = key_frame.iloc[[m[0] for m in members]]
        if gb_kwargs.get("as_index", True):
            out_keys = p.index.to_frame(index=False)
        else:
            out_keys = p[keys].reset_index(drop=True)
        assert [tuple(r) for r in out_keys.itertuples(index=False)] == \
            [tuple(r) for r in firsts.itertuples(index=False)], "oracle: groups out of order"

    # -- comparison ----------------------------------------------------------------------------------

    def check(self, obj: Obj, label: str = "", nodes: bool = True) -> None:
        """The tracked result has the tracked type, pandas' values, index, names and dtypes, and
        the expected word (and, for the DAG layer, node id) in every cell."""
        if not self.run_tracked:  # nothing tracked ran: the oracle is checking itself
            return
        t, p = obj.tracked, obj.plain
        label = label or "result"
        if isinstance(p, pd.Series):
            want = self.series_type
        else:
            want = self.frame_type
        if type(t) is not want:
            pytest.fail(f"{label}: the result is a {type(t).__module__}.{type(t).__name__}, "
                        f"not a {want.__name__}", pytrace=False)
        if t._tracker is not self.tracker:
            pytest.fail(f"{label}: the result lost its tracker", pytrace=False)
        try:
            if isinstance(p, pd.Series):
                pd.testing.assert_series_equal(pd.Series(t), p, check_exact=True)
            else:
                pd.testing.assert_frame_equal(pd.DataFrame(t), p, check_exact=True)
        except AssertionError as exc:
            pytest.fail(f"{label}: values, index, names or dtypes differ from pandas: {exc}",
                        pytrace=False)
        problems: List[str] = []
        for col in obj.columns():
            actual = self._actual(t, col, "words")
            self._compare_words(obj, col, actual, problems)
            if self.dag and nodes:
                self._compare_nodes(obj, col, actual, self._actual(t, col, "nodes"), problems)
        if problems:
            shown = problems[:6]
            more = f"\n  ... and {len(problems) - 6} more" if len(problems) > 6 else ""
            pytest.fail(f"{label}: {len(problems)} column(s) differ from the oracle:\n  "
                        + "\n  ".join(shown) + more, pytrace=False)
        if self.dag and nodes:
            # Checked: the nodes this step logged are now known by id, and later steps that only
            # move rows must carry exactly these ids.
            for col in obj.columns():
                actual = self._actual(t, col, "nodes")
                if actual is not None:
                    obj.nodes[col] = np.asarray(actual, dtype=np.int64).copy()

    def _actual(self, t: Any, col: Any, what: str) -> Optional[np.ndarray]:
        if col is SERIES:
            return getattr(t, "_prov" if what == "words" else "_node_ids", None)
        store = getattr(t, "_col_prov" if what == "words" else "_col_nodes", {})
        return store.get(col)

    def _where(self, obj: Obj, i: int) -> str:
        rows = ", ".join(f"{table} row(s) {[self.sources[table].index[r] for r in rs[i][:4]]}"
                         + ("..." if len(rs[i]) > 4 else "")
                         for table, rs in obj.rows.items() if rs[i])
        label = obj.plain.index[i]
        label = label.item() if isinstance(label, np.generic) else label
        return f"row {label!r} (position {i}; from {rows or 'no source row'})"

    def _explain(self, word: int) -> str:
        e = self.tracker.explain_full(int(word))
        return (f"0x{int(word):08X} {e['pairs']} entity={e['entity']} chain={e['chain']} "
                f"taint={e['taint']} depth={e['depth']}")

    def _compare_words(self, obj: Obj, col: Any, actual: Optional[np.ndarray],
                       problems: List[str]) -> None:
        expected = obj.words[col]
        name = "the Series" if col is SERIES else f"column {col!r}"
        if actual is None:
            if expected.any():
                first = expected[expected != 0][0]
                problems.append(f"{name}: no words at all; expected {self._explain(first)} ...")
            return
        if not isinstance(actual, np.ndarray) or actual.dtype != np.uint32 or actual.ndim != 1:
            problems.append(f"{name}: words are {type(actual).__name__} "
                            f"{getattr(actual, 'dtype', '')}, not a 1-D uint32 array")
            return
        if len(actual) != len(expected):
            problems.append(f"{name}: {len(actual)} words for {len(expected)} rows")
            return
        wrong = np.flatnonzero(actual != expected)
        if len(wrong):
            i = int(wrong[0])
            problems.append(f"{name}: {len(wrong)} of {len(expected)} words differ; first at "
                            f"{self._where(obj, i)}: expected {self._explain(expected[i])}, "
                            f"got {self._explain(actual[i])}")

    def _compare_nodes(self, obj: Obj, col: Any, words: Optional[np.ndarray],
                       actual: Optional[np.ndarray], problems: List[str]) -> None:
        expected = obj.nodes[col]
        name = "the Series" if col is SERIES else f"column {col!r}"
        n = len(expected)
        if actual is None:
            actual = np.full(n, NO_NODE, dtype=np.int64)
        if not isinstance(actual, np.ndarray) or len(actual) != n:
            problems.append(f"{name}: node ids are not one per row ({len(actual)} for {n})")
            return
        wrong = []
        for i in range(n):
            want, got = int(expected[i]), int(actual[i])
            word = int(words[i]) if words is not None and i < len(words) else 0
            node = self.tracker.get_node(got) if got >= 0 else None
            node_ok = node is not None and node.provenance == word
            if want >= 0:
                ok = got == want
            elif want == NO_NODE:
                ok = got == NO_NODE
            elif want == NEW_NODE:
                ok = node_ok
            else:
                ok = got == NO_NODE or node_ok
            if not ok:
                wrong.append((i, want, got, node))
        if wrong:
            i, want, got, node = wrong[0]
            what = {NO_NODE: "no node (-1)", NEW_NODE: "a node with the cell's word",
                    ANY_NODE: "-1 or a node with the cell's word"}.get(want, f"node {want}")
            detail = (f"node {got} with word 0x{node.provenance:08X}" if node is not None
                      else f"node id {got}")
            problems.append(f"{name}: {len(wrong)} of {n} node ids wrong; first at "
                            f"{self._where(obj, i)}: expected {what}, got {detail}")

    # -- the oracle's own checks ---------------------------------------------------------------------

    def check_identity(self, obj: Obj) -> int:
        """Values that a column carries unchanged from a source table equal that table's values
        in the source row the oracle says the row came from (cells of word 0 claim no source).
        Returns the cells checked."""
        checked = 0
        for col, (table, src_col) in obj.origin.items():
            values = (obj.plain if col is SERIES else obj.plain[col]).to_numpy(dtype=object)
            source = self.sources[table][src_col].to_numpy(dtype=object)
            rows = obj.rows.get(table, [])
            cells = [i for i, r in enumerate(rows) if len(r) == 1 and obj.words[col][i]]
            got = values[cells]
            want = source[[rows[i][0] for i in cells]]
            same = (got == want) | (pd.isna(got) & pd.isna(want))
            if not same.all():
                k = int(np.flatnonzero(~same)[0])
                raise AssertionError(f"oracle: {col!r} at position {cells[k]} is {got[k]!r}, but "
                                     f"{table} row {rows[cells[k]][0]} holds {want[k]!r}")
            checked += len(cells)
        return checked


def _merge_origin(col: Any, lcols: List[Any], rcols: List[Any],
                  suffixes: Tuple[str, str]) -> Tuple[str, Any]:
    """Which side (and input column) a merge output column comes from, by pandas' naming."""
    in_l, in_r = col in lcols, col in rcols
    if in_l and in_r:
        return "key", col
    if in_l:
        return "left", col
    if in_r:
        return "right", col
    if isinstance(col, str):
        for side, suffix, cols in (("left", suffixes[0], lcols), ("right", suffixes[1], rcols)):
            if suffix and col.endswith(suffix) and col[:-len(suffix)] in lcols \
                    and col[:-len(suffix)] in rcols:
                return side, col[:-len(suffix)]
    raise AssertionError(f"oracle: cannot tell where merge column {col!r} comes from")


__all__ = ["Oracle", "Obj", "agg_combine", "SERIES", "NO_NODE", "NEW_NODE", "ANY_NODE",
           "is_lost_warning"]
