"""The DAG-tracked pandas types: a Series and a DataFrame whose every cell carries a provenance
word and the id of the DAG node that produced it, and the module functions over them."""

from __future__ import annotations

import operator
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

import numpy as np
import pandas as pd

from . import _rows
from ._carry import RowsFrame, RowsSeries, _is_key, _plain
from ._dag_log import _BINARY, _UNARY, NO_NODE, DAGTracker
from ._dag_persist import _elements, _is_nan
from ._dag_records import (STORED_AS, UNRECORDED, ComputationDAG, NodeNote, NodeType, RowDerivation,
                           ScalarStep, StepNotes, _same_values, checked_chain, checked_result)
from .korval32 import (OpCode, ProvenanceTracker, _aggregated_words, _int, _protected_columns,
                       _row_entity_bits, _word_audit, combine_batch, encode_source_column,
                       roperator, update_chain_batch)


def _padded(items: List[int], n: int, fill: int) -> List[int]:
    """The first n items, with `fill` for positions beyond the end."""
    return items[:n] + [fill] * (n - len(items)) if len(items) != n else items


def _id_items(node_ids: np.ndarray, n: int) -> List[int]:
    """Node ids as Python ints, n of them (-1 past the end)."""
    return _padded(node_ids.tolist(), n, NO_NODE)


def _record_one(record: Callable[..., Any], i: int, word: int, op_name: str, value: Any) -> None:
    """One element's value record, unless it is NaN; a failing record never stops the step."""
    try:
        if not _is_nan(value):
            record(i, word, op_name, value)
    except Exception:  # noqa: BLE001 - a value record never stops the operation
        pass


def _source_node(tracker: Any, nodes: np.ndarray) -> Optional[int]:
    """The source node that every row's id names, if they all name one."""
    if not len(nodes) or nodes[0] < 0 or not (nodes == nodes[0]).all():
        return None
    node = tracker._objects.get(int(nodes[0]))
    return node.node_id if node is not None and node.node_type is NodeType.SOURCE else None


def _scalar_value(value: Any) -> Any:
    """A constant operand as a plain Python value (numbers, text, booleans, None)."""
    if isinstance(value, np.generic):
        return value.item()
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def _param(value: Any) -> Any:
    """An operation's argument as a note can keep it: scalars as they are, others as text."""
    return _scalar_value(value) if np.ndim(value) == 0 else repr(value)


# One array per row or column: the words (0 where none) and the node ids (-1 where none).
_DAG_ARRAYS = (("_col_prov", "_prov", np.uint32, 0), ("_col_nodes", "_node_ids", np.int64, NO_NODE))

# The name and op code that each of pandas' binary operators logs.
_DAG_OPS: Dict[Any, Tuple[str, int]] = {}
for _names, _label, _code in (
        (("add", "radd"), "add", OpCode.ADD), (("sub", "rsub"), "sub", OpCode.SUB),
        (("mul", "rmul"), "mul", OpCode.MUL), (("truediv", "rtruediv"), "div", OpCode.DIV),
        (("floordiv", "rfloordiv"), "floordiv", OpCode.DIV), (("pow", "rpow"), "pow", OpCode.MUL),
        (("gt",), "gt", OpCode.CMP), (("lt",), "lt", OpCode.CMP), (("ge",), "ge", OpCode.CMP),
        (("le",), "le", OpCode.CMP), (("eq",), "eq", OpCode.CMP), (("ne",), "ne", OpCode.CMP),
        (("mod", "rmod"), "mod", OpCode.CUSTOM)):
    for _name in _names:
        _DAG_OPS[getattr(roperator, _name, None) or getattr(operator, _name)] = (_label, _code)
# the reflected operators: the constant is their left operand
_REFLECTED = frozenset(getattr(roperator, n, None) for n in ("radd", "rsub", "rmul", "rtruediv",
                                                             "rfloordiv", "rpow", "rmod")) - {None}


