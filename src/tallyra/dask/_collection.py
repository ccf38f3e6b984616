"""Tracked Dask DataFrames and Series.

A tracked Dask frame is a plain Dask DataFrame holding, beside each data column, a `uint32`
column of that column's words (named WORDS + the column's name). Words kept as ordinary columns
stay with their rows through Dask's filters, shuffles, merges and sorts. Every operation that
makes new words runs the tracked pandas layer itself on each partition (`TrackedDataFrame`,
`TrackedSeries`), with the tracker of `_trackers`, so that a cell gets exactly the word that the
same operation gives in one process.
"""

from __future__ import annotations

import operator
import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import dask.dataframe as dd
import numpy as np
import pandas as pd

from tallyra.utilities.korval32 import (ProvenanceTracker, TrackedDataFrame, TrackedSeries,
                                        merged_column_words, merged_key_words)
from tallyra.utilities.korval32 import wrap_dataframe as wrap_pandas

from . import _trackers
from ._trackers import TrackerState

WORDS = "__tallyra_words__:"
VALUE = "__tallyra_value__"  # a Series' values in its frame
WORD = WORDS + VALUE         # and its words


def words_of(column: str) -> str:
    return WORDS + column


def _check_columns(columns: Sequence[Any]) -> List[str]:
    for c in columns:
        if not isinstance(c, str):
            raise TypeError(f"tracked Dask frames need text column labels, not {c!r}")
        if c.startswith(WORDS):
            raise ValueError(f"a column label may not start with {WORDS!r}: {c!r}")
    return list(columns)


# ---- partitions <-> tracked pandas objects -----------------------------------------------------

def _frame_part(part: pd.DataFrame, columns: List[str], tracker: ProvenanceTracker) -> TrackedDataFrame:
    frame = TrackedDataFrame(part[columns], _tracker=tracker)
    for c in columns:
        frame._col_prov[c] = np.ascontiguousarray(part[words_of(c)].to_numpy(), dtype=np.uint32)
    return frame


def _series_part(part: pd.DataFrame, name: Any, tracker: ProvenanceTracker) -> TrackedSeries:
    return TrackedSeries(part[VALUE].rename(name), _tracker=tracker,
                         _prov=np.ascontiguousarray(part[WORD].to_numpy(), dtype=np.uint32))


def _words(obj: Any, column: Any = None) -> np.ndarray:
    if isinstance(obj, TrackedDataFrame):
        words = obj._column_arrays(column)[0]
    else:
        words = getattr(obj, "_prov", None) if isinstance(obj, TrackedSeries) else None
    return (np.zeros(len(obj), dtype=np.uint32) if words is None
            else np.asarray(words, dtype=np.uint32))


def _out(result: Any, task: Optional[_trackers.Task] = None) -> pd.DataFrame:
    """A tracked pandas frame as a partition (each column followed by its words), or a tracked
    Series (its values and words); the words made consistent with the official registry."""
    if isinstance(result, pd.DataFrame):
        columns = list(result.columns)
        words = [_words(result, c) for c in columns]
        if task is not None:
            words = task.finish(words)
        out: Dict[str, Any] = {}
        for c, w in zip(columns, words):
            out[c] = pd.DataFrame.__getitem__(result, c)
            out[words_of(c)] = w
        return pd.DataFrame(out, index=result.index, copy=False)
    (words,) = [_words(result)] if task is None else task.finish([_words(result)])
    return pd.DataFrame({VALUE: pd.Series.rename(result, None).values, WORD: words},
                        index=result.index, copy=False)


def _word_arrays(part: pd.DataFrame) -> List[np.ndarray]:
    return [part[c].to_numpy() for c in part.columns if isinstance(c, str) and c.startswith(WORDS)]


# ---- operations on partitions ------------------------------------------------------------------

def _same_rows(part: pd.DataFrame, other: pd.DataFrame) -> None:
    if len(part) != len(other) or not part.index.equals(other.index):
        raise ValueError("the partitions of two tracked Dask objects of the same rows differ: "
                         f"{len(part)} and {len(other)} rows")


