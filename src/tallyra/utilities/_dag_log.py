"""The DAG tracker's log: node creation, eviction, and the queries that rebuild graphs."""

from __future__ import annotations

import logging
import threading
from collections.abc import Mapping as _MappingBase
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from tallyra._korval32 import NodeLog

from ._dag_persist import DAGPersistence
from ._dag_records import ComputationDAG, DAGEdge, DAGNode, NodeType, StepNotes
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


_UNARY, _BINARY = NodeType.UNARY, NodeType.BINARY


def _node_key(node_id: Any) -> Optional[int]:
    """An id as the log takes it (a Python or NumPy integer that fits in 64 bits), or None."""
    if isinstance(node_id, np.integer):
        node_id = int(node_id)
    elif not isinstance(node_id, int) or isinstance(node_id, bool):
        return None
    return node_id if -2**63 <= node_id < 2**63 else None


def _node_rows(values: Any, made: Optional[np.ndarray], copy: bool = False) -> np.ndarray:
    """The entries of the rows that got nodes (all rows when `made` is None)."""
    values = np.asarray(values)
    if made is not None:
        return values[made]
    return values.copy() if copy else values


class _NodeMap(_MappingBase):
    """The log's held nodes by id, oldest first, as DAGNode records."""

    __slots__ = ("_tracker",)

    def __init__(self, tracker: "DAGTracker") -> None:
        self._tracker = tracker

    def __getitem__(self, node_id: int) -> DAGNode:
        node = self._tracker._node_record(node_id)
        if node is None:
            raise KeyError(node_id)
        return node

    def get(self, node_id: Any, default: Any = None) -> Any:
        node = self._tracker._node_record(node_id)
        return default if node is None else node

    def __contains__(self, node_id: Any) -> bool:
        key = _node_key(node_id)
        return key is not None and self._tracker._log.holds(key)

    def __len__(self) -> int:
        return self._tracker._log.held

    def __iter__(self) -> Iterator[int]:
        for start, stop in self._tracker._log.held_spans().tolist():
            yield from range(start, stop)

    def __repr__(self) -> str:
        return f"<{len(self)} DAG nodes>"


