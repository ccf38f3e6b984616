"""A credit pipeline's per-row derivations survive storage: persisted by the bulk route, the
live route or through the hosted service, into a SQLite file or PostgreSQL, and rebuilt in a
fresh process exactly as get_dag_for_series and derivation_of gave them in memory."""

import json
from dataclasses import replace
import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from stores import reader_code

from tallyra.utilities._dag_frame import derivation_of
from tallyra.utilities._explain import explain_derivation
from tallyra.utilities.korval32_dag import DAGTracker, get_dag_for_series, wrap_dataframe_dag
from tallyra.utilities.persistence import AsyncWriter, HostedStorage, WriterConfig
from tallyra.utilities.persistence.storage import derivation_from_wire, derivation_to_wire

ROWS = 100_000
ROWS_POSTGRES = 20_000  # the bulk route into PostgreSQL: the same code, at a smaller size
APPLICANTS = (0, 4_321, ROWS - 1)  # row positions of the three applicants rebuilt


def credit_pipeline(tracker, n):
    """Applications wrapped with age protected; constants, clip, fillna, a merge, a groupby
    aggregate merged back, and a comparison at the end."""
    rng = np.random.default_rng(7)
    debt = rng.normal(1500, 600, n)
    debt[rng.random(n) < 0.1] = np.nan
    apps = pd.DataFrame({"app_id": [f"APP-{i:06d}" for i in range(n)],
                         "age": rng.integers(18, 80, n),
                         "income": rng.normal(4000, 1500, n).clip(500), "debt": debt,
                         "region": rng.integers(0, 500, n)})
    regions = pd.DataFrame({"region": np.arange(500), "risk": rng.random(500)})
    a = wrap_dataframe_dag(apps, tracker, "applications", protected=["age"])
    r = wrap_dataframe_dag(regions, tracker, "regions")
    a["age_term"] = 67 - a["age"]
    a["ratio"] = (a["debt"].fillna(0) / a["income"]).clip(0, 5)
    m = a.merge(r, on="region", how="left")
    avg = m.groupby("region")["income"].mean().reset_index().rename(
        columns={"income": "region_income"})
    m = m.merge(avg, on="region", how="left")
    score = (m["ratio"] * 0.45 + m["risk"] * 0.35 - m["age_term"] * 0.01
             + m["income"] / m["region_income"] * 0.004)
    approved = score < 0.35
    return apps, m, {"approved": approved, "score": score}


def comparable(derivation):
    """What must survive storage, as plain data: the graph's dictionary export (raw node and
    edge lists too, which a graph with evicted inputs cannot export), each node's value (NaN as
    text) and notes, and the trailing scalar steps. The label is the row key in storage and the
    row's index label in memory, so it is left out."""
    wire = derivation_to_wire(derivation)
    try:
        wire["dict"] = json.loads(json.dumps(derivation.dag.to_dict()))
    except KeyError:  # an input was evicted: depth cannot be computed, here or there
        wire["dict"] = None
    wire["values"] = sorted([k, "nan" if isinstance(v, float) and math.isnan(v) else v]
                            for k, v in wire["values"])
    wire.pop("label")
    wire.pop("output")  # the output name in storage, the Series name in memory
    wire["value"] = float(wire["value"])
    return json.loads(json.dumps(wire))