# A Series' steps are not a task each: a Series is a plan, a tree of nodes evaluated in one task
# per partition, where the plan's result is used (a column set, a filter, a computed Series).
#   ("leaf", collection, column, name): a column of a partition of the collection whose Dask
#       name is `collection` (VALUE: a Series' own partition); the tracked Series named `name`
#   ("const", value): an operand that is no Series
#   ("step", fn, operands): fn(*operands), operands nodes
# The steps run in the order and on the tracked objects that they would run in one process, so
# every cell gets the same word.
Node = Tuple[Any, ...]


def _leaves(node: Node, out: Optional[Dict[int, Node]] = None) -> Dict[int, Node]:
    out = {} if out is None else out
    if node[0] == "leaf":
        out[id(node)] = node
    elif node[0] == "step":
        for operand in node[2]:
            _leaves(operand, out)
    return out


def _leaf_words(node: Node, parts: Dict[str, pd.DataFrame]) -> np.ndarray:
    _, collection, column, _ = node
    part = parts[collection]
    return part[WORD if column == VALUE else words_of(column)].to_numpy()


def _evaluated(node: Node, parts: Dict[str, pd.DataFrame], tracker: Optional[ProvenanceTracker],
               memo: Dict[int, Any]) -> Any:
    """The node's value on partitions of the same rows: a tracked object, or, with no tracker,
    the plain pandas one (the same values: for a mask, whose words nothing reads)."""
    if id(node) in memo:
        return memo[id(node)]
    kind = node[0]
    if kind == "const":
        result = node[1]
    elif kind == "leaf":
        _, collection, column, name = node
        part = parts[collection]
        values = part[column].rename(name)
        result = values if tracker is None else TrackedSeries(
            values, _tracker=tracker,
            _prov=np.ascontiguousarray(_leaf_words(node, parts), dtype=np.uint32))
    else:
        result = node[1](*[_evaluated(o, parts, tracker, memo) for o in node[2]])
    memo[id(node)] = result
    return result


def _parts_of(names: Tuple[str, ...], parts: Tuple[pd.DataFrame, ...]) -> Dict[str, pd.DataFrame]:
    by_name = dict(zip(names, parts))
    first = parts[0]
    for part in parts[1:]:
        _same_rows(first, part)
    return by_name


def _series_of(plan: "_Plan", state: TrackerState, *parts: pd.DataFrame) -> pd.DataFrame:
    """A plan's tracked Series on one partition, as a partition (its values and words)."""
    task = _trackers.Task(state)
    by_name = _parts_of(plan.names, parts)
    task.prepare([_leaf_words(leaf, by_name) for leaf in _leaves(plan.node).values()])
    return _out(_evaluated(plan.node, by_name, task.tracker, {}), task)


def _put_column(plan: "_Plan", state: TrackerState, key: str, *parts: pd.DataFrame) -> pd.DataFrame:
    """The first partition with column `key` (and its words) set to a plan's tracked Series."""
    value = _series_of(plan, state, *parts)
    out = parts[0].copy(deep=False)
    out[key] = value[VALUE].to_numpy()
    out[words_of(key)] = value[WORD].to_numpy()
    return out


def _kept_rows(plan: "_Plan", *parts: pd.DataFrame) -> pd.DataFrame:
    """The first partition's rows where a plan's boolean Series is True."""
    mask = _evaluated(plan.node, _parts_of(plan.names, parts), None, {})
    return parts[0][np.asarray(mask, dtype=bool)]


def _on_frame(part: pd.DataFrame, state: TrackerState, columns: List[str],
              fn: Callable[[TrackedDataFrame], Any]) -> pd.DataFrame:
    task = _trackers.Task(state)
    task.prepare(_word_arrays(part))
    return _out(fn(_frame_part(part, columns, task.tracker)), task)