class _WordMap(_MappingBase):
    """The held nodes' ids by provenance word, each list oldest first."""

    __slots__ = ("_tracker",)

    def __init__(self, tracker: "DAGTracker") -> None:
        self._tracker = tracker

    def __getitem__(self, word: int) -> List[int]:
        ids = self._tracker._log.ids_with_word(word) if isinstance(word, int) and 0 <= word < 2**32 else ()
        if not len(ids):
            raise KeyError(word)
        return ids.tolist()

    def __contains__(self, word: Any) -> bool:
        try:
            self[word]
        except KeyError:
            return False
        return True

    def __len__(self) -> int:
        return self._tracker._log.stats()[3]

    def __iter__(self) -> Iterator[int]:
        return iter(self._tracker._log.distinct()[0].tolist())

    def __repr__(self) -> str:
        return f"<{len(self)} provenance words>"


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
        # The log itself, column-wise in the native core; `_nodes` and `_prov_to_nodes` present
        # it as the mappings of DAGNode records that callers read.
        self._log = NodeLog()
        self._nodes: Mapping[int, DAGNode] = _NodeMap(self)
        self._ops: List[str] = []  # operation names, by the number the log stores
        self._op_numbers: Dict[str, int] = {}
        # nodes logged one at a time keep their own records (the caller's inputs list and
        # metadata); a column step's nodes are made from the log when read
        self._objects: Dict[int, DAGNode] = {}
        # per column step: the metadata its nodes share, its span of ids, and its notes
        self._step_meta: Dict[int, Dict[str, Any]] = {}
        self._step_spans: Dict[int, Tuple[int, int]] = {}
        self._notes: Dict[int, StepNotes] = {}
        self._keep_values = True  # keep each step's values beside the log, for explanations
        # source node -> (the wrapped frame's index, a copy of the column's values)
        self._source_columns: Dict[int, Tuple[Any, np.ndarray]] = {}
        self._steps_handed = 0  # the live route: steps given to the writer so far
        self._value_buffer: List[Any] = []
        self._value_buffer_lock = threading.Lock()
        self._value_flush_threshold = 5000
        self._nodes_persisted = False
        # The bound on held nodes: 24 bytes a node at most in the log, so the default holds
        # in about 240 MB what half a million Python node objects used to take.
        self._max_nodes = 10_000_000
        self._prov_to_nodes: Mapping[int, List[int]] = _WordMap(self)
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

    @property
    def _next_node_id(self) -> int:
        return self._log.next_id

    def _op_number(self, operation: str) -> int:
        number = self._op_numbers.get(operation)
        if number is None:
            number = self._op_numbers[operation] = len(self._ops)
            self._ops.append(operation)
        return number

    def _node_record(self, node_id: Any) -> Optional[DAGNode]:
        """The held node with that id as a DAGNode: the record of a node logged one at a time,
        or one made from its column step; None when no such node is held."""
        node_id = _node_key(node_id)
        if node_id is None:
            return None
        node = self._objects.get(node_id)
        found = self._log.node(node_id) if node_id >= 0 else None
        if found is None:
            return None
        if node is not None:
            return node
        kind, op, word, inputs, flagged, step, _ = found
        meta = self._step_meta.get(step)
        # flagged: the step was logged protected, or the word's taint bit is set
        return DAGNode(node_id, NodeType(kind), self._ops[op], inputs, word,
                       dict(meta) if meta else {}, None, None, None, bool(flagged))

    def _create_node(self, node_type: NodeType, operation: str, inputs: List[int], provenance: int,
                     **kwargs: Any) -> int:
        with self._dag_lock:
            node_id = self._log.next_id
            node = DAGNode(node_id, node_type, operation, inputs, provenance, **kwargs)
            # Every node derived from protected data is flagged, not only protected sources.
            if not node.is_protected and provenance and self.is_tainted(provenance):
                node.is_protected = True
            # added unbounded: the node is held and handed over before the bound is applied
            self._log.add_node(node_type.value, self._op_number(operation), provenance, inputs,
                               2**62, bool(node.is_protected))
            self._objects[node_id] = node
            try:
                if self._writer:
                    self._persist_node(node)
            finally:
                if self._log.held > self._max_nodes:
                    self._evict_oldest_nodes()
        return node_id

    def _log_column(self, node_type: NodeType, op_name: str, words: np.ndarray,
                    inputs: Sequence[np.ndarray], values: Any = None,
                    notes: Optional[StepNotes] = None,
                    metadata: Optional[Dict[str, Any]] = None) -> np.ndarray:
        """One column step: row i gets a node of `op_name` with the i-th id of each input and
        the word words[i], unless one of those ids is negative (then NO_NODE). Ids go to the
        rows in order, as one log_unary or log_binary call per row would hand them out, and
        the bound applies node by node. Returns the rows' node ids."""
        words = np.ascontiguousarray(words, dtype=np.uint32)
        inputs = [np.ascontiguousarray(i, dtype=np.int64) for i in inputs]
        with self._dag_lock:
            dropped = self._log.evicted
            created, ids = self._log.add_step(node_type.value, self._op_number(op_name), words,
                                              inputs, self._max_nodes)
            if created:
                made = ids >= 0 if created < len(ids) else None
                self._keep_step(ids, created, made, values, notes, metadata)
                if self._writer:
                    self._hand_over_step(self._log.step_count - 1,
                                         ids[made] if made is not None else ids,
                                         created * len(inputs))
            if self._log.evicted != dropped:
                self._forget_dropped()
        return ids

    def _log_ragged(self, node_type: NodeType, op_name: str, words: np.ndarray,
                    offsets: np.ndarray, flat: np.ndarray, values: Any = None,
                    notes: Optional[StepNotes] = None,
                    metadata: Optional[Dict[str, Any]] = None) -> np.ndarray:
        """A column step whose node j has the inputs flat[offsets[j]:offsets[j + 1]]: every
        one of its nodes is made, in order. Returns their ids."""
        words = np.ascontiguousarray(words, dtype=np.uint32)
        m = len(words)
        if not m:
            return np.empty(0, dtype=np.int64)
        with self._dag_lock:
            dropped = self._log.evicted
            first = self._log.add_ragged(node_type.value, self._op_number(op_name), words,
                                         np.ascontiguousarray(offsets, dtype=np.int64),
                                         np.ascontiguousarray(flat, dtype=np.int64),
                                         self._max_nodes)
            ids = np.arange(first, first + m, dtype=np.int64)
            self._keep_step(ids, m, None, values, notes, metadata)
            if self._writer:
                self._hand_over_step(self._log.step_count - 1, ids, len(flat))
            if self._log.evicted != dropped:
                self._forget_dropped()
        return ids

    def _keep_step(self, ids: np.ndarray, created: int, made: Optional[np.ndarray], values: Any,
                   notes: Optional[StepNotes], metadata: Optional[Dict[str, Any]]) -> None:
        """Notes, values and shared metadata of the step just logged; the caller holds the lock."""
        step = self._log.step_count - 1
        first = int(ids[made][0]) if made is not None else int(ids[0])
        self._step_spans[step] = (first, created)
        if metadata:
            self._step_meta[step] = metadata
        if not self._keep_values:
            if notes is not None:
                notes.values, notes.source_values = None, ()
        elif values is not None:
            notes = notes if notes is not None else StepNotes()
            # a copy: the caller's array may change later, the log's record may not
            notes.values = _node_rows(values, made, copy=True)
        if notes is not None:
            notes.source_values = tuple(None if v is None else _node_rows(v, made)
                                        for v in notes.source_values)
            self._notes[step] = notes

    def _forget_dropped(self) -> None:
        """After an eviction: records kept beside the log for nodes it no longer holds go."""
        holds = self._log.holds
        for node_id in [i for i, n in self._objects.items() if not holds(i)]:
            del self._objects[node_id]
        for step, (first, count) in list(self._step_spans.items()):
            if not holds(first + count - 1):  # a step's nodes are dropped oldest first
                del self._step_spans[step]
                self._step_meta.pop(step, None)
                self._notes.pop(step, None)

    def _values_of(self, node_ids: np.ndarray) -> Optional[np.ndarray]:
        """Each row's node's kept value, when every row has a node of one column step whose
        values the log kept; None otherwise."""
        if not len(node_ids) or not self._keep_values:
            return None
        low, high = int(node_ids.min()), int(node_ids.max())
        if low < 0:
            return None
        first, last = self._log.node(low), self._log.node(high)
        if first is None or last is None or first[5] != last[5]:
            return None
        notes = self._notes.get(first[5])
        if notes is None or notes.values is None:
            return None
        return notes.values[node_ids - self._step_spans[first[5]][0]]

    def _note_values(self, node_ids: np.ndarray, values: Any) -> None:
        """Keep the values of a column step logged without them (a groupby's aggregates, whose
        values pandas computes after their nodes): row i's value is its node's."""
        if not self._keep_values:
            return
        made = node_ids >= 0
        held = node_ids[made]
        if not len(held):
            return
        first = self._log.node(int(held[0]))
        if first is None or first[5] not in self._step_spans:
            return
        start, count = self._step_spans[first[5]]
        # only when the rows hold the step's nodes once each, in order
        if len(held) != count or held[0] != start or (np.diff(held) != 1).any():
            return
        notes = self._notes.setdefault(first[5], StepNotes())
        notes.values = np.array(np.asarray(values)[made], copy=True)

    def _name_step(self, node_ids: np.ndarray, name: str) -> None:
        """Note that a column step's values were stored under `name` in a frame: when every
        row's node comes from one column step."""
        held = node_ids[node_ids >= 0] if len(node_ids) else node_ids
        if not len(held):
            return
        first, last = self._log.node(int(held.min())), self._log.node(int(held.max()))
        if first is None or last is None or first[5] != last[5] or first[5] not in self._step_spans:
            return
        notes = self._notes.setdefault(first[5], StepNotes())
        if name not in notes.names:
            notes.names.append(name)

    def _notes_for(self, node_id: int) -> Optional[Tuple[StepNotes, int]]:
        """The notes of the column step that made the node, and the node's place in it."""
        found = self._log.node(node_id)
        if found is None:
            return None
        notes = self._notes.get(found[5])
        return None if notes is None else (notes, found[6])

    def _logs_plainly(self) -> bool:
        """True when this tracker logs exactly as DAGTracker does, so that a column step may log
        its nodes, and record its values, in one pass instead of one call per element."""
        cls = type(self)
        return (self._records_rows_plainly()
                and cls.combine is ProvenanceTracker.combine
                and cls.update_chain is ProvenanceTracker.update_chain
                and cls.is_tainted is ProvenanceTracker.is_tainted
                and cls.log_binary is DAGTracker.log_binary
                and cls.log_unary is DAGTracker.log_unary
                and cls.log_merge is DAGTracker.log_merge
                and cls.log_aggregate is DAGTracker.log_aggregate
                and cls._create_node is DAGTracker._create_node
                and not {"combine", "update_chain", "is_tainted", "log_binary", "log_unary",
                         "log_merge", "log_aggregate", "_create_node"} & vars(self).keys())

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

    def _evict_oldest_nodes(self) -> None:
        """Remove the oldest 10% of non-source nodes to stay under memory bound."""
        if self._log.evict_pass():
            self._forget_dropped()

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
        return self._node_record(_int(node_id, "node_id"))

    def get_nodes_for_provenance(self, provenance: int) -> List[DAGNode]:
        provenance = _int(provenance, "provenance")
        if not 0 <= provenance < 2**32:
            return []
        record = self._node_record
        return [record(i) for i in self._log.ids_with_word(provenance).tolist()]

    def get_dag(self, root_node_id: int) -> ComputationDAG:
        root_node_id = _int(root_node_id, "root_node_id")
        found, edges = self._log.ancestors(root_node_id) if -2**63 <= root_node_id < 2**63 \
            else (np.empty(0, np.int64), np.empty((0, 3), np.int64))
        record = self._node_record
        nodes = {node_id: record(node_id) for node_id in found.tolist()}
        return ComputationDAG(root_id=root_node_id, nodes=nodes,
                              edges=[DAGEdge(s, t, i) for s, t, i in edges.tolist()])

    def get_dag_for_provenance(self, provenance: int) -> Optional[ComputationDAG]:
        provenance = _int(provenance, "provenance")
        ids = self._log.ids_with_word(provenance) if 0 <= provenance < 2**32 else ()
        if not len(ids):
            return None
        return self.get_dag(int(ids[-1]))

    def dag_stats(self) -> Dict[str, Any]:
        held, sources, flagged, unique_words, op_counts = self._log.stats()
        counts: Dict[str, int] = {}
        for op, count in op_counts:
            name = self._ops[op]
            counts[name] = counts.get(name, 0) + count
        return {
            "total_nodes": held,
            "source_nodes": sources,
            "protected_sources": flagged,
            "operation_nodes": held - sources,
            "operation_counts": counts,
            "unique_provenances": unique_words,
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
