"""What a store keeps for a service, on each back end: runs of tenants and of writers in other
processes, sources and heartbeats of a named run, uploads and dashboard records; old stores
still read, and gain the new tables when opened for writing."""

import os
import sqlite3

import pytest

from tallyra.utilities.persistence import SQLiteStorage
from tallyra.utilities.persistence.storage import StoredNode

from stores import execute, location, reopened
from test_store_access import old_store  # noqa: F401 - the fixture


def test_runs_results_and_records_by_tenant(store):
    a = store.create_pipeline("a", tenant_id="acme")
    b = store.create_pipeline("b", tenant_id="globex")
    for run in (a, b):
        store.store_results(run, [("K", "score", 1, float(run), None)])
    assert [r["id"] for r in store.list_pipelines(tenant_id="acme")] == [a]
    assert [r["id"] for r in store.list_pipelines()] == [a, b]
    assert [r["output_value"] for r in store.get_results("K", tenant_id="globex")] == [float(b)]
    assert [r["pipeline_id"] for r in store.get_results("K")] == [a, b]
    assert [r["pipeline_id"] for r in store.get_results("K", pipeline_id=b)] == [b]
    assert store.pipeline_tenant(a) == (True, "acme") and store.pipeline_tenant(99) == (False, None)
    assert store.latest_open_pipeline("acme") == a and store.latest_open_pipeline("initech") is None
    store.complete_pipeline(a)
    assert store.latest_open_pipeline("acme") is None
    assert store.latest_open_pipeline(None) is None
    untenanted = store.create_pipeline("n")
    assert store.latest_open_pipeline(None) == untenanted

    up = store.store_upload("acme", "m", "1", {"inputs": {"X": [1, 2]}})
    assert store.get_upload(up)["body"] == {"inputs": {"X": [1, 2]}}
    (listed,) = store.list_uploads("acme")
    assert listed["id"] == up and listed["created_at"] == store.get_upload(up)["created_at"]
    assert isinstance(listed["created_at"], str) and "body" not in listed
    assert store.list_uploads("globex") == [] and store.get_upload(up + 1) is None
    store.store_dashboard_record("acme", a, {"pipeline": {"status": "completed"}})
    assert [r["body"] for r in store.list_dashboard_records("acme", a)] == [
        {"pipeline": {"status": "completed"}}]
    assert store.list_dashboard_records("globex") == []


def test_a_run_written_by_another_process(store):
    other = {"pid": 2 ** 22 + 7, "host": "elsewhere", "process": None}
    run = store.create_pipeline("remote", writer=other)
    unknown = store.create_pipeline("validation", writer=None)
    mine = store.create_pipeline("mine")
    rows = {r["id"]: r for r in store.list_pipelines()}
    assert (rows[run]["writer_pid"], rows[run]["writer_host"]) == (other["pid"], "elsewhere")
    assert rows[unknown]["writer_host"] is None and rows[unknown]["status"] == "running"
    assert rows[mine]["writer_pid"] == os.getpid()
    # this storage holds open (and marks active) only the runs its own process writes
    assert store._open_runs == {mine}
    store.register_source(3, "t", "c", True, pipeline_id=run)
    store.register_source(4, "t", "d")  # the run this storage created last
    assert store.get_sources(run) == [{"pair_id": 3, "table_name": "t", "column_name": "c",
                                       "is_protected": True}]
    assert [s["pair_id"] for s in store.get_sources(mine)] == [4]
    before = store.get_pipeline(run)["last_activity"]
    store.heartbeat([run])
    assert store.get_pipeline(run)["last_activity"] > before


def test_node_pipelines(store):
    a, b = store.create_pipeline("a"), store.create_pipeline("b")
    store.store_nodes([StoredNode(fingerprint=f, node_type="X", operation="x", pipeline_id=run)
                       for f, run in [(1, a), (2, b)] + [(10 + i, a) for i in range(600)]])
    ids = store.get_fingerprint_node_map(a)
    found = store.node_pipelines(list(ids.values()) + [10 ** 6])
    assert found == {node: a for node in ids.values()}
    assert store.node_pipelines(store.get_fingerprint_node_map(b).values()) == {
        store.get_fingerprint_node_map(b)[2]: b}


def test_an_old_store_gains_the_new_tables_or_reads_without_them(old_store):  # noqa: F811
    with SQLiteStorage.open_for_reading(old_store) as storage:
        assert storage.list_uploads() == [] and storage.get_upload(1) is None
        assert storage.list_dashboard_records() == []
        assert [r["id"] for r in storage.list_pipelines(tenant_id=None)] == [1, 2]
    with SQLiteStorage(old_store) as storage:
        assert storage.store_upload("acme", "m", "1", {}) == 1
    raw = sqlite3.connect(old_store)
    tables = {r[0] for r in raw.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    raw.close()
    assert {"uploads", "dashboard_records"} <= tables


def test_a_store_made_before_the_service_tables(store):
    """A store that lacks the uploads and records tables (and the tenants' index) reads with
    none while read-only, and gains them when connected for writing."""
    run = store.create_pipeline("old", tenant_id="acme")
    store.disconnect()
    for table in ("uploads", "dashboard_records"):
        execute(store, f"DROP TABLE {table}")
    execute(store, "DROP INDEX pipelines_by_tenant")
    with reopened(store) as reader:
        assert reader.list_uploads() == [] and reader.get_upload(1) is None
        assert reader.list_dashboard_records("acme") == []
        assert [r["id"] for r in reader.list_pipelines(tenant_id="acme")] == [run]
    with type(store)(location(store)) as writer:
        up = writer.store_upload("acme", "m", "1", {"a": 1})
        writer.store_dashboard_record("acme", run, {"b": 2})
        assert writer.get_upload(up)["body"] == {"a": 1}
        assert [r["pipeline_id"] for r in writer.list_dashboard_records(pipeline_id=run)] == [run]
        assert writer.count("uploads") == 1 and writer.count("dashboard_records", run) == 1
    store.connect()  # for the fixture's disconnect


def test_an_unknown_table_is_refused_by_count(store):
    assert store.count("uploads") == 0
    with pytest.raises(ValueError):
        store.count("sqlite_master")
