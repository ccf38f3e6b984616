"""Who can read a SQLite store, and when: read-only opens (read-only folders, files this process
may not write, stores another process is writing), stores of the previous schema; and, in either
SQL store, runs whose writing process died."""

import hashlib
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest
from stores import execute, location, reopened

from tallyra.utilities.persistence import SQLiteStorage
from tallyra.utilities.persistence.storage import StoredEdge, StoredNode, StoredRowValue

# The schema of the stores written before runs recorded their writer, as it stood.
OLD_SCHEMA = """
CREATE TABLE IF NOT EXISTS pipelines (
    id           INTEGER PRIMARY KEY,
    name         TEXT NOT NULL,
    status       TEXT NOT NULL,
    config       TEXT,
    git_commit   TEXT,
    tenant_id    TEXT,
    created_at   TEXT NOT NULL,
    completed_at TEXT
);
CREATE TABLE IF NOT EXISTS sources (
    id           INTEGER PRIMARY KEY,
    pipeline_id  INTEGER REFERENCES pipelines(id),
    pair_id      INTEGER NOT NULL,
    table_name   TEXT NOT NULL,
    column_name  TEXT NOT NULL,
    is_protected INTEGER NOT NULL,
    UNIQUE (pipeline_id, pair_id, table_name, column_name)
);
CREATE TABLE IF NOT EXISTS nodes (
    id           INTEGER PRIMARY KEY,
    pipeline_id  INTEGER REFERENCES pipelines(id),
    fingerprint  INTEGER NOT NULL,
    node_type    TEXT NOT NULL,
    operation    TEXT NOT NULL,
    table_name   TEXT,
    column_name  TEXT,
    pair_id      INTEGER,
    is_protected INTEGER NOT NULL,
    entity_hash  INTEGER,
    chain_hash   INTEGER,
    metadata     TEXT,
    UNIQUE (pipeline_id, fingerprint)
);
CREATE TABLE IF NOT EXISTS edges (
    id                 INTEGER PRIMARY KEY,
    pipeline_id        INTEGER REFERENCES pipelines(id),
    parent_fingerprint INTEGER NOT NULL,
    child_fingerprint  INTEGER NOT NULL,
    input_position     INTEGER NOT NULL,
    UNIQUE (pipeline_id, parent_fingerprint, child_fingerprint, input_position)
);
CREATE TABLE IF NOT EXISTS row_values (
    id             INTEGER PRIMARY KEY,
    pipeline_id    INTEGER,
    row_index      INTEGER NOT NULL,
    fingerprint    INTEGER NOT NULL,
    node_operation TEXT NOT NULL,
    value          REAL,
    text_value     TEXT,
    column_name    TEXT,
    tenant_id      TEXT
);
CREATE TABLE IF NOT EXISTS pipeline_results (
    id           INTEGER PRIMARY KEY,
    pipeline_id  INTEGER REFERENCES pipelines(id),
    row_key      TEXT NOT NULL,
    output_name  TEXT NOT NULL,
    fingerprint  INTEGER NOT NULL,
    output_value REAL,
    input_hash   TEXT
);
CREATE INDEX IF NOT EXISTS results_by_row_key ON pipeline_results (row_key);
CREATE INDEX IF NOT EXISTS results_by_pipeline ON pipeline_results (pipeline_id);
"""


def fill(storage, name="r", complete=True):
    """One run with a source, two nodes, an edge, three row values and a result."""
    run = storage.create_pipeline(name)
    storage.register_source(0, "apps", "age", is_protected=True)
    storage.store_nodes([StoredNode(fingerprint=5, node_type="SOURCE", operation="apps.age",
                                    pipeline_id=run),
                         StoredNode(fingerprint=6, node_type="UNARY", operation="neg", pipeline_id=run)])
    storage.store_edges([StoredEdge(parent_fingerprint=5, child_fingerprint=6, input_position=0,
                                    pipeline_id=run)])
    storage.store_row_values([StoredRowValue(pipeline_id=run, row_index=i, fingerprint=6,
                                             node_operation="neg", value=-float(i)) for i in range(3)])
    storage.store_results(run, [("APP-1", "score", 6, -1.0, None)])
    if complete:
        storage.complete_pipeline(run, "completed")
    return run