def _wrapped(part: pd.DataFrame, state: TrackerState, table: str, protected: Any,
             include_entity: bool) -> pd.DataFrame:
    task = _trackers.Task(state)
    return _out(wrap_pandas(part, task.tracker, table, protected, include_entity), task)


# each side's key words, renamed apart before Dask's own merge of the two sides
LEFT_KEY, RIGHT_KEY = WORDS + "left-key/", WORDS + "right-key/"


def _side_words(part: pd.DataFrame, name: str) -> Tuple[np.ndarray, np.ndarray]:
    """A merged partition's words of one side, 0 where that side had no row (its words NaN
    there), and where it had one."""
    words = part[name].to_numpy()
    if words.dtype.kind == "f":
        present = ~np.isnan(words)
        words = np.where(present, words, 0)
    else:
        present = np.ones(len(words), dtype=bool)
    return np.ascontiguousarray(words, dtype=np.uint32), present


def _after_merge(part: pd.DataFrame, state: TrackerState, columns: List[str],
                 keys: List[str]) -> pd.DataFrame:
    """A partition of Dask's merge of two tracked frames, with the words the tracked pandas
    merge gives: each column's word after a merge step (0 where its side had no row), each key's
    made from both sides' key words."""
    task = _trackers.Task(state)
    sides = {c: _side_words(part, words_of(c)) for c in columns if c not in keys}
    key_sides = {k: (_side_words(part, LEFT_KEY + k), _side_words(part, RIGHT_KEY + k))
                 for k in keys}
    task.prepare([w for w, _ in sides.values()] +
                 [w for pair in key_sides.values() for w, _ in pair])
    words = []
    for c in columns:
        if c in keys:
            (left, has_left), (right, has_right) = key_sides[c]
            words.append(merged_key_words(task.tracker, left, right, has_left, has_right))
        else:
            words.append(merged_column_words(task.tracker, sides[c][0]))
    out: Dict[str, Any] = {}
    for c, w in zip(columns, task.finish(words)):
        out[c] = part[c]
        out[words_of(c)] = w
    return pd.DataFrame(out, index=part.index, copy=False)


def _merged(left: pd.DataFrame, right: pd.DataFrame, state: TrackerState, left_columns: List[str],
            right_columns: List[str], kwargs: Dict[str, Any]) -> pd.DataFrame:
    task = _trackers.Task(state)
    task.prepare(_word_arrays(left) + _word_arrays(right))
    return _out(_frame_part(left, left_columns, task.tracker).merge(
        _frame_part(right, right_columns, task.tracker), **kwargs), task)


# ---- the collections ---------------------------------------------------------------------------

def _new_rows() -> str:
    return uuid.uuid4().hex


class _Tracked:
    _ddf: dd.DataFrame
    _state: TrackerState
    _tracker: ProvenanceTracker
    # the layout of the rows in partitions: objects with the same token have the same rows in
    # the same partitions (element-wise steps keep it; selections, shuffles and merges make anew)
    _rows: str

    def _paired(self, other: "_Tracked", what: str) -> None:
        if other._tracker is not self._tracker:
            raise ValueError(f"{what}: the objects must share one tracker")
        if other._rows != self._rows or other.npartitions != self.npartitions:
            raise ValueError(f"{what}: the objects must have the same rows, as columns of one "
                             "tracked Dask frame and the steps on them have (after a filter, a "
                             "sort or a merge, take the columns from the frame it gave)")

    @property
    def npartitions(self) -> int:
        return self._ddf.npartitions

    def persist(self, **kwargs: Any) -> Any:
        """The collection with its partitions computed and kept (in the cluster's memory)."""
        _trackers.prepare_official(self._state, self._tracker)
        return self._like(self._ddf.persist(**kwargs))

    def _like(self, ddf: dd.DataFrame) -> Any:
        raise NotImplementedError


class _Plan:
    """A Series' plan and the Dask names of the collections whose partitions it reads, in the
    order they are passed to its task (an object: Dask does not look into it for keys)."""

    def __init__(self, names: Tuple[str, ...], node: Node) -> None:
        self.names, self.node = names, node
        self._token = uuid.uuid4().hex

    def __dask_tokenize__(self) -> str:
        return self._token


