"""Per-row arrays that travel with their rows through pandas.

A tracked Series keeps arrays with one entry per row (its provenance words; in the DAG layer its
node ids too), and a tracked frame one such array per column. Entry i always belongs to row i.
pandas builds every derived object and then calls ``result.__finalize__(source, method=...)``;
this module tells, for that pair, which source row each result row came from:

- exactly, from the positions that one of the row-selecting methods overridden here (``take``,
  ``_slice``, ``_reindex_with_indexers``, a boolean mask, the sorts) announced for that source;
- from the labels, when the result keeps the source's index or the source's labels are unique;
- not at all, for a method known to mix rows, or where labels are ambiguous: the result's
  entries are then "none" (word 0, node -1) and one ProvenanceLostWarning names the operation.

Stale entries (another row's, or old ones for new values) are the one outcome never allowed.
"""

from __future__ import annotations

import os
import sys
import threading
import warnings
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd

__all__ = ["ProvenanceLostWarning"]


class ProvenanceLostWarning(UserWarning):
    """An operation changed rows or values in a way that provenance cannot follow: the cells it
    made carry no provenance (word 0) instead of words that could be wrong."""


_PACKAGE_DIRS = tuple(os.path.dirname(module.__file__) + os.sep
                      for module in (pd, sys.modules[__name__.rpartition(".")[0].rpartition(".")[0]]))


def _user_stacklevel() -> int:
    """How far up the first frame outside pandas and this package is, for warnings."""
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIRS):
        frame, level = frame.f_back, level + 1
    return level


def lost(operation: str) -> None:
    """One ProvenanceLostWarning for `operation`."""
    warnings.warn(f"{operation}: provenance cannot follow this operation, so the cells it made "
                  "carry no provenance (word 0)", ProvenanceLostWarning, stacklevel=_user_stacklevel())


# ---- which source row each result row came from ---------------------------------------------------

class RowMap:
    """Result row i came from source row positions[i]; -1 when it came from none. SAME: the
    result's rows are the source's, in order."""

    __slots__ = ("positions", "missing")

    def __init__(self, positions: Optional[np.ndarray]) -> None:
        self.positions = positions
        self.missing: Optional[np.ndarray] = None
        if positions is not None:
            missing = positions < 0
            if missing.any():
                self.missing = missing

    def gather(self, array: np.ndarray, fill: int) -> np.ndarray:
        """The array's entries moved to the result's rows, `fill` for rows from no source row."""
        if self.positions is None:
            return array
        if len(array) == 0:
            return np.full(len(self.positions), fill, dtype=array.dtype)
        out = array.take(self.positions)
        if self.missing is not None:
            out[self.missing] = fill
        return out


SAME = RowMap(None)


class Chain:
    """The rows of a frame as positions into the rows of an earlier frame: a chain of row maps,
    composed once, when a column that depends on it is first read, for all such columns."""

    __slots__ = ("parent", "rows", "resolved")

    def __init__(self, parent: Optional["Chain"], rows: RowMap) -> None:
        self.parent, self.rows = parent, rows
        self.resolved: Optional[Tuple[np.ndarray, Optional[np.ndarray]]] = None

    def __len__(self) -> int:
        return len(self.rows.positions)

    def resolve(self) -> Tuple[np.ndarray, Optional[np.ndarray]]:
        """(positions into the first frame's rows, missing rows or None)."""
        if self.resolved is None:
            positions, missing = self.rows.positions, self.rows.missing
            if self.parent is not None:
                before, before_missing = self.parent.resolve()
                safe = positions if missing is None else np.where(missing, 0, positions)
                positions = before.take(safe) if len(before) else np.zeros(len(safe), np.intp)
                if before_missing is not None:
                    inner = before_missing.take(safe) if len(before) else np.ones(len(safe), bool)
                    missing = inner if missing is None else (missing | inner)
            self.resolved = (positions, missing)
            self.parent = None  # the composed positions are all that is needed now
        return self.resolved


class Lazy:
    """An array not yet made: `taken()` makes it."""

    __slots__ = ()

    def taken(self) -> np.ndarray:
        raise NotImplementedError


class Joined(Lazy):
    """Arrays (or lazy ones) one after another, as a concat of rows joins them."""

    __slots__ = ("parts",)

    def __init__(self, parts: List[Any]) -> None:
        self.parts = parts

    def __len__(self) -> int:
        return sum(len(part) for part in self.parts)

    def taken(self) -> np.ndarray:
        return np.concatenate([taken(part) for part in self.parts])