def readback(storage, run):
    """What a reviewer reads of one run, in plain data."""
    (meta,) = [r for r in storage.list_pipelines() if r["id"] == run]
    return {"status": meta["status"],
            "nodes": [n["operation"] for n in storage.get_nodes(run)],
            "edges": len(storage.get_edges(run)),
            "values": [v["value"] for v in storage.get_row_values(run)],
            "row 1": [v["value"] for v in storage.get_row_values(run, 1)],
            "results": [r["output_value"] for r in storage.get_results("APP-1")
                        if r["pipeline_id"] == run],
            "sources": [s["column_name"] for s in storage.get_sources(run)]}


EXPECTED = {"status": "completed", "nodes": ["apps.age", "neg"], "edges": 1,
            "values": [-0.0, -1.0, -2.0], "row 1": [-1.0], "results": [-1.0], "sources": ["age"]}


# -- a reader that may not write ------------------------------------------------------------------

READER = r"""
import json, sqlite3, sys
from tallyra.utilities.persistence import SQLiteStorage
path, run = sys.argv[1], int(sys.argv[2])
out = {}
try:
    SQLiteStorage(path).connect()
    out["writable open"] = "opened"
except sqlite3.OperationalError as e:
    out["writable open"] = str(e)
with SQLiteStorage.open_for_reading(path) as storage:
    (meta,) = [r for r in storage.list_pipelines() if r["id"] == run]
    out["readback"] = {
        "status": meta["status"],
        "nodes": [n["operation"] for n in storage.get_nodes(run)],
        "edges": len(storage.get_edges(run)),
        "values": [v["value"] for v in storage.get_row_values(run)],
        "row 1": [v["value"] for v in storage.get_row_values(run, 1)],
        "results": [r["output_value"] for r in storage.get_results("APP-1")],
        "sources": [s["column_name"] for s in storage.get_sources(run)]}
print(json.dumps(out))
"""

_UNPRIVILEGED = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def _as_reader():
    """The command prefix that runs a process which file permissions bind: as root, whom chmod
    does not stop, an unprivileged user (nobody); otherwise this user."""
    if os.name != "posix":
        pytest.skip("file permissions are POSIX ones here")
    if os.geteuid() != 0:
        return []
    if shutil.which("setpriv") is None:
        pytest.skip("running as root, whom chmod does not stop, and setpriv is not there to "
                    "run the reader as an unprivileged user")
    return _UNPRIVILEGED


@pytest.fixture
def shared_folder():
    """A folder any user can reach (the tests' tmp_path may sit in a folder private to this
    user); made writable again and removed afterwards."""
    folder = Path(tempfile.mkdtemp(prefix="tallyra-store-"))
    folder.chmod(0o755)
    prefix = _as_reader()
    probe = subprocess.run(prefix + [sys.executable, "-c", "import tallyra.utilities.persistence"],
                           cwd=folder, capture_output=True, text=True, timeout=120)
    if probe.returncode != 0:
        shutil.rmtree(folder)
        pytest.skip("the unprivileged reader cannot import the installed package here: "
                    + probe.stderr.strip().splitlines()[-1])
    yield folder, prefix
    for path in [folder, *folder.iterdir()]:
        path.chmod(0o755)
    shutil.rmtree(folder)


