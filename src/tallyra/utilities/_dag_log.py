"""The DAG tracker's log: node creation, eviction, and the queries that rebuild graphs."""

from __future__ import annotations

import logging
import threading
from collections import deque
from typing import Any, Dict, List, Optional, Set, Tuple

from ._dag_persist import DAGPersistence, _StepHandover
from ._dag_records import ComputationDAG, DAGEdge, DAGNode, NodeType
from .korval32 import ProvenanceTracker, _int, _text

logger = logging.getLogger("tallyra.utilities.korval32_dag")

NO_NODE = -1  # node ids are never negative: -1 marks an element that no node produced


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



class DAGTracker(DAGPersistence, ProvenanceTracker):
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
