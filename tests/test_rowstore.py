"""The log kept column-wise in storage, with records made by hand: what the SQL stores
(SQLiteStorage, PostgresStorage) and the hosted client store, and one row's derivation read
back, in this process and in a fresh one."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from stores import reader_code

from tallyra.utilities._dag_records import ScalarStep, StepNotes
from tallyra.utilities.persistence import AsyncWriter, HostedStorage, SQLiteStorage, WriterConfig
from tallyra.utilities.persistence import hosted as hosted_module
from tallyra.utilities.persistence import sqlite as sqlite_module
from tallyra.utilities.persistence.storage import (RowStore, derivation_from_wire,
                                                   derivation_to_wire, log_step,
                                                   log_step_from_wire, log_step_to_wire)

N = 6  # rows of each column step
TAINT = 1 << 29


def made_log(run=None):
    """Two sources (b protected), then: node x = a + b per row (values kept, a's and b's values
    kept per row), y = x * a with x's ids as an array, z = an aggregate over ragged groups of y,
    with object values."""
    src = dict(pipeline_id=run, count=1, node_type="SOURCE")
    x_words = np.arange(N, dtype=np.uint32) + TAINT
    return [
        log_step(step=0, first_id=0, operation="t.a", words=[11], table_name="t", column_name="a",
                 pair_id=0, **src),
        log_step(step=1, first_id=1, operation="t.b", words=[12 + TAINT], table_name="t",
                 column_name="b", pair_id=1, is_protected=True, **src),
        log_step(step=2, first_id=2, count=N, node_type="BINARY", operation="add", words=x_words,
                 inputs=[("same", 0), ("same", 1)], pipeline_id=run, notes=StepNotes(
                     values=np.arange(N) * 1.5, names=["total"], params={},
                     scalars=((ScalarStep("sub", 67, True),), ()),
                     source_values=(np.arange(N) * 10.0, np.array(list("mfmfmf"), dtype=object)))),
        log_step(step=3, first_id=2 + N, count=N, node_type="BINARY", operation="mul",
                 words=np.arange(N, dtype=np.uint32) + 100,
                 inputs=[("array", np.arange(2, 2 + N)[::-1]), ("same", 0)], pipeline_id=run,
                 metadata={"why": "weights"}, notes=StepNotes(
                     values=np.arange(N, dtype=np.int64), names=[], params={"lower": 0.0},
                     scalars=((), (ScalarStep("mul", np.float64(0.45)),)),
                     source_values=(None, np.arange(N) * 10.0))),
        log_step(step=4, first_id=2 + 2 * N, count=3, node_type="AGGREGATE", operation="sum",
                 words=[7, 8, 9], offsets=[0, 2, 2, N], flat=np.arange(2 + N, 2 + 2 * N),
                 values=np.array(["low", None, {"k": 1}], dtype=object), pipeline_id=run),
    ]


def expected(root):
    """The derivation's graph and values, worked out by hand for the root nodes used below."""
    return {
        # a source's value is its first consumer's, by walk order: 0 from node 8 at position 1
        2 + 2 * N: {"nodes": [14, 8, 9, 7, 0, 6, 1], "values": {14: "low", 8: 0, 9: 1, 7: 7.5,
                                                              6: 6.0, 0: 0.0, 1: "f"},
                    "edges": [(8, 14, 0), (9, 14, 1), (7, 8, 0)]},
        2 + N + 1: {"nodes": [9, 6, 0, 1], "values": {9: 1, 6: 6.0, 0: 10.0, 1: "m"},
                    "edges": [(6, 9, 0), (0, 9, 1), (0, 6, 0)]},
    }[root]


def fill(storage, run, roots):
    storage.store_log_steps(run, made_log(run))
    storage.store_result_nodes(
        run, [(f"APP-{root}", "score", 0, 0.0, None) for root in roots],  # as `< 0.35` gives it
        [(root, (ScalarStep("lt", 0.35),)) for root in roots])