def _column_series(part: pd.DataFrame, column: str, tracker: ProvenanceTracker) -> TrackedSeries:
    return TrackedSeries(part[column], _tracker=tracker,
                         _prov=np.ascontiguousarray(part[words_of(column)].to_numpy(),
                                                    dtype=np.uint32))


class TrackedDaskSeries(_Tracked):
    """A column of a tracked Dask frame, or an operation's result: its values and words.

    Steps on Series add to its plan, which runs in one task per partition where its result is
    used: set as a column, as a filter's mask, computed or persisted (`_ddf`, the Series as a
    Dask frame of its values and words)."""

    def __init__(self, ddf: Optional[dd.DataFrame], name: Any, tracker: ProvenanceTracker,
                 state: Optional[TrackerState] = None, rows: Optional[str] = None,
                 plan: Optional[Tuple[Node, Dict[str, dd.DataFrame], TrackedSeries]] = None
                 ) -> None:
        self.name, self._tracker = name, tracker
        self._state = state if state is not None else TrackerState.of(tracker)
        self._rows = rows if rows is not None else _new_rows()
        if plan is None:  # a Series' own partitions
            assert ddf is not None
            plan = (("leaf", ddf._name, VALUE, name), {ddf._name: ddf},
                    _series_part(ddf._meta, name, tracker))
        self._node, self._collections, self._meta = plan
        self._materialized = ddf

    @classmethod
    def _column(cls, frame: "TrackedDaskFrame", column: str) -> "TrackedDaskSeries":
        ddf = frame._ddf
        return cls(None, column, frame._tracker, frame._state, frame._rows,
                   plan=(("leaf", ddf._name, column, column), {ddf._name: ddf},
                         _column_series(ddf._meta, column, frame._tracker)))

    def _plan(self, first: Optional[dd.DataFrame] = None) -> Tuple[_Plan, List[dd.DataFrame]]:
        """The plan and the collections to pass its task (`first` first, when given)."""
        collections = {} if first is None else {first._name: first}
        collections.update(self._collections)
        return _Plan(tuple(collections), self._node), list(collections.values())

    @property
    def _ddf(self) -> dd.DataFrame:
        if self._materialized is None:
            plan, collections = self._plan()
            state = TrackerState.of(self._tracker)
            self._materialized = dd.map_partitions(
                _series_of, plan, state, *collections, meta=_out(self._meta),
                align_dataframes=False)
        return self._materialized

    def _like(self, ddf: dd.DataFrame, name: Any = None) -> "TrackedDaskSeries":
        return TrackedDaskSeries(ddf, self.name if name is None else name, self._tracker,
                                 self._state, self._rows)

    @property
    def dtype(self) -> Any:
        return self._meta.dtype

    def __len__(self) -> int:
        return len(self._ddf)

    def _apply(self, fn: Callable[..., Any], *operands: Any) -> "TrackedDaskSeries":
        """fn(tracked Series of each partition, *operands), partition by partition; operands are
        constants or tracked Dask Series over the same partitions. A step of the plan."""
        nodes: List[Node] = [self._node]
        metas: List[Any] = []
        collections = dict(self._collections)
        for operand in operands:
            if isinstance(operand, TrackedDaskSeries):
                self._paired(operand, "an operation between two tracked Dask Series")
                nodes.append(operand._node)
                metas.append(operand._meta)
                collections.update(operand._collections)
            elif isinstance(operand, (dd.Series, dd.DataFrame, _Tracked)):
                raise TypeError("an untracked Dask collection as an operand: wrap it first")
            else:
                nodes.append(("const", operand))
                metas.append(operand)
        meta = fn(self._meta, *metas)  # also what pandas calls the result
        return TrackedDaskSeries(None, getattr(meta, "name", None), self._tracker, self._state,
                                 self._rows, plan=(("step", fn, tuple(nodes)), collections, meta))

    # arithmetic and comparisons, as pandas names them
    def _binary(op: Callable[[Any, Any], Any], reflected: bool = False) -> Callable[..., Any]:  # type: ignore[misc]
        if reflected:
            def method(self: "TrackedDaskSeries", other: Any) -> "TrackedDaskSeries":
                return self._apply(_Reflected(op), other)
        else:
            def method(self: "TrackedDaskSeries", other: Any) -> "TrackedDaskSeries":
                return self._apply(op, other)
        return method

    __add__, __radd__ = _binary(operator.add), _binary(operator.add, True)
    __sub__, __rsub__ = _binary(operator.sub), _binary(operator.sub, True)
    __mul__, __rmul__ = _binary(operator.mul), _binary(operator.mul, True)
    __truediv__, __rtruediv__ = _binary(operator.truediv), _binary(operator.truediv, True)
    __lt__, __le__ = _binary(operator.lt), _binary(operator.le)
    __gt__, __ge__ = _binary(operator.gt), _binary(operator.ge)
    __eq__, __ne__ = _binary(operator.eq), _binary(operator.ne)  # type: ignore[assignment]
    __and__, __or__ = _binary(operator.and_), _binary(operator.or_)
    del _binary

    def __neg__(self) -> "TrackedDaskSeries":
        return self._apply(operator.neg)

    def clip(self, lower: Any = None, upper: Any = None) -> "TrackedDaskSeries":
        return self._apply(_Method("clip", lower=lower, upper=upper))

    def fillna(self, value: Any) -> "TrackedDaskSeries":
        return self._apply(_Method("fillna", value))

    def map(self, arg: Any, na_action: Any = None) -> "TrackedDaskSeries":
        return self._apply(_Method("map", arg, na_action=na_action))

    def replace(self, *args: Any, **kwargs: Any) -> "TrackedDaskSeries":
        return self._apply(_Method("replace", *args, **kwargs))

    def compute(self, **kwargs: Any) -> TrackedSeries:
        part = _trackers.computed(self._ddf, self._state, self._tracker, [WORD], **kwargs)
        return _series_part(part, self.name, self._tracker)

    def __repr__(self) -> str:
        return f"TrackedDaskSeries(name={self.name!r}, npartitions={self.npartitions})"


