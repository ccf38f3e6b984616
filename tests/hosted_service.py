"""A stand-in for the hosted service on 127.0.0.1, for the tests: it answers the API that
HostedStorage and the tracker use, keeps what it is sent, and records every request. The DAG
log, results and row derivations go into a real SQLiteStorage file, and are answered from it."""

from __future__ import annotations

import json
import shutil
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable, Dict, List

from tallyra.utilities.persistence import SQLiteStorage
from tallyra.utilities.persistence import hosted as hosted_client
from tallyra.utilities.persistence.storage import derivation_to_wire, log_step_from_wire


class Request:
    def __init__(self, method: str, path: str, header_list: List[tuple], body: bytes) -> None:
        self.method, self.path, self.body = method, path, body
        self.header_list = header_list  # (name, value) in the order they were sent
        self.headers = dict(header_list)

    @property
    def json(self) -> Any:
        return json.loads(self.body) if self.body else None

    def __repr__(self) -> str:
        return f"{self.method} {self.path}"


class HostedService:
    def __init__(self, address: tuple = ("127.0.0.1", 0)) -> None:
        self.requests: List[Request] = []
        self.pipelines: Dict[int, Dict[str, Any]] = {}
        self.nodes: Dict[int, Dict[int, int]] = {}  # run -> fingerprint -> node id
        self.next_node = 1
        # (method, path) -> (status, body) for answers that override the normal ones
        self.overrides: Dict[tuple, tuple] = {}
        self.delay: Callable[[Request], None] = lambda request: None
        self.folder = Path(tempfile.mkdtemp(prefix="tallyra-service-"))
        self.store = SQLiteStorage(self.folder / "service.db")
        self.store.connect()
        self.runs: Dict[int, int] = {}  # the service's run -> the store's run
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args: Any) -> None:
                pass

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                request = Request(self.command, self.path, list(self.headers.items()),
                                  self.rfile.read(length))
                service.requests.append(request)
                service.delay(request)
                status, answer, extra = service.answer(request)
                data = answer if isinstance(answer, bytes) else (
                    b"" if answer is None else json.dumps(answer).encode())
                self.send_response(status)
                for name, value in extra.items():
                    self.send_header(name, value)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PATCH = _handle

        self.server = ThreadingHTTPServer(address, Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def answer(self, request: Request) -> tuple:
        key = (request.method, request.path)
        if key in self.overrides:
            status, body, *extra = self.overrides[key]
            return status, body, (extra[0] if extra else {})
        path = request.path.split("?")[0]
        if request.method == "GET" and path == "/v1/health":
            return 200, {"status": "ok"}, {}
        if len(request.body) > hosted_client.MAX_REQUEST_BYTES:
            return 413, {"error": "body too large"}, {}
        if request.method == "POST" and path == "/v1/pipelines":
            run = len(self.pipelines) + 1
            self.pipelines[run] = {**request.json, "status": "running", "statuses": []}
            self.runs[run] = self.store.create_pipeline(str(request.json.get("pipeline_name")))
            return 200, {"pipeline_id": run}, {}
        parts = path.split("/")
        if request.method == "POST" and path.startswith("/v1/pipelines/") and path.endswith("/log-steps"):
            run = self.runs.get(int(parts[3]))
            if run is None:
                return 404, {"error": "no such run"}, {}
            try:
                steps = [log_step_from_wire(step) for step in request.json["steps"]]
            except (KeyError, TypeError, ValueError) as e:
                return 400, {"error": str(e)}, {}
            for step in steps:
                step.pipeline_id = run
            self.store.store_log_steps(run, steps)
            return 200, {}, {}
        if request.method == "POST" and path == "/v1/results":
            body = request.json
            run = self.runs.get(body.get("pipeline_id")) if isinstance(body, dict) else None
            if run is not None:
                rows = [(r["row_key"], r["output_name"], r["fingerprint"], r["output_value"],
                         r["input_hash"]) for r in body["results"]]
                if all("node_id" in r for r in body["results"]):
                    from tallyra.utilities._dag_records import ScalarStep
                    self.store.store_result_nodes(run, rows, [
                        (r["node_id"], [ScalarStep(*s) for s in r["scalars"]])
                        for r in body["results"]])
                else:
                    self.store.store_results(run, rows)
            return 200, {}, {}
        if request.method == "GET" and len(parts) == 7 and parts[4] == "rows" and parts[6] == "derivation":
            run = self.runs.get(int(parts[3]))
            if run is None:
                return 404, {"error": "no such run"}, {}
            output = urllib.parse.parse_qs(urllib.parse.urlsplit(request.path).query).get("output")
            derivation = self.store.get_row_derivation(run, urllib.parse.unquote(parts[5]),
                                                       output[0] if output else None)
            return 200, {"derivation": None if derivation is None
                         else derivation_to_wire(derivation)}, {}
        if request.method == "PATCH" and path.startswith("/v1/pipelines/"):
            run = int(path.rsplit("/", 1)[1])
            if run not in self.pipelines:
                return 404, {"error": "no such run"}, {}
            self.pipelines[run]["status"] = request.json["status"]
            self.store.complete_pipeline(self.runs[run], request.json["status"])
            self.pipelines[run]["statuses"].append(request.json["status"])
            return 200, {}, {}
        if request.method == "POST" and path == "/v1/nodes":
            for node in request.json:
                by_word = self.nodes.setdefault(node["pipeline_id"], {})
                if node["fingerprint"] not in by_word:
                    by_word[node["fingerprint"]] = self.next_node
                    self.next_node += 1
            return 200, {}, {}
        if request.method == "GET" and path.endswith("/fingerprints"):
            run = int(path.split("/")[3])
            return 200, {"fingerprints": {str(k): v for k, v in self.nodes.get(run, {}).items()}}, {}
        return 200, {}, {}

    def of(self, method: str, path: str) -> List[Request]:
        return [r for r in self.requests if r.method == method and r.path.split("?")[0] == path]

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.store.disconnect()
        shutil.rmtree(self.folder, ignore_errors=True)
