"""The DAG-tracked pandas types: a Series and a DataFrame whose every cell carries a provenance
word and the id of the DAG node that produced it, and the module functions over them."""

from __future__ import annotations

import operator
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

import numpy as np
import pandas as pd

from . import _rows
from ._carry import RowsFrame, RowsSeries
from ._dag_log import _BINARY, _UNARY, NO_NODE, DAGTracker
from ._dag_persist import _elements, _is_nan
from ._dag_records import ComputationDAG
from .korval32 import (OpCode, ProvenanceTracker, _aggregated_words, _int, _protected_columns,
                       _row_entity_bits, combine_batch, encode_source_column, roperator,
                       update_chain_batch)


def _padded(items: List[int], n: int, fill: int) -> List[int]:
    """The first n items, with `fill` for positions beyond the end."""
    return items[:n] + [fill] * (n - len(items)) if len(items) != n else items


def _id_items(node_ids: np.ndarray, n: int, tracker: "DAGTracker") -> List[int]:
    """Node ids as Python ints, n of them (-1 past the end), each the very int object that its
    node holds as node_id: the inputs of the nodes logged from them then share those objects
    instead of holding a new int each. A column whose rows share one node, as every source
    column does, needs a single look-up."""
    nodes = tracker._nodes

    def canonical(i: int) -> int:
        node = nodes.get(i)
        return node.node_id if node is not None else i

    if len(node_ids) and (node_ids == node_ids[0]).all():
        return _padded([canonical(int(node_ids[0]))] * len(node_ids), n, NO_NODE)
    get = nodes.get
    return _padded([node.node_id if (node := get(i)) is not None else i
                    for i in node_ids.tolist()], n, NO_NODE)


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


