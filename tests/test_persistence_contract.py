"""The live route against a persistence package of another make (tests/fake_persistence.py),
which offers exactly the operations the tracker may call: the calls, their order and their
arguments, the records built by keyword, and failures of the package."""

import logging
import sys

import numpy as np
import pandas as pd
import pytest

from fake_persistence import FakePersistence, given
from tallyra.utilities.korval32_dag import DAGTracker, NodeType, wrap_dataframe_dag

LOGGER = "tallyra.utilities.korval32_dag"
URL = "http://127.0.0.1:9"  # nothing listens: only the dashboard sync would go there


@pytest.fixture
def fake(monkeypatch):
    fake = FakePersistence()
    fake.install(monkeypatch)
    return fake


FRAME = pd.DataFrame({"income": [1000.0, 2500.0, 4000.0], "age": [30, 45, 60]})


def keyed_tracker(url=URL, **kwargs):
    """The live route as the constructor opens it: every element logged and recorded."""
    return DAGTracker(api_key="secret", service_url=url, **kwargs)


def plain_tracker(url=URL):
    """The live route opened by hand on a tracker without a key: column steps logged in one
    pass, no row values."""
    tracker = DAGTracker(service_url=url)
    tracker._api_key = "secret"
    tracker.enable_persistence()
    tracker._api_key = None
    return tracker


class ElementWise(DAGTracker):
    """An override of the log takes every element through log_binary and log_unary."""

    def log_binary(self, *args, **kwargs):
        return super().log_binary(*args, **kwargs)

    def log_unary(self, *args, **kwargs):
        return super().log_unary(*args, **kwargs)


def element_wise_tracker(url=URL):
    return ElementWise(api_key="secret", service_url=url)


TRACKERS = {"one pass": keyed_tracker, "one pass, no values": plain_tracker,
            "element by element": element_wise_tracker}


def expected_handover(tracker, nodes, run):
    """The calls that handing these nodes over one at a time makes: write_node with the node's
    eleven fields, then write_edges with its edges to inputs still in the log."""
    storage = sys.modules["tallyra.utilities.persistence.storage"]
    calls = []
    for node in nodes:
        info = tracker.decode_full(node.provenance)
        calls.append(("write_node", (storage.StoredNode(
            fingerprint=node.provenance, node_type=node.node_type.name, operation=node.operation,
            table_name=node.table, column_name=node.column, pair_id=node.pair_id,
            is_protected=node.is_protected, entity_hash=info.entity, chain_hash=info.chain,
            metadata=node.metadata, pipeline_id=run),), {}))
        edges = [storage.StoredEdge(parent_fingerprint=tracker._nodes[i].provenance,
                                    child_fingerprint=node.provenance, input_position=p)
                 for p, i in enumerate(node.inputs) if i in tracker._nodes]
        if edges:
            calls.append(("write_edges", (edges,), {}))
    return calls


def test_enabling_makes_the_listed_calls_in_order(fake):
    tracker = DAGTracker(service_url=URL, tenant_id=None)
    wrap_dataframe_dag(FRAME, tracker, "apps", protected=["age"])  # pairs before the route opens
    tracker._api_key = "secret"
    tracker.enable_persistence()
    names = [c[0] for c in fake.calls]
    assert names == ["HostedStorage", "connect", "create_pipeline", "WriterConfig", "AsyncWriter",
                     "start", "register_source", "register_source"]
    assert fake.calls[0][2] == {"api_url": URL, "api_key": "secret", "tenant_id": "default"}
    assert fake.calls[2][2] == {"pipeline_name": "unnamed_pipeline", "config": None,
                                "git_commit": None, "tenant_id": None}
    assert fake.calls[3][2] == {"batch_size": 100, "flush_interval": 1.0, "queue_size": 10000}
    storage, config = fake.calls[4][1]
    assert type(storage).__name__ == "HostedStorage" and type(config).__name__ == "WriterConfig"
    assert [c[1] for c in fake.calls[6:]] == [(0, "apps", "income", False), (1, "apps", "age", True)]
    assert tracker._pipeline_id == 1