class DAGTrackedSeries(RowsSeries):
    """Pandas Series with DAG-tracked provenance."""

    # `_scalars` are the steps with a constant operand applied since the nodes in `_node_ids`
    # (which such steps leave as they are), and `_scalar_base` the values before the first of
    # them with the index they belong to, for a source's own values.
    _metadata = ["_prov", "_tracker", "_node_ids", "_scalars", "_scalar_base"]
    _ARRAYS = _DAG_ARRAYS
    _scalars: Tuple[ScalarStep, ...] = ()
    _scalar_base: Optional[Tuple[pd.Index, np.ndarray]] = None

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        prov = kwargs.pop("_prov", None)
        tracker = kwargs.pop("_tracker", None)
        node_ids = kwargs.pop("_node_ids", None)
        pd.Series.__init__(self, *args, **kwargs)
        self._prov = np.zeros(len(self), dtype=np.uint32) if prov is None else prov
        self._tracker = tracker
        self._node_ids = np.full(len(self), NO_NODE, dtype=np.int64) if node_ids is None else node_ids

    @property
    def _constructor(self) -> type:
        return DAGTrackedSeries

    @property
    def _constructor_expanddim(self) -> type:
        return DAGTrackedDataFrame

    def _take_arrays_of(self, other: "DAGTrackedSeries") -> None:
        self._prov, self._node_ids = other._prov, other._node_ids
        self._scalars, self._scalar_base = other._scalars, other._scalar_base

    def _set_arrays(self, words: np.ndarray, nodes: np.ndarray) -> "DAGTrackedSeries":
        self._prov, self._node_ids = words, nodes
        return self

    def _binop_dag(self, other: Any, op: Callable[[Any, Any], Any], op_name: str,
                   op_code: int, reflected: bool = False) -> "DAGTrackedSeries":
        """Binary operation with DAG logging. `op(self, other)` is pandas' own operation, which
        aligns the rows by label as pandas does (or refuses to); each operand's words and node
        ids move with its values, and where both are DAG-tracked every element is logged."""
        result = op(self, other)
        if not isinstance(result, DAGTrackedSeries):
            return result
        tracker = self._tracker
        result._tracker = tracker
        result._scalars, result._scalar_base = (), None
        index = result.index
        left = self._arrays_on(index)
        tracked = isinstance(other, DAGTrackedSeries)
        right = other._arrays_on(index) if tracked else None
        n = len(result)
        if left is None or (tracked and right is None):
            if not _rows.is_quiet():
                _rows.lost(f"{op_name} between Series whose repeated labels pandas aligned")
            return result._set_arrays(np.zeros(n, dtype=np.uint32), np.full(n, NO_NODE, np.int64))
        left_words, left_nodes = left
        if not tracked or not tracker:  # the words and node ids go on; nothing is logged
            if tracker:
                self._chain_onto(result, other, op_name, reflected)
            return result._set_arrays(left_words.copy(), left_nodes.copy())
        op_code = _int(op_code, "op_code")
        right_words, right_nodes = right
        values = result.values
        if tracker._logs_plainly():
            # The same words and nodes as the loop below, in one native call and one pass.
            words = np.asarray(combine_batch(tracker._native, np.ascontiguousarray(left_words),
                                             np.ascontiguousarray(right_words), op_code),
                               dtype=np.uint32)
            left_base = self._source_values(tracker, left_nodes, index)
            right_base = other._source_values(tracker, right_nodes, index)
            notes = StepNotes(scalars=(self._checked_scalars(tracker, left_nodes, left_base, index),
                                       other._checked_scalars(tracker, right_nodes, right_base,
                                                              index)),
                              source_values=(left_base, right_base))
            nodes = tracker._log_column(_BINARY, op_name, words, (left_nodes, right_nodes),
                                        values=values, notes=notes)
            if tracker._api_key:
                tracker._record_values(op_name, words.tolist(), _elements(values))
            return result._set_arrays(words, nodes)
        left_ids, right_ids = _id_items(left_nodes, n), _id_items(right_nodes, n)
        left_list, right_list = left_words.tolist(), right_words.tolist()
        elements = _elements(values)
        new_prov: List[int] = []
        new_nodes: List[int] = []
        combine, log_binary, record = tracker.combine, tracker.log_binary, tracker.record_row_value
        for i in range(n):
            combined = combine(left_list[i], right_list[i], op_code)
            new_prov.append(combined)
            left_id, right_id = left_ids[i], right_ids[i]
            new_nodes.append(log_binary(op_name, left_id, right_id, combined)
                             if left_id >= 0 and right_id >= 0 else NO_NODE)
            _record_one(record, i, combined, op_name, elements[i])
        return result._set_arrays(np.array(new_prov, dtype=np.uint32),
                                  np.array(new_nodes, dtype=np.int64))

    def _chain_onto(self, result: "DAGTrackedSeries", other: Any, op_name: str,
                    reflected: bool) -> None:
        """Note on `result` the step with a constant (or untracked) operand that made it from
        this Series; the values before the first such step are kept when they are a source's."""
        if np.ndim(other) == 0:
            step = ScalarStep(op_name, _scalar_value(other), reflected)
        else:
            step = ScalarStep(UNRECORDED, f"{op_name} with values no tracker follows")
        result._scalars = self._scalars + (step,)
        if self._scalars:
            result._scalar_base = self._scalar_base
        elif _source_node(self._tracker, self._node_ids) is not None:
            result._scalar_base = (self.index, np.array(self.values, copy=True))

    def _source_values(self, tracker: Any, nodes: np.ndarray, index: pd.Index) -> Optional[np.ndarray]:
        """When every row's node is one source node: the source's own values of the rows of
        `index` (before any constant steps), if this Series still knows them."""
        if _source_node(tracker, nodes) is None:
            return None
        if not self._scalars:
            base_index, values, private = self.index, self.values, False
        elif self._scalar_base is not None:  # a copy made when the constant steps began
            (base_index, values), private = self._scalar_base, True
        else:
            return None
        # the values belong to these rows only while the index is the one they came with (or
        # a view of it); a selection or reordering makes a new one
        if not base_index.is_(self.index) or not (index.is_(base_index) or index.equals(base_index)):
            return None
        # The column as wrapped, when these are its rows and values still: steps share it.
        # Otherwise a copy, since the frame they came from may be changed in place later.
        wrapped = tracker._source_columns.get(int(nodes[0]))
        if wrapped is not None and wrapped[0].is_(base_index) and _same_values(wrapped[1], values):
            return wrapped[1]
        return values if private else np.array(values, copy=True)

    def _checked_scalars(self, tracker: Any, nodes: np.ndarray, base: Optional[np.ndarray],
                         index: pd.Index) -> Tuple[ScalarStep, ...]:
        """This Series' constant steps as an input of a step over the rows of `index` (`nodes`
        its node ids there), checked against its values: from its source's values (`base`) or
        its nodes' logged values."""
        if not (index.is_(self.index) or index.equals(self.index)):
            return self._scalars  # moved rows: nothing to check them against here
        before = base if _source_node(tracker, nodes) is not None else tracker._values_of(nodes)
        return checked_chain(self._scalars, before, self.values)

    def _unop_dag(self, op: Callable[[Any], Any], op_name: str, op_code: int,
                  params: Optional[Dict[str, Any]] = None) -> "DAGTrackedSeries":
        """Unary operation with DAG logging: `op(series)` is pandas' own operation, run on a
        plain view of this Series (what pandas does inside, such as clip's comparisons, is
        not logged); its rows are this Series' rows."""
        result = DAGTrackedSeries(op(_plain(self)), _tracker=self._tracker)
        return self._apply_tracked_unary(result, op_name, op_code, params)

    def _apply_tracked_unary(self, result: "DAGTrackedSeries", op_name: str,
                             op_code: int, params: Optional[Dict[str, Any]] = None) -> "DAGTrackedSeries":
        """Advance every element's word by one step and log its node: `result` holds the new
        values of this Series' rows. Shared by fillna, replace and similar element-wise
        transforms."""
        tracker = self._tracker
        result._tracker = tracker
        result._scalars, result._scalar_base = (), None
        n = len(result)
        words, nodes = self._own_arrays()
        words = np.zeros(n, dtype=np.uint32) if words is None else words
        nodes = np.full(n, NO_NODE, dtype=np.int64) if nodes is None else nodes
        if not tracker:
            result._scalars, result._scalar_base = self._scalars, self._scalar_base
            return result._set_arrays(words.copy(), nodes.copy())
        op_code = _int(op_code, "op_code")
        values = result.values
        if tracker._logs_plainly():
            new_words = np.asarray(update_chain_batch(tracker._native, np.ascontiguousarray(words),
                                                      op_code), dtype=np.uint32)
            base = self._source_values(tracker, nodes, self.index)
            notes = StepNotes(params=dict(params or {}),
                              scalars=(self._checked_scalars(tracker, nodes, base, self.index),),
                              source_values=(base,))
            new_nodes = tracker._log_column(_UNARY, op_name, new_words, (nodes,), values=values,
                                            notes=notes)
            if tracker._api_key:
                tracker._record_values(op_name, new_words.tolist(), _elements(values))
            return result._set_arrays(new_words, new_nodes)
        ids = _id_items(nodes, n)
        word_list = words.tolist()
        elements = _elements(values)
        new_prov: List[int] = []
        node_list: List[int] = []
        update_chain, log_unary, record = tracker.update_chain, tracker.log_unary, tracker.record_row_value
        for i in range(n):
            word = update_chain(word_list[i], op_code)
            new_prov.append(word)
            input_node = ids[i]
            node_list.append(log_unary(op_name, input_node, word) if input_node >= 0 else NO_NODE)
            _record_one(record, i, word, op_name, elements[i])
        return result._set_arrays(np.array(new_prov, dtype=np.uint32),
                                  np.array(node_list, dtype=np.int64))

    # pandas' operators all come here
    def _arith_method(self, other: Any, op: Any) -> Any:
        name, code = _DAG_OPS.get(op, ("custom", OpCode.CUSTOM))
        return self._binop_dag(other, lambda a, b: pd.Series._arith_method(a, b, op), name, code,
                               op in _REFLECTED)

    def _cmp_method(self, other: Any, op: Any) -> Any:
        name, code = _DAG_OPS.get(op, ("custom", OpCode.CMP))
        return self._binop_dag(other, lambda a, b: pd.Series._cmp_method(a, b, op), name, code)

    def _logical_method(self, other: Any, op: Any) -> Any:
        return self._binop_dag(other, lambda a, b: pd.Series._logical_method(a, b, op),
                               getattr(op, "__name__", "logical").strip("_"), OpCode.CUSTOM)








    def __neg__(self) -> "DAGTrackedSeries":
        return self._unop_dag(pd.Series.__neg__, "neg", OpCode.NEG)

    def clip(self, lower: Any = None, upper: Any = None, **kwargs: Any) -> Any:  # type: ignore[override]
        if kwargs.get("inplace"):
            with _rows.untouched(self):  # pandas clips in place through where
                return pd.Series.clip(self, lower, upper, **kwargs)
        return self._unop_dag(lambda s: pd.Series.clip(s, lower, upper, **kwargs), "clip",
                              OpCode.CLIP, {"lower": _param(lower), "upper": _param(upper)})

    def fillna(self, value: Any = 0, **kwargs: Any) -> Any:  # type: ignore[override]
        # pandas 3 returns the Series itself from an in-place fillna, pandas 2 returns None:
        # nothing new was made, so nothing is logged and pandas' answer is returned.
        if kwargs.get("inplace"):
            return pd.Series.fillna(self, value, **kwargs)
        if kwargs.get("method") is not None:  # values carried over from other rows
            with _rows.quiet():
                result = pd.Series.fillna(self, value, **kwargs)
            _rows.lost(f"fillna(method={kwargs['method']!r})")
            n = len(result)
            return result._set_arrays(np.zeros(n, dtype=np.uint32), np.full(n, NO_NODE, np.int64))
        return self._unop_dag(lambda s: pd.Series.fillna(s, value, **kwargs), "fillna", OpCode.FILL,
                              {"value": _param(value)})

    def map(self, arg: Any, **kwargs: Any) -> "DAGTrackedSeries":  # type: ignore[override]
        return self._unop_dag(lambda s: pd.Series.map(s, arg, **kwargs), "map", OpCode.MAP,
                              {"arg": _param(arg)})

    def replace(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        if kwargs.get("inplace"):
            return pd.Series.replace(self, *args, **kwargs)
        return self._unop_dag(lambda s: pd.Series.replace(s, *args, **kwargs), "replace",
                              OpCode.MAP, {"args": [_param(a) for a in args],
                                           **{k: _param(v) for k, v in kwargs.items()}})


    def _aggregated(self, columns: List[List[Optional[np.ndarray]]], codes: np.ndarray,
                    n_groups: int, name: str) -> List[Optional[np.ndarray]]:
        return _logged_aggregates(self._tracker, columns, codes, n_groups, name)




# ---- DAG-tracked DataFrame -------------------------------------------------------------------------------

def _logged_aggregates(tracker: Any, columns: List[List[Optional[np.ndarray]]], codes: np.ndarray,
                       n_groups: int, name: str) -> List[Optional[np.ndarray]]:
    """Per group, the aggregate word of the given columns' rows in that group, and one
    AGGREGATE node whose inputs are those rows' nodes."""
    words = _aggregated_words(tracker, columns, codes, n_groups)[0]
    if words is None or not tracker:
        return [words, None]
    if tracker._logs_plainly():
        # per group, its rows' nodes column by column, each column's in row order
        code_parts, node_parts = [], []
        for column in columns:
            nodes = column[1] if len(column) > 1 else None
            if nodes is None:
                continue
            keep = (codes >= 0) & (nodes >= 0)
            code_parts.append(codes[keep])
            node_parts.append(nodes[keep])
        member_codes = np.concatenate(code_parts) if code_parts else np.empty(0, np.int64)
        member_nodes = np.concatenate(node_parts) if node_parts else np.empty(0, np.int64)
        order = np.argsort(member_codes, kind="stable")
        counts = np.bincount(member_codes, minlength=n_groups)[:n_groups]
        groups = np.flatnonzero(counts)
        offsets = np.zeros(len(groups) + 1, dtype=np.int64)
        np.cumsum(counts[groups], out=offsets[1:])
        node_ids = np.full(n_groups, NO_NODE, dtype=np.int64)
        node_ids[groups] = tracker._log_ragged(NodeType.AGGREGATE, name, words[groups], offsets,
                                               member_nodes[order])
        return [words, node_ids]
    members: Dict[int, List[int]] = {}
    for column in columns:
        nodes = column[1] if len(column) > 1 else None
        if nodes is None:
            continue
        for code, node in zip(codes.tolist(), nodes.tolist()):
            if code >= 0 and node >= 0:
                members.setdefault(code, []).append(node)
    node_ids = np.full(n_groups, NO_NODE, dtype=np.int64)
    for group in range(n_groups):
        inputs = members.get(group)
        if inputs:
            node_ids[group] = tracker.log_aggregate(name, inputs, int(words[group]))
    return [words, node_ids]


def _moved_values(rows: _rows.RowMap, values: Any) -> Any:
    """The values in the rows of a merge's result; rows that came from none of the side's rows
    hold any value (no node is made for them), None when the side has no rows."""
    if rows.positions is None:
        return values
    values = np.asarray(values)
    if not len(values):
        return None
    positions = rows.positions if rows.missing is None else np.where(rows.missing, 0, rows.positions)
    return values.take(positions)


class DAGTrackedDataFrame(RowsFrame):
    """Pandas DataFrame with DAG-tracked provenance."""

    _metadata = ["_tracker", "_col_prov", "_col_nodes"]
    _ARRAYS = _DAG_ARRAYS

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        tracker = kwargs.pop("_tracker", None)
        col_prov = kwargs.pop("_col_prov", None)
        col_nodes = kwargs.pop("_col_nodes", None)
        pd.DataFrame.__init__(self, *args, **kwargs)
        self._tracker = tracker
        self._col_prov = col_prov if col_prov is not None else {}
        self._col_nodes = col_nodes if col_nodes is not None else {}

    @property
    def _constructor(self) -> type:
        return DAGTrackedDataFrame

    @property
    def _constructor_sliced(self) -> type:  # type: ignore[override]
        return DAGTrackedSeries

    def __getitem__(self, key: Any) -> Any:
        result = RowsFrame.__getitem__(self, key)
        if isinstance(result, DAGTrackedSeries):
            chained = self.__dict__.get("_col_scalars", {}).get(key) if _is_key(key) else None
            if chained is None:
                return result
            # (its rows, its nodes, its steps, the values before them, the set of its nodes)
            # A column keeps the constant steps of the Series stored in it while its nodes are
            # the ones it was stored with: with the values before those steps while this frame's
            # rows are the ones it was stored with, and without them in frames whose rows were
            # selected, reordered or relabelled from that one (nodes among the stored ones).
            index, nodes, scalars, base, among = chained
            if index is not None and index.is_(self.index) \
                    and np.array_equal(nodes, result._node_ids):
                result._scalars, result._scalar_base = scalars + (ScalarStep(STORED_AS, str(key)),), base
            elif len(result) and np.isin(result._node_ids, among).all():
                result._scalars = scalars + (ScalarStep(STORED_AS, str(key)),)
                result._scalar_base = None
        return result

    def __finalize__(self, other: Any, method: Optional[str] = None, **kwargs: Any) -> Any:
        RowsFrame.__finalize__(self, other, method=method, **kwargs)
        if method != "merge":  # a merge's steps note the constant steps of its columns
            self._carry_chains(other, method)
        return self

    def _carry_chains(self, other: Any, method: Optional[str]) -> None:
        """The constant steps of the columns of the frame(s) this one was made from, for the
        columns of the same label: each kept with the set of its nodes (see __getitem__). A
        concat keeps them only where every frame concatenated had the same steps in that
        column; where they differ, or some frame had none, one unrecorded step stands for them."""
        frames = list(getattr(other, "objs", ())) if method == "concat" else [other]
        chains = [f.__dict__.get("_col_scalars") or {} if isinstance(f, DAGTrackedDataFrame)
                  else None for f in frames]
        if not any(chains):
            return
        carried: Dict[Any, Any] = {}
        for label in self.columns:
            if not _is_key(label):
                continue
            found = [None if c is None else c.get(label) for c in chains]
            present = [c for c in found if c is not None]
            if not present:
                continue
            nodes = np.unique(np.concatenate([c[4] for c in present]))
            same = len(present) == len(found) and all(c[2] == present[0][2] for c in present)
            if not same:  # the rows of some frame did not come through the same steps
                scalars = (ScalarStep(UNRECORDED, "steps with constants that differ between the "
                                                  "frames concatenated"),)
                nodes = np.unique(np.concatenate([nodes, self._raw_nodes(label)]))
            else:
                scalars = present[0][2]
            carried[label] = (None, None, scalars, None, nodes)
        self.__dict__["_col_scalars"] = carried

    def _raw_nodes(self, label: Any) -> np.ndarray:
        nodes = self._column_arrays(label)[1]
        return np.zeros(0, dtype=np.int64) if nodes is None else np.asarray(nodes, dtype=np.int64)

    def __setitem__(self, key: Any, value: Any) -> None:
        RowsFrame.__setitem__(self, key, value)
        if not _is_key(key) or key not in self.columns:
            return
        chains = self.__dict__.setdefault("_col_scalars", {})
        chains.pop(key, None)
        tracker = self._tracker
        if not isinstance(value, DAGTrackedSeries) or not tracker or not value.index.equals(self.index):
            return
        if value._scalars:
            nodes = np.array(value._node_ids, copy=True)
            chains[key] = (self.index, nodes, value._scalars, value._scalar_base, np.unique(nodes))
        else:
            tracker._name_step(value._node_ids, str(key))

    def merge(self, right: Any, *args: Any, **kwargs: Any) -> "DAGTrackedDataFrame":  # type: ignore[override]
        # pandas' own merge: each result row's cells take the words of the rows they came from,
        # after a merge step logged per cell (see _merged_cells and _merged_key).
        return pd.DataFrame.merge(self, right, *args, **kwargs)

    def _merge_input(self, key: Any) -> Any:
        """For a merge's step over column `key`: its values, its constant steps since its nodes
        (checked against those values) and its source's values where its nodes are one source
        node, all in this frame's rows; None where the column is not one tracked Series."""
        tracker = self._tracker
        if not tracker or not _is_key(key) or not tracker._logs_plainly():
            return None
        column = self[key]
        if not isinstance(column, DAGTrackedSeries):
            return None
        nodes = column._own_arrays()[1]
        if nodes is None:
            return None
        base = column._source_values(tracker, nodes, column.index)
        return (column.values, column._checked_scalars(tracker, nodes, base, column.index), base)

    def _merged_cells(self, tracker: Any, arrays: List[Any], rows: _rows.RowMap,
                      composed: Dict[int, Any], column: Any = None) -> Dict[str, np.ndarray]:
        """One side's column in a merge: each row's word after a merge step, logged as a unary
        "merge" node of that row's node; word 0 and no node where the side had no partner.
        With `column` (the side's _merge_input), each node's value, the column's constant steps
        and its source's values are noted beside the step."""
        words, nodes = (None if a is None else rows.gather(_rows.taken(a), entry[3])
                        for a, entry in zip(arrays, self._ARRAYS))
        n = len(words)
        nodes = np.full(n, NO_NODE, dtype=np.int64) if nodes is None else nodes
        present = np.ones(n, dtype=bool) if rows.missing is None else ~rows.missing
        out_words = np.zeros(n, dtype=np.uint32)
        out_nodes = np.full(n, NO_NODE, dtype=np.int64)
        if not tracker:
            out_words[present] = words[present]
            out_nodes[present] = nodes[present]
            return {"_col_prov": out_words, "_col_nodes": out_nodes}
        moved = present & (words != 0)  # no provenance stays none
        if tracker._logs_plainly():
            out_words[moved] = np.asarray(update_chain_batch(
                tracker._native, np.ascontiguousarray(words[moved]), OpCode.MERGE), dtype=np.uint32)
            values, notes = None, None
            if column is not None:
                values, scalars, base = column
                values = _moved_values(rows, values)
                notes = StepNotes(scalars=(scalars,),
                                  source_values=(None if base is None else _moved_values(rows, base),))
            out_nodes = tracker._log_column(_UNARY, "merge", out_words,
                                            (np.where(moved, nodes, NO_NODE),), values=values,
                                            notes=notes)
            return {"_col_prov": out_words, "_col_nodes": out_nodes}
        for i in np.flatnonzero(moved).tolist():
            word = tracker.update_chain(int(words[i]), OpCode.MERGE)
            out_words[i] = word
            if nodes[i] >= 0:
                out_nodes[i] = tracker.log_unary("merge", int(nodes[i]), word)
        return {"_col_prov": out_words, "_col_nodes": out_nodes}

    def _merged_key(self, tracker: Any, left: Tuple[List[Optional[np.ndarray]], _rows.RowMap],
                    right: Tuple[List[Optional[np.ndarray]], _rows.RowMap],
                    how: str) -> Dict[str, np.ndarray]:
        """A key column that the merge made from both sides' keys: where both sides have a row,
        their words combined by a merge step and a MERGE node of their two nodes; where one
        has, its word after a merge step and a unary "merge" node."""
        (left_own, left_rows), (right_own, right_rows) = left, right
        left_arrays = [None if a is None else left_rows.gather(_rows.taken(a), entry[3])
                       for a, entry in zip(left_own, self._ARRAYS)]
        right_arrays = [None if a is None else right_rows.gather(_rows.taken(a), entry[3])
                        for a, entry in zip(right_own, self._ARRAYS)]
        n = len(self)
        zeros, none = np.zeros(n, dtype=np.uint32), np.full(n, NO_NODE, dtype=np.int64)
        lw = zeros if left_arrays[0] is None else left_arrays[0]
        rw = zeros if right_arrays[0] is None else right_arrays[0]
        ln = none if left_arrays[1] is None else left_arrays[1]
        rn = none if right_arrays[1] is None else right_arrays[1]
        has_left = np.ones(n, bool) if left_rows.missing is None else ~left_rows.missing
        has_right = np.ones(n, bool) if right_rows.missing is None else ~right_rows.missing
        out_words, out_nodes = zeros.copy(), none.copy()
        if not tracker:
            return {"_col_prov": np.where(has_left, lw, rw).astype(np.uint32), "_col_nodes": out_nodes}
        # Rows with both sides first: their words combined by a merge step and a MERGE node
        # of their two nodes (either may be missing); then rows with one side: its word after
        # a merge step and a unary "merge" node.
        both = has_left & has_right
        one = (has_left ^ has_right) & (np.where(has_left, lw, rw) != 0)
        one_words, one_nodes = np.where(has_left, lw, rw), np.where(has_left, ln, rn)
        if tracker._logs_plainly():
            native = tracker._native
            out_words[both] = np.asarray(combine_batch(native, np.ascontiguousarray(lw[both]),
                                                       np.ascontiguousarray(rw[both]), OpCode.MERGE),
                                         dtype=np.uint32)
            pairs = both & ((ln >= 0) | (rn >= 0))
            rows = np.flatnonzero(pairs)
            left_in, right_in = ln[rows] >= 0, rn[rows] >= 0
            counts = left_in.astype(np.int64) + right_in
            offsets = np.zeros(len(rows) + 1, dtype=np.int64)
            np.cumsum(counts, out=offsets[1:])
            flat = np.stack([ln[rows], rn[rows]], axis=1)[np.stack([left_in, right_in], axis=1)]
            out_nodes[rows] = tracker._log_ragged(NodeType.MERGE, "merge_" + str(how),
                                                  out_words[rows], offsets, flat,
                                                  metadata={"merge_type": str(how)})
            out_words[one] = np.asarray(update_chain_batch(
                native, np.ascontiguousarray(one_words[one]), OpCode.MERGE), dtype=np.uint32)
            logged = tracker._log_column(_UNARY, "merge", out_words,
                                         (np.where(one, one_nodes, NO_NODE),))
            out_nodes[one] = logged[one]
            return {"_col_prov": out_words, "_col_nodes": out_nodes}
        for i in np.flatnonzero(both).tolist():
            word = tracker.combine(int(lw[i]), int(rw[i]), OpCode.MERGE)
            inputs = ([int(ln[i])] if ln[i] >= 0 else [], [int(rn[i])] if rn[i] >= 0 else [])
            out_words[i] = word
            if inputs[0] or inputs[1]:
                out_nodes[i] = tracker.log_merge(inputs[0], inputs[1], word, merge_type=str(how))
        for i in np.flatnonzero(one).tolist():
            word = tracker.update_chain(int(one_words[i]), OpCode.MERGE)
            out_words[i] = word
            if one_nodes[i] >= 0:
                out_nodes[i] = tracker.log_unary("merge", int(one_nodes[i]), word)
        return {"_col_prov": out_words, "_col_nodes": out_nodes}


    def _aggregated(self, columns: List[List[Optional[np.ndarray]]], codes: np.ndarray,
                    n_groups: int, name: str) -> List[Optional[np.ndarray]]:
        return _logged_aggregates(self._tracker, columns, codes, n_groups, name)




    def _arith_method(self, other: Any, op: Any) -> Any:
        return self._binop_cells(other, lambda a, b: pd.DataFrame._arith_method(a, b, op),
                                 _DAG_OPS.get(op, ("", OpCode.CUSTOM))[1])

    def _cmp_method(self, other: Any, op: Any) -> Any:
        return self._binop_cells(other, lambda a, b: pd.DataFrame._cmp_method(a, b, op),
                                 OpCode.CMP)

    def _combined_cells(self, tracker: Any, left: List[Optional[np.ndarray]],
                        right: List[Optional[np.ndarray]], op_code: int) -> List[Optional[np.ndarray]]:
        # Whole-frame operators combine the words; they log no nodes (their cells have none).
        words = np.asarray(combine_batch(tracker._native, left[0], right[0], op_code),
                           dtype=np.uint32)
        return [words, np.full(len(words), NO_NODE, dtype=np.int64)]


# ---- module functions ---------------------------------------------------------------------------------

def combine_provenances(tracker: DAGTracker, node_ids: Iterable[int],
                        op_code: Optional[int] = None) -> int:
    if op_code is None:
        op_code = OpCode.CUSTOM
    combined = 0
    for node_id in node_ids:
        node = tracker.get_node(node_id)
        if node is None:
            continue
        combined = node.provenance if combined == 0 else tracker.combine(combined, node.provenance,
                                                                         op_code)
    return combined


def wrap_dataframe_dag(df: pd.DataFrame, tracker: DAGTracker, table: str, protected: Any = False,
                       include_entity: Any = True) -> DAGTrackedDataFrame:
    """Wrap a DataFrame with DAG-tracked provenance.

    Creates source nodes for each column in the DAG, and records source values per row for
    value-level lineage.

    Args:
        df: The source data.
        tracker: The DAGTracker that registers the columns and logs their source nodes.
        table: Source table or file name.
        protected: True to mark the entire table, or a list of column names to mark specific
            columns.
        include_entity: Whether rows get entity bits from their index labels.
    """
    protected_cols = _protected_columns(df, protected)
    result = DAGTrackedDataFrame(df, _tracker=tracker)
    n = len(df)
    entities = np.ascontiguousarray(_row_entity_bits(tracker, df.index) if include_entity
                                    else np.zeros(n), dtype=np.uint32)
    # The tracker's own encode, unless it is ProvenanceTracker's, which gives for one pair
    # exactly the words that encode_source_column makes for a whole column at once.
    plain_encode = getattr(tracker.encode, "__func__", None) is ProvenanceTracker.encode
    record = tracker.record_row_value
    for position, col in enumerate(df.columns):
        col_protected = (str(col) in protected_cols) if protected_cols is not None else protected
        pair_id = tracker.register(table, str(col), col_protected)
        is_tainted = tracker.is_protected(table, str(col))
        if plain_encode and pair_id <= 1022:
            prov_array = np.asarray(encode_source_column(
                tracker._native, pair_id, entities, bool(is_tainted)),
                dtype=np.uint32)
        else:
            prov_array = np.array([tracker.encode({pair_id}, entity=e, chain=0, taint=is_tainted,
                                                  depth=0) for e in entities.tolist()], dtype=np.uint32)
        node_array = np.full(n, NO_NODE, dtype=np.int64)
        if n:
            node = tracker.create_source_node(table, str(col), int(prov_array[0]))
            node_array[:] = node
            if getattr(tracker, "_keep_values", False):
                # the column's values as wrapped, which the steps reading it note as its values
                tracker._source_columns[node] = (result.index,
                                                 np.array(df.iloc[:, position].to_numpy(), copy=True))
        if tracker._records_rows_plainly():
            if tracker._api_key:
                tracker._record_values(f"{table}.{col}", prov_array.tolist(),
                                       df.iloc[:, position].tolist(), column_name=str(col),
                                       skip_none=True)
        elif tracker._records_rows():
            operation = f"{table}.{col}"
            words = prov_array.tolist()
            # The column's own values, read once: a row read (df.iloc[i]) per cell would build
            # a whole row each time.
            for i, raw_val in enumerate(df.iloc[:, position].tolist()):
                try:
                    if raw_val is not None and not _is_nan(raw_val):
                        record(i, words[i], operation, raw_val, column_name=str(col))
                except Exception:  # noqa: BLE001 - a value record never stops the wrap
                    pass
        result._col_prov[col] = prov_array
        result._col_nodes[col] = node_array
    return result


def derivation_of(series: Any, row_index: int = 0) -> Optional[RowDerivation]:
    """One row's derivation: the graph of its node (as get_dag_for_series gives it), each
    node's value for that row where the log kept it, the notes of each step, and the steps with
    a constant operand after the last node."""
    dag = get_dag_for_series(series, row_index)
    if dag is None:
        return None
    tracker = series._tracker
    values: Dict[int, Any] = {}
    notes: Dict[int, NodeNote] = {}
    for node_id in dag.nodes:
        found = tracker._log.node(node_id)
        if found is None:
            continue
        step_notes = tracker._notes.get(found[5])
        if step_notes is None:
            continue
        position = found[6]
        notes[node_id] = NodeNote(list(step_notes.names), dict(step_notes.params),
                                  step_notes.scalars)
        if step_notes.values is not None:
            values[node_id] = _item(step_notes.values[position])
        for input_id, source_values in zip(found[3], step_notes.source_values):
            if source_values is not None and input_id in dag.nodes:
                values.setdefault(input_id, _item(source_values[position]))
    label = series.index[row_index]
    scalars, value = checked_result(tuple(series._scalars), values.get(dag.root_id),
                                    dag.root_id in values, _item(series.iloc[row_index]))
    return RowDerivation(dag=dag, label=_item(label), value=value, values=values, notes=notes,
                         scalars=scalars, output=None if series.name is None else str(series.name))


def _item(value: Any) -> Any:
    """A NumPy scalar as the Python value it holds; anything else as it is."""
    return value.item() if isinstance(value, np.generic) else value


def get_dag_for_series(series: Any, row_index: int = 0) -> Optional[ComputationDAG]:
    """Get the computation DAG for a specific row in a series."""
    tracker = getattr(series, "_tracker", None)
    node_ids = getattr(series, "_node_ids", None)
    if not tracker or node_ids is None:
        return None
    if row_index >= len(node_ids):
        return None
    node_id = int(node_ids[row_index])
    if node_id < 0:
        return None
    return tracker.get_dag(node_id)


def dag_audit(series: Any, row_index: int = 0) -> Dict[str, Any]:
    """Full audit of a series value including DAG reconstruction."""
    tracker = getattr(series, "_tracker", None)
    if not tracker or len(series) == 0 or getattr(series, "_prov", None) is None:
        return {"error": "No tracker or empty series"}
    prov = int(series._prov[row_index])
    info = tracker.decode_full(prov)
    dag = get_dag_for_series(series, row_index)
    result = _word_audit(tracker, prov, info, tracker.get_mode(prov))
    if dag is not None:
        result["dag"] = {
            "depth": dag.depth,
            "node_count": len(dag.nodes),
            "operation_counts": dag.operation_counts,
            "sources": [(n.table, n.column) for n in dag.source_nodes],
            "protected_sources": [(n.table, n.column) for n in dag.protected_sources],
        }
    return result