class DAGTrackedSeries(RowsSeries):
    """Pandas Series with DAG-tracked provenance."""

    _metadata = ["_prov", "_tracker", "_node_ids"]
    _ARRAYS = _DAG_ARRAYS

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

    def _set_arrays(self, words: np.ndarray, nodes: np.ndarray) -> "DAGTrackedSeries":
        self._prov, self._node_ids = words, nodes
        return self

    def _binop_dag(self, other: Any, op: Callable[[Any, Any], Any], op_name: str,
                   op_code: int) -> "DAGTrackedSeries":
        """Binary operation with DAG logging. `op(self, other)` is pandas' own operation, which
        aligns the rows by label as pandas does (or refuses to); each operand's words and node
        ids move with its values, and where both are DAG-tracked every element is logged."""
        result = op(self, other)
        if not isinstance(result, DAGTrackedSeries):
            return result
        tracker = self._tracker
        result._tracker = tracker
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
            return result._set_arrays(left_words.copy(), left_nodes.copy())
        op_code = _int(op_code, "op_code")
        right_words, right_nodes = right
        left_ids = _id_items(left_nodes, n, tracker)
        right_ids = _id_items(right_nodes, n, tracker)
        values = result.values
        if tracker._logs_plainly():
            # The same words and nodes as the loop below, in one native call and one pass.
            words = combine_batch(tracker._native, np.ascontiguousarray(left_words),
                                  np.ascontiguousarray(right_words), op_code)
            inputs = [[left_id, right_id] if left_id >= 0 and right_id >= 0 else None
                      for left_id, right_id in zip(left_ids, right_ids)]
            word_list = words.tolist()
            nodes = tracker._log_steps(_BINARY, op_name, inputs, word_list)
            if tracker._api_key:
                tracker._record_values(op_name, word_list, _elements(values))
            return result._set_arrays(np.asarray(words, dtype=np.uint32),
                                      np.array(nodes, dtype=np.int64))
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
            try:
                raw_val = elements[i]
                if not _is_nan(raw_val):
                    record(i, combined, op_name, raw_val)
            except Exception:  # noqa: BLE001 - a value record never stops the operation
                pass
        return result._set_arrays(np.array(new_prov, dtype=np.uint32),
                                  np.array(new_nodes, dtype=np.int64))

    def _unop_dag(self, op: Callable[[Any], Any], op_name: str, op_code: int) -> "DAGTrackedSeries":
        """Unary operation with DAG logging: `op(self)` is pandas' own operation."""
        with _rows.quiet():  # the words and nodes are set here
            result = op(self)
        return self._apply_tracked_unary(result, op_name, op_code)

    def _apply_tracked_unary(self, result: "DAGTrackedSeries", op_name: str,
                             op_code: int) -> "DAGTrackedSeries":
        """Advance every element's word by one step and log its node: `result` holds the new
        values of this Series' rows. Shared by fillna, replace and similar element-wise
        transforms."""
        tracker = self._tracker
        result._tracker = tracker
        n = len(result)
        words, nodes = self._own_arrays()
        words = np.zeros(n, dtype=np.uint32) if words is None else words
        nodes = np.full(n, NO_NODE, dtype=np.int64) if nodes is None else nodes
        if not tracker:
            return result._set_arrays(words.copy(), nodes.copy())
        op_code = _int(op_code, "op_code")
        ids = _id_items(nodes, n, tracker)
        values = result.values
        if tracker._logs_plainly():
            new_words = update_chain_batch(tracker._native, np.ascontiguousarray(words), op_code)
            inputs = [[node] if node >= 0 else None for node in ids]
            word_list = new_words.tolist()
            new_nodes = tracker._log_steps(_UNARY, op_name, inputs, word_list)
            if tracker._api_key:
                tracker._record_values(op_name, word_list, _elements(values))
            return result._set_arrays(np.asarray(new_words, dtype=np.uint32),
                                      np.array(new_nodes, dtype=np.int64))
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
            try:
                raw_val = elements[i]
                if not _is_nan(raw_val):
                    record(i, word, op_name, raw_val)
            except Exception:  # noqa: BLE001 - a value record never stops the operation
                pass
        return result._set_arrays(np.array(new_prov, dtype=np.uint32),
                                  np.array(node_list, dtype=np.int64))

    # pandas' operators all come here
    def _arith_method(self, other: Any, op: Any) -> Any:
        name, code = _DAG_OPS.get(op, ("custom", OpCode.CUSTOM))
        return self._binop_dag(other, lambda a, b: pd.Series._arith_method(a, b, op), name, code)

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
                              OpCode.CLIP)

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
        return self._unop_dag(lambda s: pd.Series.fillna(s, value, **kwargs), "fillna", OpCode.FILL)

    def map(self, arg: Any, **kwargs: Any) -> "DAGTrackedSeries":  # type: ignore[override]
        return self._unop_dag(lambda s: pd.Series.map(s, arg, **kwargs), "map", OpCode.MAP)

    def replace(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        if kwargs.get("inplace"):
            return pd.Series.replace(self, *args, **kwargs)
        return self._unop_dag(lambda s: pd.Series.replace(s, *args, **kwargs), "replace",
                              OpCode.MAP)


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

    def merge(self, right: Any, *args: Any, **kwargs: Any) -> "DAGTrackedDataFrame":  # type: ignore[override]
        # pandas' own merge: each result row's cells take the words of the rows they came from,
        # after a merge step logged per cell (see _merged_cells and _merged_key).
        return pd.DataFrame.merge(self, right, *args, **kwargs)

    def _merged_cells(self, tracker: Any, arrays: List[Any], rows: _rows.RowMap,
                      composed: Dict[int, Any]) -> Dict[str, np.ndarray]:
        """One side's column in a merge: each row's word after a merge step, logged as a unary
        "merge" node of that row's node; word 0 and no node where the side had no partner."""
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
        for i in np.flatnonzero(present & (words != 0)).tolist():  # no provenance stays none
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
        for i in range(n):
            if has_left[i] and has_right[i]:
                word = tracker.combine(int(lw[i]), int(rw[i]), OpCode.MERGE)
                inputs = ([int(ln[i])] if ln[i] >= 0 else [], [int(rn[i])] if rn[i] >= 0 else [])
                node = (tracker.log_merge(inputs[0], inputs[1], word, merge_type=str(how))
                        if inputs[0] or inputs[1] else NO_NODE)
            elif has_left[i] or has_right[i]:
                source_word, source_node = (lw[i], ln[i]) if has_left[i] else (rw[i], rn[i])
                if not source_word:
                    continue
                word = tracker.update_chain(int(source_word), OpCode.MERGE)
                node = tracker.log_unary("merge", int(source_node), word) if source_node >= 0 \
                    else NO_NODE
            else:
                continue
            out_words[i], out_nodes[i] = word, node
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
    entities = (_row_entity_bits(tracker, df.index).tolist() if include_entity else [0] * n)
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
                tracker._native, pair_id, np.asarray(entities, dtype=np.uint32), bool(is_tainted)),
                dtype=np.uint32)
        else:
            prov_array = np.array([tracker.encode({pair_id}, entity=e, chain=0, taint=is_tainted,
                                                  depth=0) for e in entities], dtype=np.uint32)
        node_array = np.full(n, NO_NODE, dtype=np.int64)
        if n:
            node_array[:] = tracker.create_source_node(table, str(col), int(prov_array[0]))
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
    result: Dict[str, Any] = {
        "provenance": "0x" + format(prov, "08X"),
        "mode": tracker.get_mode(prov),
        "pair_count": len(info.pairs),
        "pair_ids": sorted(info.pairs),
        "columns": tracker.explain(prov),
        "tables": tracker.explain_tables(prov),
        "entity": info.entity,
        "chain": info.chain,
        "taint": info.taint,
        "depth": info.depth,
        "risk": tracker.risk_score(prov),
        "has_protected": tracker.has_protected(prov),
    }
    if dag is not None:
        result["dag"] = {
            "depth": dag.depth,
            "node_count": len(dag.nodes),
            "operation_counts": dag.operation_counts,
            "sources": [(n.table, n.column) for n in dag.source_nodes],
            "protected_sources": [(n.table, n.column) for n in dag.protected_sources],
        }
    return result
