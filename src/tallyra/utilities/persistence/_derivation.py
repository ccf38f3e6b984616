"""One row's derivation rebuilt from a store's log: the walk back from the node that produced a
result, reading each node's word, inputs and value as slices of its step's blobs.

The walk is the same for every store; a store gives it a LogReader, which finds a result, the
stored part of the log that holds a node, and slices of that part's blobs."""

from __future__ import annotations

import json
from collections import deque
from typing import Any, Dict, List, Optional, Protocol, Set, Tuple

import numpy as np

from . import _arrays

_TAINT_BIT = 29


class LogReader(Protocol):
    """What the walk reads of one store."""

    def has_log(self) -> bool: ...
    # (output name, output value, node id, scalars as JSON text) of the first result stored for
    # the key in the run (of `output` when given), or None
    def result(self, run: int, key: str, output: Optional[str]) -> Optional[Tuple[Any, ...]]: ...
    # the small columns (_tables.LOG_PART_COLUMNS) of the run's part with the greatest first id
    # not above node_id, or None; a store whose every read costs a round trip may add a dict of
    # slices it read with them, {(blob, offset, size): bytes}
    def part_at(self, run: int, node_id: int) -> Optional[Tuple[Any, ...]]: ...
    # exactly `size` bytes of a part's blob from `offset`; raises when the blob is shorter
    def read(self, part_id: int, column: str, offset: int, size: int) -> bytes: ...
    def close(self) -> None: ...


class _Part:
    """One stored row of the log, its small columns decoded, its blobs read in slices."""

    __slots__ = ("rowid", "first_id", "count", "node_type", "operation", "is_protected", "metadata",
                 "table", "column", "pair_id", "inputs", "notes", "value_kind", "_reader", "_known")

    def __init__(self, reader: LogReader, row: Tuple[Any, ...]) -> None:
        (self.rowid, self.first_id, self.count, self.node_type, self.operation, protected,
         metadata, self.table, self.column, self.pair_id, inputs, notes, self.value_kind) = row[:13]
        self._known: Dict[Tuple[str, int, int], bytes] = row[13] if len(row) > 13 else {}
        self.is_protected = bool(protected)
        self.metadata = None if metadata is None else json.loads(metadata)
        self.inputs = None if inputs is None else json.loads(inputs)
        self.notes = None if notes is None else json.loads(notes)
        self._reader = reader

    def read(self, column: str, offset: int, size: int) -> bytes:
        known = self._known.get((column, offset, size))
        return self._reader.read(self.rowid, column, offset, size) if known is None else known

    def word(self, i: int) -> int:
        return int.from_bytes(self.read("words", 4 * i, 4), "little")

    def _id_at(self, column: str, index: int) -> int:
        return int.from_bytes(self.read(column, 8 * index, 8), "little", signed=True)

    def inputs_of(self, i: int) -> List[int]:
        if self.inputs is None:  # ragged
            start, stop = _arrays.ids_of(self.read("offsets", 8 * i, 16)).tolist()
            return _arrays.ids_of(self.read("flat", 8 * start, 8 * (stop - start))).tolist() \
                if stop > start else []
        out = []
        for form, arg in self.inputs:
            if form == "same":
                out.append(int(arg))
            elif form == "range":
                out.append(int(arg) + i)
            else:
                out.append(self._id_at("input_ids", int(arg) * self.count + i))
        return out

    def value(self, i: int) -> Tuple[bool, Any]:
        if self.value_kind is None:
            return False, None
        return True, _arrays.item(self.value_kind, lambda o, n: self.read("node_values", o, n),
                                  self.count, i)

    def source_value(self, position: int, i: int) -> Tuple[bool, Any]:
        notes = self.notes
        if notes is None or position >= len(notes["source_kinds"]):
            return False, None
        kind = notes["source_kinds"][position]
        if kind is None:
            return False, None
        base = sum(notes["source_sizes"][:position])
        return True, _arrays.item(kind, lambda o, n: self.read("source_values", base + o, n),
                                  self.count, i)


