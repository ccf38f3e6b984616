"""groupby of a tracked Dask frame.

An aggregate cell's word folds the words of its group's rows (and of the group's keys): sources
by union, taint by OR, the highest depth, entities and chains by XOR, and only then is it
encoded (one step deeper, the aggregate's code in its chain). The fold is the same whatever the
order and grouping of the rows, so a reduction runs as Dask runs its own: each partition folds
its rows per group (`fold_columns`), the folds of all partitions are united per group
(`unite_folds`) and encoded once (`encode_folds`), giving exactly the words that the tracked
pandas groupby gives over all the rows. The values are Dask's own groupby of the same columns:
the tracked pipeline gives the values of the untracked one.

Reductions that Dask does not compute by a tree (`first`, `last`, `median`, ...) and other
groupby options bring each group's rows to one partition instead (a shuffle by the keys), where
the tracked pandas groupby runs.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Tuple

import dask.dataframe as dd
import numpy as np
import pandas as pd

from tallyra._korval32 import encode_folds, fold_columns, unite_folds
from tallyra.utilities.korval32 import OpCode, TrackedDataFrame

from . import _trackers
from ._collection import (VALUE, WORD, WORDS, TrackedDaskFrame, TrackedDaskSeries, _frame_part,
                          words_of)
from ._trackers import TrackerState

# the reductions whose values Dask computes by a tree, and the groupby options it keeps
TREE = ("mean", "sum", "min", "max", "count", "size", "std", "var", "prod")
TREE_OPTIONS = ("sort", "dropna", "observed")
# a partial fold's columns: FOLD + the result column's position + one of FOLD_PARTS
FOLD = WORDS + "fold/"
FOLD_PARTS = ("header", "entity", "chain", "ids")
Sources = List[Tuple[Any, bool]]  # per result column: (source, with_keys), as TrackedGroupBy gives


def _fold_column(j: int, part: str) -> str:
    return f"{FOLD}{j}/{part}"


def _group_codes(keys: pd.DataFrame, dropna: bool) -> Tuple[np.ndarray, int, pd.DataFrame]:
    """Each row's group (-1 for a row of no group) in order of first appearance, the number of
    groups, and each group's key values (a frame of one row per group)."""
    names = list(keys.columns)
    if len(names) == 1:  # one key: its factorization, which numbers groups as groupby does
        codes, uniques = pd.factorize(keys[names[0]], sort=False, use_na_sentinel=dropna)
        return (np.asarray(codes, dtype=np.int64), len(uniques),
                pd.DataFrame({names[0]: uniques}))
    grouped = keys.groupby(names, sort=False, dropna=dropna, observed=True)
    codes = np.asarray(grouped.ngroup())
    if codes.dtype.kind == "f":
        codes = np.where(np.isnan(codes), -1, codes)
    codes = codes.astype(np.int64)
    n = int(grouped.ngroups)
    first = np.full(n, len(codes), dtype=np.int64)
    rows = np.flatnonzero(codes >= 0)
    np.minimum.at(first, codes[rows], rows)
    return codes, n, keys.iloc[first].reset_index(drop=True)


def _folds_frame(key_values: pd.DataFrame, folds: List[Tuple[np.ndarray, ...]]) -> pd.DataFrame:
    out: Dict[str, Any] = {k: key_values[k].to_numpy() for k in key_values.columns}
    for j, (header, entity, chain, offsets, ids) in enumerate(folds):
        out[_fold_column(j, "header")] = header
        out[_fold_column(j, "entity")] = entity
        out[_fold_column(j, "chain")] = chain
        pairs = np.empty(len(header), dtype=object)
        pairs[:] = [ids[offsets[g]:offsets[g + 1]] for g in range(len(header))]
        out[_fold_column(j, "ids")] = pairs
    return pd.DataFrame(out, index=pd.RangeIndex(len(key_values)), copy=False)


def _folds_of(frame: pd.DataFrame, j: int) -> Tuple[np.ndarray, ...]:
    pairs = frame[_fold_column(j, "ids")].to_numpy()
    sizes = np.fromiter((len(p) for p in pairs), dtype=np.int64, count=len(pairs))
    offsets = np.zeros(len(pairs) + 1, dtype=np.int64)
    np.cumsum(sizes, out=offsets[1:])
    ids = (np.concatenate(list(pairs)).astype(np.uint32) if len(pairs)
           else np.zeros(0, dtype=np.uint32))
    return tuple(np.ascontiguousarray(frame[_fold_column(j, p)].to_numpy(), dtype=np.uint32)
                 for p in FOLD_PARTS[:3]) + (offsets, ids)