@pytest.mark.parametrize("make", TRACKERS.values(), ids=TRACKERS.keys())
def test_every_node_is_handed_over_at_once_with_its_edges(fake, make):
    tracker = make()
    fake.clear()
    tdf = wrap_dataframe_dag(FRAME, tracker, "apps", protected=["age"])
    ratio = tdf["income"] / tdf["age"]
    shifted = -ratio + tdf["income"]  # a step on derived inputs, rows with inputs of their own
    handed = fake.named("write_node", "write_edges")
    nodes = list(tracker._nodes.values())
    assert len(nodes) == 2 + 3 + 3 + 3
    assert handed == expected_handover(tracker, nodes, 1)
    assert shifted.tolist() == (-(FRAME["income"] / FRAME["age"]) + FRAME["income"]).tolist()


def test_inputs_no_longer_in_the_log_give_no_edge(fake):
    tracker = keyed_tracker()
    tdf = wrap_dataframe_dag(FRAME, tracker, "apps")
    source = int(tdf["income"]._node_ids[0])
    fake.clear()
    lone = tracker.log_unary("neg", 10**6, 77)            # its input was evicted long ago
    half = tracker.log_binary("add", 10**6, source, 78)   # only the second input is still there
    assert fake.named("write_node", "write_edges") == expected_handover(
        tracker, [tracker._nodes[lone], tracker._nodes[half]], 1)
    (edges,) = [c[1][0] for c in fake.named("write_edges")]
    assert [given(e)["input_position"] for e in edges] == [1]


@pytest.mark.parametrize("make", TRACKERS.values(), ids=TRACKERS.keys())
@pytest.mark.parametrize(("operation", "text"), [
    ("write_node", "Failed to persist DAG node %d: %s"),
    ("write_edges", "Failed to persist DAG edges for node %d: %s")])
def test_a_raising_handover_is_a_warning_and_the_run_fails(fake, caplog, make, operation, text):
    tracker = make()
    fake.raising[operation] = RuntimeError("queue closed")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        tdf = wrap_dataframe_dag(FRAME, tracker, "apps", protected=["age"])
        ratio = tdf["income"] / tdf["age"]
    assert ratio.tolist() == (FRAME["income"] / FRAME["age"]).tolist()
    warned = [r for r in caplog.records if r.msg == text]
    with_edges = sum(1 for n in tracker._nodes.values() if n.inputs)
    assert len(warned) == (len(tracker._nodes) if operation == "write_node" else with_edges)
    assert all("queue closed" in r.getMessage() for r in warned)
    # the edges are still handed over when the node failed
    assert len(fake.named("write_edges")) == with_edges
    fake.clear()
    assert tracker.flush() is False
    tracker.disable_persistence()
    assert fake.named("complete_pipeline") == [("complete_pipeline", (1,), {"status": "failed"})]


@pytest.mark.parametrize("make", TRACKERS.values(), ids=TRACKERS.keys())
def test_a_missing_storage_module_is_an_error_for_every_node(fake, caplog, monkeypatch, make):
    tracker = make()
    monkeypatch.setitem(sys.modules, "tallyra.utilities.persistence.storage", None)
    fake.clear()
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        tdf = wrap_dataframe_dag(FRAME, tracker, "apps", protected=["age"])
        ratio = tdf["income"] * tdf["age"]
    assert ratio.tolist() == (FRAME["income"] * FRAME["age"]).tolist()
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["Persistence module unavailable — provenance data is NOT being saved to "
                      "storage. Install tallyra with persistence extras or check your "
                      "installation."] * len(tracker._nodes)
    assert fake.named("write_node", "write_edges") == []


def test_row_values_are_built_by_keyword(fake):
    tracker = keyed_tracker(tenant_id="acme")
    tracker.record_row_value(2.9, 17, "div", "3.5", column_name="ratio")
    tracker.record_row_value(0, 5, "src", "abc")
    first, second = (given(r) for r in tracker._value_buffer)
    assert first == {"pipeline_id": 1, "row_index": 2, "fingerprint": 17, "node_operation": "div",
                     "value": 3.5, "column_name": "ratio", "tenant_id": "acme", "text_value": None}
    assert (second["value"], second["text_value"]) == (None, "abc")


