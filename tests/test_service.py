"""The reference service, end to end through our own clients on a real server (uvicorn on
127.0.0.1) over a real SQLite file and a PostgreSQL database: the live route, the bulk route,
upload and validation, and read-back; tenants, keys, bad and oversized bodies, abandoned runs."""

import http.client
import json
import os
import signal
import subprocess
import sys
import textwrap
import urllib.parse

import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import tallyra
from tallyra.utilities._dag_frame import derivation_of
from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag
from tallyra.utilities.persistence import HostedStorage
from tallyra.utilities.persistence.storage import StoredNode

from conftest import SERVICE_KEYS
from test_rowstore_pipeline import comparable, credit_pipeline


def client(service, key="key-acme"):
    return HostedStorage(api_url=service.url, api_key=key)


def request(service, method, path, body=None, key="key-acme", headers=None, raw=None):
    """One request with http.client (to send what our clients never would); the status and
    the decoded answer."""
    url = urllib.parse.urlsplit(service.url)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    sent = {"Content-Type": "application/json"}
    if key is not None:
        sent["Authorization"] = "Bearer " + key
    sent.update(headers or {})
    data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
    try:
        conn.request(method, path, body=data, headers=sent)
        answer = conn.getresponse()
        text = answer.read()
    finally:
        conn.close()
    return answer.status, (json.loads(text) if text else None)


# -- the live route -------------------------------------------------------------------------------

def test_a_live_tracker_run_reads_back_as_in_memory(service):
    with DAGTracker(api_key="key-acme", service_url=service.url, pipeline_name="credit") as tracker:
        apps, m, outputs = credit_pipeline(tracker, 2_000)
        run = tracker._pipeline_id
        assert tracker.flush() is True
        words = {n.provenance for n in tracker._nodes.values()}
        DAGTracker.persist_results(client(service), run, m["app_id"].tolist(), outputs,
                                   source_df=apps)
    storage = client(service)
    (stored_run,) = storage.list_pipelines()
    assert (stored_run["id"], stored_run["name"], stored_run["status"]) == (run, "credit", "completed")
    assert stored_run["tenant_id"] == "acme" and stored_run["writer_pid"] == os.getpid()
    nodes = storage.get_nodes(run)
    assert {n["fingerprint"] for n in nodes} == words and len(nodes) == len(words)
    assert {(n["table_name"], n["column_name"]) for n in nodes if n["is_protected"]
            and n["node_type"] == "SOURCE"} == {("applications", "age")}
    assert storage.get_edges(run) and storage.get_fingerprint_node_map(run)
    for i in (0, 1_999):
        key = m["app_id"].iloc[i]
        got = storage.get_row_derivation(run, key, "approved")
        assert comparable(got) == comparable(derivation_of(outputs["approved"], i))
        (approved,) = [r for r in storage.get_results(key) if r["output_name"] == "approved"]
        assert approved["pipeline_id"] == run and len(approved["input_hash"]) == 64
    assert storage.get_row_derivation(run, "APP-unknown") is None
    (record,) = service.storage.list_dashboard_records(tenant_id="acme")
    assert record["pipeline_id"] == run
    assert record["body"]["fairness"]["protected_attributes"] == ["applications.age"]


def test_the_bulk_route_and_per_row_values(service):
    tracker = DAGTracker(pipeline_name="bulk")
    apps, m, outputs = credit_pipeline(tracker, 500)
    storage = client(service)
    run = tracker.persist_to_storage(storage)
    DAGTracker.persist_results(storage, run, m["app_id"].tolist(), outputs)
    assert storage.list_pipelines()[0]["status"] == "completed"
    got = storage.get_row_derivation(run, m["app_id"].iloc[7], "score")
    assert comparable(got) == comparable(derivation_of(outputs["score"], 7))
    # the per-element route's values, read back by row
    live = DAGTracker(api_key="key-acme", service_url=service.url)
    df = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0, 3.0]}), live, "t")
    live.record_row_value(1, 5, "note", "text", "a")
    live.record_row_value(1, 6, "note", 2.5, "a")
    assert live.flush() is True
    values = storage.get_row_values(live._pipeline_id, row_index=1)
    assert [(v["value"], v["text_value"], v["tenant_id"]) for v in values][-2:] == [
        (None, "text", "acme"), (2.5, None, "acme")]
    live.disable_persistence()
    del df


