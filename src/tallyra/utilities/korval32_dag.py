"""KORVAL-32 with a complete computation DAG.

The 32-bit provenance word of a value serves as its tamper-proof fingerprint, while the DAG
registry logs every source column and every operation, so that the full lineage of any result
value can be reconstructed, including how taint and depth propagated along it.
"""

from __future__ import annotations

import hashlib
import importlib
import json
import logging
import operator
import sys
import threading
import warnings
from collections import deque
from dataclasses import dataclass, field
from enum import Enum, auto
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple

import numpy as np
import pandas as pd

from . import _rows
from ._carry import RowsFrame, RowsSeries
from ._rows import ProvenanceLostWarning  # noqa: F401 - re-exported, as korval32 does
from .korval32 import (OpCode, ProvenanceTracker, _aggregated_words, _int, _protected_columns,
                       _row_entity_bits, _text,
                       combine_batch, encode_source_column, roperator,
                       update_chain_batch)

logger = logging.getLogger(__name__)

NO_NODE = -1  # node ids are never negative: -1 marks an element that no node produced


# ---- records and exports ---------------------------------------------------------------------------

class NodeType(Enum):
    """Types of nodes in the computation DAG."""

    SOURCE = auto()
    CONSTANT = auto()
    UNARY = auto()
    BINARY = auto()
    AGGREGATE = auto()
    MERGE = auto()
    FILTER = auto()
    CUSTOM = auto()


def _dot_text(name: Any) -> str:
    """A name as it may stand inside a double-quoted DOT string: backslashes and quotes escaped,
    so that no table, column or operation name can end the label or add to the graph."""
    return str(name).replace("\\", "\\\\").replace('"', '\\"')


@dataclass(slots=True)
class DAGNode:
    """A node in the computation DAG.

    Each node is either a source column (a leaf node) or a computation step (an internal node).
    """

    node_id: int
    node_type: NodeType
    operation: str
    inputs: List[int]
    provenance: int
    metadata: Dict[str, Any] = field(default_factory=dict)
    table: Optional[str] = None
    column: Optional[str] = None
    pair_id: Optional[int] = None
    is_protected: bool = False

    @property
    def is_source(self) -> bool:
        return self.node_type == NodeType.SOURCE

    @property
    def is_leaf(self) -> bool:
        return len(self.inputs) == 0

    def to_dict(self) -> Dict[str, Any]:
        if self.table and self.column:
            name = f"{self.table}.{self.column}"
        elif self.operation:
            name = self.operation
        else:
            name = f"node_{self.node_id}"
        return {
            "id": self.node_id,
            "name": name,
            "type": self.node_type.name,
            "operation": self.operation,
            "inputs": self.inputs,
            "provenance": "0x" + format(self.provenance, "08X"),
            "table": self.table or None,
            "column": self.column or None,
            "pair_id": self.pair_id,
            "is_protected": self.is_protected,
            "metadata": self.metadata,
        }


@dataclass(slots=True)
class DAGEdge:
    """An edge in the computation DAG."""

    source_id: int
    target_id: int
    input_index: int

    def to_dict(self) -> Dict[str, int]:
        return {"source": self.source_id, "target": self.target_id, "input_index": self.input_index}