class _Reflected:
    def __init__(self, op: Callable[[Any, Any], Any]) -> None:
        self.op = op

    def __call__(self, series: Any, other: Any) -> Any:
        return self.op(other, series)


class _Method:
    """A call of a tracked Series' method, picklable."""

    def __init__(self, name: str, *args: Any, **kwargs: Any) -> None:
        self.name, self.args, self.kwargs = name, args, kwargs

    def __call__(self, series: Any) -> Any:
        return getattr(series, self.name)(*self.args, **self.kwargs)


class TrackedDaskFrame(_Tracked):
    """A Dask DataFrame whose columns carry provenance words, partition by partition."""

    def __init__(self, ddf: dd.DataFrame, columns: List[str], tracker: ProvenanceTracker,
                 state: Optional[TrackerState] = None, rows: Optional[str] = None) -> None:
        self._ddf, self._columns, self._tracker = ddf, list(columns), tracker
        self._state = state if state is not None else TrackerState.of(tracker)
        self._rows = rows if rows is not None else _new_rows()

    def _like(self, ddf: dd.DataFrame, columns: Optional[List[str]] = None,
              same_rows: bool = True) -> "TrackedDaskFrame":
        return TrackedDaskFrame(ddf, self._columns if columns is None else columns, self._tracker,
                                self._state, self._rows if same_rows else None)

    @property
    def columns(self) -> pd.Index:
        return pd.Index(self._columns)

    def __len__(self) -> int:
        return len(self._ddf)

    def _parts(self, columns: List[str]) -> List[str]:
        return [x for c in columns for x in (c, words_of(c))]

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str):
            if key not in self._columns:
                raise KeyError(key)
            return TrackedDaskSeries._column(self, key)
        if isinstance(key, list):
            missing = [k for k in key if k not in self._columns]
            if missing:
                raise KeyError(missing)
            return self._like(self._ddf[self._parts(key)], list(key))
        if isinstance(key, TrackedDaskSeries):  # a boolean mask: rows kept with their words
            self._paired(key, "a boolean mask")
            plan, collections = key._plan(first=self._ddf)
            ddf = dd.map_partitions(_kept_rows, plan, *collections, meta=self._ddf._meta,
                                    align_dataframes=False)
            return self._like(ddf, same_rows=False)
        raise TypeError(f"cannot select with {type(key).__name__}")

    def __setitem__(self, key: str, value: Any) -> None:
        _check_columns([key])
        if isinstance(value, TrackedDaskSeries):
            self._paired(value, f"setting column {key!r}")
            plan, collections = value._plan(first=self._ddf)
            state = TrackerState.of(self._tracker)
            meta = _put_column(plan, state, key, *[c._meta for c in collections])
            self._ddf = dd.map_partitions(_put_column, plan, state, key, *collections, meta=meta,
                                          align_dataframes=False)
        elif np.ndim(value) == 0:  # a constant column carries no provenance
            self._ddf = self._ddf.assign(**{key: value, words_of(key): np.uint32(0)})
        else:
            raise TypeError("assign a tracked Dask Series or a constant")
        if key not in self._columns:
            self._columns = self._columns + [key]  # a new list: graphs hold the old one

    def assign(self, **columns: Any) -> "TrackedDaskFrame":
        out = self._like(self._ddf, list(self._columns))  # the rows stay
        for key, value in columns.items():
            out[key] = value(out) if callable(value) else value
        return out

    def _apply(self, fn: Callable[[TrackedDataFrame], Any]) -> Any:
        state = TrackerState.of(self._tracker)
        meta = _on_frame(self._ddf._meta, state, self._columns, fn)
        ddf = self._ddf.map_partitions(_on_frame, state, list(self._columns), fn, meta=meta)
        # a step may keep the rows (element-wise) or not (a groupby): new rows, to be safe
        if VALUE in meta.columns:
            name = fn(_frame_part(self._ddf._meta, self._columns, self._tracker)).name
            return TrackedDaskSeries(ddf, name, self._tracker, state)
        return TrackedDaskFrame(ddf, [c for c in meta.columns if not c.startswith(WORDS)],
                                self._tracker, state)

    def sort_values(self, by: Any, ascending: bool = True) -> "TrackedDaskFrame":
        return self._like(self._ddf.sort_values(by, ascending=ascending), same_rows=False)

    def set_index(self, column: str, **kwargs: Any) -> "TrackedDaskFrame":
        ddf = self._ddf.drop(columns=[words_of(column)]).set_index(column, **kwargs)
        return self._like(ddf, [c for c in self._columns if c != column], same_rows=False)

    def merge(self, right: "TrackedDaskFrame", on: Any, how: str = "inner",
              broadcast: Optional[bool] = None, npartitions: Optional[int] = None
              ) -> "TrackedDaskFrame":
        """The tracked pandas merge: Dask's hash join of both sides, with each row's words
        made as the tracked pandas merge makes them (a shuffle join), or the tracked pandas
        merge of every partition of the left with the right side whole (a broadcast join: the
        default when the right side has one partition; for how="inner" or "left" only)."""
        if not isinstance(right, TrackedDaskFrame):
            raise TypeError("merge a tracked Dask frame with another one")
        if right._tracker is not self._tracker:
            raise ValueError("the frames merged must share one tracker: their words name pairs "
                             "of its registry")
        keys = [on] if isinstance(on, str) else list(on)
        kwargs = {"on": on, "how": how}
        state = TrackerState.of(self._tracker)
        if broadcast is None:
            broadcast = right.npartitions == 1 and how in ("inner", "left")
        if broadcast:
            if how not in ("inner", "left"):
                raise ValueError("a broadcast join keeps the left side's partitions: how must "
                                 "be 'inner' or 'left'")
            left, other = self._ddf, right._ddf.repartition(npartitions=1)
        else:  # Dask's own hash join, each side's key words apart; then the merge's words
            renamed = [frame._ddf.rename(columns={words_of(k): prefix + k for k in keys})
                       for frame, prefix in ((self, LEFT_KEY), (right, RIGHT_KEY))]
            joined = renamed[0].merge(renamed[1], on=on, how=how, npartitions=npartitions,
                                      broadcast=False)
            columns = [c for c in joined._meta.columns if not c.startswith(WORDS)]
            meta = _after_merge(joined._meta, state, columns, keys)
            ddf = joined.map_partitions(_after_merge, state, columns, keys, meta=meta)
            return TrackedDaskFrame(ddf, columns, self._tracker, state)
        meta = _merged(self._ddf._meta, right._ddf._meta, state, self._columns, right._columns,
                       kwargs)
        ddf = dd.map_partitions(_merged, left, other, state, list(self._columns), list(right._columns),
                                kwargs, meta=meta, align_dataframes=False)
        return TrackedDaskFrame(ddf, [c for c in meta.columns if not c.startswith(WORDS)],
                                self._tracker, state)

    def groupby(self, by: Any, **kwargs: Any) -> Any:
        """Grouped by columns of this frame: every group cell gets the word that the same
        groupby gives in one process (see TrackedDaskGroupBy)."""
        keys = [by] if isinstance(by, str) else list(by)
        missing = [k for k in keys if k not in self._columns]
        if missing:
            raise KeyError(missing)
        from ._groupby import TrackedDaskGroupBy

        return TrackedDaskGroupBy(self, keys, kwargs, None)

    def compute(self, **kwargs: Any) -> TrackedDataFrame:
        part = _trackers.computed(self._ddf, self._state, self._tracker,
                                  [words_of(c) for c in self._columns], **kwargs)
        return _frame_part(part, self._columns, self._tracker)

    def __repr__(self) -> str:
        return f"TrackedDaskFrame(columns={self._columns!r}, npartitions={self.npartitions})"