def read_as_other(prefix, folder, path, run):
    proc = subprocess.run(prefix + [sys.executable, "-c", READER, str(path), str(run)],
                          cwd=folder, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_a_store_at_rest_in_a_read_only_folder(shared_folder):
    folder, prefix = shared_folder
    path = folder / "runs.db"
    with SQLiteStorage(path) as storage:
        run = fill(storage)
    folder.chmod(0o555)
    before = sorted(os.listdir(folder))
    out = read_as_other(prefix, folder, path, run)
    assert out["readback"] == EXPECTED
    assert "read_only=True" in out["writable open"]  # a writer is told how to read it
    assert sorted(os.listdir(folder)) == before == ["runs.db"]


def test_a_store_file_the_reader_may_not_write_gets_nothing_beside_it(shared_folder):
    # In a folder the reader may write, SQLite's read-only open would leave a log and its index
    # file owned by the reader, which can stop the owner's next write.
    folder, prefix = shared_folder
    path = folder / "runs.db"
    with SQLiteStorage(path) as storage:
        run = fill(storage)
    folder.chmod(0o777)
    path.chmod(0o444)
    out = read_as_other(prefix, folder, path, run)
    assert out["readback"] == EXPECTED
    assert os.listdir(folder) == ["runs.db"]
    path.chmod(0o644)
    with SQLiteStorage(path) as storage:  # the owner writes on
        assert storage.get_pipeline(fill(storage, "next"))["status"] == "completed"


def test_a_store_being_written_read_from_a_read_only_folder(shared_folder):
    folder, prefix = shared_folder
    path = folder / "runs.db"
    writer = SQLiteStorage(path)
    writer.connect()
    try:
        run = fill(writer)  # committed, still in the write-ahead log
        assert os.path.getsize(f"{path}-wal") > 0
        folder.chmod(0o555)
        out = read_as_other(prefix, folder, path, run)
        assert out["readback"] == EXPECTED
    finally:
        folder.chmod(0o755)
        writer.disconnect()


# -- read-only opens in this process ------------------------------------------------------------------

@pytest.mark.parametrize("name", ["runs.db", "a #1?.db", "50% off.db", "é.db"])
def test_read_only_open_of_any_file_name(tmp_path, name):
    with SQLiteStorage(tmp_path / name) as storage:
        run = fill(storage)
    with SQLiteStorage.open_for_reading(tmp_path / name) as storage:
        assert readback(storage, run) == EXPECTED
        assert storage.count("row_values", run) == 3
        assert storage.get_fingerprint_node_map(run).keys() == {5, 6}
    assert os.listdir(tmp_path) == [name]


def test_read_only_open_creates_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        SQLiteStorage.open_for_reading(tmp_path / "missing.db")
    with pytest.raises(FileNotFoundError):
        with SQLiteStorage(tmp_path / "missing.db", read_only=True):
            pass
    (tmp_path / "empty.db").touch()
    with SQLiteStorage.open_for_reading(tmp_path / "empty.db") as storage:
        with pytest.raises(sqlite3.OperationalError, match="no such table"):
            storage.list_pipelines()  # no schema is made
    assert sorted(os.listdir(tmp_path)) == ["empty.db"]
    assert (tmp_path / "empty.db").stat().st_size == 0
    with pytest.raises(ValueError):
        SQLiteStorage(":memory:", read_only=True)


@pytest.mark.parametrize("write", [
    lambda s: s.create_pipeline("x"),
    lambda s: s.complete_pipeline(1, "failed"),
    lambda s: s.register_source(0, "t", "a"),
    lambda s: s.store_nodes([StoredNode(fingerprint=9, node_type="UNARY", operation="x", pipeline_id=1)]),
    lambda s: s.store_edges([StoredEdge(parent_fingerprint=5, child_fingerprint=9, input_position=0,
                                        pipeline_id=1)]),
    lambda s: s.store_edges_resolved([(1, 2, 0)]),
    lambda s: s.store_row_values([StoredRowValue(pipeline_id=1, row_index=0, fingerprint=1,
                                                 node_operation="x")]),
    lambda s: s.store_results(1, [("k", "o", 1, 1.0, None)]),
    lambda s: s.heartbeat(),
], ids=["create", "complete", "source", "nodes", "edges", "resolved edges", "values", "results",
        "heartbeat"])
def test_a_read_only_storage_refuses_writes(tmp_path, write):
    with SQLiteStorage(tmp_path / "runs.db") as storage:
        fill(storage)
    digest = hashlib.sha256((tmp_path / "runs.db").read_bytes()).hexdigest()
    with SQLiteStorage.open_for_reading(tmp_path / "runs.db") as storage:
        with pytest.raises(RuntimeError, match="reading only"):
            write(storage)
    assert hashlib.sha256((tmp_path / "runs.db").read_bytes()).hexdigest() == digest


@pytest.mark.parametrize("writer_stays", [True, False], ids=["writer still there", "writer gone"])
def test_a_reader_of_a_store_at_rest_sees_what_a_later_writer_adds(tmp_path, writer_stays):
    # A store at rest is read without locks; a writer coming later must not go unseen.
    path = tmp_path / "runs.db"
    with SQLiteStorage(path) as storage:
        first = fill(storage)
    reader = SQLiteStorage.open_for_reading(path)
    try:
        assert [r["id"] for r in reader.list_pipelines()] == [first]
        writer = SQLiteStorage(path)
        writer.connect()
        second = fill(writer, "second")
        if not writer_stays:
            writer.disconnect()
        assert [r["id"] for r in reader.list_pipelines()] == [first, second]
        assert readback(reader, second) == EXPECTED
        writer.disconnect()
    finally:
        reader.disconnect()


# -- reads never write --------------------------------------------------------------------------------

HOLD_WRITE_LOCK = r"""
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
db.execute("INSERT INTO row_values (pipeline_id, row_index, fingerprint, node_operation, value)"
           " VALUES (1, 1, 6, 'uncommitted', 99.0)")
db.execute("INSERT INTO pipelines (name, status, created_at) VALUES ('uncommitted', 'running', 'x')")
print("holding", flush=True)
sys.stdin.read()  # until the test closes it
db.execute("ROLLBACK")
"""


@pytest.mark.parametrize("read_only", [True, False], ids=["read-only open", "writable open"])
def test_read_back_while_another_process_holds_the_write_lock(tmp_path, read_only):
    path = tmp_path / "runs.db"
    with SQLiteStorage(path) as storage:
        run = fill(storage)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, str(path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        with SQLiteStorage(path, read_only=read_only) as storage:
            assert readback(storage, run) == EXPECTED  # nothing uncommitted, and no lock error
            assert storage.get_pipeline(run)["name"] == "r"
            assert storage.count("pipelines") == 1
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    assert holder.returncode == 0


def test_the_row_value_index_is_in_the_schema(tmp_path):
    with SQLiteStorage(tmp_path / "runs.db"):
        pass
    raw = sqlite3.connect(tmp_path / "runs.db")
    plan = raw.execute("EXPLAIN QUERY PLAN SELECT * FROM row_values WHERE pipeline_id = 1"
                       " AND row_index = 2").fetchall()
    raw.close()
    assert "row_values_by_row" in str(plan)


# -- stores of the previous schema --------------------------------------------------------------------

@pytest.fixture(params=["old schema", "old schema, row-value index made by a read"])
def old_store(tmp_path, request):
    """A store as the previous version left it: one run still "running", one completed."""
    path = tmp_path / "old.db"
    raw = sqlite3.connect(path, isolation_level=None)
    raw.execute("PRAGMA journal_mode=WAL")
    raw.executescript(OLD_SCHEMA)
    if "index" in request.param:
        raw.execute("CREATE INDEX IF NOT EXISTS row_values_by_row ON row_values (pipeline_id, row_index)")
    raw.execute("INSERT INTO pipelines (name, status, created_at) VALUES"
                " ('open', 'running', '2024-01-01T00:00:00+00:00'),"
                " ('done', 'completed', '2024-01-01T00:00:00+00:00')")
    raw.execute("INSERT INTO nodes (pipeline_id, fingerprint, node_type, operation, is_protected)"
                " VALUES (2, 6, 'UNARY', 'neg', 0)")
    raw.executemany("INSERT INTO row_values (pipeline_id, row_index, fingerprint, node_operation,"
                    " value) VALUES (2, ?, 6, 'neg', ?)", [(i, -float(i)) for i in range(3)])
    raw.execute("INSERT INTO pipeline_results (pipeline_id, row_key, output_name, fingerprint,"
                " output_value) VALUES (2, 'APP-1', 'score', 6, -1.0)")
    raw.close()
    return path


def test_an_old_store_is_read_as_it_is(old_store):
    digest = hashlib.sha256(old_store.read_bytes()).hexdigest()
    with SQLiteStorage.open_for_reading(old_store) as storage:
        runs = storage.list_pipelines()
        assert [(r["name"], r["status"], r["stored_status"]) for r in runs] == [
            ("open", "running", "running"), ("done", "completed", "completed")]
        assert all(r["writer_pid"] is None and r["last_activity"] is None for r in runs)
        assert [v["value"] for v in storage.get_row_values(2, 1)] == [-1.0]
        assert [r["output_value"] for r in storage.get_results("APP-1")] == [-1.0]
    assert hashlib.sha256(old_store.read_bytes()).hexdigest() == digest
    assert os.listdir(old_store.parent) == ["old.db"]


def test_an_old_store_opened_for_writing_gains_the_new_columns_and_index(old_store):
    with SQLiteStorage(old_store) as storage:
        assert [v["value"] for v in storage.get_row_values(2)] == [-0.0, -1.0, -2.0]
        run = fill(storage, "new", complete=False)
        new = storage.get_pipeline(run)
        assert (new["status"], new["writer_pid"], new["writer_host"]) == (
            "running", os.getpid(), socket.gethostname())
        assert storage.get_pipeline(1)["status"] == "running"  # no writer on record: as stored
    raw = sqlite3.connect(old_store)
    columns = {r[1] for r in raw.execute("PRAGMA table_info(pipelines)")}
    indexes = {r[0] for r in raw.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    raw.close()
    assert {"writer_pid", "writer_host", "writer_process", "last_activity"} <= columns
    assert "row_values_by_row" in indexes
    with SQLiteStorage(old_store) as storage:  # and again, with nothing left to add
        assert storage.count("pipelines") == 3


# -- runs whose writer died -------------------------------------------------------------------------------

WRITER = r"""
import sys, time
from tallyra.utilities import persistence
from tallyra.utilities.persistence.storage import StoredRowValue
storage = getattr(persistence, sys.argv[1])(sys.argv[2])
storage.connect()
run = storage.create_pipeline("live")
i = 0
while True:
    storage.store_row_values([StoredRowValue(pipeline_id=run, row_index=i, fingerprint=7,
                                             node_operation="op", value=float(i))])
    if i == 0:
        print(run, flush=True)
    i += 1
    time.sleep(0.01)
"""


def writing_process(store):
    proc = subprocess.Popen([sys.executable, "-c", WRITER, type(store).__name__,
                             str(location(store))], stdout=subprocess.PIPE, text=True)
    return proc, int(proc.stdout.readline())


@pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="needs /proc to tell processes apart")
def test_a_run_whose_writer_was_killed_reads_as_abandoned(store):
    killed, killed_run = writing_process(store)
    alive, alive_run = writing_process(store)
    try:
        with reopened(store) as storage:
            assert storage.get_pipeline(killed_run)["status"] == "running"
            killed.send_signal(signal.SIGKILL)
            for _ in range(3000):  # until the kernel has taken the process down
                if storage.get_pipeline(killed_run)["status"] != "running":
                    break
                time.sleep(0.01)
            for reaped in (False, True):  # a zombie, then no process at all
                if reaped:
                    killed.wait(timeout=30)
                run = storage.get_pipeline(killed_run)
                assert (run["status"], run["stored_status"]) == ("abandoned", "running")
                assert (run["writer_pid"], run["writer_host"]) == (killed.pid, socket.gethostname())
                assert storage.get_pipeline(alive_run)["status"] == "running"
                assert storage.count("row_values", killed_run) > 0
                assert [r["status"] for r in storage.list_pipelines()] == ["abandoned", "running"]
    finally:
        for proc in (killed, alive):
            proc.kill()
            proc.wait(timeout=30)


def _ago(seconds):
    return (datetime.now(timezone.utc) - timedelta(seconds=seconds)).isoformat()


@pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="needs /proc to tell processes apart")
@pytest.mark.parametrize("stored, change, judged", [
    ("running", {}, "running"),                                             # this very process
    ("running", {"writer_process": "{space}/1"}, "abandoned"),              # its pid, reused
    ("running", {"writer_host": "elsewhere", "last_activity": 5}, "running"),
    ("running", {"writer_host": "elsewhere", "last_activity": 120}, "abandoned"),
    ("running", {"writer_host": "elsewhere", "last_activity": None}, "abandoned"),  # created 2 h ago
    ("running", {"writer_process": "other-boot/1/{start}", "last_activity": 5}, "running"),
    ("running", {"writer_process": "other-boot/1/{start}", "last_activity": 120}, "abandoned"),
    ("running", {"writer_process": None, "last_activity": 5}, "running"),  # pids not comparable
    ("running", {"writer_process": None, "last_activity": 120}, "abandoned"),
    ("completed", {"writer_pid": 2**22 + 7, "writer_process": "{space}/1"}, "completed"),
    ("failed", {"writer_host": "elsewhere", "last_activity": 9999}, "failed"),
    ("running", {"writer_host": None, "writer_pid": None, "writer_process": None,
                 "last_activity": None}, "running"),                     # written before writers were recorded
], ids=["live", "pid reused", "other host, active", "other host, idle", "other host, never active",
        "other pid space, active", "other pid space, idle", "no identity, active", "no identity, idle",
        "completed",
        "failed", "no writer on record"])
def test_judged_status(store, stored, change, judged):
    run = fill(store, complete=False)
    if stored != "running":
        store.complete_pipeline(run, stored)
    identity = store.get_pipeline(run)["writer_process"]
    space, _, start = identity.rpartition("/")
    values = {"created_at": _ago(7200)}
    for key, value in change.items():
        if key == "last_activity" and value is not None:
            value = _ago(value)
        elif isinstance(value, str):
            value = value.format(space=space, start=start)
        values[key] = value
    execute(store, f"UPDATE pipelines SET {', '.join(f'{k} = ?' for k in values)} WHERE id = ?",
            [*values.values(), run])
    with reopened(store, abandoned_after=60) as storage:
        got = storage.get_pipeline(run)
    assert (got["status"], got["stored_status"]) == (judged, stored)


@pytest.mark.parametrize("write", [
    lambda s, run: s.register_source(1, "t", "b"),
    lambda s, run: s.store_nodes([StoredNode(fingerprint=9, node_type="UNARY", operation="x",
                                             pipeline_id=run)]),
    lambda s, run: s.store_edges([StoredEdge(parent_fingerprint=5, child_fingerprint=6,
                                             input_position=1, pipeline_id=run)]),
    lambda s, run: s.store_edges_resolved([]),
    lambda s, run: s.store_row_values([StoredRowValue(pipeline_id=run, row_index=9, fingerprint=6,
                                                      node_operation="x")]),
    lambda s, run: s.store_results(run, [("k", "o", 1, 1.0, None)]),
    lambda s, run: s.heartbeat(),
    lambda s, run: s.complete_pipeline(run),
], ids=["source", "nodes", "edges", "resolved edges", "values", "results", "heartbeat", "complete"])
def test_every_write_marks_its_run_active(store, write):
    run = fill(store, complete=False)
    other = store.create_pipeline("other")
    store.complete_pipeline(other)
    execute(store, "UPDATE pipelines SET last_activity = ?", (_ago(3600),))
    write(store, run)
    runs = {r["id"]: datetime.fromisoformat(r["last_activity"]) for r in store.list_pipelines()}
    minute_ago = datetime.now(timezone.utc) - timedelta(seconds=60)
    assert runs[run] > minute_ago > runs[other]


def test_a_store_without_a_run_or_with_bad_arguments(store):
    assert store.get_pipeline(1) is None and store.list_pipelines() == []
    with pytest.raises(TypeError):
        type(store)(location(store), abandoned_after="1h")
    with pytest.raises(ValueError):
        type(store)(location(store), abandoned_after=0)