def check(derivation, root):
    want = expected(root)
    dag = derivation.dag
    assert list(dag.nodes) == want["nodes"]
    assert derivation.values == want["values"]
    assert (derivation.label, derivation.value, derivation.output) == (f"APP-{root}", 0.0, "score")
    assert derivation.scalars == (ScalarStep("lt", 0.35),)
    x = dag.nodes[6]
    assert (x.operation, x.inputs, x.provenance, x.is_protected) == ("add", [0, 1], 4 + TAINT, True)
    assert dag.nodes[9].metadata == {"why": "weights"} and dag.nodes[9].inputs == [6, 0]
    assert dag.nodes[1].is_protected and not dag.nodes[0].is_protected
    assert (dag.nodes[1].table, dag.nodes[1].column, dag.nodes[1].pair_id) == ("t", "b", 1)
    assert derivation.notes[6].scalars == ((ScalarStep("sub", 67, True),), ())
    assert derivation.notes[9].params == {"lower": 0.0} and 14 not in derivation.notes
    assert [(e.source_id, e.target_id, e.input_index) for e in dag.edges][:3] == want["edges"]


def test_is_a_row_store(store, hosted):
    assert isinstance(store, RowStore)
    assert isinstance(HostedStorage(api_url=hosted.url, api_key="k"), RowStore)


