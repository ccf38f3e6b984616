"""pandas subclasses whose per-row arrays follow their rows: the base of the tracked and the
DAG-tracked Series and DataFrames.

A class lists its arrays in `_ARRAYS`: (frame attribute, Series attribute, dtype, "none" value),
for example ("_col_prov", "_prov", uint32, 0). A Series holds one array per entry, a frame a dict
of arrays per entry, keyed by column label. pandas derives every result from a source and calls
`result.__finalize__(source, method)`; here that call moves the arrays to the result's rows with
the row map of `_rows`, the row-selecting methods announce their exact positions first, and
merge and concat, whose row mapping pandas computes internally, are followed from its indexers.
The layer-specific steps (what a merge does to a word, the DAG's nodes) are the subclasses'.
"""

from __future__ import annotations

from typing import Any, Dict, Hashable, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import _rows
from ._compat import PANDAS_GE_30
from ._groupby import TrackedGroupBy, key_arrays
from ._rows import RowMap, SAME, lost, positions_of, row_map, rows_from

ArraySpec = Tuple[str, str, Any, int]  # frame attribute, Series attribute, dtype, none value


def _none(entry: ArraySpec, n: int) -> np.ndarray:
    return np.full(n, entry[3], dtype=entry[2])


def _fit(array: Any, n: int, entry: ArraySpec) -> Optional[np.ndarray]:
    """The array when it has one entry per row; None (no entries) otherwise."""
    if array is None or len(array) != n:
        return None
    return array


def _has_entries(array: Optional[np.ndarray], entry: ArraySpec) -> bool:
    return array is not None and len(array) > 0 and bool((array != entry[3]).any())


def _plain(obj: Any) -> Any:
    """The same data as a plain pandas object (no copy), for probing pandas' own answers."""
    return pd.DataFrame(obj, copy=False) if isinstance(obj, pd.DataFrame) else pd.Series(obj, copy=False)