def wrap_dataframe(ddf: dd.DataFrame, tracker: ProvenanceTracker, table: str,
                   protected: Any = False, include_entity: bool = True) -> TrackedDaskFrame:
    """A tracked Dask frame over `ddf`: every cell gets the word that wrap_dataframe gives the
    same cell of the computed frame. The columns are registered on the client, before any
    task runs."""
    if not isinstance(ddf, dd.DataFrame):
        raise TypeError(f"ddf must be a Dask DataFrame, not {type(ddf).__name__}")
    columns = _check_columns(list(ddf.columns))
    # registered here (wrapping the empty meta), in the columns' order, as the pandas wrapper
    # registers them; a misnamed protected column is refused here too
    meta = _out(wrap_pandas(ddf._meta, tracker, table, protected, include_entity))
    state = TrackerState.of(tracker)
    wrapped = ddf.map_partitions(_wrapped, state, table, protected, include_entity, meta=meta)
    return TrackedDaskFrame(wrapped, columns, tracker, state)


def _concat_parts(*parts: pd.DataFrame) -> pd.DataFrame:
    return pd.concat(parts)


def concat(frames: Sequence[TrackedDaskFrame]) -> TrackedDaskFrame:
    """The rows of the frames one after another, each cell with its word (as pandas' concat of
    the tracked frames gives: the frames must have the same columns)."""
    frames = list(frames)
    if not frames or not all(isinstance(f, TrackedDaskFrame) for f in frames):
        raise TypeError("concat takes a non-empty list of tracked Dask frames")
    columns = frames[0]._columns
    if any(f._columns != columns for f in frames[1:]):
        raise ValueError("the frames concatenated must have the same columns, in the same order")
    if any(f._tracker is not frames[0]._tracker for f in frames[1:]):
        raise ValueError("the frames concatenated must share one tracker")
    return frames[0]._like(dd.concat([f._ddf for f in frames]), same_rows=False)