def test_upload_and_validate(service):
    apps = pd.DataFrame({"income": [1000.0, 2500.0, 4000.0, 3200.0],
                         "debt": [500.0, 300.0, 100.0, 900.0], "age": [30, 45, 60, 38],
                         "sex": [0, 1, 0, 1], "approved": [0, 1, 1, 0]})
    clf = LogisticRegression().fit(apps[["income", "debt"]], apps["approved"])
    tallyra.configure(api_key="key-acme", service_url=service.url)
    tallyra.register_source(apps, "applications")
    answer = tallyra.validate(model=clf, test_df=apps, label_column="approved",
                              protected_columns=["age", "sex"], model_name="credit-score",
                              model_version="3")
    assert answer["status"] == "received" and answer["model_name"] == "credit-score"
    upload = service.storage.get_upload(answer["upload_id"])
    assert upload["tenant_id"] == "acme" and upload["body"]["protected_columns"] == ["age", "sex"]
    storage = client(service)
    (run,) = storage.list_pipelines()
    assert (run["name"], run["status"]) == ("credit-score_v3", "validation_complete")
    nodes = storage.get_nodes(run["id"])
    assert sorted((n["column_name"], n["is_protected"]) for n in nodes) == [
        ("age", True), ("debt", False), ("income", False), ("output", False), ("sex", True)]
    assert len(storage.get_edges(run["id"])) == 4
    results = storage.get_results(f"credit-score_{run['id']}_model_validate_2")
    assert len(results) == 1 and results[0]["pipeline_id"] == run["id"]
    assert len(storage.get_row_values(run["id"])) == 4 * (2 + 2 + 1)
    assert {s["column_name"] for s in service.storage.get_sources(run["id"])} == {
        "income", "debt", "age", "sex"}
    second = tallyra.upload(model=clf, test_df=apps, label_column="approved",
                            protected_columns=["age", "sex"], model_name="credit-score",
                            model_version="4")
    assert second["upload_id"] == answer["upload_id"] + 1
    status, listed = request(service, "GET", "/v1/uploads")
    assert status == 200 and [u["model_version"] for u in listed["uploads"]] == ["3", "4"]


# -- tenants and keys ---------------------------------------------------------------------------

def test_a_key_sees_only_its_tenants_runs(service):
    acme, globex = client(service), client(service, "key-globex")
    run = acme.create_pipeline("mine")
    acme.store_nodes([StoredNode(fingerprint=7, node_type="SOURCE", operation="t.a",
                                 pipeline_id=run)])
    acme.store_results(run, [("K-1", "score", 7, 1.0, None)])
    status, _ = request(service, "POST", "/v1/uploads", {"model_name": "m", "model_version": "1"})
    assert status == 200
    assert globex.list_pipelines() == [] and globex.get_results("K-1") == []
    for method, path, body in [
            ("GET", f"/v1/pipelines/{run}", None), ("GET", f"/v1/pipelines/{run}/nodes", None),
            ("GET", f"/v1/pipelines/{run}/fingerprints", None),
            ("GET", f"/v1/pipelines/{run}/rows/K-1/derivation", None),
            ("PATCH", f"/v1/pipelines/{run}", {"status": "failed"}),
            ("POST", f"/v1/pipelines/{run}/heartbeat", {}),
            ("POST", "/v1/nodes", [{"fingerprint": 8, "node_type": "X", "operation": "x",
                                    "pipeline_id": run}]),
            ("POST", "/v1/values", [{"pipeline_id": run, "row_index": 0, "fingerprint": 7,
                                     "node_operation": "x"}]),
            ("POST", "/v1/results", {"pipeline_id": run, "results": []}),
            ("POST", "/v1/edges/resolved", [{"parent_node_id": 1, "child_node_id": 1,
                                             "input_position": 0}]),
            ("POST", "/v1/sources", {"pair_id": 1, "table_name": "t", "column_name": "c"}),
            ("GET", "/v1/uploads/1", None)]:
        status, answer = request(service, method, path, body, key="key-globex")
        assert status == 404, (method, path, answer)
    assert acme.list_pipelines()[0]["status"] == "running"
    assert [n["fingerprint"] for n in acme.get_nodes(run)] == [7]
    assert request(service, "GET", "/v1/uploads", key="key-globex")[1] == {"uploads": []}


@pytest.mark.parametrize("key", [None, "", "key-unknown", "KEY-ACME"])
def test_a_missing_or_unknown_key_is_401(service, key):
    headers = {"Authorization": "Bearer "} if key == "" else None
    status, answer = request(service, "GET", "/v1/pipelines", key=key or None, headers=headers)
    assert status == 401 and "API key" in answer["detail"]
    with pytest.raises(RuntimeError, match="HTTP 401"):
        HostedStorage(api_url=service.url, api_key=key or "").connect()


def test_an_unknown_key_gives_a_tracker_that_works_in_memory(service):
    with pytest.warns(UserWarning, match="HTTP 401"):
        tracker = DAGTracker(api_key="wrong", service_url=service.url)
    assert tracker._writer is None
    assert service.storage.list_pipelines() == []


