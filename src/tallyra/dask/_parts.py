"""Partitions of tracked Dask collections: each column followed by its words (WORDS + its
name), a Series as its values (VALUE) and words (WORD); the tasks that run the tracked pandas
layer on them, and those that evaluate a Series' plan (a tree of steps, run in one task)."""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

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


def _column_words(part: pd.DataFrame, column: str) -> np.ndarray:
    """A column's words in a partition (VALUE: a Series' own)."""
    return part[WORD if column == VALUE else words_of(column)].to_numpy()


_ITS_OWN = object()  # a Series named as its column


def _column_series(part: pd.DataFrame, column: str, tracker: ProvenanceTracker,
                   name: Any = _ITS_OWN) -> TrackedSeries:
    """A partition's column as a tracked Series named `name` (by default, as the column)."""
    return TrackedSeries(part[column].rename(column if name is _ITS_OWN else name), _tracker=tracker,
                         _prov=np.ascontiguousarray(_column_words(part, column), dtype=np.uint32))


def _series_part(part: pd.DataFrame, name: Any, tracker: ProvenanceTracker) -> TrackedSeries:
    """A Series' partition (its values and words) as the tracked Series named `name`."""
    return _column_series(part, VALUE, tracker, name)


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
    return _series_frame(result, words)


def _series_frame(series: Any, words: np.ndarray) -> pd.DataFrame:
    """A Series' partition: its values and its words."""
    return pd.DataFrame({VALUE: pd.Series.rename(series, None).values, WORD: words},
                        index=series.index, copy=False)


def _word_arrays(part: pd.DataFrame) -> List[np.ndarray]:
    return [part[c].to_numpy() for c in part.columns if isinstance(c, str) and c.startswith(WORDS)]


# ---- operations on partitions ------------------------------------------------------------------

def _same_rows(part: pd.DataFrame, other: pd.DataFrame) -> None:
    if len(part) != len(other) or not part.index.equals(other.index):
        raise ValueError("the partitions of two tracked Dask objects of the same rows differ: "
                         f"{len(part)} and {len(other)} rows")


# A Series' steps are not a task each: a Series is a plan, a tree of nodes evaluated in one task
# per partition, where the plan's result is used (a column set, a filter, a computed Series).
#   ("leaf", frame, column, name): a column of a partition of the frame whose node's token is
#       `frame` (VALUE: a Series' own partition); the tracked Series named `name`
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
    return _column_words(parts[collection], column)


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
        result = part[column].rename(name) if tracker is None else \
            _column_series(part, column, tracker, name)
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


def _plan_result(plan: "_Plan", state: TrackerState,
                 parts: Tuple[pd.DataFrame, ...]) -> Tuple[Any, np.ndarray]:
    """A plan's tracked Series on one partition, and its words made consistent with the
    official registry."""
    task = _trackers.Task(state)
    by_name = _parts_of(plan.names, parts)
    task.prepare([_leaf_words(leaf, by_name) for leaf in _leaves(plan.node).values()])
    result = _evaluated(plan.node, by_name, task.tracker, {})
    (words,) = task.finish([_words(result)])
    return result, words


def _series_of(plan: "_Plan", state: TrackerState, *parts: pd.DataFrame) -> pd.DataFrame:
    """A plan's tracked Series on one partition, as a partition (its values and words)."""
    return _series_frame(*_plan_result(plan, state, parts))


def _put_column(plan: "_Plan", state: TrackerState, key: str, *parts: pd.DataFrame) -> pd.DataFrame:
    """The first partition with column `key` (and its words) set to a plan's tracked Series."""
    result, words = _plan_result(plan, state, parts)
    out = parts[0].copy(deep=False)
    out[key] = pd.Series.rename(result, None).values
    out[words_of(key)] = words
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
    # (a source's words name one pair each: none is dense, none needs the official registry)
    return _out(wrap_pandas(part, task.tracker, table, protected, include_entity))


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


class _Plan:
    """A Series' plan and the tokens of the frames whose partitions it reads, in the order they
    are passed to its task (an object: Dask does not look into it for keys)."""

    def __init__(self, names: Tuple[str, ...], node: Node, token: str) -> None:
        self.names, self.node = names, node
        self._token = token  # the same for the same steps on the same collections

    def __dask_tokenize__(self) -> Tuple[str, Tuple[str, ...]]:
        return self._token, self.names

