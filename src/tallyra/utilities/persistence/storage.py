"""Records handed to a storage, and the protocol every storage back end offers."""

from __future__ import annotations

import base64
import binascii
from dataclasses import dataclass, field, replace
from typing import (TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Protocol, Sequence, Tuple,
                    runtime_checkable)

import numpy as np

from . import _arrays

if TYPE_CHECKING:
    from tallyra.utilities._dag_records import RowDerivation

# A resolved edge: (parent node's storage id, child node's storage id, input position).
ResolvedEdge = Tuple[int, int, int]
# A per-row result: (row key, output name, fingerprint, output value, input hash).
ResultRow = Tuple[str, str, int, Optional[float], Optional[str]]
# What a per-row result came from: the id of the node that produced it (None when no node
# did), and the scalar steps applied after that node (each with op, constant and reflected).
ResultNode = Tuple[Optional[int], Sequence[Any]]


@dataclass(slots=True)
class StoredNode:
    """One node of a run, stored once per provenance word (its fingerprint)."""

    fingerprint: int
    node_type: str
    operation: str
    table_name: Optional[str] = None
    column_name: Optional[str] = None
    pair_id: Optional[int] = None
    is_protected: bool = False
    entity_hash: Optional[int] = None
    chain_hash: Optional[int] = None
    metadata: Optional[Dict[str, Any]] = None
    pipeline_id: Optional[int] = None


@dataclass(slots=True)
class StoredEdge:
    """One input relation, by the fingerprints of the two nodes. A writer stamps an edge without
    a run with the run of the node written before it, the edge's child."""

    parent_fingerprint: int
    child_fingerprint: int
    input_position: int
    pipeline_id: Optional[int] = None


@dataclass(slots=True)
class StoredRowValue:
    """The value of one row at one node: a number, or a text when the value is not a number."""

    pipeline_id: int
    row_index: int
    fingerprint: int
    node_operation: str
    value: Optional[float] = None
    column_name: Optional[str] = None
    tenant_id: Optional[str] = None
    text_value: Optional[str] = None