@dataclass(slots=True)
class ComputationDAG:
    """Complete computation graph for a result value.

    Holds all nodes and edges needed to reconstruct how a value was derived from source data.
    """

    root_id: int
    nodes: Dict[int, DAGNode]
    edges: List[DAGEdge]

    @property
    def depth(self) -> int:
        """Maximum depth from root to any leaf."""
        # An explicit stack instead of recursion, so that long chains cannot exhaust the
        # interpreter's recursion limit; each node is computed once.
        memo: Dict[int, int] = {}
        on_path: Set[int] = set()
        stack: List[Tuple[int, bool]] = [(self.root_id, False)]
        while stack:
            node_id, expanded = stack.pop()
            if node_id in memo:
                continue
            node = self.nodes[node_id]  # KeyError for an id the graph does not hold
            if not node.inputs:
                memo[node_id] = 0
                continue
            if expanded:
                on_path.discard(node_id)
                memo[node_id] = 1 + max(memo[i] for i in node.inputs)
                continue
            if node_id in on_path:
                raise ValueError(f"the graph has a cycle through node {node_id}")
            on_path.add(node_id)
            stack.append((node_id, True))
            stack.extend((i, False) for i in node.inputs if i not in memo)
        return memo[self.root_id]

    @property
    def source_nodes(self) -> List[DAGNode]:
        """All source (leaf) nodes."""
        return [n for n in self.nodes.values() if n.is_source]

    @property
    def protected_sources(self) -> List[DAGNode]:
        """Source nodes from protected tables."""
        return [n for n in self.source_nodes if n.is_protected]

    @property
    def has_protected(self) -> bool:
        """Whether any protected data was used."""
        return len(self.protected_sources) > 0

    @property
    def operation_counts(self) -> Dict[str, int]:
        """Count of each operation type."""
        counts: Dict[str, int] = {}
        for node in self.nodes.values():
            counts[node.operation] = counts.get(node.operation, 0) + 1
        return counts

    def column_taint_risks(self) -> Dict[str, float]:
        """Return {column_name: max_risk_score} for all tainted columns."""
        risks: Dict[str, float] = {}
        for node in self.nodes.values():
            if not node.column or not ProvenanceTracker.is_tainted(node.provenance):
                continue
            risk = ProvenanceTracker.risk_score(node.provenance)
            if node.column not in risks or risk > risks[node.column]:
                risks[node.column] = risk
        return risks

    def to_dict(self) -> Dict[str, Any]:
        """Convert to dictionary for JSON serialization."""
        return {
            "root_id": self.root_id,
            "depth": self.depth,
            "node_count": len(self.nodes),
            "edge_count": len(self.edges),
            "has_protected": self.has_protected,
            "taint_risks": self.column_taint_risks(),
            "sources": [n.to_dict() for n in self.source_nodes],
            "protected_sources": [n.to_dict() for n in self.protected_sources],
            "operation_counts": self.operation_counts,
            "nodes": {str(nid): n.to_dict() for nid, n in self.nodes.items()},
            "edges": [e.to_dict() for e in self.edges],
        }

    def to_json(self, indent: int = 2) -> str:
        """Export as JSON string."""
        return json.dumps(self.to_dict(), indent=_int(indent, "indent"))

    def to_graphviz(self) -> str:
        """Export as Graphviz DOT format."""
        lines = ["digraph ComputationDAG {", "  rankdir=BT;", "  node [shape=box, style=filled];", ""]
        for nid, node in self.nodes.items():
            if node.is_source:
                label = _dot_text(node.table) + "\\n" + _dot_text(node.column)
                color = "#f59e0b" if node.is_protected else "#22d3ee"
            else:
                label = _dot_text(node.operation)
                color = "#c084fc" if nid == self.root_id else "#4ade80"
            lines.append(f'  n{nid} [label="{label}", fillcolor="{color}"];')
        lines.append("")
        for edge in self.edges:
            lines.append(f"  n{edge.source_id} -> n{edge.target_id};")
        lines.append("}")
        return "\n".join(lines)


# ---- DAGTracker -------------------------------------------------------------------------------------

def _metadata_arg(metadata: Any) -> Dict[str, Any]:
    """The caller's metadata when it is a non-empty dict, else a new empty dict."""
    if metadata is None:
        return {}
    if not isinstance(metadata, dict):
        raise TypeError(f"metadata must be a dict or None, not {type(metadata).__name__}")
    return metadata if metadata else {}


def _id_list(ids: Any, name: str) -> List[int]:
    if not isinstance(ids, list):
        raise TypeError(f"{name} must be a list, not {type(ids).__name__}")
    return ids


_SOURCE, _UNARY, _BINARY = NodeType.SOURCE, NodeType.UNARY, NodeType.BINARY

_STORAGE_MODULE = "tallyra.utilities.persistence.storage"


def _storage_module() -> Any:
    """The persistence package's record module, as an import statement would give it now: the
    loaded module (whichever package is installed under that name), else a fresh import, which
    raises ImportError each time the module is missing."""
    module = sys.modules.get(_STORAGE_MODULE)
    return module if module is not None else importlib.import_module(_STORAGE_MODULE)


def _failed_records(writer: Any) -> int:
    """How many records the writer has lost for good, when it can tell (ours can; a writer that
    offers only the operations the tracker needs is asked nothing more): 0 otherwise."""
    count = getattr(writer, "failed_records", None) if writer else None
    return count() if callable(count) else 0


_MODULE_MISSING = ("Persistence module unavailable — provenance data is NOT being saved to storage. "
                   "Install tallyra with persistence extras or check your installation.")


class _StepHandover:
    """Hands the nodes of one column step, and their edges, to the writer. A writer that offers
    write_step (ours does) takes the whole step in one call, one record per node and per edge,
    rows with equal records sharing one object; any other writer gets what _persist_node gives
    it, node by node."""

    def __init__(self, tracker: "DAGTracker", writer: Any) -> None:
        self.tracker = tracker
        self.write_step = getattr(writer, "write_step", None)
        self.records: Any = None
        if self.write_step is not None:
            try:
                self.records = _storage_module()
            except ImportError:
                self.write_step = None  # node by node: each reports the missing module
        self.nodes: List[Any] = []
        self.edges: List[Any] = []
        # the current child word, its node record, and per input position its edge records by
        # parent word (a step's rows mostly share one word)
        self.word: Optional[int] = None
        self.record: Any = None
        self.by_position: List[Dict[int, Any]] = []
        self.words: Dict[int, Tuple[Any, List[Dict[int, Any]]]] = {}
        self.last_inputs: Optional[List[int]] = None
        self.last_edges: List[Any] = []

    def add(self, node: DAGNode) -> None:
        if self.write_step is None:
            self.tracker._persist_node(node)
            return
        word = node.provenance
        if word != self.word:
            known = self.words.get(word)
            if known is None:
                known = self.words[word] = (self.tracker._stored_node(self.records, node), [])
            self.word, (self.record, self.by_position) = word, known
            self.last_inputs = None
        self.nodes.append(self.record)
        inputs = node.inputs
        if inputs == self.last_inputs:
            # Rows whose inputs are the same nodes (a source column's rows) share their edges.
            self.edges += self.last_edges
            return
        self.last_inputs = inputs
        self.last_edges = edges = []
        get, by_position = self.tracker._nodes.get, self.by_position
        while len(by_position) < len(inputs):
            by_position.append({})
        position = 0
        for input_id in inputs:
            parent = get(input_id)
            if parent is not None:  # not evicted
                parent_word = parent.provenance
                edge = by_position[position].get(parent_word)
                if edge is None:
                    edge = by_position[position][parent_word] = self.records.StoredEdge(
                        parent_fingerprint=parent_word, child_fingerprint=word,
                        input_position=position)
                edges.append(edge)
            position += 1
        self.edges += edges

    def inputs_may_be_gone(self) -> None:
        """After an eviction the last rows' inputs may no longer be in the log."""
        self.last_inputs = None

    def close(self) -> None:
        if self.write_step is None or not self.nodes:
            return
        try:
            self.write_step(self.nodes, self.edges)
        except Exception as e:  # noqa: BLE001 - the nodes stay in memory
            self.tracker._lost_handovers += len(self.nodes)
            logger.warning("Failed to persist the %d DAG nodes of a column step: %s",
                           len(self.nodes), e)