@pytest.mark.parametrize("part_nodes", [1 << 16, 4, 1], ids=["whole steps", "parts of 4", "parts of 1"])
def test_a_derivation_read_back_in_a_fresh_process(store, tmp_path, monkeypatch, part_nodes):
    monkeypatch.setattr(sys.modules[type(store).__module__], "LOG_PART_NODES", part_nodes)
    run = store.create_pipeline("r")
    fill(store, run, [14, 9])
    store.complete_pipeline(run)
    assert store.count("log_steps", run) == sum(-(-r.count // part_nodes) for r in made_log())
    for root in (14, 9):
        check(store.get_row_derivation(run, f"APP-{root}"), root)
    store.disconnect()
    script = reader_code(store) + textwrap.dedent(f"""
        import json
        from tallyra.utilities.persistence.storage import derivation_to_wire
        with storage:
            print(json.dumps([derivation_to_wire(storage.get_row_derivation({run}, key))
                              for key in ("APP-14", "APP-9")]))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    for root, wire in zip((14, 9), json.loads(out.stdout)):
        check(derivation_from_wire(wire), root)
    assert sorted(os.listdir(tmp_path)) in (["runs.db"], [])  # the reader left nothing beside it


def test_the_hosted_route_stores_and_answers_the_same(service, monkeypatch):
    # a body cap so small that every step goes in parts, each in its own request
    monkeypatch.setattr(hosted_module, "MAX_REQUEST_BYTES", 700)
    storage = HostedStorage(api_url=service.url, api_key="key-acme")
    run = storage.create_pipeline("r")
    fill(storage, run, [14, 9])
    assert service.storage.count("log_steps") > len(made_log())  # steps went in parts
    for root in (14, 9):
        check(storage.get_row_derivation(run, f"APP-{root}"), root)
    assert storage.get_row_derivation(run, "APP-14", output="score") is not None
    assert storage.get_row_derivation(run, "APP-14", output="other") is None
    assert storage.get_row_derivation(run, "no such key") is None


def test_a_row_key_with_slashes_and_spaces_reaches_the_service(service):
    storage = HostedStorage(api_url=service.url, api_key="key-acme")
    run = storage.create_pipeline("r")
    storage.store_log_steps(run, made_log(run))
    storage.store_result_nodes(run, [("a/b c?d", "score", 0, 1.0, None)], [(9, ())])
    assert list(storage.get_row_derivation(run, "a/b c?d").dag.nodes) == [9, 6, 0, 1]


def test_a_step_too_large_for_one_request_even_alone_is_refused(hosted, monkeypatch):
    monkeypatch.setattr(hosted_module, "MAX_REQUEST_BYTES", 300)
    storage = HostedStorage(api_url=hosted.url, api_key="k")
    run = storage.create_pipeline("r")
    with pytest.raises(ValueError, match="more than one request may carry"):
        storage.store_log_steps(run, made_log(run)[2:3])


def _broken(field, value):
    record = log_step_to_wire(made_log()[2])
    record[field] = value
    return record


@pytest.mark.parametrize("wire", [
    _broken("words", "AAAA"),                          # 1 word for 6 nodes
    _broken("inputs", [["same", 0], ["up", 1]]),        # no such input form
    _broken("inputs", [["array", 0]]),                  # an array position without its ids
    _broken("value_kind", "|O"),                        # object pointers are not data
    _broken("value_kind", "json"),                      # float bytes read as json offsets
    _broken("count", True),
    _broken("source_values", ["!!"]),                   # not base64
    _broken("rogue", 1),
    {**log_step_to_wire(made_log()[4]), "offsets": log_step_to_wire(made_log()[2])["words"]},
], ids=["short words", "input form", "missing ids", "object kind", "json kind", "bool count",
        "base64", "unknown field", "ragged offsets"])
def test_a_malformed_log_step_is_refused_at_the_edge(wire, hosted):
    with pytest.raises(ValueError):
        log_step_from_wire(wire)
    with pytest.raises(RuntimeError, match="HTTP 400"):
        HostedStorage(api_url=hosted.url, api_key="k")._post_raw(
            f"/v1/pipelines/{HostedStorage(api_url=hosted.url, api_key='k').create_pipeline('r')}"
            "/log-steps", json.dumps({"steps": [wire]}).encode())


def test_a_store_refuses_an_inconsistent_record_and_writes_nothing(store):
    run = store.create_pipeline("r")
    good, bad = made_log(run)[2], made_log(run)[3]
    bad.input_ids = bad.input_ids[:-8]
    with pytest.raises(ValueError):
        store.store_log_steps(run, [good, bad])
    assert store.count("log_steps") == 0


def test_a_retried_write_stores_each_step_once(store):
    run = store.create_pipeline("r")
    store.store_log_steps(run, made_log(run))
    store.store_log_steps(run, made_log(run))
    assert store.count("log_steps", run) == len(made_log())


def test_a_log_written_after_eviction_keeps_what_was_held(store):
    """Nodes 2 and 3 (the first two of the add step) were evicted before the log was written:
    the walk skips them, as the tracker's get_dag does, and keeps the edges into them."""
    run = store.create_pipeline("r")
    records = made_log(run)
    add = records[2].part(2, N)
    add.dropped = 2
    store.store_log_steps(run, records[:2] + [add] + records[3:])
    store.store_result_nodes(run, [("K", "o", 0, None, None)], [(16, ())])
    derivation = store.get_row_derivation(run, "K")
    assert list(derivation.dag.nodes) == [16, 10, 11, 12, 13, 5, 0, 4, 1]
    edges = [(e.source_id, e.target_id, e.input_index) for e in derivation.dag.edges]
    assert (3, 12, 0) in edges and (2, 13, 0) in edges
    with pytest.raises(KeyError):
        derivation.dag.depth  # as for the graph in memory
    assert derivation.values[5] == 4.5 and 3 not in derivation.values


def test_parts_describe_the_same_nodes():
    for record in made_log():
        for size in (1, 2, 5):
            parts = record.parts(size)
            assert sum(p.count for p in parts) == record.count
            assert b"".join(p.words for p in parts) == record.words
            for p in parts:
                p.check()


@pytest.mark.parametrize("values", [
    np.array([1.5, np.nan, -np.inf]), np.array([1, -2, 3], dtype=np.int32),
    np.array([True, False, True]), np.array(["2024-01-01", "NaT", "1970-01-01"], dtype="M8[ns]"),
    np.array(["a", None, 3.5], dtype=object), np.array(["x", "yy", ""]),
    np.array([1.0, 2.0, 3.0], dtype=">f8"),
], ids=["float", "int32", "bool", "datetime", "object", "text", "big-endian"])
def test_values_of_every_kind_read_back_one_at_a_time(store, values):
    run = store.create_pipeline("r")
    store.store_log_steps(run, [log_step(step=0, first_id=0, count=3, node_type="UNARY",
                                         operation="neg", words=[1, 2, 3], inputs=[],
                                         values=values)])
    store.store_result_nodes(run, [(str(i), "o", 0, None, None) for i in range(3)],
                             [(i, ()) for i in range(3)])
    got = [store.get_row_derivation(run, str(i)).values[i] for i in range(3)]
    np.testing.assert_array_equal(np.array(got, dtype=values.dtype), values)


def test_a_result_without_a_node_or_a_log_has_no_derivation(store):
    run = store.create_pipeline("r")
    store.store_results(run, [("K", "score", 5, 1.0, None)])  # the plain operation
    store.store_result_nodes(run, [("L", "score", 5, 1.0, None)], [(None, ())])
    assert store.get_row_derivation(run, "K") is None
    assert store.get_row_derivation(run, "L") is None
    assert [r["row_key"] for r in store.get_results("K")] == ["K"]
    with pytest.raises(ValueError):
        store.store_result_nodes(run, [("M", "score", 5, 1.0, None)], [])


def test_the_writer_hands_log_steps_to_the_storage(store):
    run = store.create_pipeline("r")
    writer = AsyncWriter(store, WriterConfig(batch_size=2, flush_interval=0.05, queue_size=100))
    writer.start()
    writer.write_log_steps(made_log(run))
    assert writer.flush(timeout=10)
    writer.stop()
    assert store.count("log_steps", run) == len(made_log())
    assert writer.get_stats()["log_steps_written"] == len(made_log())


def test_a_failed_log_step_write_fails_the_flush(store):
    run = store.create_pipeline("r")
    store.disconnect()  # every write now raises
    writer = AsyncWriter(store, WriterConfig(batch_size=1, flush_interval=0.05, queue_size=100))
    writer.start()
    writer.write_log_steps(made_log(run))
    assert writer.flush(timeout=10) is False
    writer.stop()
    assert writer.failed_records() == len(made_log())


def test_wire_forms_round_trip():
    for record in made_log(3):
        assert log_step_from_wire(json.loads(json.dumps(log_step_to_wire(record)))) == record


OLD_SCHEMA = """
CREATE TABLE pipelines (id INTEGER PRIMARY KEY, name TEXT NOT NULL, status TEXT NOT NULL,
    config TEXT, git_commit TEXT, tenant_id TEXT, created_at TEXT NOT NULL, completed_at TEXT);
CREATE TABLE pipeline_results (id INTEGER PRIMARY KEY, pipeline_id INTEGER, row_key TEXT NOT NULL,
    output_name TEXT NOT NULL, fingerprint INTEGER NOT NULL, output_value REAL, input_hash TEXT);
INSERT INTO pipelines (name, status, created_at) VALUES ('done', 'completed', '2024-01-01');
INSERT INTO pipeline_results (pipeline_id, row_key, output_name, fingerprint, output_value)
    VALUES (1, 'APP-1', 'score', 6, -1.0);
"""


def test_a_store_of_an_earlier_version(tmp_path):
    path = tmp_path / "old.db"
    raw = sqlite3.connect(path)
    raw.executescript(OLD_SCHEMA)
    raw.close()
    with SQLiteStorage.open_for_reading(path) as storage:  # read as it is
        assert storage.get_row_derivation(1, "APP-1") is None
        assert [r["output_value"] for r in storage.get_results("APP-1")] == [-1.0]
    with SQLiteStorage(path) as storage:  # opened for writing, it gains the log
        assert storage.get_row_derivation(1, "APP-1") is None
        run = storage.create_pipeline("new")
        fill(storage, run, [9])
        check(storage.get_row_derivation(run, "APP-9"), 9)
    with SQLiteStorage.open_for_reading(path) as storage:
        assert storage.get_row_derivation(1, "APP-1") is None
        check(storage.get_row_derivation(run, "APP-9"), 9)


def test_derivation_wire_form_is_json():
    record = made_log(1)
    assert json.loads(json.dumps(derivation_to_wire(_made_derivation(record)))) is not None


def _made_derivation(records):
    from tallyra.utilities.persistence._derivation import _Log, build_derivation

    db = sqlite3.connect(":memory:")
    storage = SQLiteStorage(":memory:")
    storage.connect()
    run = storage.create_pipeline("r")
    storage.store_log_steps(run, records)
    db.close()
    return storage._read(lambda db: build_derivation(_Log(sqlite_module._LogReader(db), run), 14,
                                                     "K", 1.0, "o", ()))
