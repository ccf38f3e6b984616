"""AsyncWriter: a background thread that batches queued writes to a storage."""

from __future__ import annotations

import logging
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, Deque, Dict, List, Optional, Sequence, Set, Tuple

from .storage import StoredEdge, StoredLogStep, StoredNode, StoredRowValue

logger = logging.getLogger(__name__)

# What the storage is called with for each kind of record.
_KINDS = {"nodes": "store_nodes", "edges": "store_edges", "row_values": "store_row_values",
          "log_steps": "store_log_steps"}


@dataclass
class WriterConfig:
    """batch_size: records that make a batch worth writing at once; flush_interval: seconds
    after which whatever is waiting is written anyway; queue_size: records that may wait before
    a producer has to wait for room."""

    batch_size: int = 100
    flush_interval: float = 1.0
    queue_size: int = 10000


def _node_key(node: StoredNode) -> Tuple[Any, int]:
    return (node.pipeline_id, node.fingerprint)


def _edge_key(edge: StoredEdge) -> Tuple[Any, int, int, int]:
    return (edge.pipeline_id, edge.parent_fingerprint, edge.child_fingerprint, edge.input_position)


_KEYS = {"nodes": _node_key, "edges": _edge_key}


class AsyncWriter:
    """Queues writes and hands them to `storage` from a thread of its own.

    The write_* and register_source calls only queue and return at once while the queue has
    room; when it is full they wait for room, so nothing is dropped. A storage write that fails
    (whatever it raises) is logged and counted, and its records are tried once more within the
    flush interval or at the next flush, whichever comes first; if that fails too they are
    counted as failed, and the next `flush()` returns False.

    A run keeps one node per fingerprint and one edge per (parent, child, position), as the
    storages do: a node or edge equal in those to one already written for its run is counted as
    received and not written again.
    """

    heartbeat_interval = 60.0  # seconds without a write after which the storage hears from us

    def __init__(self, storage: Any, config: Optional[WriterConfig] = None) -> None:
        self._storage = storage
        self._config = config or WriterConfig()
        self._cond = threading.Condition(threading.Lock())
        self._queue: Deque[Tuple[str, Any, int]] = deque()  # (kind, payload, records)
        self._waiting = 0  # records accepted and not yet written or failed
        self._in_queue = 0  # of those, the records still in the queue
        self._thread: Optional[threading.Thread] = None
        self._stopping = False
        self._run_of_last_node: Optional[int] = None
        # touched by the writing thread only (or by the caller's thread when no thread runs)
        self._pending: Dict[str, List[Any]] = {kind: [] for kind in _KINDS}
        self._retry: List[Tuple[str, List[Any]]] = []
        # under the lock: keys of the nodes and edges written for their run, and of those on
        # their way (accepted, not yet written or failed)
        self._written: Dict[str, Set[Any]] = {"nodes": set(), "edges": set()}
        self._in_flight: Dict[str, Set[Any]] = {"nodes": set(), "edges": set()}
        self._failed_reported = 0  # records failed for good at the end of the last flush
        self._last_activity = time.monotonic()  # of the last write or heartbeat
        self._stats = {"queued": 0, "nodes_received": 0, "edges_received": 0, "nodes_written": 0,
                       "edges_written": 0, "row_values_written": 0, "sources_written": 0,
                       "log_steps_written": 0,
                       "duplicates": 0, "failed": 0, "failed_writes": 0, "batches": 0}

    # -- producer side ----------------------------------------------------------------------------

    def start(self) -> None:
        with self._cond:
            if self._thread is not None and self._thread.is_alive():
                return
            self._stopping = False
            self._thread = threading.Thread(target=self._run, name="tallyra-writer", daemon=True)
            self._thread.start()

    def register_source(self, pair_id: int, table: str, column: str, is_protected: bool) -> None:
        self._put("source", (pair_id, table, column, bool(is_protected)), 1)

    def write_node(self, node: StoredNode) -> None:
        self._run_of_last_node = node.pipeline_id
        self._offer("nodes", (node,))

    def write_edges(self, edges: Sequence[StoredEdge]) -> None:
        # An edge without a run belongs to the run of its child, the node written before it.
        for edge in edges:
            if edge.pipeline_id is None:
                edge.pipeline_id = self._run_of_last_node
        self._offer("edges", edges)

    def write_step(self, nodes: Sequence[StoredNode], edges: Sequence[StoredEdge],
                   counts: Optional[Tuple[int, int]] = None) -> None:
        """Queues the nodes of one column step and their edges in one hand-over: what
        write_node for each node, each followed by write_edges for its edges, would queue.
        Equal records may be one object, or be given once with `counts`, the numbers of nodes
        and edges the step stands for; edges without a run take the run of the nodes."""
        if nodes:
            self._run_of_last_node = nodes[-1].pipeline_id
        # The rows of a step share their records: each object is looked at once (dict made in C).
        distinct_edges = dict(zip(map(id, edges), edges)).values()
        for edge in distinct_edges:
            if edge.pipeline_id is None:
                edge.pipeline_id = self._run_of_last_node
        node_count, edge_count = counts if counts is not None else (len(nodes), len(edges))
        self._offer("nodes", dict(zip(map(id, nodes), nodes)).values(), node_count)
        self._offer("edges", distinct_edges, edge_count)

    def write_row_values(self, values: Sequence[StoredRowValue]) -> None:
        self._put("row_values", values, len(values))

    def write_log_steps(self, steps: Sequence[StoredLogStep]) -> None:
        """Queues column steps of the log (each with its run) for the storage's
        store_log_steps; a step counts as one record, whatever its nodes."""
        if steps:
            self._put("log_steps", list(steps), len(steps))

    def _offer(self, kind: str, records: Any, received: Optional[int] = None) -> None:
        """Queues the nodes or edges that their run has neither written nor has on the way;
        the others are counted as received and done."""
        key_of = _KEYS[kind]
        keys = [key_of(record) for record in records]
        with self._cond:
            written, in_flight = self._written[kind], self._in_flight[kind]
            fresh = []
            for key, record in zip(keys, records):
                if key not in written and key not in in_flight:
                    in_flight.add(key)
                    fresh.append(record)
            received = len(keys) if received is None else received
            self._stats[f"{kind}_received"] += received
            self._stats["duplicates"] += received - len(fresh)
            if fresh:
                self._put_locked(kind, fresh, len(fresh))

    def _put(self, kind: str, payload: Any, records: int) -> None:
        with self._cond:
            self._put_locked(kind, payload, records)

    def _put_locked(self, kind: str, payload: Any, records: int) -> None:
        # Wait for room, but never for a queue that nobody empties. An item larger than the
        # whole queue waits only until the writing side has taken everything before it.
        limit = self._config.queue_size
        while self._waiting and self._waiting + records > limit and self._alive():
            if records > limit and not self._queue:
                break
            self._cond.notify_all()  # the writing side makes the room
            self._cond.wait(0.1)
        self._queue.append((kind, payload, records))
        self._waiting += records
        self._in_queue += records
        # The writing side is woken for a batch's worth, not for every record: waking it
        # per record would hand the interpreter lock back and forth with the producer.
        if self._in_queue >= self._config.batch_size:
            self._cond.notify_all()

    def _alive(self) -> bool:
        return self._thread is not None and self._thread.is_alive() and not self._stopping

    def flush(self, timeout: float = 30.0) -> bool:
        """Waits until everything queued before this call has been written (or has failed), or
        until `timeout` seconds have passed. True when it was all written in time and no record
        failed for good since the previous flush; False otherwise."""
        done = threading.Event()
        with self._cond:
            running = self._thread is not None and self._thread.is_alive()
            self._queue.append(("flush", done, 0))
            self._cond.notify_all()
        if not running:  # nobody else would do it
            self._step_guarded(final=True)
        drained = done.wait(timeout)
        with self._cond:
            failed = self._stats["failed"]
            new_failures = failed != self._failed_reported
            self._failed_reported = failed
        return drained and not new_failures

    def stop(self, timeout: Optional[float] = None) -> None:
        """Writes everything queued, then ends the writing thread."""
        with self._cond:
            thread = self._thread
            self._stopping = True
            self._queue.append(("flush", threading.Event(), 0))
            self._cond.notify_all()
        if thread is not None and thread.is_alive():
            thread.join(timeout)
        else:
            self._step_guarded(final=True)

    def failed_records(self) -> int:
        """Records that failed for good since the writer was made."""
        with self._cond:
            return self._stats["failed"]

    def get_stats(self) -> Dict[str, int]:
        with self._cond:
            stats = dict(self._stats)
            stats["queued"] = self._waiting
            return stats

    # -- writing side ------------------------------------------------------------------------------

    def _run(self) -> None:
        interval = self._config.flush_interval
        next_due = time.monotonic() + interval  # when waiting partial batches are written anyway
        while True:
            with self._cond:
                while not self._queue and not self._stopping:
                    left = next_due - time.monotonic()
                    if left <= 0:
                        break
                    self._cond.wait(left)
                stopping = self._stopping and not self._queue
            due = time.monotonic() >= next_due
            self._step_guarded(final=stopping or due)
            if due:
                next_due = time.monotonic() + interval
                self._heartbeat()
            if stopping:
                with self._cond:
                    if not self._queue:
                        return

    def _heartbeat(self) -> None:
        """Tells a storage that can hear it that its runs are alive, when nothing was written
        for a while: a reader elsewhere judges a run by its last activity."""
        beat = getattr(self._storage, "heartbeat", None)
        if beat is None or time.monotonic() - self._last_activity < self.heartbeat_interval:
            return
        self._last_activity = time.monotonic()
        try:
            beat()
        except BaseException as e:  # noqa: BLE001 - nothing is lost by a missed heartbeat
            logger.warning("The storage's heartbeat failed: %r", e)

    def _step_guarded(self, final: bool) -> None:
        """A step that cannot end the writing thread: should anything escape it, the records it
        held are counted as failed, so that no flush waits for them and no count hides them."""
        items: Deque[Tuple[str, Any, int]] = deque()
        try:
            self._step(final, items)
        except BaseException as e:  # noqa: BLE001 - the thread must outlive any error
            for kind in _KINDS:
                self._pending[kind] = []
            self._retry = []
            with self._cond:
                for keys in self._in_flight.values():
                    keys.clear()
                # Whatever was accepted and is not still in the queue was held here.
                lost = self._waiting - self._in_queue
                self._stats["failed"] += lost
                self._release(lost)
            logger.error("The writer lost %d records to an unexpected error: %r", lost, e)
            for kind, payload, _records in items:
                if kind == "flush":
                    payload.set()

    def _step(self, final: bool, items: Deque[Tuple[str, Any, int]]) -> None:
        """Takes what is queued and writes full batches; on a flush marker, or when `final`,
        writes everything and tries the failed batches once more. `items` receives what was
        taken from the queue and is emptied as it is handled."""
        with self._cond:
            items.extend(self._queue)
            self._queue.clear()
            self._in_queue = 0
            self._cond.notify_all()  # a producer may wait for an empty queue
        while items:
            kind, payload, records = items[0]
            if kind == "flush":
                self._write_all()
                self._retry_failed()
                payload.set()
            elif kind == "source":
                self._write("sources", [payload])
            else:
                self._pending[kind].extend(payload)
            items.popleft()
        for kind, pending in self._pending.items():
            if final or len(pending) >= self._config.batch_size:
                self._write_pending(kind)
        if final:
            self._retry_failed()

    def _write_all(self) -> None:
        for kind in _KINDS:
            self._write_pending(kind)

    def _write_pending(self, kind: str) -> None:
        records = self._pending[kind]
        if records:
            self._pending[kind] = []
            self._write(kind, records)

    def _write(self, kind: str, records: List[Any], retrying: bool = False) -> bool:
        try:
            if kind == "sources":
                for pair_id, table, column, protected in records:
                    self._storage.register_source(pair_id, table, column, is_protected=protected)
            elif kind == "log_steps":
                by_run: Dict[Any, List[StoredLogStep]] = {}
                for step in records:
                    by_run.setdefault(step.pipeline_id, []).append(step)
                for run, steps in by_run.items():
                    self._storage.store_log_steps(run, steps)
            else:
                getattr(self._storage, _KINDS[kind])(records)
        except BaseException as e:  # noqa: BLE001 - counted, retried once, never lost silently
            with self._cond:
                self._stats["failed_writes"] += 1
                if retrying:
                    self._stats["failed"] += len(records)
                    self._release(len(records))
            if retrying:
                self._settle(kind, records, written=False)
                logger.error("Writing %d %s failed again; they are dropped: %r", len(records), kind, e)
            else:
                logger.warning("Writing %d %s failed; they will be tried again at the next flush: %r",
                               len(records), kind, e)
                self._retry.append((kind, records))
            return False
        self._settle(kind, records, written=True)
        self._last_activity = time.monotonic()
        with self._cond:
            self._stats[f"{kind}_written"] += len(records)
            self._stats["batches"] += 1
            self._release(len(records))
        return True

    def _settle(self, kind: str, records: List[Any], written: bool) -> None:
        """Nodes and edges leave the in-flight set; written ones are remembered, so that their
        run does not write them again, and dropped ones may be written by a later record."""
        key_of = _KEYS.get(kind)
        if key_of is None:
            return
        keys = [key_of(record) for record in records]
        with self._cond:
            self._in_flight[kind].difference_update(keys)
            if written:
                self._written[kind].update(keys)

    def _retry_failed(self) -> None:
        retry, self._retry = self._retry, []
        for kind, records in retry:
            self._write(kind, records, retrying=True)

    def _release(self, records: int) -> None:
        """Called with the lock held: these records are done, and their room is free again."""
        self._waiting -= records
        self._cond.notify_all()