def test_keys_added_to_the_file_are_valid_at_once(tmp_path):
    from service_server import running_service

    from tallyra.service import KeyRing
    from tallyra.service.auth import add_key
    from tallyra.utilities.persistence import SQLiteStorage

    keys = tmp_path / "keys.jsonl"
    first = add_key(keys, "acme")
    assert first not in keys.read_text() and oct(keys.stat().st_mode & 0o777) == "0o600"
    with SQLiteStorage(tmp_path / "s.db") as storage, \
            running_service(storage, KeyRing.from_file(keys)) as service:
        client(service, first).connect()
        second = add_key(keys, "globex")
        assert request(service, "GET", "/v1/health", key=second)[1] == {
            "status": "ok", "tenant": "globex"}


# -- bad and oversized bodies --------------------------------------------------------------------

@pytest.mark.parametrize("path, body, field", [
    ("/v1/pipelines", {"config": {}}, ["body", "pipeline_name"]),
    ("/v1/pipelines", {"pipeline_name": 3}, ["body", "pipeline_name"]),
    ("/v1/nodes", [{"fingerprint": "x", "node_type": "S", "operation": "o"}],
     ["body", 0, "fingerprint"]),
    ("/v1/nodes", [{"fingerprint": 2 ** 53, "node_type": "S", "operation": "o"}],
     ["body", 0, "fingerprint"]),
    ("/v1/nodes", {"fingerprint": 1}, ["body"]),
    ("/v1/values", [{"row_index": 0, "fingerprint": 1, "node_operation": "x", "value": "abc"}],
     ["body", 0, "value"]),
    ("/v1/results", {"pipeline_id": 1, "results": [{"row_key": "K"}]},
     ["body", "results", 0, "output_name"]),
    ("/v1/dashboard/sync", {"pipeline": {}, "model": {}, "fairness": {}},
     ["body", "pipeline", "pipeline_name"]),
    ("/v1/uploads", {"model_name": "m"}, ["body", "model_version"]),
])
def test_a_bad_body_is_422_naming_the_field(service, path, body, field):
    status, answer = request(service, "POST", path, body)
    assert status == 422
    assert field in [d["loc"] for d in answer["detail"]], answer


def test_bad_json_and_non_numbers_are_refused(service):
    run = client(service).create_pipeline("r")
    status, _ = request(service, "POST", "/v1/pipelines", raw=b"{not json")
    assert status == 422
    status, answer = request(service, "POST", "/v1/values", raw=(
        b'[{"pipeline_id": %d, "row_index": 0, "fingerprint": 1, "node_operation": "x",'
        b' "value": NaN}]' % run))
    assert status == 422 and answer["detail"][0]["loc"] == ["body", 0, "value"]
    status, answer = request(service, "POST", f"/v1/pipelines/{run}/log-steps",
                             {"steps": [{"step": 0, "words": "!!"}]})
    assert status == 422 and answer["detail"][0]["loc"] == ["body", "steps", 0]
    assert service.storage.count("row_values") == 0


@pytest.mark.parametrize("path, body, read", [
    ("/v1/pipelines", {"pipeline_name": "a\x00b"}, lambda s, run: s.list_pipelines()[-1]["name"]),
    ("/v1/results", {"pipeline_id": "RUN", "results": [{"row_key": "K\x00", "output_name": "o",
                                                         "fingerprint": 1, "output_value": 1.0}]},
     lambda s, run: s.get_results("K\x00")[0]["row_key"]),
    ("/v1/uploads", {"model_name": "m\x00", "model_version": "1"},
     lambda s, run: s.list_uploads()[0]["model_name"]),
])
def test_text_holding_a_nul_is_kept_or_refused_never_a_server_error(service, path, body, read):
    """SQLite keeps a NUL in text; PostgreSQL refuses it, and the service says so (422)."""
    run = client(service).create_pipeline("r")
    body = json.loads(json.dumps(body).replace('"RUN"', str(run)))
    status, answer = request(service, "POST", path, body)
    if type(service.storage).__name__ == "PostgresStorage":
        assert status == 422 and "cannot be stored" in answer["detail"], answer
    else:
        assert status == 200 and "\x00" in read(service.storage, run)


def test_an_oversized_body_is_413_before_it_is_read(tmp_path):
    from service_server import running_service

    from tallyra.utilities.persistence import SQLiteStorage

    with SQLiteStorage(tmp_path / "s.db") as storage, \
            running_service(storage, SERVICE_KEYS, max_body_bytes=1000) as service:
        big = [{"row_index": i, "fingerprint": 1, "node_operation": "x"} for i in range(100)]
        status, answer = request(service, "POST", "/v1/values", big)
        assert status == 413 and "1000 bytes" in answer["detail"]
        # a chunked body declares no length: its bytes are counted as they come
        url = urllib.parse.urlsplit(service.url)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        data = json.dumps(big).encode()
        conn.request("POST", "/v1/values", body=iter([data[i:i + 300] for i in range(0, len(data), 300)]),
                     headers={"Authorization": "Bearer key-acme",
                              "Content-Type": "application/json"}, encode_chunked=True)
        assert conn.getresponse().status == 413
        conn.close()
        assert storage.count("row_values") == 0
        with pytest.raises(RuntimeError, match="HTTP 413"):
            client(service).store_results(1, [("K" * 2000, "o", 1, 1.0, None)])
        client(service).connect()  # a small request still passes