class Deferred(Lazy):
    """An array not yet taken: the source's entries at the rows a chain of row selections
    leaves (`fill` where a row came from none), after element-wise steps. Row selections of
    frames defer their columns' arrays this way, so that a column is taken once, when it is
    read, and the frames that are never read cost one small record per step."""

    __slots__ = ("source", "chain", "fill", "steps")

    def __init__(self, source: np.ndarray, chain: Optional[Chain], fill: int,
                 steps: Tuple[Any, ...] = ()) -> None:
        self.source, self.chain, self.fill = source, chain, fill
        # element-wise steps (a merge's chain step) that map "none" to "none": they commute with
        # the taking, so later selections compose over them
        self.steps = steps

    def __len__(self) -> int:
        return len(self.source) if self.chain is None else len(self.chain)

    def taken(self) -> np.ndarray:
        missing = None
        if isinstance(self.source, Lazy):
            self.source = self.source.taken()
        if self.chain is None:  # the source's own rows
            out = self.source
        else:
            positions, missing = self.chain.resolve()
            if len(self.source) == 0:
                return np.full(len(positions), self.fill, dtype=self.source.dtype)
            out = self.source.take(positions)
        for step in self.steps:
            out = step(out)
        if missing is not None:
            out = out.copy() if out is self.source else out
            out[missing] = self.fill
        return out


def defer(value: Any, rows: RowMap, fill: int, composed: Dict[Any, Chain]) -> Any:
    """`rows` applied to an array or a Deferred, without taking anything. `composed` keeps the
    one new chain link per earlier chain, which the columns of one frame share."""
    if rows.positions is None:
        return value
    parent = value.chain if isinstance(value, Deferred) else None
    key = id(parent) if parent is not None else None
    chain = composed.get(key)
    if chain is None or chain.parent is not parent:
        chain = Chain(parent, rows)
        composed[key] = chain
    if isinstance(value, Deferred):
        return Deferred(value.source, chain, fill, value.steps)
    return Deferred(value, chain, fill)


def stepped(value: Any, step: Any) -> Deferred:
    """An element-wise step (mapping "none" to "none") on an array or a Deferred, deferred."""
    if isinstance(value, Deferred):
        return Deferred(value.source, value.chain, value.fill, value.steps + (step,))
    return Deferred(value, None, 0, (step,))


def taken(value: Any) -> Any:
    """An array or a lazy one, as an array."""
    return value.taken() if isinstance(value, Lazy) else value


class Columns(dict):
    """A frame's arrays, one per column, some of them Deferred until read: every way of reading
    a value takes it (and keeps it taken)."""

    def raw(self, key: Any) -> Any:
        return dict.get(self, key)

    def raw_items(self) -> List[Tuple[Any, Any]]:
        return list(dict.items(self))

    def _taken(self, key: Any, value: Any) -> Any:
        if isinstance(value, Lazy):
            value = value.taken()
            dict.__setitem__(self, key, value)
        return value

    def __getitem__(self, key: Any) -> Any:
        return self._taken(key, dict.__getitem__(self, key))

    def get(self, key: Any, default: Any = None) -> Any:
        return self[key] if key in self else default

    def items(self) -> Any:  # type: ignore[override]
        return [(key, self[key]) for key in list(dict.keys(self))]

    def values(self) -> Any:  # type: ignore[override]
        return [self[key] for key in list(dict.keys(self))]

    def pop(self, key: Any, *default: Any) -> Any:  # type: ignore[override]
        if key not in self:
            return dict.pop(self, key, *default)
        value = self[key]
        dict.__delitem__(self, key)
        return value

    def copy(self) -> "Columns":
        return Columns(dict.items(self))

    def __eq__(self, other: Any) -> bool:
        if not isinstance(other, dict) or set(self) != set(other):
            return False
        return all(self[k] is other[k] or np.array_equal(self[k], other[k]) for k in self)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return repr(dict(self.items()))


def raw_value(columns: Dict[Any, Any], key: Any) -> Any:
    return columns.raw(key) if isinstance(columns, Columns) else columns.get(key)


def raw_items(columns: Dict[Any, Any]) -> List[Tuple[Any, Any]]:
    return columns.raw_items() if isinstance(columns, Columns) else list(columns.items())


def positions_of(indices: Any, n: int) -> np.ndarray:
    """Row positions as pandas' take reads them: negative ones count from the end."""
    positions = np.asarray(indices, dtype=np.intp)
    if positions.ndim != 1:
        positions = positions.reshape(-1)
    negative = positions < 0
    if negative.any():
        positions = np.where(negative, positions + n, positions)
    return positions


_local = threading.local()


@contextmanager
def rows_from(source: Any, positions: Optional[np.ndarray]) -> Iterator[None]:
    """Inside the block, what pandas derives from `source` along the rows has, as its row i,
    source row positions[i] (-1: none). None announces nothing."""
    if positions is None:
        yield
        return
    pending: Dict[int, Tuple[Any, np.ndarray]] = _local.__dict__.setdefault("pending", {})
    key = id(source)
    previous = pending.get(key)
    pending[key] = (source, positions)
    try:
        yield
    finally:
        if previous is None:
            pending.pop(key, None)
        else:
            pending[key] = previous


def _announced(source: Any) -> Optional[np.ndarray]:
    entry = getattr(_local, "pending", {}).get(id(source))
    return entry[1] if entry is not None and entry[0] is source else None


@contextmanager
def quiet() -> Iterator[None]:
    """Inside the block, a caller sets the arrays of what pandas derives itself: no warnings."""
    depth = getattr(_local, "quiet", 0)
    _local.quiet = depth + 1
    try:
        yield
    finally:
        _local.quiet = depth


