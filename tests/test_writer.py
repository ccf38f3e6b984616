"""AsyncWriter: batching on its own thread, back-pressure, retries, flush and stop."""

import logging
import threading
import time

import pytest

from tallyra.utilities.persistence import AsyncWriter, SQLiteStorage, WriterConfig
from tallyra.utilities.persistence.storage import StoredEdge, StoredNode, StoredRowValue


class Slow(SQLiteStorage):
    """Takes its time over every write."""

    def __init__(self, delay):
        super().__init__(":memory:")
        self.delay = delay
        self.calls = []

    def store_row_values(self, values):
        self.calls.append(len(values))
        time.sleep(self.delay)
        super().store_row_values(values)


class Failing(SQLiteStorage):
    """Fails its first `failures` writes of one kind (row values unless told otherwise)."""

    def __init__(self, failures, kind="store_row_values"):
        super().__init__(":memory:")
        self.failures = failures
        write = getattr(self, kind)

        def failing(records):
            if self.failures > 0:
                self.failures -= 1
                raise OSError("disk unavailable")
            write(records)

        setattr(self, kind, failing)


def values(n, run=1, start=0):
    return [StoredRowValue(run, start + i, 7, "op", float(i)) for i in range(n)]


@pytest.fixture
def storage():
    s = SQLiteStorage(":memory:")
    s.connect()
    s.create_pipeline("r")
    yield s
    s.disconnect()


def test_writes_every_kind_and_counts_it(storage):
    writer = AsyncWriter(storage, WriterConfig(batch_size=10, flush_interval=0.05, queue_size=1000))
    writer.start()
    writer.register_source(0, "t", "a", True)
    writer.write_node(StoredNode(fingerprint=5, node_type="SOURCE", operation="t.a", pipeline_id=1))
    writer.write_node(StoredNode(fingerprint=6, node_type="UNARY", operation="neg", pipeline_id=1))
    writer.write_edges([StoredEdge(parent_fingerprint=5, child_fingerprint=6, input_position=0)])
    writer.write_row_values(values(25))
    assert writer.flush(timeout=10) is True
    assert storage.count("nodes") == 2 and storage.count("row_values") == 25
    assert storage.get_edges(1) == [{"parent_fingerprint": 5, "child_fingerprint": 6,
                                     "input_position": 0}]  # the edge took its child's run
    assert storage.get_sources(1) == [{"pair_id": 0, "table_name": "t", "column_name": "a",
                                       "is_protected": True}]
    stats = writer.get_stats()
    assert (stats["queued"], stats["nodes_written"], stats["edges_written"],
            stats["row_values_written"], stats["sources_written"], stats["failed"]) == (0, 2, 1, 25, 1, 0)
    assert stats["batches"] >= 4
    writer.stop()


def test_partial_batches_are_written_after_the_interval(storage):
    writer = AsyncWriter(storage, WriterConfig(batch_size=1000, flush_interval=0.05))
    writer.start()
    writer.write_row_values(values(3))
    deadline = time.monotonic() + 5
    while storage.count("row_values") < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert storage.count("row_values") == 3
    writer.stop()


def test_a_full_queue_makes_the_producer_wait_and_loses_nothing():
    storage = Slow(delay=0.02)
    storage.connect()
    writer = AsyncWriter(storage, WriterConfig(batch_size=50, flush_interval=0.01, queue_size=100))
    writer.start()
    t0 = time.monotonic()
    for k in range(20):
        writer.write_row_values(values(50, start=50 * k))
    waited = time.monotonic() - t0
    writer.stop()
    assert storage.count("row_values") == 1000
    assert waited > 0.1  # the producer was held back by the slow storage
    assert writer.get_stats()["queued"] == 0


def test_a_failed_write_is_retried_at_the_next_flush(caplog):
    storage = Failing(failures=1)
    storage.connect()
    writer = AsyncWriter(storage, WriterConfig(batch_size=10, flush_interval=10))
    writer.start()
    with caplog.at_level(logging.WARNING, logger="tallyra.utilities.persistence.writer"):
        writer.write_row_values(values(10))
        deadline = time.monotonic() + 5
        while writer.get_stats()["failed_writes"] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert storage.count("row_values") == 0 and writer.get_stats()["queued"] == 10
        assert writer.flush(timeout=10)
    assert storage.count("row_values") == 10
    stats = writer.get_stats()
    assert (stats["failed"], stats["failed_writes"], stats["queued"]) == (0, 1, 0)
    assert any("tried again" in r.getMessage() for r in caplog.records)
    writer.stop()