@dataclass(slots=True)
class StoredLogStep:
    """One column step of the DAG log, or a contiguous part of one: the nodes with ids
    first_id .. first_id + count - 1, node i of the record being position i of every array.
    Numbers travel as little-endian blobs (see _arrays): words uint32, ids and offsets int64,
    values in their own dtype ("json" for objects). A blob is bytes or a byte buffer (a view of
    the log's own array, which is never changed once logged).

    Inputs: for a step of fixed arity, `inputs` holds one entry per input position: ["same",
    id] (every node has that input), ["range", start] (node i has start + i) or ["array", k]
    (node i has input_ids[k * count + i]); for a ragged step `inputs` is None and node i's
    inputs are flat[offsets[i]:offsets[i + 1]].

    A record holds only nodes that were in the log when it was written: `dropped` says how
    many leading nodes of the step had already been evicted (their ids are before first_id).
    """

    step: int
    first_id: int
    count: int
    node_type: str
    operation: str
    words: bytes
    pipeline_id: Optional[int] = None
    dropped: int = 0
    is_protected: bool = False
    metadata: Optional[Dict[str, Any]] = None
    table_name: Optional[str] = None
    column_name: Optional[str] = None
    pair_id: Optional[int] = None
    inputs: Optional[List[List[Any]]] = None
    input_ids: bytes = b""
    offsets: bytes = b""
    flat: bytes = b""
    # the notes beside the step (has_notes False: none were kept)
    has_notes: bool = False
    value_kind: Optional[str] = None  # None: no values kept
    values: bytes = b""
    names: List[str] = field(default_factory=list)
    params: Dict[str, Any] = field(default_factory=dict)
    scalars: List[List[List[Any]]] = field(default_factory=list)  # per position: [op, constant, reflected]
    source_kinds: List[Optional[str]] = field(default_factory=list)  # per position, None: not kept
    source_values: List[bytes] = field(default_factory=list)

    def check(self) -> None:
        """ValueError unless the blobs are as long as the record says (a record read from the
        network is checked before it is stored)."""
        n = self.count
        if n < 0 or self.dropped < 0 or self.first_id < 0:
            raise ValueError("count, dropped and first_id must not be negative")
        if len(self.words) != 4 * n:
            raise ValueError(f"words: {len(self.words)} bytes for {n} nodes")
        if self.inputs is not None:
            arrays = 0
            for entry in self.inputs:
                if (not isinstance(entry, (list, tuple)) or len(entry) != 2
                        or entry[0] not in ("same", "range", "array")
                        or isinstance(entry[1], bool) or not isinstance(entry[1], int)):
                    raise ValueError(f"inputs: {entry!r} is no input form")
                if entry[0] == "array":
                    if entry[1] != arrays:
                        raise ValueError("inputs: arrays out of order")
                    arrays += 1
            if len(self.input_ids) != 8 * n * arrays:
                raise ValueError(f"input_ids: {len(self.input_ids)} bytes for {arrays} x {n} ids")
        else:
            if len(self.offsets) != 8 * (n + 1):
                raise ValueError(f"offsets: {len(self.offsets)} bytes for {n} nodes")
            bounds = _arrays.ids_of(self.offsets)
            if bounds[0] != 0 or (np.diff(bounds) < 0).any() or len(self.flat) != 8 * bounds[-1]:
                raise ValueError("offsets do not describe flat")
        kinds = [(self.value_kind, self.values)] if self.value_kind is not None else []
        kinds += [(k, b) for k, b in zip(self.source_kinds, self.source_values) if k is not None]
        if len(self.source_kinds) != len(self.source_values):
            raise ValueError("source_kinds and source_values differ in length")
        for kind, blob in kinds:
            _arrays.check(kind, blob, n)

    @property
    def nbytes(self) -> int:
        return (len(self.words) + len(self.input_ids) + len(self.offsets) + len(self.flat)
                + len(self.values) + sum(map(len, self.source_values)))

    def part(self, start: int, stop: int) -> "StoredLogStep":
        """The record of nodes start .. stop - 1 of this one."""
        n = self.count
        if not 0 <= start <= stop <= n:
            raise ValueError(f"part {start}..{stop} of a record of {n} nodes")
        if (start, stop) == (0, n):
            return self
        k = stop - start
        inputs = input_ids = None
        offsets = flat = b""
        if self.inputs is not None:
            inputs, arrays = [], []
            for form, arg in self.inputs:
                if form == "range":
                    inputs.append(["range", int(arg) + start])
                elif form == "array":
                    inputs.append(["array", len(arrays)])
                    arrays.append(_arrays.ids_of(self.input_ids, n, 8 * n * int(arg))[start:stop])
                else:
                    inputs.append([form, arg])
            input_ids = b"".join(_arrays.ids_blob(a) for a in arrays)
        else:
            bounds = _arrays.ids_of(self.offsets, n + 1)[start:stop + 1]
            offsets = _arrays.ids_blob(bounds - bounds[0])
            flat = _arrays.ids_blob(_arrays.ids_of(self.flat)[bounds[0]:bounds[-1]])
        return replace(
            self, first_id=self.first_id + start, count=k, words=self.words[4 * start:4 * stop],
            inputs=inputs, input_ids=input_ids or b"", offsets=offsets, flat=flat,
            values=(b"" if self.value_kind is None
                    else _arrays.part(self.value_kind, self.values, n, start, stop)),
            source_values=[b"" if kind is None else _arrays.part(kind, blob, n, start, stop)
                           for kind, blob in zip(self.source_kinds, self.source_values)])

    def parts(self, max_nodes: int) -> List["StoredLogStep"]:
        """This record as records of at most max_nodes nodes each."""
        size = max(1, int(max_nodes))
        return [self.part(i, min(i + size, self.count)) for i in range(0, self.count, size)] or [self]


