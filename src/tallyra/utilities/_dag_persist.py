"""Persistence of the DAG log: the live route through a background writer, the dashboard
sync, and the bulk route into a caller's storage."""

from __future__ import annotations

import hashlib
import importlib
import json
import logging
import sys
import warnings
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Tuple

import numpy as np
import pandas as pd

from ._dag_records import DAGNode, NodeType
from .korval32 import _int

if TYPE_CHECKING:
    from ._dag_frame import DAGTrackedSeries

logger = logging.getLogger("tallyra.utilities.korval32_dag")


def _is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and value != value


def _elements(values: Any) -> List[Any]:
    """The values as a list, one Python object per element."""
    return values.tolist() if isinstance(values, np.ndarray) else list(values)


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


_CURRENT = object()  # the run of the live route, whatever it is at the time


def _offers(target: Any, operation: str) -> bool:
    """Whether a storage or writer offers an operation beyond those every one offers."""
    return callable(getattr(target, operation, None))


_MODULE_MISSING = ("Persistence module unavailable — provenance data is NOT being saved to storage. "
                   "Install tallyra with persistence extras or check your installation.")


class DAGPersistence:
    """The persistence, dashboard and bulk operations of DAGTracker."""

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
            self._hand_over_log_steps()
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

    def _stored_node(self, records: Any, node: DAGNode, pipeline_id: Any = _CURRENT,
                     full: bool = True) -> Any:
        """The persistence record of a node, built by keyword: all eleven fields on the live
        route; without entity, chain and metadata (`full` False) on the bulk route."""
        fields = dict(fingerprint=int(node.provenance), node_type=node.node_type.name,
                      operation=node.operation, table_name=node.table, column_name=node.column,
                      pair_id=None if node.pair_id is None else int(node.pair_id),
                      is_protected=bool(node.is_protected))
        if full:
            info = self.decode_full(node.provenance)
            fields.update(entity_hash=int(info.entity), chain_hash=int(info.chain),
                          metadata=node.metadata)
        run = self._pipeline_id if pipeline_id is _CURRENT else pipeline_id
        return records.StoredNode(**fields, pipeline_id=run)

    def _hand_over_step(self, step: int, ids: np.ndarray, edge_count: int) -> None:
        """The live route for a column step just logged (`ids` its nodes, `edge_count` their
        inputs): a writer that offers write_step (ours does) takes the step's distinct nodes
        and edges in one call, with the numbers of nodes and edges they stand for; any other
        writer gets what _persist_node gives it, node by node. Called with _dag_lock held."""
        write_step = getattr(self._writer, "write_step", None)
        records = None
        if write_step is not None:
            try:
                records = _storage_module()
            except ImportError:
                write_step = None  # node by node: each reports the missing module
        if write_step is None:
            for node_id in ids.tolist():
                node = self._node_record(node_id)
                if node is not None:
                    self._persist_node(node)
            return
        _, first_ids, edges = self._log.distinct(step, step + 1)
        nodes = [self._stored_node(records, self._node_record(i)) for i in first_ids.tolist()]
        edge_records = [records.StoredEdge(parent_fingerprint=parent, child_fingerprint=child,
                                           input_position=position)
                        for parent, child, position in edges.tolist()]
        try:
            write_step(nodes, edge_records, counts=(len(ids), edge_count))
        except Exception as e:  # noqa: BLE001 - the nodes stay in memory
            self._lost_handovers += len(ids)
            logger.warning("Failed to persist the %d DAG nodes of a column step: %s", len(ids), e)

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
        if _offers(self._writer, "write_log_steps"):
            return  # the values travel in the log's steps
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
        self._hand_over_log_steps()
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

    def _distinct(self) -> Tuple[List[DAGNode], Any]:
        """The first held node of each provenance word, in creation order, and each distinct
        (parent word, child word, input position) over held nodes whose input is held, as an
        (E, 3) array: the deduplicated log, computed by the native log."""
        _words, ids, edges = self._log.distinct(0, -1)
        get = self.get_node
        return [get(node_id) for node_id in ids.tolist()], edges

    @staticmethod
    def _resolved_edges(edges: Any, fingerprint_map: Any) -> List[Tuple[int, int, int]]:
        """(parent id, child id, position) by the storage's ids, edges to words the map lacks
        left out."""
        resolved: List[Tuple[int, int, int]] = []
        get = fingerprint_map.get
        for parent, child, position in np.asarray(edges).tolist():
            parent_id, child_id = get(parent), get(child)
            if parent_id is not None and child_id is not None:
                resolved.append((parent_id, child_id, position))
        return resolved

    def _persist_dag_to_storage(self) -> None:
        """Persist deduplicated nodes and edges to storage."""
        records = _storage_module()
        nodes, edges = self._distinct()
        stored = [self._stored_node(records, node) for node in nodes]
        if stored:
            self._storage.store_nodes(stored)
            self._nodes_written = len(stored)
        resolved = self._resolved_edges(edges, self._storage.get_fingerprint_node_map(self._pipeline_id))
        if resolved:
            self._storage.store_edges_resolved(resolved)
            self._edges_written = len(resolved)

    # -- the log, column-wise ----------------------------------------------------------------------

    def _log_step_records(self, records: Any, pipeline_id: Any, first: int = 0,
                          stop: Optional[int] = None) -> List[Any]:
        """The log's steps first .. stop - 1 as StoredLogStep records of the nodes still held,
        with their notes (values, names, constants, sources' values)."""
        log = self._log
        stop = log.step_count if stop is None else stop
        out = []
        for index in range(first, stop):
            step = log.step(index)
            if step is None:
                continue  # compacted away: all its nodes were evicted
            count, dropped, first_id = step["count"], step["dropped"], step["first_id"]
            if dropped >= count or len(step["words"]) != count:
                continue
            node = self._objects.get(first_id) if count == 1 else None
            if node is not None:  # logged on its own: its own fields
                fields = dict(operation=node.operation, metadata=node.metadata or None,
                              table_name=node.table, column_name=node.column,
                              pair_id=None if node.pair_id is None else int(node.pair_id),
                              is_protected=bool(node.is_protected))
            else:
                meta = self._step_meta.get(index)
                fields = dict(operation=self._ops[step["op"]], metadata=dict(meta) if meta else None,
                              is_protected=bool(step["is_protected"]))
            ragged = step["inputs"] is None
            record = records.log_step(
                step=index, first_id=first_id, count=count,
                node_type=NodeType(step["kind"]).name, words=step["words"],
                inputs=None if ragged else step["inputs"],
                offsets=step["offsets"] if ragged else None, flat=step["flat"] if ragged else None,
                notes=self._notes.get(index), pipeline_id=pipeline_id, **fields)
            if dropped:
                record = record.part(dropped, count)
                record.dropped = dropped
            out.append(record)
        return out

    def _hand_over_log_steps(self) -> bool:
        """Hands the steps logged since the last hand-over, with their values, to a writer that
        takes them (ours: write_log_steps); the run's row values then travel in the steps. A
        hand-over that raises fails the run. True when steps were handed over."""
        writer = self._writer
        if not writer or not _offers(writer, "write_log_steps") or not self._pipeline_id:
            return False
        first, stop = self._steps_handed, self._log.step_count
        if stop <= first:
            return False
        self._steps_handed = stop
        try:
            steps = self._log_step_records(_storage_module(), self._pipeline_id, first, stop)
            if steps:
                writer.write_log_steps(steps)
                return True
        except Exception as e:  # noqa: BLE001 - the log stays in memory; the run is failed
            self._lost_handovers += 1
            logger.warning("Failed to persist the DAG log's steps %d to %d: %s", first, stop - 1, e)
        return False

    def _start_new_pipeline(self) -> None:
        """Start a new pipeline for the next run after a flush/sync cycle."""
        if not self._storage or not self._pipeline_id:
            return
        if self._hand_over_log_steps():  # what the old run logged since its last flush
            self._writer.flush(timeout=30.0)  # written before the run is completed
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
        # Any held node flagged, by the log's count; only nodes logged one at a time (sources
        # among them) carry a table and column, so only they are walked.
        protected_node = self._log.stats()[2] > 0
        columns = [node.table + "." + node.column for node in list(self._objects.values())
                   if node.is_protected and node.table and node.column]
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
        pipeline, so the computation is not slowed by writes. Returns the run id used. A
        storage that offers store_log_steps also gets the log itself, column step by column
        step with each step's values, before the run is completed.
        """
        if pipeline_id is not None:
            pipeline_id = _int(pipeline_id, "pipeline_id")
        records = _storage_module()

        created = pipeline_id is None
        if created:
            pipeline_id = int(storage.create_pipeline(self._pipeline_name or "unnamed"))
        try:
            for pair_id, (table, column) in sorted(self._id_to_name.items()):
                storage.register_source(pair_id, table, column,
                                        is_protected=self.is_protected(table, column))
            nodes, edges = self._distinct()
            storage.store_nodes([self._stored_node(records, node, pipeline_id, full=False)
                                 for node in nodes])
            storage.store_edges_resolved(
                self._resolved_edges(edges, storage.get_fingerprint_node_map(pipeline_id)))
            if _offers(storage, "store_log_steps") and hasattr(records, "log_step"):
                # the log itself, so that the storage can rebuild one row's derivation
                storage.store_log_steps(pipeline_id, self._log_step_records(records, pipeline_id))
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
        beside its results, so that the data can be rehashed later and compared. A storage that
        offers store_result_nodes also gets the id of each result's node and the scalar steps
        after it, from which it can rebuild that row's derivation.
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
        linked = _offers(storage, "store_result_nodes")
        nodes: List[Tuple[Optional[int], Tuple[Any, ...]]] = []
        for name, series in outputs.items():
            words = np.asarray(series._prov).tolist()
            values = _elements(series.values)
            for i, key in enumerate(texts):
                results.append((key, name, int(words[i]) if i < len(words) else 0,
                                float(values[i]) if i < len(values) else None,
                                hashes[i] if hashes else None))
            if linked:
                # each row's result node, and the scalar steps applied after it
                ids = np.asarray(getattr(series, "_node_ids", ()), dtype=np.int64).tolist()
                scalars = tuple(getattr(series, "_scalars", None) or ())
                nodes += [(ids[i] if i < len(ids) and ids[i] >= 0 else None, scalars)
                          for i in range(len(texts))]
        if linked:
            storage.store_result_nodes(pipeline_id, results, nodes)
        else:
            storage.store_results(pipeline_id, results)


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