def is_quiet() -> bool:
    return getattr(_local, "quiet", 0) > 0


@contextmanager
def untouched(obj: Any) -> Iterator[None]:
    """Inside the block, pandas changes `obj` in place by its own means (clip in place goes
    through where): the entries of `obj` are kept as they were before."""
    arrays = {name: value for name, value in obj.__dict__.items()
              if name in getattr(obj, "_metadata", ())}
    try:
        yield
    finally:
        for name, value in arrays.items():
            object.__setattr__(obj, name, value)


# pandas methods (the names they hand __finalize__) whose result rows mix the source's rows, or
# are not its rows at all: their cells get no provenance unless an override of ours sets it.
# The values these give are new values derived across rows: losing their provenance is said.
MIXING_VALUES = frozenset({
    "shift", "diff", "pct_change", "rank", "cumsum", "cumprod", "cummax", "cummin", "interpolate",
    "fillna", "apply", "combine_first", "combine", "quantile", "describe", "mode", "explode",
    "melt", "stack", "unstack", "transpose", "rolling", "expanding", "ewm", "resample", "groupby",
    "pivot", "pivot_table", "value_counts", "ordered_merge", "asof_merge", "dot", "corr", "cov",
    "corrwith",
})
# Reductions and row tests, which pandas also computes on the way to row selections (dropna,
# drop_duplicates): their results carry no provenance, without a warning at every selection.
MIXING_QUIETLY = frozenset({
    "count", "sum", "prod", "mean", "median", "min", "max", "std", "var", "sem", "skew", "kurt",
    "any", "all", "nunique", "idxmin", "idxmax", "argsort", "duplicated",
})
MIXING = MIXING_VALUES | MIXING_QUIETLY


def says_lost(method: Optional[str]) -> bool:
    """Whether losing the provenance of what `method` made is worth a warning."""
    return method not in MIXING_QUIETLY and not is_quiet()


# pandas methods that keep the source's rows, in order, under new labels (or none).
SAME_ROWS = frozenset({
    "reset_index", "set_index", "set_axis", "rename", "rename_axis", "add_prefix", "add_suffix",
    "droplevel", "swaplevel", "reorder_levels", "to_frame", "copy", "astype", "infer_objects",
    "convert_dtypes", "tz_localize", "tz_convert", "round", "__round__", "abs", "__abs__",
    "__neg__", "__pos__", "__invert__", "isna", "isnull", "notna", "notnull", "isin", "clip",
    "replace", "map", "where", "mask",
})


def row_map(source: Any, result: Any, method: Optional[str]) -> Optional[RowMap]:
    """Which source row each row of `result` (derived from `source` by `method`) came from; None
    when that cannot be told."""
    positions = _announced(source)
    if positions is not None:
        return RowMap(positions) if len(positions) == len(result) else None
    if method in MIXING:
        return None
    source_index, index = source.index, result.index
    if index is source_index:
        return SAME
    n = len(index)
    if n == len(source_index) and (method in SAME_ROWS or index.equals(source_index)):
        return SAME
    if source_index.is_unique:
        return RowMap(source_index.get_indexer(index))
    return None


def by_label(index: pd.Index, target: pd.Index) -> Optional[RowMap]:
    """Rows of `index` moved to the labels of `target`, as pandas aligns by label; None when
    the labels of `index` repeat, which makes that ambiguous."""
    if index is target or (len(index) == len(target) and index.equals(target)):
        return SAME
    if not index.is_unique:
        return None
    return RowMap(index.get_indexer(target))


def columns_of(source: Any, result: Any, method: Optional[str]) -> Optional[List[Any]]:
    """For each column of the frame `result` derived from the frame `source`, the source column
    its cells came from (or a label the source lacks); None when that cannot be told."""
    columns = result.columns
    source_columns = source.columns
    if columns is source_columns or (len(columns) == len(source_columns)
                                     and columns.equals(source_columns)):
        return list(source_columns)
    if method == "rename" and len(columns) == len(source_columns):
        return list(source_columns)  # the same columns under new labels, in order
    if not columns.is_unique or not source_columns.is_unique:
        return None
    return list(columns)


def frame_rows_to_series(frame: Any, series: Any) -> bool:
    """Whether `series` holds one column of `frame` (its index is the frame's rows)."""
    index = series.index
    return index is frame.index or (len(index) == len(frame.index) and index.equals(frame.index))


def caller_locals(function: str, *names: str) -> Optional[Dict[str, Any]]:
    """The local variables `names` of the nearest caller frame running `function`, when one is
    on the stack. pandas computes a merge's row indexers and a concat's axis in such frames and
    hands __finalize__ only the inputs."""
    frame = sys._getframe(2)
    for _ in range(12):
        if frame is None:
            return None
        if frame.f_code.co_name == function and all(n in frame.f_locals for n in names):
            found = frame.f_locals
            return {n: found[n] for n in names}
        frame = frame.f_back
    return None