def read_in_fresh_process(store, run, keys, output):
    script = reader_code(store) + textwrap.dedent(f"""
        import json, sys
        from tallyra.utilities.persistence.storage import derivation_to_wire
        with storage:
            found = [storage.get_row_derivation({run}, key, {output!r}) for key in {keys!r}]
        print(json.dumps([derivation_to_wire(d) for d in found]))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    return [derivation_from_wire(wire) for wire in json.loads(out.stdout)]


def expected(outputs, name, m, rows):
    series = outputs[name]
    found = []
    for i in rows:
        derivation = derivation_of(series, i)
        assert derivation.dag == get_dag_for_series(series, i)
        found.append(derivation)
    return found


def bulk_route(storage, rows):
    if type(storage).__name__ == "PostgresStorage":
        rows = min(rows, ROWS_POSTGRES)
    tracker = DAGTracker(pipeline_name="credit")
    apps, m, outputs = credit_pipeline(tracker, rows)
    run = tracker.persist_to_storage(storage)
    DAGTracker.persist_results(storage, run, m["app_id"].tolist(), outputs, source_df=apps)
    assert storage.list_pipelines()[-1]["status"] == "completed"
    storage.disconnect()
    return tracker, m, outputs, rows, run


def live_route(storage, rows):
    """Our writer on the store, as the hosted route has it on the service."""
    tracker = DAGTracker(pipeline_name="credit")
    tracker._storage = storage
    tracker._pipeline_id = storage.create_pipeline(pipeline_name="credit")
    tracker._writer = AsyncWriter(storage, WriterConfig())
    tracker._writer.start()
    apps, m, outputs = credit_pipeline(tracker, rows)
    run = tracker._pipeline_id
    assert tracker.flush() is True
    DAGTracker.persist_results(storage, run, m["app_id"].tolist(), outputs)
    assert storage.count("row_values", run) == 0  # the values travelled in the steps
    assert storage.count("log_steps", run) > 0
    tracker.disable_persistence()  # completes the run and disconnects
    return tracker, m, outputs, rows, run


@pytest.mark.parametrize("route, rows", [(bulk_route, ROWS), (live_route, 3_000)],
                         ids=["bulk route", "live route"])
@pytest.mark.parametrize("output", ["approved", "score"])
def test_three_applicants_rebuilt_in_a_fresh_process(store, route, rows, output):
    tracker, m, outputs, rows, run = route(store, rows)
    applicants = [i for i in APPLICANTS if i < rows] + [rows // 2]
    keys = [m["app_id"].iloc[i] for i in applicants]
    stored = read_in_fresh_process(store, run, keys, output)
    for derivation, memory, key in zip(stored, expected(outputs, output, m, applicants), keys):
        assert derivation.label == key and derivation.output == output
        assert comparable(derivation) == comparable(memory)
        assert derivation.dag.has_protected and len(derivation.values) >= 6
        assert derivation.scalars == tuple(outputs[output]._scalars)
        # the reviewer reads the same explanation from the file (the row named by its key)
        assert derivation.value == memory.value and type(derivation.value) is type(memory.value)
        assert explain_derivation(derivation).to_text() == explain_derivation(
            replace(memory, label=key, output=output)).to_text()


def test_the_hosted_route_answers_the_same(service):
    tracker = DAGTracker(pipeline_name="credit")
    apps, m, outputs = credit_pipeline(tracker, 5_000)
    storage = HostedStorage(api_url=service.url, api_key="key-acme")
    run = tracker.persist_to_storage(storage)
    DAGTracker.persist_results(storage, run, m["app_id"].tolist(), outputs)
    for i in (0, 4_999):
        got = storage.get_row_derivation(run, m["app_id"].iloc[i], "approved")
        assert comparable(got) == comparable(derivation_of(outputs["approved"], i))
    assert service.storage.count("log_steps", run) > 0


def test_a_log_with_evicted_nodes_persists_what_it_holds(store):
    tracker = DAGTracker()
    tracker._max_nodes = 25_000  # the early column steps of 2,000 rows are evicted
    apps, m, outputs = credit_pipeline(tracker, 2_000)
    assert tracker._log.evicted > 0
    run = tracker.persist_to_storage(store)
    DAGTracker.persist_results(store, run, m["app_id"].tolist(), outputs)
    store.disconnect()
    rows = [0, 1_999]
    stored = read_in_fresh_process(store, run, [m["app_id"].iloc[i] for i in rows], "score")
    for derivation, i in zip(stored, rows):
        memory = derivation_of(outputs["score"], i)
        assert comparable(derivation) == comparable(memory)
        absent = {e.source_id for e in memory.dag.edges} - set(memory.dag.nodes)
        assert absent  # the walk reached evicted nodes, in memory and from the file alike