def log_step(*, step: int, first_id: int, count: int, node_type: str, operation: str,
             words: Any, inputs: Optional[Sequence[Tuple[str, Any]]] = None,
             offsets: Any = None, flat: Any = None, values: Any = None, notes: Any = None,
             **fields: Any) -> StoredLogStep:
    """A StoredLogStep from arrays: `inputs` per fixed position ("same", id), ("range", start)
    or ("array", ids); or ragged `offsets` and `flat`; `values` one per node or None; `notes`
    anything with names, params, scalars (per position, steps with op, constant, reflected)
    and source_values (per position, an array or None), or None."""
    described: Optional[List[List[Any]]] = None
    arrays: List[bytes] = []
    if offsets is None:
        described = []
        for form, arg in inputs or ():
            if form == "array":
                described.append(["array", len(arrays)])
                arrays.append(_arrays.ids_blob(arg))
            elif form in ("same", "range"):
                described.append([form, int(arg)])
            else:
                raise ValueError(f"unknown input form {form!r}")
    record = StoredLogStep(
        step=int(step), first_id=int(first_id), count=int(count), node_type=str(node_type),
        operation=str(operation), words=_arrays.blob(words, "<u4"),
        inputs=described, input_ids=arrays[0] if len(arrays) == 1 else b"".join(arrays),
        offsets=b"" if offsets is None else _arrays.ids_blob(offsets),
        flat=b"" if flat is None else _arrays.ids_blob(flat), **fields)
    n = record.count
    if values is None and notes is not None:
        values = notes.values
    # Arrays that are not one item per node describe no node: they are not kept.
    if values is not None and len(values) == n:
        record.value_kind, record.values = _arrays.encode(values)
    if notes is not None:
        record.has_notes = True
        record.names = [str(name) for name in notes.names or ()]
        record.params = _arrays.plain(dict(notes.params or {}))
        record.scalars = [scalar_list(steps) for steps in notes.scalars or ()]
        for source in notes.source_values or ():
            keep = source is not None and len(source) == n
            kind, blob = _arrays.encode(source) if keep else (None, b"")
            record.source_kinds.append(kind)
            record.source_values.append(blob)
    return record


_BLOBS = ("words", "input_ids", "offsets", "flat", "values")


def log_step_to_wire(record: StoredLogStep) -> Dict[str, Any]:
    """The record as JSON can carry it: blobs as base64 text."""
    wire = {name: getattr(record, name) for name in StoredLogStep.__dataclass_fields__}
    for name in _BLOBS:
        wire[name] = base64.b64encode(wire[name]).decode("ascii")
    wire["source_values"] = [base64.b64encode(b).decode("ascii") for b in record.source_values]
    wire["metadata"] = None if record.metadata is None else _arrays.plain(record.metadata)
    wire["params"] = _arrays.plain(record.params)
    return wire


def log_step_from_wire(wire: Any) -> StoredLogStep:
    """The record that log_step_to_wire gave as `wire`, checked; ValueError when it is none."""
    if not isinstance(wire, dict):
        raise ValueError("a log step must be a JSON object")
    known = StoredLogStep.__dataclass_fields__
    unknown = set(wire) - set(known)
    if unknown:
        raise ValueError(f"unknown log step fields: {sorted(unknown)}")
    fields = dict(wire)
    try:
        for name in _BLOBS:
            fields[name] = base64.b64decode(fields.get(name) or "", validate=True)
        fields["source_values"] = [base64.b64decode(b, validate=True)
                                   for b in fields.get("source_values") or []]
        record = StoredLogStep(**fields)
    except (TypeError, binascii.Error) as e:
        raise ValueError(f"not a log step: {e}") from None
    for name in ("step", "first_id", "count", "dropped"):
        value = getattr(record, name)
        if isinstance(value, bool) or not isinstance(value, int):
            raise ValueError(f"{name} must be an integer")
    record.check()
    return record


def scalar_list(steps: Sequence[Any]) -> List[List[Any]]:
    """Scalar steps (op, constant, reflected) as JSON-ready lists."""
    return [[str(s.op), _arrays.plain(s.constant), bool(s.reflected)] for s in steps or ()]


