"""groupby of a tracked frame or Series: pandas' own groupby, whose results carry provenance.

An aggregate cell (group g, column c) derives from column c of the group's rows and from the
group's keys: its entries come from the object's `_aggregated` step over those rows' entries
(the tracked layer combines the words; the DAG layer also logs one node per cell). `transform`
gives every row its group's entries. Everything else is pandas' groupby as it is.
"""

from __future__ import annotations

from typing import Any, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import _rows

# The reductions whose result holds one row per group and one column per source column.
REDUCTIONS = ("mean", "sum", "min", "max", "count", "median", "std", "var", "sem", "prod",
              "first", "last", "nunique", "any", "all")


def _is_key(label: Any) -> bool:
    return isinstance(label, Hashable) and label is not None


class TrackedGroupBy:
    """A pandas groupby of a tracked object: the same methods and answers, with provenance."""

    def __init__(self, obj: Any, groupby: Any, keys: List[List[Optional[np.ndarray]]],
                 key_labels: Sequence[Any], as_index: bool = True, plain: Any = None) -> None:
        self._obj = obj
        self._gb = groupby  # pandas' groupby of the tracked object: iteration, apply, ...
        # the same grouping of the same data as plain pandas objects: the reductions run there,
        # free of the tracked types' own work on pandas' intermediate objects
        self._plain = plain if plain is not None else groupby
        self._keys = keys  # per key: its arrays (one per entry kind), per row of obj
        self._key_labels = list(key_labels)
        self._as_index = as_index
        self._selection: Optional[Any] = None

    # -- pandas' groupby, passed through -------------------------------------------------------

    def __getattr__(self, name: str) -> Any:
        if name in REDUCTIONS:
            attr = getattr(self._plain, name)
            if callable(attr):
                return lambda *args, **kwargs: self._reduce(name, attr, args, kwargs)
        return getattr(self._gb, name)

    def __iter__(self) -> Any:
        return iter(self._gb)

    def __len__(self) -> int:
        return len(self._gb)

    def __repr__(self) -> str:
        return f"<tracked {self._gb!r}>"

    def __getitem__(self, key: Any) -> "TrackedGroupBy":
        selected = TrackedGroupBy(self._obj, self._gb[key], self._keys, self._key_labels,
                                  self._as_index, plain=self._plain[key])
        selected._selection = key
        return selected

    # -- results with provenance ---------------------------------------------------------------

    def _reduce(self, name: str, method: Any, args: tuple, kwargs: dict) -> Any:
        with _rows.quiet():
            result = method(*args, **kwargs)
        return self._carried(result, name, named=None)

    def _named(self, func: Any, kwargs: Dict[str, Any]) -> Optional[Dict[Any, Any]]:
        """The source column of each result column of a named aggregation (None for others)."""
        if func is not None or not kwargs:
            return None
        named = {}
        for label, entry in kwargs.items():
            column = getattr(entry, "column", None)
            if column is None and isinstance(entry, tuple) and len(entry) == 2:
                column = entry[0]
            named[label] = column if column is not None else self._selection
        return named

    def agg(self, func: Any = None, *args: Any, **kwargs: Any) -> Any:
        result = self._plain.agg(func, *args, **kwargs)
        name = func if isinstance(func, str) else "agg"
        return self._carried(result, name, named=self._named(func, kwargs))

    aggregate = agg

    def size(self) -> Any:
        result = self._plain.size()
        return self._carried(result, "size", named=None, keys_only=True)

    def result_sources(self, method: str, *args: Any, **kwargs: Any) -> Tuple[Any, List[Tuple[Any, bool]]]:
        """The plain answer of a reduction (`agg`, `size`, or one of REDUCTIONS), and what
        each of its columns aggregates (as `sources` gives it), without provenance."""
        with _rows.quiet():
            if method in ("agg", "aggregate"):
                func = args[0] if args else None
                result = self._plain.agg(*args, **kwargs)
                return result, self.sources(result, self._named(func, kwargs))
            result = getattr(self._plain, method)(*args, **kwargs)
        return result, self.sources(result, keys_only=method == "size")

    def transform(self, func: Any, *args: Any, **kwargs: Any) -> Any:
        result = self._plain.transform(func, *args, **kwargs)
        name = func if isinstance(func, str) else "transform"
        return self._carried(result, name, named=None, per_row=True)

    # -- the entries of a result ---------------------------------------------------------------

    def _codes(self) -> Tuple[np.ndarray, int]:
        codes = np.asarray(self._plain.ngroup())
        if codes.dtype.kind == "f":
            codes = np.where(np.isnan(codes), -1, codes)
        return codes.astype(np.int64), int(self._plain.ngroups)

    def _source_column(self, label: Any, named: Optional[Dict[Any, Any]]) -> Any:
        """The column of the grouped object that a result column aggregates."""
        if named is not None:
            return named.get(label)
        if isinstance(label, tuple) and len(label) and not self._is_series_source():
            label = label[0]  # (column, function) columns of a list of functions
        return label

    def _is_series_source(self) -> bool:
        return isinstance(self._obj, pd.Series)

    def _column_arrays(self, column: Any) -> List[Optional[np.ndarray]]:
        obj = self._obj
        if isinstance(obj, pd.Series):
            return obj._own_arrays()
        if _is_key(column) and column in obj.columns and obj.columns.is_unique:
            return obj._column_arrays(column)
        return [None] * len(obj._ARRAYS)

    def sources(self, result: Any, named: Optional[Dict[Any, Any]] = None,
                keys_only: bool = False, per_row: bool = False) -> List[Tuple[Any, bool]]:
        """What each column of a result (or the result Series) aggregates, with whether the
        group's keys fold into its cells too: per column, (source, with_keys), the source
        ("column", label) for a column of the grouped object (label None: the grouped Series
        itself), ("key", i) for the i-th grouping key, or None for no rows' entries."""
        if isinstance(result, pd.Series):
            if keys_only:
                return [(None, True)]
            label = self._selection if self._selection is not None else result.name
            return [(("column", None if self._is_series_source() else label), True)]
        key_columns = []
        if not self._as_index and not per_row:
            key_columns = [k for k in self._key_labels if _is_key(k) and k in result.columns]
        plan: List[Tuple[Any, bool]] = []
        for label in result.columns:
            if label in key_columns:
                plan.append((("key", self._key_labels.index(label)), False))
            elif keys_only:
                plan.append((None, True))
            else:
                source = self._source_column(label, named)
                if self._selection is not None and not isinstance(self._selection, list) \
                        and named is None and not isinstance(label, tuple):
                    source = self._selection
                plan.append((("column", source), True))
        return plan

    def _arrays_of(self, source: Any) -> List[Optional[np.ndarray]]:
        """The per-row arrays of a source that `sources` named."""
        if source is None:
            return [None] * len(self._obj._ARRAYS)
        kind, which = source
        return self._keys[which] if kind == "key" else self._column_arrays(which)

    def _carried(self, result: Any, name: str, named: Optional[Dict[Any, Any]],
                 keys_only: bool = False, per_row: bool = False) -> Any:
        obj = self._obj
        if not isinstance(result, (pd.Series, pd.DataFrame)):
            return result
        if not hasattr(result, "_ARRAYS"):  # the plain groupby's answer, as the tracked type
            frame = isinstance(obj, pd.DataFrame)
            if isinstance(result, pd.DataFrame):
                result = (obj._constructor if frame else obj._constructor_expanddim)(result)
            else:
                result = (obj._constructor_sliced if frame else obj._constructor)(result)
        codes, n_groups = self._codes()
        expected = len(obj) if per_row else n_groups
        if len(result) != expected:
            result._set_none()
            if obj._has_provenance():
                _rows.lost(f"groupby {name} (its rows are not the groups)")
            return result
        rows = _rows.RowMap(codes) if per_row else None

        def spread(arrays: List[Optional[np.ndarray]]) -> List[Optional[np.ndarray]]:
            """transform: every row gets its group's entries."""
            if rows is None:
                return arrays
            return [None if a is None else rows.gather(a, entry[3])
                    for a, entry in zip(arrays, obj._ARRAYS)]

        plan = self.sources(result, named, keys_only)
        if isinstance(result, pd.Series):
            (arrays,) = obj._aggregated_columns([self._arrays_of(plan[0][0])], [True], self._keys,
                                                codes, n_groups, name)
            if rows is None:
                _note_group_values(obj, arrays, result.values)
            for entry, array in zip(result._ARRAYS, spread(arrays)):
                object.__setattr__(result, entry[1], np.full(len(result), entry[3], dtype=entry[2])
                                   if array is None else array)
            object.__setattr__(result, "_tracker", getattr(obj, "_tracker", None))
            return result
        carried: List[Dict[Any, np.ndarray]] = [{} for _ in result._ARRAYS]
        labels = list(result.columns)
        groups = obj._aggregated_columns([self._arrays_of(source) for source, _ in plan],
                                         [with_keys for _, with_keys in plan], self._keys, codes,
                                         n_groups, name)
        for position, (label, arrays) in enumerate(zip(labels, groups)):
            if rows is None:
                _note_group_values(obj, arrays, result.iloc[:, position].values)
            for out, array in zip(carried, spread(arrays)):
                if array is not None:
                    out[label] = array
        for entry, out in zip(result._ARRAYS, carried):
            object.__setattr__(result, entry[0], out)
        object.__setattr__(result, "_tracker", getattr(obj, "_tracker", None))
        return result