class DAGTracker(ProvenanceTracker):
    """Extended KORVAL-32 tracker with full DAG reconstruction.

    Keeps all KORVAL-32 functionality (taint propagation, depth tracking, gradient risk
    scoring) and adds complete operation logging, DAG reconstruction from any provenance value,
    export of the graphs, and optional persistence of the log as evidence.
    """

    def __init__(self, api_key: Optional[str] = None, tenant_id: Optional[str] = None,
                 service_url: str = "", pipeline_name: Optional[str] = None) -> None:
        """Create a tracker.

        Args:
            api_key: API key of the hosted service; required for persistence.
            tenant_id: Tenant of the hosted service; derived from the API key when omitted.
            service_url: Base address of the hosted service.
            pipeline_name: Name of this pipeline execution.
        """
        super().__init__()
        self._dag_lock = threading.Lock()
        self._nodes: Dict[int, DAGNode] = {}
        self._next_node_id = 0
        self._value_buffer: List[Any] = []
        self._value_buffer_lock = threading.Lock()
        self._value_flush_threshold = 5000
        self._nodes_persisted = False
        self._max_nodes = 500000
        self._prov_to_nodes: Dict[int, List[int]] = {}
        self._source_nodes: Dict[Tuple[str, str], int] = {}
        self._writer: Any = None
        self._storage: Any = None
        self._pipeline_id: Optional[int] = None
        self._pipeline_name = pipeline_name
        self._api_key = api_key
        self._tenant_id = tenant_id
        self._service_url = service_url
        self._dashboard_synced = False
        # The check and the creation of a source node happen under this lock, so that two
        # threads never make two source nodes for one column. It is taken before _dag_lock,
        # never while holding it.
        self._source_lock = threading.Lock()
        self._run_failed = False  # the current run ended in an exception and was marked failed
        # Hand-overs to the writer that raised in the current run, and the writer's count of
        # records failed for good when the run began: the run lost data when either grows.
        self._lost_handovers = 0
        self._writer_failed_at_start = 0
        if isinstance(api_key, str) and api_key:
            self.enable_persistence()

    # -- the log -------------------------------------------------------------------------------

    def _create_node(self, node_type: NodeType, operation: str, inputs: List[int], provenance: int,
                     **kwargs: Any) -> int:
        with self._dag_lock:
            node_id = self._next_node_id
            self._next_node_id = node_id + 1
            node = DAGNode(node_id, node_type, operation, inputs, provenance, **kwargs)
            # Every node derived from protected data is flagged, not only protected sources.
            if not node.is_protected and provenance and self.is_tainted(provenance):
                node.is_protected = True
            self._store_locked(node)
        return node_id

    def _store_locked(self, node: DAGNode) -> None:
        """Indexes, persists and stores a new node; the caller holds _dag_lock."""
        provenance = node.provenance
        self._nodes[node.node_id] = node
        ids = self._prov_to_nodes.get(provenance)
        if ids is None:
            self._prov_to_nodes[provenance] = [node.node_id]
        else:
            ids.append(node.node_id)
        if self._writer:
            self._persist_node(node)
        if len(self._nodes) > self._max_nodes:
            self._evict_oldest_nodes()

    def _log_steps(self, node_type: NodeType, op_name: str, inputs: List[Optional[List[int]]],
                   words: List[int]) -> List[int]:
        """One node per element, as log_unary or log_binary would make them one call at a time:
        element i gets a node with inputs[i] and words[i], or NO_NODE where inputs[i] is None.
        The lock is taken once for the whole column."""
        out: List[int] = []
        append = out.append
        nodes, by_word = self._nodes, self._prov_to_nodes
        # Rows of one column step mostly share their word: one int object per distinct word
        # keeps every node from holding an int of its own.
        shared: Dict[int, int] = {}
        with self._dag_lock:
            writer = self._writer
            handover = _StepHandover(self, writer) if writer else None
            for element_inputs, word in zip(inputs, words):
                if element_inputs is None:
                    append(NO_NODE)
                    continue
                word = shared.setdefault(word, word)
                node_id = self._next_node_id
                self._next_node_id = node_id + 1
                # the taint bit, as is_tainted reads it (not overridden here: see _logs_plainly)
                node = DAGNode(node_id, node_type, op_name, element_inputs, word, {}, None, None,
                               None, bool(word >> 29 & 1))
                # what _store_locked does, with the containers at hand
                nodes[node_id] = node
                ids = by_word.get(word)
                if ids is None:
                    by_word[word] = [node_id]
                else:
                    ids.append(node_id)
                if handover is not None:
                    handover.add(node)
                if len(nodes) > self._max_nodes:
                    self._evict_oldest_nodes()
                    if handover is not None:
                        handover.inputs_may_be_gone()
                append(node_id)
            if handover is not None:
                handover.close()
        return out

    def _records_rows(self) -> bool:
        """False when record_row_value is DAGTracker's own and returns at once (no API key):
        callers may then leave out its calls, which would have had no effect."""
        return bool(self._api_key) or type(self).record_row_value is not DAGTracker.record_row_value \
            or "record_row_value" in vars(self)

    def _records_rows_plainly(self) -> bool:
        """True when record_row_value is DAGTracker's own, so that a column's values may be
        recorded in one pass (_record_values) instead of one call per element."""
        return type(self).record_row_value is DAGTracker.record_row_value \
            and "record_row_value" not in vars(self)

    def _logs_plainly(self) -> bool:
        """True when this tracker logs and records row values exactly as DAGTracker does, so
        that a column step may log its nodes, and record its values, in one pass instead of one
        call per element."""
        cls = type(self)
        return (self._records_rows_plainly()
                and cls.combine is ProvenanceTracker.combine
                and cls.update_chain is ProvenanceTracker.update_chain
                and cls.is_tainted is ProvenanceTracker.is_tainted
                and cls.log_binary is DAGTracker.log_binary
                and cls.log_unary is DAGTracker.log_unary
                and cls._create_node is DAGTracker._create_node
                and not {"combine", "update_chain", "is_tainted", "log_binary", "log_unary",
                         "_create_node"} & vars(self).keys())

    def _evict_oldest_nodes(self) -> None:
        """Remove the oldest 10% of non-source nodes to stay under memory bound."""
        evict_count = len(self._nodes) // 10
        if evict_count == 0:
            return
        gone: Dict[int, Set[int]] = {}  # provenance word -> ids evicted in this pass
        evicted = 0
        for node_id in list(self._nodes):
            if evicted >= evict_count:
                break
            node = self._nodes[node_id]
            if node.node_type == NodeType.SOURCE:
                continue
            del self._nodes[node_id]
            gone.setdefault(node.provenance, set()).add(node_id)
            evicted += 1
        # Each word's list is rebuilt once: removing ids one at a time would shift a list of
        # every node sharing the word (all the rows of one column step) once per id.
        for word, ids_gone in gone.items():
            ids = self._prov_to_nodes.get(word)
            if ids is None:
                continue
            kept = [i for i in ids if i not in ids_gone]
            if kept:
                ids[:] = kept
            else:
                del self._prov_to_nodes[word]

    def create_source_node(self, table: str, column: str, provenance: int) -> int:
        _text(table, "table")
        _text(column, "column")
        provenance = _int(provenance, "provenance")
        if not table or not column:
            raise ValueError("table and column must be non-empty strings")
        with self._source_lock:
            if self._dashboard_synced:
                self._start_new_pipeline()
            key = (table, column)
            existing = self._source_nodes.get(key)
            if existing is not None:
                return existing
            pair_id = self.get_id(table, column)
            is_prot = self.is_protected(table, column)
            node_id = self._create_node(NodeType.SOURCE, f"{table}.{column}", [], provenance,
                                        table=table, column=column, pair_id=pair_id,
                                        is_protected=is_prot)
            self._source_nodes[key] = node_id
            return node_id

    def log_unary(self, op_name: str, input_node: int, result_prov: int,
                  metadata: Optional[Dict[str, Any]] = None) -> int:
        return self._create_node(_UNARY, _text(op_name, "op_name"),
                                 [_int(input_node, "input_node")], _int(result_prov, "result_prov"),
                                 metadata=_metadata_arg(metadata))

    def log_binary(self, op_name: str, left_node: int, right_node: int, result_prov: int,
                   metadata: Optional[Dict[str, Any]] = None) -> int:
        return self._create_node(_BINARY, _text(op_name, "op_name"),
                                 [_int(left_node, "left_node"), _int(right_node, "right_node")],
                                 _int(result_prov, "result_prov"), metadata=_metadata_arg(metadata))

    def log_merge(self, left_nodes: List[int], right_nodes: List[int], result_prov: int,
                  merge_type: str = "inner", metadata: Optional[Dict[str, Any]] = None) -> int:
        inputs = _id_list(left_nodes, "left_nodes") + _id_list(right_nodes, "right_nodes")
        meta: Dict[str, Any] = {"merge_type": _text(merge_type, "merge_type")}
        meta.update(_metadata_arg(metadata))
        return self._create_node(NodeType.MERGE, "merge_" + merge_type, inputs,
                                 _int(result_prov, "result_prov"), metadata=meta)

    def log_aggregate(self, op_name: str, input_nodes: List[int], result_prov: int,
                      metadata: Optional[Dict[str, Any]] = None) -> int:
        return self._create_node(NodeType.AGGREGATE, _text(op_name, "op_name"),
                                 _id_list(input_nodes, "input_nodes"),
                                 _int(result_prov, "result_prov"), metadata=_metadata_arg(metadata))

    # -- queries -------------------------------------------------------------------------------

    def get_node(self, node_id: int) -> Optional[DAGNode]:
        return self._nodes.get(_int(node_id, "node_id"))

    def get_nodes_for_provenance(self, provenance: int) -> List[DAGNode]:
        return [self._nodes[i] for i in self._prov_to_nodes.get(_int(provenance, "provenance"), [])]

    def get_dag(self, root_node_id: int) -> ComputationDAG:
        root_node_id = _int(root_node_id, "root_node_id")
        visited: Set[int] = set()
        queue = deque([root_node_id])
        nodes: Dict[int, DAGNode] = {}
        edges: List[DAGEdge] = []
        while queue:
            node_id = queue.popleft()
            if node_id in visited:
                continue
            visited.add(node_id)
            node = self._nodes.get(node_id)
            if node is None:
                continue
            nodes[node_id] = node
            for i, input_id in enumerate(node.inputs):
                edges.append(DAGEdge(source_id=input_id, target_id=node_id, input_index=i))
                if input_id not in visited:
                    queue.append(input_id)
        return ComputationDAG(root_id=root_node_id, nodes=nodes, edges=edges)

    def get_dag_for_provenance(self, provenance: int) -> Optional[ComputationDAG]:
        nodes = self.get_nodes_for_provenance(provenance)
        if not nodes:
            return None
        return self.get_dag(max(n.node_id for n in nodes))

    def dag_stats(self) -> Dict[str, Any]:
        nodes = list(self._nodes.values())
        sources = sum(1 for n in nodes if n.is_source)
        counts: Dict[str, int] = {}
        for n in nodes:
            if not n.is_source:
                counts[n.operation] = counts.get(n.operation, 0) + 1
        return {
            "total_nodes": len(nodes),
            "source_nodes": sources,
            "protected_sources": sum(1 for n in nodes if n.is_protected),
            "operation_nodes": len(nodes) - sources,
            "operation_counts": counts,
            "unique_provenances": len(self._prov_to_nodes),
        }

    # -- context manager -------------------------------------------------------------------------

    def __enter__(self) -> "DAGTracker":
        return self

    def __exit__(self, exc_type: Any, exc_val: Any, exc_tb: Any) -> bool:
        if exc_type is not None:
            # A run ended by an exception is failed: the dashboard record of the flush below and
            # the completion by disable_persistence() both say so.
            self._run_failed = True
        try:
            self.flush()
        except BaseException:
            self._run_failed = True  # its log could not be written
            raise
        finally:
            self.disable_persistence()  # never leaves the writer running or the run open
        return False

    def __del__(self) -> None:
        try:
            self.disable_persistence()
        except Exception:  # noqa: BLE001 - a finalizer must not raise
            pass

    # -- persistence -------------------------------------------------------------------------------

    def enable_persistence(self) -> None:
        """Open the hosted storage, start a pipeline run and the background writer."""
        from tallyra.utilities.persistence import AsyncWriter, HostedStorage, WriterConfig

        self._storage = HostedStorage(api_url=self._service_url, api_key=self._api_key,
                                      tenant_id=self._tenant_id or "default")
        try:
            self._storage.connect()
            self._pipeline_id = self._storage.create_pipeline(
                pipeline_name=self._pipeline_name or "unnamed_pipeline", config=None,
                git_commit=None, tenant_id=self._tenant_id)
            config = WriterConfig(batch_size=100, flush_interval=1.0, queue_size=10000)
            self._writer = AsyncWriter(self._storage, config)
            self._writer.start()
            self._lost_handovers = 0
            self._writer_failed_at_start = _failed_records(self._writer)
            for (table, column), pair_id in self._name_to_id.items():
                self._writer.register_source(pair_id, table, column, self.is_protected(table, column))
        except Exception as e:  # noqa: BLE001 - reported as a warning; the log stays in memory
            if self._writer is not None:
                try:
                    self._writer.stop()
                except Exception:  # noqa: BLE001 - it is dropped either way
                    pass
            self._writer = None
            warnings.warn(f"Persistence initialization failed: {e}\nContinuing in memory-only mode.",
                          UserWarning, stacklevel=2)

    def disable_persistence(self) -> None:
        """Disable persistence and close connections."""
        writer = getattr(self, "_writer", None)
        status = "completed"
        if writer:
            # Buffered row values are written before the writer stops, not dropped with it.
            with self._value_buffer_lock:
                if self._value_buffer:
                    writer.write_row_values(list(self._value_buffer))
                    self._value_buffer.clear()
            writer.stop()  # writes everything queued, then ends the thread
            status = self._run_status(writer)
            self._writer = None
        elif getattr(self, "_run_failed", False):
            status = "failed"
        if getattr(self, "_storage", None):
            if self._pipeline_id is not None:
                self._storage.complete_pipeline(self._pipeline_id, status=status)
            self._storage.disconnect()
            self._storage = None
        self._pipeline_id = None

    def _run_status(self, writer: Any) -> str:
        """"failed" when the current run ended in an exception or lost records on their way to
        storage, else "completed"."""
        if self._run_failed or self._lost_handovers:
            return "failed"
        if writer and _failed_records(writer) > self._writer_failed_at_start:
            return "failed"
        return "completed"

    def _stored_node(self, records: Any, node: DAGNode) -> Any:
        """The persistence record of a node, built by keyword."""
        info = self.decode_full(node.provenance)
        return records.StoredNode(fingerprint=node.provenance, node_type=node.node_type.name,
                                  operation=node.operation, table_name=node.table,
                                  column_name=node.column, pair_id=node.pair_id,
                                  is_protected=node.is_protected, entity_hash=info.entity,
                                  chain_hash=info.chain, metadata=node.metadata,
                                  pipeline_id=self._pipeline_id)

    def _persist_node(self, node: DAGNode) -> None:
        """Hand a new node and its edges to the writer; called with _dag_lock held."""
        try:
            records = _storage_module()
        except ImportError:
            logger.error(_MODULE_MISSING)
            return
        stored = self._stored_node(records, node)
        writer = self._writer
        try:
            writer.write_node(stored)
        except Exception as e:  # noqa: BLE001 - the node stays in memory
            self._lost_handovers += 1
            logger.warning("Failed to persist DAG node %d: %s", node.node_id, e)
        edges = []
        nodes = self._nodes
        for position, input_id in enumerate(node.inputs):
            parent = nodes.get(input_id)
            if parent is not None:  # not evicted
                edges.append(records.StoredEdge(parent_fingerprint=parent.provenance,
                                                child_fingerprint=node.provenance,
                                                input_position=position))
        if edges:
            try:
                writer.write_edges(edges)
            except Exception as e:  # noqa: BLE001 - the node stays in memory
                self._lost_handovers += 1
                logger.warning("Failed to persist DAG edges for node %d: %s", node.node_id, e)

    def record_row_value(self, row_index: int, fingerprint: int, operation: str, value: Any = None,
                         column_name: Optional[str] = None) -> None:
        """Buffer a per-row value for later persistence."""
        row_index = _int(row_index, "row_index")
        fingerprint = _int(fingerprint, "fingerprint")
        if not self._api_key:
            # Without an API key no writer can ever exist to take the values: keeping them would
            # only grow the buffer for the life of the tracker.
            return
        StoredRowValue = _storage_module().StoredRowValue
        if value is None:
            number, text = None, None
        else:
            try:
                number, text = float(value), None
            except (ValueError, TypeError, OverflowError):
                number, text = None, str(value)
        record = StoredRowValue(pipeline_id=self._pipeline_id or 0, row_index=row_index,
                                fingerprint=fingerprint, node_operation=operation, value=number,
                                column_name=column_name, tenant_id=self._tenant_id,
                                text_value=text)
        with self._value_buffer_lock:
            self._value_buffer.append(record)
            if len(self._value_buffer) >= self._value_flush_threshold and self._writer:
                self._writer.write_row_values(list(self._value_buffer))
                self._value_buffer.clear()

    def _record_values(self, operation: str, words: List[int], values: List[Any],
                       column_name: Optional[str] = None, skip_none: bool = False) -> None:
        """What record_row_value(i, words[i], operation, values[i], column_name) does for every
        position i whose value is not NaN (nor None, with skip_none), in one pass; a value that
        cannot be recorded is left out, as the element-wise callers leave it."""
        if not self._api_key:
            return  # record_row_value keeps nothing without a key
        try:
            StoredRowValue = _storage_module().StoredRowValue
        except ImportError:
            return  # each element's record would have failed alike
        pipeline_id, tenant_id = self._pipeline_id or 0, self._tenant_id
        records = []
        append = records.append
        for i, (word, value) in enumerate(zip(words, values)):
            if value is None:
                if skip_none:
                    continue
                number = text = None
            elif type(value) is float:  # the common case, as float() would give it
                if value != value:
                    continue
                number, text = value, None
            else:
                try:
                    if _is_nan(value):
                        continue
                    try:
                        number, text = float(value), None
                    except (ValueError, TypeError, OverflowError):
                        number, text = None, str(value)
                except Exception:  # noqa: BLE001 - this value is not recorded, the others are
                    continue
            append(StoredRowValue(pipeline_id=pipeline_id, row_index=i, fingerprint=word,
                                  node_operation=operation, value=number, column_name=column_name,
                                  tenant_id=tenant_id, text_value=text))
        threshold = self._value_flush_threshold
        with self._value_buffer_lock:
            buffer = self._value_buffer
            writer = self._writer
            if not writer:
                buffer.extend(records)
                return
            # handed over exactly as appending them one at a time would hand them over
            start = 0
            while start < len(records):
                take = max(threshold - len(buffer), 1)
                buffer.extend(records[start:start + take])
                start += take
                if len(buffer) >= threshold:
                    writer.write_row_values(list(buffer))
                    buffer.clear()

    def flush(self, timeout: float = 30.0) -> bool:
        """Write what is buffered and queued, the run's log once, and sync the dashboard once.

        Returns False when the writer still had writes queued at the time-out, or when records
        of this run were lost on their way to storage (the run is then completed as "failed");
        True otherwise.
        """
        if not isinstance(timeout, (int, float)) or isinstance(timeout, bool):
            raise TypeError(f"timeout must be a real number, not {type(timeout).__name__}")
        if not self._writer:
            return True
        with self._value_buffer_lock:
            if self._value_buffer:
                self._writer.write_row_values(list(self._value_buffer))
                self._value_buffer.clear()
        drained = self._writer.flush(timeout=float(timeout))
        if not self._nodes_persisted and self._storage and self._pipeline_id:
            self._persist_dag_to_storage()
            self._nodes_persisted = True
        if not self._dashboard_synced:
            self._sync_to_dashboard()
            self._dashboard_synced = True
        return drained is not False and self._run_status(self._writer) == "completed"

    def get_persistence_stats(self) -> Dict[str, Any]:
        if self._writer:
            stats = self._writer.get_stats()
            if not isinstance(stats, dict):
                raise TypeError(f"writer statistics must be a dict, not {type(stats).__name__}")
            return stats
        return {"nodes_written": getattr(self, "_nodes_written", 0),
                "edges_written": getattr(self, "_edges_written", 0)}

    def _first_node_per_word(self) -> List[DAGNode]:
        """The first node logged for each provenance word, in creation order."""
        kept: Dict[int, DAGNode] = {}
        for node in self._nodes.values():
            kept.setdefault(node.provenance, node)
        return list(kept.values())

    def _resolved_edges(self, fingerprint_map: Any) -> List[Tuple[int, int, int]]:
        """One (parent id, child id, position) per distinct (parent word, child word, position),
        by the storage's ids; edges from evicted inputs or to words the map lacks are left out."""
        seen: Set[Tuple[int, int, int]] = set()
        edges: List[Tuple[int, int, int]] = []
        for node in self._nodes.values():
            for i, input_id in enumerate(node.inputs):
                parent = self._nodes.get(input_id)
                if parent is None:
                    continue
                key = (int(parent.provenance), int(node.provenance), i)
                if key in seen:
                    continue
                seen.add(key)
                parent_id = fingerprint_map.get(key[0])
                child_id = fingerprint_map.get(key[1])
                if parent_id is None or child_id is None:
                    continue
                edges.append((parent_id, child_id, i))
        return edges

    def _persist_dag_to_storage(self) -> None:
        """Persist deduplicated nodes and edges to storage."""
        from tallyra.utilities.persistence.storage import StoredNode

        stored = []
        for node in self._first_node_per_word():
            info = self.decode_full(node.provenance)
            stored.append(StoredNode(
                fingerprint=int(node.provenance), node_type=node.node_type.name,
                operation=node.operation, table_name=node.table, column_name=node.column,
                pair_id=None if node.pair_id is None else int(node.pair_id),
                is_protected=bool(node.is_protected), entity_hash=int(info.entity),
                chain_hash=int(info.chain), metadata=node.metadata, pipeline_id=self._pipeline_id))
        if stored:
            self._storage.store_nodes(stored)
            self._nodes_written = len(stored)
        edges = self._resolved_edges(self._storage.get_fingerprint_node_map(self._pipeline_id))
        if edges:
            self._storage.store_edges_resolved(edges)
            self._edges_written = len(edges)

    def _start_new_pipeline(self) -> None:
        """Start a new pipeline for the next run after a flush/sync cycle."""
        if not self._storage or not self._pipeline_id:
            return
        self._storage.complete_pipeline(self._pipeline_id, status=self._run_status(self._writer))
        self._pipeline_id = self._storage.create_pipeline(
            pipeline_name=self._pipeline_name or "unnamed_pipeline", config=None, git_commit=None,
            tenant_id=self._tenant_id)
        self._dashboard_synced = False
        self._nodes_persisted = False
        self._run_failed = False
        self._lost_handovers = 0
        self._writer_failed_at_start = _failed_records(self._writer)
        self._source_nodes.clear()
        self._nodes_written = 0
        self._edges_written = 0

    # -- dashboard ---------------------------------------------------------------------------------

    def _sync_to_dashboard(self) -> None:
        """Sync pipeline results to dashboard tables via the API."""
        if not self._service_url or not self._api_key:
            return
        from tallyra import _http

        node_count = getattr(self, "_nodes_written", 0)
        edge_count = getattr(self, "_edges_written", 0)
        name = self._pipeline_name
        pipeline = {
            "pipeline_name": name or "unnamed_pipeline",
            "status": self._run_status(self._writer),
            "node_count": node_count,
            "edge_count": edge_count,
            "provenance_pipeline_id": self._pipeline_id,
        }
        model = {"model_id": name or "unnamed_pipeline", "name": name or "Unnamed Pipeline",
                 "version": "1.0", "status": "production", "domain": "credit"}
        protected_node = False
        columns = []
        for node in self._nodes.values():
            if node.is_protected:
                protected_node = True
                if node.table and node.column:
                    columns.append(node.table + "." + node.column)
        fairness = {
            "model_id": model["model_id"],
            "has_disparate_impact": protected_node,
            "protected_attributes": list(set(columns)),
            "details": {"node_count": node_count, "edge_count": edge_count,
                        "protected_sources": list(set(columns))},
        }
        url = _http.check_url(self._service_url.rstrip("/") + "/v1/dashboard/sync")
        body = json.dumps({"pipeline": pipeline, "model": model, "fairness": fairness}).encode("utf-8")
        headers = {"Authorization": "Bearer " + self._api_key, "Content-Type": "application/json"}
        try:
            # ten seconds for the whole exchange; no redirect followed, so the key stays here
            _http.exchange("POST", url, headers, body, 10)
        except Exception as e:  # noqa: BLE001 - the sync is never fatal
            logger.warning("Dashboard sync failed (non-fatal): %s", e)

    # -- bulk route -----------------------------------------------------------------------------

    def persist_to_storage(self, storage: Any, pipeline_id: Optional[int] = None) -> int:
        """Persist all in-memory nodes and edges to storage in bulk.

        Call it after the pipeline completes: all tracking happens in memory during the
        pipeline, so the computation is not slowed by writes. Returns the run id used.
        """
        if pipeline_id is not None:
            pipeline_id = _int(pipeline_id, "pipeline_id")
        from tallyra.utilities.persistence.storage import StoredNode

        created = pipeline_id is None
        if created:
            pipeline_id = int(storage.create_pipeline(self._pipeline_name or "unnamed"))
        try:
            for pair_id, (table, column) in sorted(self._id_to_name.items()):
                storage.register_source(pair_id, table, column,
                                        is_protected=self.is_protected(table, column))
            storage.store_nodes([
                StoredNode(fingerprint=node.provenance, node_type=node.node_type.name,
                           operation=node.operation, table_name=node.table, column_name=node.column,
                           pair_id=node.pair_id, is_protected=node.is_protected,
                           pipeline_id=pipeline_id)
                for node in self._first_node_per_word()])
            storage.store_edges_resolved(
                self._resolved_edges(storage.get_fingerprint_node_map(pipeline_id)))
            storage.complete_pipeline(pipeline_id, "completed")
        except BaseException:
            if created:  # leave no run of ours open: it failed
                try:
                    storage.complete_pipeline(pipeline_id, "failed")
                except Exception:  # noqa: BLE001 - the original error is the one to report
                    pass
            raise
        return pipeline_id

    @staticmethod
    def persist_results(storage: Any, pipeline_id: int, row_keys: Iterable[Any],
                        outputs: Dict[str, "DAGTrackedSeries"], source_df: Optional[pd.DataFrame] = None) -> None:
        """Persist per-row output fingerprints to the pipeline_results table.

        Each result links a business key (an applicant id, say) to the fingerprint of the DAG
        that produced that row's output. With `source_df`, each row's SHA-256 hash is stored
        beside its results, so that the data can be rehashed later and compared.
        """
        pipeline_id = _int(pipeline_id, "pipeline_id")
        if type(outputs) is not dict:
            raise TypeError(f"outputs must be a dict, not {type(outputs).__name__}")
        keys = list(row_keys)
        hashes: List[Optional[str]] = []
        if source_df is not None:
            hashes = [hashlib.sha256(text.encode("utf-8")).hexdigest() if text is not None else None
                      for text in _row_json(source_df, len(keys))]
        texts = [str(key) for key in keys]
        results = []
        for name, series in outputs.items():
            words = np.asarray(series._prov).tolist()
            values = _elements(series.values)
            for i, key in enumerate(texts):
                results.append((key, name, int(words[i]) if i < len(words) else 0,
                                float(values[i]) if i < len(values) else None,
                                hashes[i] if hashes else None))
        storage.store_results(pipeline_id, results)


# ---- DAG-tracked Series -------------------------------------------------------------------------------

def _is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and value != value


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


def _elements(values: Any) -> List[Any]:
    """The values as a list, one Python object per element."""
    return values.tolist() if isinstance(values, np.ndarray) else list(values)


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


def _row_json(df: pd.DataFrame, count: int) -> List[Optional[str]]:
    """df.iloc[i].to_json() for i below `count` (None past the frame's end). Cast to the common
    type of its rows, the frame writes every row exactly so in one call; a frame that cannot be
    written that way is written a row at a time."""
    m = min(count, len(df))
    head = df.iloc[:m]
    try:
        texts = [line for line in head.astype(head.values.dtype).to_json(
            orient="records", lines=True).split("\n") if line]
        if len(texts) != m:
            raise ValueError("one line per row expected")
    except Exception:  # noqa: BLE001 - the row-by-row form is the definition
        texts = [head.iloc[i].to_json() for i in range(m)]
    return texts + [None] * (count - m)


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