@runtime_checkable
class StorageBackend(Protocol):
    """What the tracker, the writer and a reviewer call on a storage."""

    # -- life cycle --
    def connect(self) -> None: ...
    def disconnect(self) -> None: ...

    # -- runs and sources --
    def create_pipeline(self, pipeline_name: str = "unnamed", config: Optional[Dict[str, Any]] = None,
                        git_commit: Optional[str] = None, tenant_id: Optional[str] = None) -> int: ...
    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None: ...
    def register_source(self, pair_id: int, table: str, column: str, is_protected: bool = False) -> None: ...

    # -- writes (each call one transaction) --
    def store_nodes(self, nodes: Sequence[StoredNode]) -> None: ...
    def store_edges(self, edges: Sequence[StoredEdge]) -> None: ...
    def store_edges_resolved(self, edges: Sequence[ResolvedEdge]) -> None: ...
    def store_row_values(self, values: Sequence[StoredRowValue]) -> None: ...
    def store_results(self, pipeline_id: int, results: Sequence[ResultRow]) -> None: ...
    def get_fingerprint_node_map(self, pipeline_id: int) -> Mapping[int, int]: ...

    # -- read-back (never writes) --
    # list_pipelines: one dict per run with at least "id", "name" and "status". "status" is the
    # status as the storage judges it when read: a run stored as "running" whose writing process
    # is known to be gone reads "abandoned". A storage that records its writers also gives the
    # stored text as "stored_status".
    def list_pipelines(self) -> List[Dict[str, Any]]: ...
    def get_nodes(self, pipeline_id: int) -> List[Dict[str, Any]]: ...
    def get_edges(self, pipeline_id: int) -> List[Dict[str, Any]]: ...
    def get_row_values(self, pipeline_id: int, row_index: Optional[int] = None) -> List[Dict[str, Any]]: ...
    def get_results(self, row_key: str) -> List[Dict[str, Any]]: ...


@runtime_checkable
class RowStore(Protocol):
    """What a storage that keeps per-row derivations offers beyond StorageBackend (SQLiteStorage
    and HostedStorage do): the log column-wise, results linked to the node that produced them,
    and one row's derivation read back."""

    def store_log_steps(self, pipeline_id: int, steps: Sequence[StoredLogStep]) -> None: ...
    # the results, and for each its node and trailing scalar steps, in one transaction
    def store_result_nodes(self, pipeline_id: int, results: Sequence[ResultRow],
                           nodes: Sequence[ResultNode]) -> None: ...
    def get_row_derivation(self, pipeline_id: int, row_key: Any,
                           output: Optional[str] = None) -> Optional["RowDerivation"]: ...


def derivation_to_wire(derivation: Any) -> Dict[str, Any]:
    """A RowDerivation as JSON can carry it (values that JSON lacks as their text)."""
    dag = derivation.dag
    return {
        "root_id": dag.root_id,
        "nodes": [[n.node_id, n.node_type.name, n.operation, list(n.inputs), n.provenance,
                   _arrays.plain(n.metadata), n.table, n.column, n.pair_id, n.is_protected]
                  for n in dag.nodes.values()],
        "edges": [[e.source_id, e.target_id, e.input_index] for e in dag.edges],
        "label": _arrays.plain(derivation.label),
        "value": _arrays.plain(derivation.value),
        "values": [[node_id, _arrays.plain(v)] for node_id, v in derivation.values.items()],
        "notes": [[node_id, note.names, _arrays.plain(note.params),
                   [scalar_list(steps) for steps in note.scalars]]
                  for node_id, note in derivation.notes.items()],
        "scalars": scalar_list(derivation.scalars),
        "output": derivation.output,
    }


def derivation_from_wire(wire: Dict[str, Any]) -> "RowDerivation":
    from tallyra.utilities._dag_records import (ComputationDAG, DAGEdge, DAGNode, NodeNote,
                                                NodeType, RowDerivation, ScalarStep)

    def steps(items: Any) -> Tuple[Any, ...]:
        return tuple(ScalarStep(op, constant, bool(reflected)) for op, constant, reflected in items)

    nodes = {}
    for node_id, kind, operation, inputs, word, metadata, table, column, pair_id, prot in wire["nodes"]:
        nodes[int(node_id)] = DAGNode(int(node_id), NodeType[kind], operation,
                                      [int(i) for i in inputs], int(word), metadata or {}, table,
                                      column, pair_id, bool(prot))
    dag = ComputationDAG(root_id=int(wire["root_id"]), nodes=nodes,
                         edges=[DAGEdge(int(s), int(t), int(i)) for s, t, i in wire["edges"]])
    return RowDerivation(
        dag=dag, label=wire.get("label"), value=wire.get("value"),
        values={int(node_id): v for node_id, v in wire.get("values") or []},
        notes={int(node_id): NodeNote(names=list(names), params=dict(params),
                                      scalars=tuple(steps(s) for s in scalars))
               for node_id, names, params, scalars in wire.get("notes") or []},
        scalars=steps(wire.get("scalars") or []), output=wire.get("output"))