def test_records_that_fail_twice_are_counted_as_failed(caplog):
    storage = Failing(failures=2)
    storage.connect()
    writer = AsyncWriter(storage, WriterConfig(batch_size=5, flush_interval=10))
    writer.start()
    with caplog.at_level(logging.WARNING):
        writer.write_row_values(values(5))
        assert writer.flush(timeout=10) is False  # the failure is reported, not hidden
    stats = writer.get_stats()
    assert (stats["failed"], stats["failed_writes"], stats["queued"]) == (5, 2, 0)
    assert any(r.levelno == logging.ERROR for r in caplog.records)
    writer.write_row_values(values(5))
    assert writer.flush(timeout=10) is True  # these were written; the loss was told once
    writer.stop()


def test_flush_reports_a_time_out():
    storage = Slow(delay=0.5)
    storage.connect()
    writer = AsyncWriter(storage, WriterConfig(batch_size=1, flush_interval=10))
    writer.start()
    writer.write_row_values(values(1))
    assert writer.flush(timeout=0.05) is False
    assert writer.flush(timeout=10) is True
    writer.stop()


def test_stop_drains_and_returns(storage):
    writer = AsyncWriter(storage, WriterConfig(batch_size=1000, flush_interval=60))
    writer.start()
    writer.write_row_values(values(7))
    done = threading.Event()
    threading.Thread(target=lambda: (writer.stop(), done.set()), daemon=True).start()
    assert done.wait(10)
    assert storage.count("row_values") == 7
    writer.stop()  # twice is fine


def test_a_writer_that_was_never_started_writes_on_flush(storage):
    writer = AsyncWriter(storage, WriterConfig())
    writer.write_row_values(values(4))
    assert writer.flush(timeout=1) is True
    assert storage.count("row_values") == 4


class Abort(BaseException):
    """Not an Exception: what a storage may raise that a plain `except Exception` lets by."""


class Raising(SQLiteStorage):
    """Raises `error` from every row-value write."""

    def __init__(self, error):
        super().__init__(":memory:")
        self.error = error

    def store_row_values(self, values):
        raise self.error


@pytest.mark.parametrize("error", [SystemExit(3), KeyboardInterrupt(), Abort("gone"), MemoryError()],
                         ids=["SystemExit", "KeyboardInterrupt", "BaseException", "MemoryError"])
def test_any_storage_error_is_a_counted_failure_and_the_thread_lives_on(error, caplog):
    storage = Raising(error)
    storage.connect()
    storage.create_pipeline("r")
    writer = AsyncWriter(storage, WriterConfig(batch_size=100, flush_interval=0.01))
    writer.start()
    with caplog.at_level(logging.ERROR):
        for k in range(12):
            writer.write_row_values(values(178, start=178 * k))
        assert writer.flush(timeout=10) is False
    stats = writer.get_stats()
    assert (stats["failed"], stats["queued"]) == (2136, 0)
    assert writer._thread.is_alive()
    writer.write_node(StoredNode(fingerprint=5, node_type="SOURCE", operation="t.a", pipeline_id=1))
    assert writer.flush(timeout=10) is True  # the thread still writes, and the loss was told
    assert storage.count("nodes") == 1
    writer.stop()


def test_an_error_outside_the_storage_loses_nothing_silently(storage, caplog, monkeypatch):
    # No storage error gets this far; a fault of the writer itself stands in for one.
    writer = AsyncWriter(storage, WriterConfig(batch_size=10, flush_interval=0.01))
    original = writer._write_pending
    faults = iter([RuntimeError("a fault of the writer")])

    def faulty(kind):
        if kind == "row_values":
            fault = next(faults, None)
            if fault is not None:
                raise fault
        original(kind)

    monkeypatch.setattr(writer, "_write_pending", faulty)
    writer.start()
    with caplog.at_level(logging.ERROR):
        writer.write_row_values(values(5))
        assert writer.flush(timeout=10) is False
    stats = writer.get_stats()
    assert (stats["queued"], stats["failed"], stats["row_values_written"]) == (0, 5, 0)
    assert any("lost 5 records" in r.getMessage() for r in caplog.records)
    writer.write_row_values(values(3, start=100))
    assert writer.flush(timeout=10) is True  # the thread lives on
    assert storage.count("row_values") == 3
    writer.stop()


