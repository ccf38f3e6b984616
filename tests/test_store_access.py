"""Who can read a SQLite store, and when: while another process writes it, and when it was
written by the previous schema."""

import sqlite3
import subprocess
import sys

import pytest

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


def test_read_back_while_another_process_holds_the_write_lock(tmp_path):
    path = tmp_path / "runs.db"
    with SQLiteStorage(path) as storage:
        run = fill(storage)
    holder = subprocess.Popen([sys.executable, "-c", HOLD_WRITE_LOCK, str(path)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        with SQLiteStorage(path) as storage:
            assert readback(storage, run) == EXPECTED  # nothing uncommitted, and no lock error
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


def test_an_old_store_opened_for_writing_gains_the_index(old_store):
    with SQLiteStorage(old_store) as storage:
        assert [v["value"] for v in storage.get_row_values(2)] == [-0.0, -1.0, -2.0]
        fill(storage, "new")
    raw = sqlite3.connect(old_store)
    indexes = {r[0] for r in raw.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
    raw.close()
    assert "row_values_by_row" in indexes