class RowsSeries(pd.Series):
    """A Series whose `_ARRAYS` entries follow its rows."""

    _ARRAYS: Tuple[ArraySpec, ...] = ()

    # -- in place -------------------------------------------------------------------------------

    def _inplace_method(self, other: Any, op: Any) -> Any:
        return _inplace(self, other, op)

    def _update_inplace(self, result: Any) -> None:
        _update_inplace(self, result, pd.Series._update_inplace)

    def _aggregated_columns(self, *args: Any) -> List[List[Optional[np.ndarray]]]:
        return aggregated_columns(self, *args)

    # -- arrays ---------------------------------------------------------------------------------

    def _set_none(self) -> None:
        n = len(self)
        for entry in self._ARRAYS:
            object.__setattr__(self, entry[1], _none(entry, n))

    def _own_arrays(self) -> List[Optional[np.ndarray]]:
        n = len(self)
        return [_fit(getattr(self, entry[1], None), n, entry) for entry in self._ARRAYS]

    def _has_provenance(self) -> bool:
        return any(_has_entries(a, s) for a, s in zip(self._own_arrays(), self._ARRAYS))

    def _arrays_on(self, index: pd.Index) -> Optional[List[np.ndarray]]:
        """The arrays moved to the rows of `index` by label, as pandas moves the values when it
        aligns them (rows this Series lacks get "none"); None when its labels repeat and the
        move is ambiguous."""
        rows = _rows.by_label(self.index, index)
        if rows is None:
            return None
        return [rows.gather(_none(entry, len(self)) if array is None else array, entry[3])
                for entry, array in zip(self._ARRAYS, self._own_arrays())]

    def __finalize__(self, other: Any, method: Optional[str] = None, **kwargs: Any) -> Any:
        pd.Series.__finalize__(self, other, method=method, **kwargs)
        if isinstance(other, pd.Series):
            # what pandas' "_name" in a plain Series' _metadata does; ours lists its arrays
            object.__setattr__(self, "_name", other.name)
        if isinstance(other, RowsSeries):
            self._rows_from_series(other, method)
        elif isinstance(other, RowsFrame):
            self._rows_from_frame(other, method)
        elif method == "concat":
            self._rows_from_concat(getattr(other, "objs", ()))
        else:
            self._set_none()
        return self

    def _rows_from_series(self, other: "RowsSeries", method: Optional[str]) -> None:
        rows = row_map(other, self, method)
        arrays = other._own_arrays()
        if rows is None:
            self._set_none()
            if any(_has_entries(a, s) for a, s in zip(arrays, self._ARRAYS)) and _rows.says_lost(method):
                lost(method or "this operation")
            return
        for entry, array in zip(self._ARRAYS, arrays):
            value = _none(entry, len(self)) if array is None else rows.gather(array, entry[3])
            object.__setattr__(self, entry[1], value)

    def _rows_from_frame(self, frame: "RowsFrame", method: Optional[str]) -> None:
        name = self.name
        if method not in _rows.MIXING and frame.columns.is_unique and _is_key(name) \
                and name in frame.columns and _rows.frame_rows_to_series(frame, self):
            n = len(self)
            for entry in self._ARRAYS:
                array = _fit(getattr(frame, entry[0]).get(name), n, entry)
                object.__setattr__(self, entry[1], _none(entry, n) if array is None else array)
            return
        row = _row_position(frame, self)
        if row is not None:  # one row of the frame, its columns as labels
            for entry in self._ARRAYS:
                columns = frame._arrays_of(entry)
                entries = []
                for label in self.index:
                    array = _fit(columns.get(label), len(frame), entry) if _is_key(label) else None
                    entries.append(entry[3] if array is None else array[row])
                object.__setattr__(self, entry[1], np.asarray(entries, dtype=entry[2]))
            return
        self._set_none()
        if frame._has_provenance() and _rows.says_lost(method):
            lost(method or "a reshaping of a tracked frame")

    def _rows_from_concat(self, objs: Sequence[Any]) -> None:
        parts: List[List[np.ndarray]] = [[] for _ in self._ARRAYS]
        for obj in objs:
            arrays = obj._own_arrays() if isinstance(obj, RowsSeries) else [None] * len(self._ARRAYS)
            for part, entry, array in zip(parts, self._ARRAYS, arrays):
                part.append(_none(entry, len(obj)) if array is None else array)
        if sum(len(obj) for obj in objs) != len(self):
            self._set_none()
            return
        for entry, part in zip(self._ARRAYS, parts):
            object.__setattr__(self, entry[1], np.concatenate(part) if part else _none(entry, 0))
        tracker = next((o._tracker for o in objs if getattr(o, "_tracker", None)), None)
        object.__setattr__(self, "_tracker", tracker)

    # -- row selection with exact positions ---------------------------------------------------------

    def take(self, indices: Any, axis: Any = 0, **kwargs: Any) -> Any:
        with rows_from(self, positions_of(indices, len(self))):
            return pd.Series.take(self, indices, axis=axis, **kwargs)

    def _slice(self, slobj: slice, axis: Any = 0) -> Any:
        with rows_from(self, np.arange(len(self), dtype=np.intp)[slobj]):
            return pd.Series._slice(self, slobj, axis)

    def _get_rows_with_mask(self, indexer: np.ndarray) -> Any:
        with rows_from(self, np.flatnonzero(indexer)):
            return pd.Series._get_rows_with_mask(self, indexer)

    def _reindex_with_indexers(self, reindexers: Dict[int, Any], *args: Any, **kwargs: Any) -> Any:
        return _reindex(pd.Series._reindex_with_indexers, self, reindexers, args, kwargs)

    def where(self, cond: Any, other: Any = np.nan, **kwargs: Any) -> Any:  # type: ignore[override]
        return self._kept_cells(pd.Series.where, cond, other, kwargs)

    def mask(self, cond: Any, other: Any = np.nan, **kwargs: Any) -> Any:  # type: ignore[override]
        return self._kept_cells(pd.Series.mask, cond, other, kwargs)

    def _kept_cells(self, base: Any, cond: Any, other: Any, kwargs: Dict[str, Any]) -> Any:
        """where/mask: the rows pandas keeps keep their entries; those it replaces get none."""
        if callable(cond):
            cond = cond(self)
        with _rows.quiet():
            result = base(self, cond, other, **kwargs)
        probe = pd.Series(True, index=self.index)
        with _rows.quiet():
            kept = base(probe, cond, False,
                        **{k: v for k, v in kwargs.items() if k in ("axis", "level")})
        kept = kept.to_numpy(dtype=bool)
        target = self if kwargs.get("inplace") else result
        for entry, array in zip(self._ARRAYS, self._own_arrays()):
            array = _none(entry, len(self)) if array is None else array
            object.__setattr__(target, entry[1], np.where(kept, array, entry[3]).astype(entry[2]))
        object.__setattr__(target, "_tracker", getattr(self, "_tracker", None))
        return result

    def sort_values(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        # pandas takes the sorted rows inside its block manager: the positions come from the
        # same sort of a plain Series whose labels are the row positions.
        positions = pd.Series.sort_values(
            pd.Series(self.array, copy=False), *args, **_probe_kwargs(kwargs)).index.to_numpy()
        return _sorted(self, positions, kwargs)

    def sort_index(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        probe = pd.Series(np.arange(len(self)), index=self.index)
        positions = probe.sort_index(*args, **_probe_kwargs(kwargs)).to_numpy()
        return _sorted(self, positions, kwargs)


def _probe_kwargs(kwargs: Dict[str, Any]) -> Dict[str, Any]:
    """A sort's arguments for the probe that finds its positions: not in place, labels kept."""
    return {k: v for k, v in kwargs.items() if k not in ("inplace", "ignore_index")}


def _row_position(frame: "RowsFrame", series: Any) -> Optional[int]:
    """The position of the frame's row that `series` holds (its labels being the frame's
    columns), from the position announced for it or from its name; None if it is no row."""
    columns = frame.columns
    if len(series) != len(columns) or not columns.is_unique or not series.index.equals(columns):
        return None
    announced = _rows._announced(frame)
    if announced is not None and len(announced) == 1:
        return int(announced[0])
    name = series.name
    if frame.index.is_unique and _is_key(name) and name in frame.index:
        position = frame.index.get_loc(name)
        return position if isinstance(position, (int, np.integer)) else None
    return None


def _is_key(label: Any) -> bool:
    return isinstance(label, Hashable) and label is not None


def _reindex(base: Any, obj: Any, reindexers: Dict[int, Any], args: tuple, kwargs: dict) -> Any:
    positions = None
    entry = reindexers.get(0)
    if entry is not None and entry[0] is not None:
        new_index, indexer = entry
        positions = (np.asarray(indexer, dtype=np.intp) if indexer is not None
                     else np.arange(len(obj), dtype=np.intp))
    with rows_from(obj, positions):
        return base(obj, reindexers, *args, **kwargs)


def _sorted(obj: Any, positions: np.ndarray, kwargs: Dict[str, Any]) -> Any:
    """The sort's result from its positions, as pandas gives it (ignore_index, inplace)."""
    result = obj.take(positions)
    if kwargs.get("ignore_index"):
        result.index = pd.RangeIndex(len(result))
    if kwargs.get("inplace"):
        obj._update_inplace(result)
        obj._take_arrays_of(result)
        return None
    return result


def _update_inplace(obj: Any, result: Any, base: Any) -> None:
    """pandas replaces `obj`'s data by `result`'s (an in-place dropna, query, reset_index...):
    `obj`'s cells take `result`'s entries when it has some or its rows are not `obj`'s rows;
    otherwise (an in-place fillna or replace, whose answer pandas builds without entries) the
    cells keep their own."""
    same_rows = len(result) == len(obj) and result.index.is_(obj.index)
    base(obj, result)
    if isinstance(result, (RowsSeries, RowsFrame)) and (result._has_provenance() or not same_rows):
        obj._take_arrays_of(result)
    elif not same_rows:
        obj._set_none()


def _as_returned(base: Any) -> Any:
    """A method whose in-place form leaves the object as its returned form would be: pandas
    changes some objects in place by means that keep the old entries (renaming columns,
    moving the index, filling from other rows), so the entries are those of the form that
    returns a new object."""

    def method(obj: Any, *args: Any, **kwargs: Any) -> Any:
        if not kwargs.get("inplace"):
            return base(obj, *args, **kwargs)
        result = base(obj, *args, **dict(kwargs, inplace=False))
        with _rows.quiet():  # what the returned form said is said once
            answer = base(obj, *args, **kwargs)
        obj._take_arrays_of(result)
        return answer

    method.__name__ = base.__name__
    method.__doc__ = base.__doc__
    return method


# The methods whose in-place form is made so (sort_values and sort_index have their own).
IN_PLACE_AS_RETURNED = ("rename", "rename_axis", "reset_index", "drop", "dropna",
                        "drop_duplicates", "interpolate", "ffill", "bfill")
IN_PLACE_AS_RETURNED_FRAME = IN_PLACE_AS_RETURNED + ("set_index", "query")


def _inplace(obj: Any, other: Any, op: Any) -> Any:
    """`obj op= other` (+=, *=, ...): pandas computes `obj op other` and takes its data into
    `obj`; its cells take that result's entries too, or they would keep the old ones."""
    result = op(obj, other)
    aligned = result.reindex_like(obj)
    obj._update_inplace(aligned)
    if isinstance(aligned, (RowsSeries, RowsFrame)):
        obj._take_arrays_of(aligned)
    else:  # an answer without entries: nothing is known of the new cells
        obj._set_none()
    return obj


def aggregated_columns(obj: Any, sources: List[List[Optional[np.ndarray]]], with_keys: List[bool],
                       keys: List[List[Optional[np.ndarray]]], codes: np.ndarray, n_groups: int,
                       name: str) -> List[List[Optional[np.ndarray]]]:
    """Per result column of a groupby, its group entries: its own rows' entries, with the keys'
    when `with_keys`, through the object's `_aggregated` step, one column at a time."""
    return [obj._aggregated(([source] if any(a is not None for a in source) else [])
                            + (list(keys) if use_keys else []), codes, n_groups, name)
            for source, use_keys in zip(sources, with_keys)]


class RowsFrame(pd.DataFrame):
    """A DataFrame whose `_ARRAYS` entries (one array per column) follow its rows."""

    _ARRAYS: Tuple[ArraySpec, ...] = ()

    # -- in place -------------------------------------------------------------------------------

    def _inplace_method(self, other: Any, op: Any) -> Any:
        return _inplace(self, other, op)

    def _update_inplace(self, result: Any) -> None:
        _update_inplace(self, result, pd.DataFrame._update_inplace)

    def _aggregated_columns(self, *args: Any) -> List[List[Optional[np.ndarray]]]:
        return aggregated_columns(self, *args)

    # -- arrays ---------------------------------------------------------------------------------

    def _set_none(self) -> None:
        for entry in self._ARRAYS:
            object.__setattr__(self, entry[0], {})

    def _arrays_of(self, entry: ArraySpec) -> Dict[Any, np.ndarray]:
        return getattr(self, entry[0], None) or {}

    def _has_provenance(self) -> bool:
        """Whether any cell may carry provenance (a deferred column counts without being taken)."""
        entry = self._ARRAYS[0]
        n = len(self)
        return any(isinstance(a, _rows.Lazy) or _has_entries(_fit(a, n, entry), entry)
                   for _, a in _rows.raw_items(self._arrays_of(entry)))

    def _take_arrays_of(self, other: "RowsFrame") -> None:
        for entry in self._ARRAYS:
            object.__setattr__(self, entry[0], getattr(other, entry[0]))

    def _column_arrays(self, column: Any) -> List[Optional[np.ndarray]]:
        """The arrays of one column, each None when the column has none."""
        n = len(self)
        return [_fit(self._arrays_of(entry).get(column), n, entry) if _is_key(column) else None
                for entry in self._ARRAYS]

    def _raw_column_arrays(self, column: Any) -> List[Any]:
        """As _column_arrays, but Deferred arrays stay deferred."""
        n = len(self)
        return [_fit(_rows.raw_value(self._arrays_of(entry), column), n, entry)
                if _is_key(column) else None for entry in self._ARRAYS]

    def __finalize__(self, other: Any, method: Optional[str] = None, **kwargs: Any) -> Any:
        pd.DataFrame.__finalize__(self, other, method=method, **kwargs)
        if isinstance(other, RowsFrame):
            self._rows_from_frame(other, method)
        elif isinstance(other, RowsSeries):
            self._rows_from_series(other, method)
        elif method == "merge" and hasattr(other, "left"):
            self._rows_from_merge(other)
        elif method == "concat":
            self._rows_from_concat(other)
        elif method not in (None, "merge"):
            self._set_none()
        return self

    def _rows_from_frame(self, other: "RowsFrame", method: Optional[str]) -> None:
        rows = row_map(other, self, method)
        columns = _rows.columns_of(other, self, method) if rows is not None else None
        if rows is None or columns is None:
            self._set_none()
            if other._has_provenance() and _rows.says_lost(method):
                lost(method or "this operation")
            return
        n_source = len(other)
        composed: Dict[int, Any] = {}
        for entry in self._ARRAYS:
            source = other._arrays_of(entry)
            carried = _rows.Columns()
            for label, key in zip(self.columns, columns):
                array = _fit(_rows.raw_value(source, key), n_source, entry) if _is_key(key) else None
                if array is not None:  # taken when first read
                    dict.__setitem__(carried, label, _rows.defer(array, rows, entry[3], composed))
            object.__setattr__(self, entry[0], carried)

    def _rows_from_series(self, other: "RowsSeries", method: Optional[str]) -> None:
        if method == "to_frame" and len(self.columns) == 1 and len(self) == len(other):
            for entry, array in zip(self._ARRAYS, other._own_arrays()):
                object.__setattr__(self, entry[0], {} if array is None else {self.columns[0]: array})
            return
        self._set_none()
        if other._has_provenance() and not _rows.is_quiet():
            lost(method or "this reshaping of a tracked Series")

    # -- columns and cells ------------------------------------------------------------------------

    def __getitem__(self, key: Any) -> Any:
        result = pd.DataFrame.__getitem__(self, key)
        if isinstance(result, RowsSeries):
            # a column: its own copies of the column's arrays (pandas named it, set its rows)
            for entry in self._ARRAYS:
                object.__setattr__(result, entry[1], getattr(result, entry[1]).copy())
        return result

    def __setitem__(self, key: Any, value: Any) -> None:
        pd.DataFrame.__setitem__(self, key, value)
        self._assigned(key, value)

    def __delitem__(self, key: Any) -> None:
        pd.DataFrame.__delitem__(self, key)
        for entry in self._ARRAYS:
            object.__setattr__(self, entry[0], _rows.Columns(
                (c, a) for c, a in _rows.raw_items(self._arrays_of(entry)) if c in self.columns))

    def insert(self, loc: int, column: Any, value: Any, *args: Any, **kwargs: Any) -> None:
        pd.DataFrame.insert(self, loc, column, value, *args, **kwargs)
        self._assigned(column, value)

    def clip(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        # Every cell stays its row's cell, bounded: the entries stay (pandas clips through
        # where, which would otherwise take the clipped cells for replaced ones).
        with _rows.untouched(self):
            with _rows.quiet():
                result = pd.DataFrame.clip(self, *args, **kwargs)
        if result is not None and result is not self and isinstance(result, RowsFrame):
            result._take_arrays_of(self)
        return result

    def where(self, cond: Any, other: Any = np.nan, **kwargs: Any) -> Any:  # type: ignore[override]
        return self._kept_cells(pd.DataFrame.where, cond, other, kwargs)

    def mask(self, cond: Any, other: Any = np.nan, **kwargs: Any) -> Any:  # type: ignore[override]
        return self._kept_cells(pd.DataFrame.mask, cond, other, kwargs)

    def _assigned(self, key: Any, value: Any) -> None:
        """The entries of the cells that `self[key] = value` (or insert) just set: a tracked
        value's, moved as pandas moved its values; otherwise none. New dicts each time: frames
        that pandas derived from this one may share the old ones."""
        n = len(self)
        arrays = [_rows.Columns(_rows.raw_items(self._arrays_of(entry))) for entry in self._ARRAYS]
        if _is_key(key) and key in self.columns:
            sources = [_value_arrays(value, self.index, 0, len(self._ARRAYS))]
            targets = [key]
        elif isinstance(key, (list, pd.Index, np.ndarray)) and len(key) and not _is_bool_key(key, n) \
                and all(_is_key(k) and k in self.columns for k in key):
            targets = list(key)
            sources = [_value_arrays(value, self.index, i, len(self._ARRAYS))
                       for i in range(len(targets))]
        else:
            cells = _cells_set(self, key)
            if cells is None:
                arrays = [{} for _ in self._ARRAYS]
                if self._has_provenance():
                    lost("an assignment whose cells cannot be told")
            else:
                for out, entry in zip(arrays, self._ARRAYS):
                    for column, rows in cells.items():
                        array = _fit(out.get(column), n, entry)
                        if array is not None:
                            array = array.copy()
                            array[rows] = entry[3]
                            out[column] = array
            sources, targets = [], []
        for target, source in zip(targets, sources):
            for out, entry, array in zip(arrays, self._ARRAYS, source):
                out.pop(target, None)
                if array is not None and _has_entries(array, entry):
                    out[target] = array
        for entry, out in zip(self._ARRAYS, arrays):
            object.__setattr__(self, entry[0], _rows.Columns(
                (c, a) for c, a in out.raw_items() if c in self.columns))

    def _kept_cells(self, base: Any, cond: Any, other: Any, kwargs: Dict[str, Any]) -> Any:
        """where/mask: the cells pandas keeps keep their entries; those it replaces get none."""
        if callable(cond):
            cond = cond(self)
        with _rows.quiet():
            result = base(self, cond, other, **kwargs)
        probe = pd.DataFrame(True, index=self.index, columns=self.columns)
        with _rows.quiet():
            kept = base(probe, cond, False,
                        **{k: v for k, v in kwargs.items() if k in ("axis", "level")})
        target = self if kwargs.get("inplace") else result
        n = len(self)
        for entry in self._ARRAYS:
            out = {}
            for column, array in self._arrays_of(entry).items():
                array = _fit(array, n, entry)
                if array is not None and column in kept.columns:
                    out[column] = np.where(kept[column].to_numpy(dtype=bool), array,
                                           entry[3]).astype(entry[2])
            object.__setattr__(target, entry[0], out)
        object.__setattr__(target, "_tracker", getattr(self, "_tracker", None))
        return result

    # -- arithmetic ---------------------------------------------------------------------------------

    def _binop_cells(self, other: Any, op: Any, op_code: int) -> Any:
        """Arithmetic, comparison or logic of a tracked frame: pandas' values; each cell's
        entries are the operands' entries for that cell, moved as pandas aligned them, combined
        by `_combined_cells` where both operands are tracked."""
        with _rows.quiet():
            result = op(self, other)
        if not isinstance(result, RowsFrame):
            return result
        tracker = getattr(self, "_tracker", None) or getattr(other, "_tracker", None)
        object.__setattr__(result, "_tracker", tracker)
        left = _cells_on(self, result)
        if isinstance(other, RowsFrame):
            right = _cells_on(other, result)
        elif isinstance(other, RowsSeries):
            right = None if other._has_provenance() else {}  # broadcast: not followed
        else:
            right = {}
        if left is None or right is None:
            result._set_none()
            if self._has_provenance() or _carries(other):
                lost("an operation between a tracked frame and a Series or frame whose rows or "
                     "columns cannot be matched")
            return result
        carried: List[Dict[Any, np.ndarray]] = [{} for _ in self._ARRAYS]
        for column in result.columns:
            lc, rc = left.get(column), right.get(column)
            if lc is not None and rc is not None and tracker:
                arrays: List[Optional[np.ndarray]] = list(self._combined_cells(tracker, lc, rc, op_code))
            else:
                arrays = list(lc if lc is not None else rc if rc is not None else [])
            for out, entry, array in zip(carried, self._ARRAYS, arrays):
                if array is not None and _has_entries(array, entry):
                    out[column] = array
        for entry, out in zip(self._ARRAYS, carried):
            object.__setattr__(result, entry[0], out)
        return result

    def _combined_cells(self, tracker: Any, left: List[Optional[np.ndarray]],
                        right: List[Optional[np.ndarray]], op_code: int) -> List[Optional[np.ndarray]]:
        raise NotImplementedError

    # -- concat -----------------------------------------------------------------------------------

    def _rows_from_concat(self, concat: Any) -> None:
        objs = list(getattr(concat, "objs", ()))
        tracker = next((o._tracker for o in objs if getattr(o, "_tracker", None)), None)
        object.__setattr__(self, "_tracker", tracker)
        axis = _concat_axis(concat, self, objs)
        if axis == 0:
            done = self._concat_rows(objs)
        elif axis == 1:
            done = self._concat_columns(objs)
        else:
            done = False
        if not done:
            self._set_none()
            if any(_carries(o) for o in objs) and not _rows.is_quiet():
                lost("concat")

    def _concat_rows(self, objs: List[Any]) -> bool:
        if sum(len(o) for o in objs) != len(self):
            return False
        for entry in self._ARRAYS:
            carried = _rows.Columns()
            for label in self.columns:
                if not _is_key(label):
                    return False
                parts, any_entries = [], False
                for obj in objs:
                    array = None
                    if isinstance(obj, RowsFrame) and obj.columns.is_unique:
                        array = _fit(_rows.raw_value(obj._arrays_of(entry), label), len(obj), entry)
                    any_entries = any_entries or array is not None
                    parts.append(_none(entry, len(obj)) if array is None else array)
                if any_entries:  # joined when first read
                    dict.__setitem__(carried, label, _rows.Joined(parts))
            object.__setattr__(self, entry[0], carried)
        return True

    def _concat_columns(self, objs: List[Any]) -> bool:
        widths = [len(o.columns) if isinstance(o, pd.DataFrame) else 1 for o in objs]
        if sum(widths) != len(self.columns) or not self.columns.is_unique:
            return False
        carried: List[Dict[Any, Any]] = [_rows.Columns() for _ in self._ARRAYS]
        start = 0
        for obj, width in zip(objs, widths):
            labels = self.columns[start:start + width]
            start += width
            if not _carries(obj):
                continue
            rows = _rows.by_label(obj.index, self.index)
            if rows is None:
                return False
            if isinstance(obj, RowsSeries):
                sources = [obj._own_arrays()]
            else:
                sources = [obj._raw_column_arrays(c) for c in obj.columns]
            composed: Dict[Any, Any] = {}
            for label, arrays in zip(labels, sources):
                for out, entry, array in zip(carried, self._ARRAYS, arrays):
                    if array is not None:  # taken when first read
                        dict.__setitem__(out, label, _rows.defer(array, rows, entry[3], composed))
        for entry, out in zip(self._ARRAYS, carried):
            object.__setattr__(self, entry[0], out)
        return True

    # -- merge -------------------------------------------------------------------------------------

    def _rows_from_merge(self, inputs: Any) -> None:
        left, right = inputs.left, inputs.right
        # The left frame's tracker steps every column, as it does in a merge of the left frame.
        tracker = getattr(left, "_tracker", None)
        object.__setattr__(self, "_tracker", tracker)
        found = _rows.caller_locals("get_result", "left_indexer", "right_indexer", "self")
        if found is None:
            self._set_none()
            if (_carries(left) or _carries(right)) and not _rows.is_quiet():
                lost("merge")
            return
        op = found["self"]
        if not PANDAS_GE_30 and self.__dict__.get("_merged_from") == id(op):
            # pandas 2.2 finalizes a merge's result twice, and in between writes the key
            # columns again: their entries, made once, are put back.
            for entry, keys in zip(self._ARRAYS, self.__dict__.get("_merged_keys", ())):
                object.__setattr__(self, entry[0], _rows.Columns(
                    _rows.raw_items(self._arrays_of(entry)) + list(keys.items())))
            return
        object.__setattr__(self, "_merged_from", id(op))  # an id: the inputs are not kept alive
        n = len(self)
        left_rows = _merge_rows(found["left_indexer"], len(left), n)
        right_rows = _merge_rows(found["right_indexer"], len(right), n)
        if left_rows is None or right_rows is None:
            self._set_none()
            if (_carries(left) or _carries(right)) and not _rows.is_quiet():
                lost("merge")
            return
        left_labels, right_labels = _merge_labels(left, right, op)
        keys = _combined_keys(op, left, right)
        carried: List[Dict[Any, Any]] = [_rows.Columns() for _ in self._ARRAYS]
        columns = set(self.columns)

        def put(label: Any, arrays: Dict[str, Any]) -> None:
            for out, entry in zip(carried, self._ARRAYS):
                array = arrays.get(entry[0])
                if isinstance(array, _rows.Lazy) or (
                        array is not None and _has_entries(array, entry)):
                    dict.__setitem__(out, label, array)

        for side, labels, rows in ((left, left_labels, left_rows), (right, right_labels, right_rows)):
            if not isinstance(side, RowsFrame):
                continue
            composed: Dict[int, Any] = {}
            for source, label in zip(side.columns, labels):
                if label not in columns or label in keys:
                    continue
                arrays = side._raw_column_arrays(source)
                if arrays[0] is None:
                    continue
                put(label, self._merged_cells(tracker, arrays, rows, composed,
                                              side._merge_input(source)))
        original_right = getattr(op, "orig_right", right)
        for key in keys:
            if key not in columns:
                continue
            sides = []  # per side: its own key arrays (possibly lazy), and its rows
            for side, rows in ((left, left_rows), (original_right, right_rows)):
                arrays = side._raw_column_arrays(key) if isinstance(side, RowsFrame) else \
                    [None] * len(self._ARRAYS)
                sides.append((arrays, rows))
            put(key, self._merged_key(tracker, sides[0], sides[1], getattr(op, "how", "inner")))
        for entry, out in zip(self._ARRAYS, carried):
            object.__setattr__(self, entry[0], out)
        object.__setattr__(self, "_merged_keys", [{k: v for k, v in out.raw_items() if k in keys}
                                                  for out in carried])

    # steps of a merge that the layers define
    def _merged_cells(self, tracker: Any, arrays: List[Any], rows: RowMap,
                      composed: Dict[int, Any], column: Any = None) -> Dict[str, Any]:
        """One side's column in the merge's rows: `arrays` are the side's own (possibly
        deferred), `rows` say which side row each result row came from, `column` is what the
        side's _merge_input gave for it."""
        raise NotImplementedError

    def _merge_input(self, key: Any) -> Any:
        """What a merge's step over this frame's column `key` notes beside its words (the
        layers that keep notes say what); None here."""
        return None

    def _merged_key(self, tracker: Any, left: Tuple[List[Any], RowMap],
                    right: Tuple[List[Any], RowMap], how: str) -> Dict[str, Any]:
        """A key column the merge made from both sides: each side's own key arrays (possibly
        lazy) and which of its rows each result row came from."""
        raise NotImplementedError

    # -- row selection with exact positions ---------------------------------------------------------

    def take(self, indices: Any, axis: Any = 0, **kwargs: Any) -> Any:
        if axis in (0, "index", "rows"):
            with rows_from(self, positions_of(indices, len(self))):
                return pd.DataFrame.take(self, indices, axis=axis, **kwargs)
        return pd.DataFrame.take(self, indices, axis=axis, **kwargs)

    def _slice(self, slobj: slice, axis: Any = 0) -> Any:
        if axis == 0:
            with rows_from(self, np.arange(len(self), dtype=np.intp)[slobj]):
                return pd.DataFrame._slice(self, slobj, axis)
        return pd.DataFrame._slice(self, slobj, axis)

    def _reindex_with_indexers(self, reindexers: Dict[int, Any], *args: Any, **kwargs: Any) -> Any:
        return _reindex(pd.DataFrame._reindex_with_indexers, self, reindexers, args, kwargs)

    def _ixs(self, i: int, axis: Any = 0) -> Any:
        if axis == 0:  # row i, as a Series labelled by the columns
            with rows_from(self, np.array([i + len(self) if i < 0 else i], dtype=np.intp)):
                return pd.DataFrame._ixs(self, i, axis)
        return pd.DataFrame._ixs(self, i, axis)

    def sort_values(self, by: Any = None, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        axis = kwargs.get("axis", args[0] if args else 0)
        names = by if isinstance(by, list) else [by]
        if axis not in (0, "index") or not all(_is_key(b) and b in self.columns for b in names) \
                or not self.columns.is_unique:
            return pd.DataFrame.sort_values(self, by, *args, **kwargs)
        # The positions of pandas' own sort of the key columns alone, labelled by position.
        probe = pd.DataFrame(self, copy=False)[names].reset_index(drop=True)
        positions = probe.sort_values(names, *args, **_probe_kwargs(kwargs)).index.to_numpy()
        return _sorted(self, positions, kwargs)

    def sort_index(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        axis = kwargs.get("axis", args[0] if args else 0)
        if axis not in (0, "index"):
            return pd.DataFrame.sort_index(self, *args, **kwargs)
        probe = pd.Series(np.arange(len(self)), index=self.index)
        positions = probe.sort_index(*args, **_probe_kwargs(kwargs)).to_numpy()
        return _sorted(self, positions, kwargs)


def _is_bool_key(key: Any, n: int) -> bool:
    return len(key) == n and pd.api.types.is_bool_dtype(np.asarray(key).dtype)


def _value_arrays(value: Any, index: pd.Index, column: int,
                  count: int) -> List[Optional[np.ndarray]]:
    """The entries an assigned value brings to the rows of `index`: those of a tracked Series
    (or of one column of a tracked frame), moved by label as pandas moves its values; none
    from anything else."""
    none: List[Optional[np.ndarray]] = [None] * count
    if isinstance(value, RowsFrame) and column < len(value.columns):
        arrays = value._column_arrays(value.columns[column])
    elif isinstance(value, RowsSeries) and column == 0:
        arrays = value._own_arrays()
    else:
        return none
    rows = _rows.by_label(value.index, index)
    if rows is None:
        lost("an assignment from an object with repeated labels")
        return none
    out = [None if a is None else rows.gather(a, s[3]) for a, s in zip(arrays, value._ARRAYS)]
    return (out + none)[:count]


def _cells_set(frame: pd.DataFrame, key: Any) -> Optional[Dict[Any, np.ndarray]]:
    """Per column, the rows (a boolean array) that `frame[key] = ...` set, for a boolean mask
    of rows or of cells; None for any other key."""
    n = len(frame)
    if isinstance(key, pd.DataFrame):
        mask = key.reindex(index=frame.index, columns=frame.columns).fillna(False)
        return {c: mask[c].to_numpy(dtype=bool) for c in frame.columns}
    if isinstance(key, (pd.Series, np.ndarray, list)) and _is_bool_key(key, n):
        rows = np.asarray(key.reindex(frame.index).fillna(False) if isinstance(key, pd.Series)
                          else key, dtype=bool)
        return {c: rows for c in frame.columns}
    return None


def _cells_on(frame: "RowsFrame", result: pd.DataFrame) -> Optional[Dict[Any, List[Optional[np.ndarray]]]]:
    """Per column of `result`, the frame's arrays for it, moved to the result's rows by label
    (None entries where it has none); None when its labels repeat and that is ambiguous."""
    rows = _rows.by_label(frame.index, result.index)
    if rows is None or not frame.columns.is_unique:
        return None
    out: Dict[Any, List[Optional[np.ndarray]]] = {}
    for column in result.columns:
        if _is_key(column) and column in frame.columns:
            arrays = frame._column_arrays(column)
            if any(a is not None for a in arrays):
                out[column] = [None if a is None else rows.gather(a, s[3])
                               for a, s in zip(arrays, frame._ARRAYS)]
    return out


class _Windows:
    """Rolling, expanding and exponentially weighted windows: pandas' own. Their values mix the
    rows of each window, which the entries do not follow: the results carry none (and the
    tracker of the windowed object), and the windowing said so once."""

    def __init__(self, obj: Any, windows: Any) -> None:
        self._obj, self._windows = obj, windows

    def __getattr__(self, name: str) -> Any:
        attr = getattr(self._windows, name)
        if not callable(attr):
            return attr

        def call(*args: Any, **kwargs: Any) -> Any:
            with _rows.quiet():
                result = attr(*args, **kwargs)
            if isinstance(result, (RowsSeries, RowsFrame)):
                result._set_none()
                object.__setattr__(result, "_tracker", getattr(self._obj, "_tracker", None))
            return result

        return call

    def __iter__(self) -> Any:
        return iter(self._windows)

    def __repr__(self) -> str:
        return repr(self._windows)


def _windowing(base: Any, name: str) -> Any:
    def window(self: Any, *args: Any, **kwargs: Any) -> Any:
        if self._has_provenance():
            lost(name)
        with _rows.quiet():
            return _Windows(self, base(self, *args, **kwargs))

    window.__name__ = name
    window.__doc__ = base.__doc__
    return window


def _grouping(base: Any) -> Any:
    def groupby(self: Any, by: Any = None, *args: Any, **kwargs: Any) -> TrackedGroupBy:
        keys, labels = key_arrays(self, by, kwargs.get("level"))
        plain = base(_plain(self), by, *args, **kwargs)
        return TrackedGroupBy(self, base(self, by, *args, **kwargs), keys, labels,
                              as_index=kwargs.get("as_index", True), plain=plain)

    groupby.__doc__ = base.__doc__
    return groupby


def _reflected(base: Any, name: str) -> Any:
    # Defined on the class, not only inherited, so that Python tries the tracked operand's
    # reflected operator first even when a plain pandas object stands on the left.
    def reflected(self: Any, other: Any) -> Any:
        return base(self, other)

    reflected.__name__ = name
    return reflected


for _cls, _base in ((RowsSeries, pd.Series), (RowsFrame, pd.DataFrame)):
    for _name in ("rolling", "expanding", "ewm"):
        setattr(_cls, _name, _windowing(getattr(_base, _name), _name))
    _cls.groupby = _grouping(_base.groupby)  # type: ignore[method-assign]
    for _name in ("__radd__", "__rsub__", "__rmul__", "__rtruediv__", "__rfloordiv__",
                  "__rpow__", "__rmod__"):
        setattr(_cls, _name, _reflected(getattr(_base, _name), _name))


def _selecting(base: Any, name: str) -> Any:
    """A pandas row selection whose own steps (counts, duplicates, transposes) make objects on
    the way that carry no provenance: the selection itself follows its rows exactly, so those
    need no warning."""

    def select(self: Any, *args: Any, **kwargs: Any) -> Any:
        with _rows.quiet():
            return base(self, *args, **kwargs)

    select.__name__ = name
    select.__doc__ = base.__doc__
    return select


for _name in ("dropna", "drop_duplicates", "nlargest", "nsmallest", "query", "sample"):
    setattr(RowsFrame, _name, _selecting(getattr(pd.DataFrame, _name), _name))
for _name in ("dropna", "drop_duplicates", "nlargest", "nsmallest", "sample"):
    setattr(RowsSeries, _name, _selecting(getattr(pd.Series, _name), _name))


def _carries(obj: Any) -> bool:
    return isinstance(obj, (RowsFrame, RowsSeries)) and obj._has_provenance()


def _concat_axis(concat: Any, result: Any, objs: List[Any]) -> Optional[int]:
    """The axis a concat joined along (0: rows, 1: columns), from pandas' own reckoning: for
    Series its block-manager axis is that axis, for frames the other one."""
    if not PANDAS_GE_30:  # pandas 2.2 hands __finalize__ its concat operation
        bm_axis = getattr(concat, "bm_axis", None)
        is_series = getattr(concat, "_is_series", None)
    else:  # pandas 3 only the inputs: the axis is in the frame that joins them
        bm_axis = is_series = None
        found = _rows.caller_locals("_get_result", "is_series", "bm_axis")
        if found is not None:
            bm_axis, is_series = found["bm_axis"], found["is_series"]
    if bm_axis is not None:
        return int(bm_axis) if is_series else 1 - int(bm_axis)
    # Inferred from the shapes when pandas keeps the axis to itself.
    rows = sum(len(o) for o in objs) == len(result)
    columns = sum(len(o.columns) if isinstance(o, pd.DataFrame) else 1 for o in objs) == \
        len(result.columns)
    if rows != columns:
        return 0 if rows else 1
    return None


def _merge_rows(indexer: Optional[np.ndarray], n_side: int, n: int) -> Optional[RowMap]:
    if indexer is None:
        return SAME if n_side == n else None
    positions = np.asarray(indexer, dtype=np.intp)
    return RowMap(positions) if len(positions) == n else None


def _merge_labels(left: Any, right: Any, op: Any) -> Tuple[List[Any], List[Any]]:
    """The result labels of the left and right columns: overlapping labels take the suffixes."""
    suffixes = getattr(op, "suffixes", ("_x", "_y"))
    overlap = set(left.columns) & set(right.columns)

    def renamed(labels: Any, suffix: Optional[str]) -> List[Any]:
        return [f"{label}{suffix}" if label in overlap and suffix is not None else label
                for label in labels]

    if not overlap:
        return list(left.columns), list(right.columns)
    return renamed(left.columns, suffixes[0]), renamed(right.columns, suffixes[1])


def _combined_keys(op: Any, left: Any, right: Any) -> List[Any]:
    """The key columns that the merge made into one column from both sides."""
    left_on = list(getattr(op, "left_on", None) or [])
    right_on = list(getattr(op, "right_on", None) or [])
    original_right = getattr(op, "orig_right", right)
    keys = []
    for lk, rk in zip(left_on, right_on):
        if _is_key(lk) and lk == rk and lk in left.columns and lk not in right.columns \
                and lk in getattr(original_right, "columns", ()):
            keys.append(lk)
    return keys


# over what the classes already make of them (the row selections' own quiet steps)
for _name in IN_PLACE_AS_RETURNED:
    setattr(RowsSeries, _name, _as_returned(getattr(RowsSeries, _name)))
for _name in IN_PLACE_AS_RETURNED_FRAME:
    setattr(RowsFrame, _name, _as_returned(getattr(RowsFrame, _name)))