class _Log:
    """The stored log of one run, looked up node by node."""

    def __init__(self, reader: LogReader, run: int) -> None:
        self.reader, self.run = reader, run
        self.parts: List[_Part] = []  # the parts found so far

    def locate(self, node_id: int) -> Optional[Tuple[_Part, int]]:
        for part in self.parts:
            if part.first_id <= node_id < part.first_id + part.count:
                return part, node_id - part.first_id
        row = self.reader.part_at(self.run, node_id)
        if row is None or node_id >= row[1] + row[2]:
            return None  # never logged, or evicted before the log was written
        part = _Part(self.reader, row)
        self.parts.append(part)
        return part, node_id - part.first_id


def _scalars(text: Optional[str]) -> Tuple[Any, ...]:
    from tallyra.utilities._dag_records import ScalarStep

    if not text:
        return ()
    return tuple(ScalarStep(op, constant, bool(reflected))
                 for op, constant, reflected in json.loads(text))


def _python(value: Any) -> Any:
    """A NumPy scalar as the Python value it holds."""
    return value.item() if isinstance(value, np.generic) else value


def read_derivation(reader: LogReader, run: int, key: str, output: Optional[str]) -> Any:
    """The RowDerivation of the result stored for `key` in `run`, or None (see
    SQLiteStorage.get_row_derivation)."""
    try:
        if not reader.has_log():
            return None
        found = reader.result(run, key, output)
        if found is None or found[2] is None:
            return None
        name, value, root, scalars = found
        return build_derivation(_Log(reader, run), int(root), key, value, name, _scalars(scalars))
    finally:
        reader.close()


def build_derivation(log: _Log, root: int, label: Any, value: Any, output: Optional[str],
                     scalars: Tuple[Any, ...]) -> Any:
    from tallyra.utilities._dag_records import (ComputationDAG, DAGEdge, DAGNode, NodeNote,
                                                NodeType, ScalarStep)

    # The tracker's get_dag: breadth first from the root; an absent node is skipped, but the
    # edges of the nodes reached are all recorded.
    visited: Set[int] = set()
    queue = deque([root])
    nodes: Dict[int, Any] = {}
    edges: List[Any] = []
    where: Dict[int, Tuple[_Part, int]] = {}
    while queue:
        node_id = queue.popleft()
        if node_id in visited:
            continue
        visited.add(node_id)
        found = log.locate(node_id)
        if found is None:
            continue
        part, i = found
        where[node_id] = found
        word = part.word(i)
        inputs = part.inputs_of(i)
        nodes[node_id] = DAGNode(
            node_id, NodeType[part.node_type], part.operation, inputs, word,
            dict(part.metadata) if part.metadata else {}, part.table, part.column, part.pair_id,
            part.is_protected or bool(word >> _TAINT_BIT & 1))
        for position, input_id in enumerate(inputs):
            edges.append(DAGEdge(source_id=input_id, target_id=node_id, input_index=position))
            if input_id not in visited:
                queue.append(input_id)
    dag = ComputationDAG(root_id=root, nodes=nodes, edges=edges)

    # Node by node, in graph order: a node's own value where its step kept values; an input's
    # value (a source's, which holds no row's value of its own) from the first node in graph
    # order that kept it for that input position.
    values: Dict[int, Any] = {}
    notes: Dict[int, Any] = {}
    for node_id, node in nodes.items():
        part, i = where[node_id]
        known, item = part.value(i)
        if known:
            values[node_id] = _python(item)
        if part.notes is None:
            continue
        notes[node_id] = NodeNote(
            names=list(part.notes["names"]), params=dict(part.notes["params"]),
            scalars=tuple(tuple(ScalarStep(op, constant, bool(reflected))
                                for op, constant, reflected in steps)
                          for steps in part.notes["scalars"]))
        for position, input_id in enumerate(node.inputs):
            if input_id in nodes and input_id not in values:
                known, item = part.source_value(position, i)
                if known:
                    values[input_id] = _python(item)

    from tallyra.utilities._dag_records import RowDerivation, checked_result

    # as in memory: the trailing steps checked against the value, which they also type
    scalars, value = checked_result(scalars, values.get(root), root in values, value)
    return RowDerivation(dag=dag, label=label, value=value, values=values, notes=notes,
                         scalars=scalars, output=output)