def _note_group_values(obj: Any, arrays: List[Optional[np.ndarray]], values: Any) -> None:
    """Give a logging tracker each group's value for the nodes its groups got (one per result
    row, in order)."""
    note = getattr(getattr(obj, "_tracker", None), "_note_values", None)
    if note is not None and len(arrays) > 1 and arrays[1] is not None \
            and len(arrays[1]) == len(values):
        note(arrays[1], values)


def key_arrays(obj: Any, by: Any, level: Any) -> Tuple[List[List[Optional[np.ndarray]]], List[Any]]:
    """The entries of each grouping key, per row of `obj`, and the keys' labels: a column of a
    tracked frame, or a tracked Series aligned with the rows, carries its own; other keys
    (functions, index levels, plain arrays) carry none."""
    if by is None or level is not None:
        return [], []
    keys = by if isinstance(by, list) else [by]
    arrays: List[List[Optional[np.ndarray]]] = []
    labels: List[Any] = []
    for key in keys:
        if isinstance(obj, pd.DataFrame) and _is_key(key) and key in obj.columns \
                and obj.columns.is_unique:
            arrays.append(obj._column_arrays(key))
            labels.append(key)
        elif hasattr(key, "_ARRAYS") and isinstance(key, pd.Series):
            rows = _rows.by_label(key.index, obj.index)
            own = key._own_arrays()
            arrays.append([None if rows is None or a is None else rows.gather(a, s[3])
                           for a, s in zip(own, key._ARRAYS)])
            labels.append(key.name)
        else:
            arrays.append([None] * len(obj._ARRAYS))
            labels.append(key if _is_key(key) else None)
    return arrays, labels