def _partial(part: pd.DataFrame, state: TrackerState, keys: List[str], dropna: bool,
             sources: Sources) -> pd.DataFrame:
    """One partition's groups: their key values and, per result column, its fold of the
    group's rows."""
    task = _trackers.Task(state)
    key_words = [np.ascontiguousarray(part[words_of(k)].to_numpy(), dtype=np.uint32)
                 for k in keys]
    columns = {s[1] for s, _ in sources if s is not None and s[0] == "column"}
    words = {c: np.ascontiguousarray(part[words_of(c)].to_numpy(), dtype=np.uint32)
             for c in columns}
    task.prepare(key_words + list(words.values()))
    codes, n, key_values = _group_codes(part[keys], dropna)
    none = np.zeros(len(part), dtype=np.uint32)

    def arrays_of(source: Any) -> np.ndarray:
        if source is None:
            return none
        kind, which = source
        return key_words[which] if kind == "key" else words[which]

    folds: List[Any] = [None] * len(sources)
    for use_keys in (True, False):
        chosen = [j for j, (_, w) in enumerate(sources) if w == use_keys]
        if chosen:
            made = fold_columns(task.tracker._native, [arrays_of(sources[j][0]) for j in chosen],
                                key_words if use_keys else [], codes, n)
            for j, fold in zip(chosen, made):
                folds[j] = fold
    return _folds_frame(key_values, folds)


def _finished(values: Any, partials: pd.DataFrame, state: TrackerState, keys: List[str],
              n_columns: int) -> pd.DataFrame:
    """Dask's values of the groups, each cell with its word: the partitions' folds united per
    group and encoded, in the order of the values' rows."""
    task = _trackers.Task(state)
    codes, n, key_values = _group_codes(partials[keys], dropna=False)
    if len(keys) == 1:
        groups = pd.Index(key_values[keys[0]])
    else:
        groups = pd.MultiIndex.from_frame(key_values)
    # a group of no rows (an unobserved category) folds no words: 0
    where = groups.get_indexer(values.index) if len(values) else np.zeros(0, dtype=np.int64)
    held = where >= 0
    words = []
    for j in range(n_columns):
        united = unite_folds([_folds_of(partials, j)], [codes], n)
        encoded = np.asarray(encode_folds(task.tracker._native, united, OpCode.AGG),
                             dtype=np.uint32)
        column = np.zeros(len(values), dtype=np.uint32)
        column[held] = encoded[where[held]]
        words.append(column)
    words = task.finish(words)
    if isinstance(values, pd.Series):
        return pd.DataFrame({VALUE: values.to_numpy(), WORD: words[0]}, index=values.index,
                            copy=False)
    out: Dict[str, Any] = {}
    for c, w in zip(values.columns, words):
        out[c] = values[c].to_numpy()
        out[words_of(c)] = w
    return pd.DataFrame(out, index=values.index, copy=False)


class _Grouped:
    """A groupby call on a partition's tracked frame, picklable."""

    def __init__(self, keys: List[str], kwargs: Dict[str, Any], selection: Any, method: str,
                 args: Tuple[Any, ...], call_kwargs: Dict[str, Any], sort_rows: bool) -> None:
        self.keys, self.kwargs, self.selection = keys, kwargs, selection
        self.method, self.args, self.call_kwargs = method, args, call_kwargs
        self.sort_rows = sort_rows

    def __call__(self, frame: TrackedDataFrame) -> Any:
        # the rows of a group in their order in the frame (a shuffle may have reordered them)
        frame = frame.sort_index(kind="stable") if self.sort_rows else frame
        grouped = frame.groupby(self.keys, **self.kwargs)
        if self.selection is not None:
            grouped = grouped[self.selection]
        return getattr(grouped, self.method)(*self.args, **self.call_kwargs)