def test_long_lists_go_in_requests_within_the_cap(tmp_path, monkeypatch):
    """A bulk write longer than the service takes in one body arrives whole, in order."""
    from service_server import running_service

    from tallyra.utilities.persistence import SQLiteStorage
    from tallyra.utilities.persistence import hosted as hosted_module
    from tallyra.utilities.persistence.storage import StoredRowValue

    monkeypatch.setattr(hosted_module, "MAX_REQUEST_BYTES", 4_000)
    with SQLiteStorage(tmp_path / "s.db") as storage, \
            running_service(storage, SERVICE_KEYS, max_body_bytes=4_000) as service:
        hosted = client(service)
        run = hosted.create_pipeline("long")
        results = [(f"APP-{i:04d}", "score", i, i / 8, None) for i in range(600)]
        hosted.store_results(run, results)
        hosted.store_result_nodes(run, [(k, "approved", f, v, h) for k, _, f, v, h in results],
                                  [(None, ())] * len(results))
        hosted.store_row_values([StoredRowValue(run, i, 1, "add", float(i), "a")
                                 for i in range(300)])
        got = [(r["row_key"], r["output_name"], r["fingerprint"], r["output_value"])
               for r in storage.get_results("APP-0599")]
        assert got == [("APP-0599", "score", 599, 599 / 8), ("APP-0599", "approved", 599, 599 / 8)]
        assert storage.count("pipeline_results", run) == 1_200
        assert [v["value"] for v in storage.get_row_values(run)] == [float(i) for i in range(300)]


# -- runs whose writer died ---------------------------------------------------------------------

def test_a_run_left_running_by_a_killed_writer_reads_abandoned(service):
    script = textwrap.dedent(f"""
        import sys, time
        from tallyra.utilities.persistence import HostedStorage
        storage = HostedStorage(api_url={service.url!r}, api_key="key-acme")
        print(storage.create_pipeline("doomed"), flush=True)
        time.sleep(600)
    """)
    writer = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        run = int(writer.stdout.readline())
        storage = client(service)
        assert storage.list_pipelines()[0]["status"] == "running"
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait()
        writer.stdout.close()
    (got,) = storage.list_pipelines()
    assert (got["id"], got["status"], got["stored_status"]) == (run, "abandoned", "running")
    assert got["writer_pid"] == writer.pid
    status, one = request(service, "GET", f"/v1/pipelines/{run}")
    assert status == 200 and one["status"] == "abandoned"


def test_a_heartbeat_marks_a_run_active(service):
    storage = client(service)
    run = storage.create_pipeline("quiet")
    before = service.storage.get_pipeline(run)["last_activity"]
    storage.heartbeat()
    assert service.storage.get_pipeline(run)["last_activity"] > before


def test_the_openapi_description_names_every_client_route(service):
    status, spec = request(service, "GET", "/openapi.json", key=None)
    assert status == 200
    routes = {(m.upper(), p) for p, ops in spec["paths"].items() for m in ops}
    for route in [("GET", "/v1/health"), ("POST", "/v1/pipelines"),
                  ("PATCH", "/v1/pipelines/{pipeline_id}"),
                  ("POST", "/v1/pipelines/{pipeline_id}/heartbeat"), ("POST", "/v1/sources"),
                  ("POST", "/v1/nodes"), ("POST", "/v1/edges"), ("POST", "/v1/edges/resolved"),
                  ("POST", "/v1/values"), ("POST", "/v1/results"),
                  ("POST", "/v1/pipelines/{pipeline_id}/log-steps"),
                  ("GET", "/v1/pipelines/{pipeline_id}/fingerprints"),
                  ("GET", "/v1/pipelines/{pipeline_id}/rows/{row_key}/derivation"),
                  ("GET", "/v1/pipelines"), ("GET", "/v1/pipelines/{pipeline_id}/nodes"),
                  ("GET", "/v1/pipelines/{pipeline_id}/edges"),
                  ("GET", "/v1/pipelines/{pipeline_id}/values"), ("GET", "/v1/results"),
                  ("POST", "/v1/dashboard/sync"), ("POST", "/v1/uploads")]:
        assert route in routes