def node(word, run=1, op="add"):
    return StoredNode(fingerprint=word, node_type="BINARY", operation=op, pipeline_id=run)


def test_a_run_gets_each_node_and_edge_once(storage):
    run2 = storage.create_pipeline("second")
    writer = AsyncWriter(storage, WriterConfig(batch_size=7, flush_interval=0.01))
    writer.start()
    for i in range(1000):
        writer.write_node(node(40 + i % 3))
        writer.write_edges([StoredEdge(parent_fingerprint=1, child_fingerprint=40 + i % 3,
                                       input_position=0)])
    writer.write_node(node(40, run=run2))  # the same word in another run is another node
    assert writer.flush(timeout=10) is True
    assert storage.count("nodes", 1) == 3 and storage.count("nodes", run2) == 1
    assert storage.count("edges", 1) == 3
    stats = writer.get_stats()
    assert (stats["nodes_received"], stats["edges_received"], stats["duplicates"]) == (1001, 1000, 1994)
    assert (stats["nodes_written"], stats["edges_written"], stats["queued"]) == (4, 3, 0)
    writer.stop()


def test_a_node_lost_for_good_is_written_when_its_word_comes_again():
    storage = Failing(failures=2, kind="store_nodes")
    storage.connect()
    storage.create_pipeline("r")
    writer = AsyncWriter(storage, WriterConfig(batch_size=1, flush_interval=10))
    writer.start()
    writer.write_node(node(9))
    assert writer.flush(timeout=10) is False and storage.count("nodes") == 0
    writer.write_node(node(9))  # not a duplicate of a node that was never stored
    assert writer.flush(timeout=10) is True and storage.count("nodes") == 1
    writer.stop()


def test_a_step_handed_over_at_once_stores_what_node_by_node_stores():
    # rows sharing records, as a column step hands them over
    shared_node, other_node = node(50), node(51)
    edge_a = StoredEdge(parent_fingerprint=1, child_fingerprint=50, input_position=0)
    edge_b = StoredEdge(parent_fingerprint=2, child_fingerprint=51, input_position=1)
    rows = [(shared_node, [edge_a])] * 500 + [(other_node, [edge_b])] * 500
    stores = []
    for by_step in (False, True):
        storage = SQLiteStorage(":memory:")
        storage.connect()
        storage.create_pipeline("r")
        writer = AsyncWriter(storage, WriterConfig(batch_size=10, flush_interval=0.01))
        writer.start()
        if by_step:
            writer.write_step([n for n, _ in rows], [e for _, edges in rows for e in edges])
        else:
            for n, edges in rows:
                writer.write_node(StoredNode(**{f: getattr(n, f) for f in n.__slots__}))
                writer.write_edges([StoredEdge(parent_fingerprint=e.parent_fingerprint,
                                               child_fingerprint=e.child_fingerprint,
                                               input_position=e.input_position) for e in edges])
        assert writer.flush(timeout=10) is True
        stats = writer.get_stats()
        assert (stats["nodes_received"], stats["edges_received"]) == (1000, 1000)
        stores.append((storage.get_nodes(1), storage.get_edges(1)))
        writer.stop()
    assert stores[0] == stores[1]
    assert [n["fingerprint"] for n in stores[1][0]] == [50, 51]


def test_an_idle_writer_keeps_its_run_alive(tmp_path):
    storage = SQLiteStorage(tmp_path / "idle.db")
    storage.connect()
    run = storage.create_pipeline("quiet")
    first = storage.get_pipeline(run)["last_activity"]
    writer = AsyncWriter(storage, WriterConfig(flush_interval=0.01))
    writer.heartbeat_interval = 0.05
    writer.start()
    deadline = time.monotonic() + 5
    while storage.get_pipeline(run)["last_activity"] == first and time.monotonic() < deadline:
        time.sleep(0.02)
    assert storage.get_pipeline(run)["last_activity"] > first
    writer.stop()