def _tree_functions(method: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> bool:
    """Whether every function of the call is one that Dask reduces by a tree."""
    if method != "agg":
        return method in TREE and not args and not kwargs
    given: List[Any] = list(args[:1])
    if args[1:]:
        return False
    if not args:
        given = [v[1] if isinstance(v, tuple) and len(v) == 2 else getattr(v, "aggfunc", v)
                 for v in kwargs.values()]
    elif kwargs:
        return False
    flat: List[Any] = []
    for functions in given:
        if isinstance(functions, dict):
            for v in functions.values():
                flat.extend(v if isinstance(v, list) else [v])
        elif isinstance(functions, list):
            flat.extend(functions)
        else:
            flat.append(functions)
    return bool(flat) and all(isinstance(f, str) and f in TREE for f in flat)


class TrackedDaskGroupBy:
    """frame.groupby(keys)[selection]: agg, aggregate, and the common aggregations."""

    def __init__(self, frame: TrackedDaskFrame, keys: List[str], kwargs: Dict[str, Any],
                 selection: Any) -> None:
        self._frame, self._keys, self._kwargs, self._selection = frame, keys, kwargs, selection

    def __getitem__(self, selection: Any) -> "TrackedDaskGroupBy":
        return TrackedDaskGroupBy(self._frame, self._keys, self._kwargs, selection)

    def _run(self, method: str, *args: Any, **kwargs: Any) -> Any:
        if set(self._kwargs) <= set(TREE_OPTIONS) and _tree_functions(method, args, kwargs):
            result = self._tree(method, args, kwargs)
            if result is not None:
                return result
        return self._shuffled(method, args, kwargs)

    def _tree(self, method: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
        """Dask's values, and the words folded partition by partition (None where the result
        is not one partition of text-labelled columns)."""
        frame = self._frame
        # what each result column aggregates, as the tracked pandas groupby reads it
        grouped = _frame_part(frame._meta_part(), frame._columns, frame._tracker).groupby(
            self._keys, **self._kwargs)
        if self._selection is not None:
            grouped = grouped[self._selection]
        _, sources = grouped.result_sources(method, *args, **kwargs)
        # the columns read: the keys and the sources (nothing else is computed)
        read = set(self._keys) | {s[1] for s, _ in sources if s is not None and s[0] == "column"}
        columns = [c for c in frame._columns if c in read]
        base = frame._project(columns)
        plain = base[columns].groupby(self._keys, **self._kwargs)
        if self._selection is not None:
            plain = plain[self._selection]
        values = getattr(plain, method)(*args, **kwargs)
        if values.npartitions != 1 or (isinstance(values, dd.DataFrame) and not all(
                isinstance(c, str) and not c.startswith(WORDS) for c in values.columns)):
            return None
        n_columns = 1 if isinstance(values, dd.Series) else len(values.columns)
        if len(sources) != n_columns:
            return None
        state = TrackerState.of(frame._tracker)
        dropna = bool(self._kwargs.get("dropna", True))
        meta = _partial(base._meta, state, self._keys, dropna, sources)
        partials = base.map_partitions(_partial, state, list(self._keys), dropna, sources,
                                       meta=meta).repartition(npartitions=1)
        meta = _finished(values._meta, meta, state, self._keys, n_columns)
        ddf = dd.map_partitions(_finished, values, partials, state, list(self._keys), n_columns,
                                meta=meta, align_dataframes=False)
        if isinstance(values, dd.Series):
            return TrackedDaskSeries(ddf, values._meta.name, frame._tracker, state)
        return TrackedDaskFrame(ddf, list(values.columns), frame._tracker, state)

    def _shuffled(self, method: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
        frame = self._frame
        # the rows of each group together, and in their order: by the index, when Dask knows
        # the partitions' divisions (then the index orders the rows)
        call = _Grouped(self._keys, self._kwargs, self._selection, method, args, kwargs,
                        sort_rows=bool(frame._ddf.known_divisions))
        shuffled = frame._like(frame._ddf.shuffle(on=self._keys, npartitions=frame.npartitions),
                               same_rows=False)
        return shuffled._apply(call)

    def agg(self, *args: Any, **kwargs: Any) -> Any:
        return self._run("agg", *args, **kwargs)

    aggregate = agg

    def _named(method: str) -> Callable[..., Any]:  # type: ignore[misc]
        def run(self: "TrackedDaskGroupBy", *args: Any, **kwargs: Any) -> Any:
            return self._run(method, *args, **kwargs)
        run.__name__ = method
        return run

    mean, sum, min, max = _named("mean"), _named("sum"), _named("min"), _named("max")
    count, size, first, last = _named("count"), _named("size"), _named("first"), _named("last")
    median, std, var = _named("median"), _named("std"), _named("var")
    del _named
