"""Tracked Dask DataFrames and Series.

A tracked Dask frame is a plain Dask DataFrame holding, beside each data column, a `uint32`
column of that column's words (named WORDS + the column's name). Words kept as ordinary columns
stay with their rows through Dask's filters, shuffles, merges and sorts. Every operation that
makes new words runs the tracked pandas layer itself on each partition (`TrackedDataFrame`,
`TrackedSeries`), with the tracker of `_trackers`, so that a cell gets exactly the word that the
same operation gives in one process.

Steps on Series make a plan, run in one task per partition where its result is used (`_parts`),
and a frame is made of nodes, built with only the columns that its use reads (`_plans`).
"""
from __future__ import annotations

import operator
import uuid
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import dask.dataframe as dd
import numpy as np
import pandas as pd

from tallyra.utilities.korval32 import ProvenanceTracker, TrackedDataFrame, TrackedSeries
from tallyra.utilities.korval32 import wrap_dataframe as wrap_pandas

from . import _trackers
from ._parts import (VALUE, WORD, WORDS, Node, _check_columns, _column_series, _frame_part,
                     _merged, _on_frame, _out, _Plan, _series_of, _series_part,
                     _wrapped, words_of)
from ._plans import Constant, Filter, FrameNode, Merge, Put, Source, build, plan_asks
from ._trackers import TrackerState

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
        if other._rows != self._rows:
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


class TrackedDaskSeries(_Tracked):
    """A column of a tracked Dask frame, or an operation's result: its values and words.

    Steps on Series add to its plan, which runs in one task per partition where its result is
    used: set as a column, as a filter's mask, computed or persisted (`_ddf`, the Series as a
    Dask frame of its values and words)."""

    def __init__(self, ddf: Optional[dd.DataFrame], name: Any, tracker: ProvenanceTracker,
                 state: Optional[TrackerState] = None, rows: Optional[str] = None,
                 plan: Optional[Tuple[Node, Dict[str, FrameNode], TrackedSeries]] = None
                 ) -> None:
        self.name, self._tracker = name, tracker
        self._state = state if state is not None else TrackerState.of(tracker)
        self._rows = rows if rows is not None else _new_rows()
        if plan is None:  # a Series' own partitions
            assert ddf is not None
            source = Source(ddf, [VALUE])
            plan = (("leaf", source.token, VALUE, name), {source.token: source},
                    _series_part(ddf._meta, name, tracker))
        # the plan's tree, the frame nodes its leaves read (by token), and the result on no rows
        self._tree, self._refs, self._meta = plan
        self._materialized = ddf
        self._token = uuid.uuid4().hex

    @classmethod
    def _column(cls, frame: "TrackedDaskFrame", column: str) -> "TrackedDaskSeries":
        node = frame._node
        return cls(None, column, frame._tracker, frame._state, frame._rows,
                   plan=(("leaf", node.token, column, column), {node.token: node},
                         _column_series(frame._meta_part(), column, frame._tracker)))

    @property
    def _ddf(self) -> dd.DataFrame:
        """The Series as a Dask frame of its values and words: its plan, one task a partition."""
        if self._materialized is None:
            collections = build(plan_asks(self._tree, self._refs))
            plan = _Plan(tuple(self._refs), self._tree, self._token)
            self._materialized = dd.map_partitions(
                _series_of, plan, TrackerState.of(self._tracker), *collections,
                meta=_out(self._meta), align_dataframes=False)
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
        nodes: List[Node] = [self._tree]
        metas: List[Any] = []
        refs = dict(self._refs)
        for operand in operands:
            if isinstance(operand, TrackedDaskSeries):
                self._paired(operand, "an operation between two tracked Dask Series")
                nodes.append(operand._tree)
                metas.append(operand._meta)
                refs.update(operand._refs)
            elif isinstance(operand, (dd.Series, dd.DataFrame, _Tracked)):
                raise TypeError("an untracked Dask collection as an operand: wrap it first")
            else:
                nodes.append(("const", operand))
                metas.append(operand)
        meta = fn(self._meta, *metas)  # also what pandas calls the result
        return TrackedDaskSeries(None, getattr(meta, "name", None), self._tracker, self._state,
                                 self._rows, plan=(("step", fn, tuple(nodes)), refs, meta))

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

    def __init__(self, ddf: Optional[dd.DataFrame], columns: List[str],
                 tracker: ProvenanceTracker, state: Optional[TrackerState] = None,
                 rows: Optional[str] = None, node: Optional[FrameNode] = None) -> None:
        self._columns, self._tracker = list(columns), tracker
        self._state = state if state is not None else TrackerState.of(tracker)
        self._rows = rows if rows is not None else _new_rows()
        # how the frame is made (see _plans), built with the columns a use reads
        self._node = node if node is not None else Source(ddf, columns)
        self._built: Optional[dd.DataFrame] = None

    @property
    def _ddf(self) -> dd.DataFrame:
        """The frame as one Dask frame, every column followed by its words."""
        if self._built is None:
            self._built = self._project(self._columns)
        return self._built

    def _project(self, columns: Sequence[str]) -> dd.DataFrame:
        """The frame's partitions with only `columns` (and their words), in that order: nothing
        that only other columns need is computed."""
        (ddf,) = build([(self._node, list(columns))])
        return ddf

    def _meta_part(self) -> pd.DataFrame:
        return self._node.meta()

    def _like(self, ddf: Optional[dd.DataFrame], columns: Optional[List[str]] = None,
              same_rows: bool = True, node: Optional[FrameNode] = None) -> "TrackedDaskFrame":
        return TrackedDaskFrame(ddf, self._columns if columns is None else columns, self._tracker,
                                self._state, self._rows if same_rows else None, node)

    @property
    def columns(self) -> pd.Index:
        return pd.Index(self._columns)

    def __len__(self) -> int:
        return len(self._ddf)

    def __getitem__(self, key: Any) -> Any:
        if isinstance(key, str):
            if key not in self._columns:
                raise KeyError(key)
            return TrackedDaskSeries._column(self, key)
        if isinstance(key, list):
            missing = [k for k in key if k not in self._columns]
            if missing:
                raise KeyError(missing)
            return self._like(None, list(key), node=self._node)  # the rows stay
        if isinstance(key, TrackedDaskSeries):  # a boolean mask: rows kept with their words
            self._paired(key, "a boolean mask")
            return self._like(None, same_rows=False,
                              node=Filter(self._node, key._tree, key._refs, self._node.columns))
        raise TypeError(f"cannot select with {type(key).__name__}")

    def __setitem__(self, key: str, value: Any) -> None:
        _check_columns([key])
        columns = self._columns + [key] if key not in self._columns else self._columns
        node_columns = self._node.columns + ([key] if key not in self._node.columns else [])
        if isinstance(value, TrackedDaskSeries):
            self._paired(value, f"setting column {key!r}")
            self._node = Put(self._node, key, value._tree, value._refs,
                             TrackerState.of(self._tracker), node_columns, _out(value._meta))
        elif np.ndim(value) == 0:  # a constant column carries no provenance
            self._node = Constant(self._node, key, value, node_columns)
        else:
            raise TypeError("assign a tracked Dask Series or a constant")
        self._columns = columns  # a new list: graphs hold the old one
        self._built = None

    def assign(self, **columns: Any) -> "TrackedDaskFrame":
        out = self._like(None, list(self._columns), node=self._node)  # the rows stay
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
            node = Merge(self._node, self._columns, right._node, right._columns, keys, how,
                         npartitions, state)
            return TrackedDaskFrame(None, node.columns, self._tracker, state, node=node)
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