def test_flush_then_disable_make_the_listed_calls(fake, hosted):
    tracker = keyed_tracker(hosted.url, pipeline_name="credit")
    tdf = wrap_dataframe_dag(FRAME, tracker, "apps", protected=["age"])
    tdf["income"] / tdf["age"]
    buffered = list(tracker._value_buffer)
    fake.clear()
    assert tracker.flush() is True
    names = [c[0] for c in fake.calls]
    assert names == ["write_row_values", "flush", "store_nodes", "get_fingerprint_node_map",
                     "store_edges_resolved"]
    assert fake.calls[0][1][0] == buffered and tracker._value_buffer == []
    assert fake.calls[1][2] == {"timeout": 30.0}
    words = list(dict.fromkeys(n.provenance for n in tracker._nodes.values()))
    stored = fake.calls[2][1][0]
    assert [given(n)["fingerprint"] for n in stored] == words
    assert all(len(given(n)) == 11 for n in stored)
    assert fake.calls[3][1] == (1,)
    assert len(fake.calls[4][1][0]) == 2  # income -> div and age -> div, once each
    # the dashboard sync needs nothing from the persistence package
    (sync,) = hosted.of("POST", "/v1/dashboard/sync")
    assert sync.json["pipeline"]["provenance_pipeline_id"] == 1
    fake.clear()
    tracker.disable_persistence()
    assert fake.calls == [("stop", (), {}), ("complete_pipeline", (1,), {"status": "completed"}),
                          ("disconnect", (), {})]


def test_a_new_run_after_a_sync_completes_the_old_one(fake, hosted):
    tracker = keyed_tracker(hosted.url)
    wrap_dataframe_dag(FRAME, tracker, "apps")
    tracker.flush()
    fake.clear()
    wrap_dataframe_dag(FRAME, tracker, "apps")
    assert fake.calls[:2] == [
        ("complete_pipeline", (1,), {"status": "completed"}),
        ("create_pipeline", (), {"pipeline_name": "unnamed_pipeline", "config": None,
                                 "git_commit": None, "tenant_id": None})]
    assert tracker._pipeline_id == 2
    nodes = fake.named("write_node")
    assert nodes and all(given(c[1][0])["pipeline_id"] == 2 for c in nodes)
    tracker.disable_persistence()


def test_a_with_block_ended_by_an_exception_fails_the_run_once(fake):
    with pytest.raises(ZeroDivisionError):
        with keyed_tracker() as tracker:
            wrap_dataframe_dag(FRAME, tracker, "apps")
            1 / 0
    assert fake.named("complete_pipeline", "disconnect") == [
        ("complete_pipeline", (1,), {"status": "failed"}), ("disconnect", (), {})]


def test_a_failing_log_write_in_a_with_block_still_closes_the_run(fake):
    fake.raising["store_nodes"] = OSError("service gone")
    with pytest.raises(OSError):
        with keyed_tracker() as tracker:
            wrap_dataframe_dag(FRAME, tracker, "apps")
    assert fake.named("stop", "complete_pipeline", "disconnect") == [
        ("stop", (), {}), ("complete_pipeline", (1,), {"status": "failed"}), ("disconnect", (), {})]
    assert tracker._writer is None and tracker._storage is None


def test_statistics_come_from_the_writer_unchanged(fake):
    tracker = keyed_tracker()
    fake.stats = {"anything": 1}
    assert tracker.get_persistence_stats() == {"anything": 1}
    fake.stats = [1]
    with pytest.raises(TypeError):
        tracker.get_persistence_stats()


def test_source_nodes_carry_their_pair(fake):
    tracker = keyed_tracker()
    wrap_dataframe_dag(FRAME, tracker, "apps", protected=["age"])
    sources = [given(c[1][0]) for c in fake.named("write_node")
               if given(c[1][0])["node_type"] == NodeType.SOURCE.name]
    assert [(s["table_name"], s["column_name"], s["pair_id"], s["is_protected"]) for s in sources] \
        == [("apps", "income", 0, False), ("apps", "age", 1, True)]
    assert np.array_equal(sorted(s["fingerprint"] for s in sources),
                          sorted(tracker._nodes[i].provenance for i in tracker._source_nodes.values()))
