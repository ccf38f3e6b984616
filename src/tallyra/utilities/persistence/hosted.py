"""HostedStorage: the storage operations against the hosted service's HTTP/JSON API."""

from __future__ import annotations

import json
import urllib.parse
import itertools
from dataclasses import asdict, fields
from typing import Any, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Set, Tuple

from ._http import check_url, json_kind, request_json
from ._process import this_writer
from .storage import (ResolvedEdge, ResultNode, ResultRow, StoredEdge, StoredLogStep, StoredNode,
                      StoredRowValue, derivation_from_wire, log_step_to_wire, scalar_list)

POST_TIMEOUT = 120
# Largest body of one write: longer lists of records go in several requests, and a log step that
# would make a larger one is sent in parts.
MAX_REQUEST_BYTES = 16 * 1024 * 1024
PATCH_TIMEOUT = 30
GET_TIMEOUT = 30


def _object(answer: Any, where: str) -> Dict[str, Any]:
    """The answer as an object (an empty one for JSON null); RuntimeError for any other kind."""
    if answer is None:
        return {}
    if not isinstance(answer, dict):
        raise RuntimeError(f"{where} answered with a JSON {json_kind(answer)}, not an object")
    return answer


def _integer(value: Any) -> int:
    """An integer given as a JSON number or as decimal text; not a boolean or a fraction."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise TypeError(f"{value!r} is not an integer")
    return int(value)


def _records(answer: Any, key: str, where: str) -> List[Dict[str, Any]]:
    """The answer's list of objects under `key` (empty when absent or null)."""
    records = _object(answer, where).get(key)
    if records is None:
        return []
    if not isinstance(records, list):
        raise RuntimeError(f"{where} answered {key!r} as a JSON {json_kind(records)}, not an array")
    if not all(isinstance(r, dict) for r in records):
        raise RuntimeError(f"{where} answered {key!r} with items that are not objects")
    return records


_ROW_VALUE_FIELDS = tuple(f.name for f in fields(StoredRowValue))
_CHUNK = 1000  # records encoded by one json.dumps call


def _texts(records: Iterable[Any]) -> Iterator[bytes]:
    """The records' JSON texts, comma-joined a chunk at a time (one call encodes many records far
    faster than one call each); a chunk too large for one request comes record by record."""
    budget = MAX_REQUEST_BYTES // 4
    chunk: List[Any] = []
    for record in itertools.chain(records, (_END,)):
        if record is not _END:
            chunk.append(record)
            if len(chunk) < _CHUNK:
                continue
        if not chunk:
            break
        text = json.dumps(chunk, default=str).encode("utf-8")[1:-1]
        if len(text) <= budget:
            yield text
        else:
            yield from (json.dumps(r, default=str).encode("utf-8") for r in chunk)
        chunk = []


_END = object()


class HostedStorage:
    """The hosted service as a storage. Every operation is one request under "/v1/" of
    `api_url`, authenticated with the bearer key."""

    def __init__(self, api_url: str, api_key: str, tenant_id: str = "default") -> None:
        if not isinstance(api_key, str):
            raise TypeError(f"api_key must be a str, not {type(api_key).__name__}")
        self.base = check_url(api_url).rstrip("/")
        self.api_key = api_key
        self.tenant_id = tenant_id
        self._open_runs: Set[int] = set()

    def _post(self, path: str, payload: Any) -> Any:
        return request_json("POST", self.base + path, self.api_key, payload, POST_TIMEOUT)

    def _get(self, path: str, query: Optional[Dict[str, Any]] = None) -> Any:
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        return request_json("GET", url, self.api_key, None, GET_TIMEOUT)

    def _get_records(self, path: str, key: str, query: Optional[Dict[str, Any]] = None) -> List[Dict[str, Any]]:
        return _records(self._get(path, query), key, "GET " + self.base + path)

    # -- life cycle --

    def connect(self) -> None:
        """Checks that the service answers (GET /v1/health)."""
        self._get("/v1/health")

    def disconnect(self) -> None:
        """Nothing to close: every request has its own connection."""

    # -- runs and sources --

    def create_pipeline(self, pipeline_name: str = "unnamed", config: Optional[Dict[str, Any]] = None,
                        git_commit: Optional[str] = None, tenant_id: Optional[str] = None) -> int:
        answer = self._post("/v1/pipelines", {
            "pipeline_name": pipeline_name, "config": config, "git_commit": git_commit,
            "tenant_id": tenant_id if tenant_id is not None else self.tenant_id,
            # who writes the run, so that the service can tell a run whose writer died
            "writer": this_writer()})
        where = "POST " + self.base + "/v1/pipelines"
        run = _object(answer, where).get("pipeline_id")
        try:
            run = _integer(run)
        except (TypeError, ValueError):
            raise RuntimeError(f"{where} answered no integer pipeline_id but {run!r:.80}") from None
        self._open_runs.add(run)
        return run

    def complete_pipeline(self, pipeline_id: int, status: str = "completed") -> None:
        request_json("PATCH", f"{self.base}/v1/pipelines/{int(pipeline_id)}", self.api_key,
                     {"status": status}, PATCH_TIMEOUT)
        self._open_runs.discard(int(pipeline_id))

    def heartbeat(self) -> None:
        """Tells the service that the runs this client opened, and has not completed, are alive
        (POST /v1/pipelines/{id}/heartbeat): a writer that stays idle calls it now and then."""
        for run in sorted(self._open_runs):
            self._post(f"/v1/pipelines/{run}/heartbeat", {})

    def register_source(self, pair_id: int, table: str, column: str, is_protected: bool = False) -> None:
        self._post("/v1/sources", {"pair_id": pair_id, "table_name": table, "column_name": column,
                                   "is_protected": bool(is_protected)})

    # -- writes --

    # Each list of records is sent in as few requests as keep every body within
    # MAX_REQUEST_BYTES, in order; a record is never split.

    def store_nodes(self, nodes: Sequence[StoredNode]) -> None:
        self._post_list("/v1/nodes", (asdict(n) for n in nodes))

    def store_edges(self, edges: Sequence[StoredEdge]) -> None:
        self._post_list("/v1/edges", (asdict(e) for e in edges))

    def store_edges_resolved(self, edges: Sequence[ResolvedEdge]) -> None:
        self._post_list("/v1/edges/resolved", (
            {"parent_node_id": p, "child_node_id": c, "input_position": i} for p, c, i in edges))

    def store_row_values(self, values: Sequence[StoredRowValue]) -> None:
        names = _ROW_VALUE_FIELDS  # (asdict copies deeply: ten times the time for flat records)
        self._post_list("/v1/values", ({name: getattr(v, name) for name in names} for v in values))

    def store_results(self, pipeline_id: int, results: Sequence[ResultRow]) -> None:
        self._post_list("/v1/results", (
            {"row_key": k, "output_name": o, "fingerprint": f, "output_value": v, "input_hash": h}
            for k, o, f, v, h in results), under=("pipeline_id", int(pipeline_id), "results"))

    def store_result_nodes(self, pipeline_id: int, results: Sequence[ResultRow],
                           nodes: Sequence[ResultNode]) -> None:
        """POST /v1/results, each result with the node that produced it and the scalar steps
        after that node."""
        if len(nodes) != len(results):
            raise ValueError(f"{len(results)} results but {len(nodes)} result nodes")
        lists: Dict[int, Any] = {}  # an output's rows share one tuple of steps: encoded once

        def steps(scalars: Any) -> Any:
            known = lists.get(id(scalars))
            if known is None or known[0] is not scalars:
                known = lists[id(scalars)] = (scalars, scalar_list(scalars))
            return known[1]

        self._post_list("/v1/results", (
            {"row_key": k, "output_name": o, "fingerprint": f, "output_value": v, "input_hash": h,
             "node_id": None if node is None else int(node), "scalars": steps(scalars)}
            for (k, o, f, v, h), (node, scalars) in zip(results, nodes)),
            under=("pipeline_id", int(pipeline_id), "results"))

    def _post_list(self, path: str, records: Iterable[Any],
                   under: Optional[Tuple[str, int, str]] = None) -> None:
        """POSTs the records as a JSON array, or as {field: value, key: [...]} with `under`
        (field, value, key); nothing when there are none."""
        if under is None:
            head, tail = b"[", b"]"
        else:
            field, value, key = under
            head = json.dumps({field: value, key: []}).encode("utf-8")[:-2]
            tail = b"]}"
        self._post_texts(path, head, tail, _texts(records))

    def _post_texts(self, path: str, head: bytes, tail: bytes, texts: Iterable[bytes]) -> None:
        """POSTs head + the texts joined by commas + tail, in as few requests as keep each body
        within MAX_REQUEST_BYTES (a text larger than that goes alone)."""
        batch: List[bytes] = []
        size = len(head) + len(tail)
        for text in texts:
            if batch and size + len(text) + 1 > MAX_REQUEST_BYTES:
                self._post_raw(path, head + b",".join(batch) + tail)
                batch, size = [], len(head) + len(tail)
            batch.append(text)
            size += len(text) + 1
        if batch:
            self._post_raw(path, head + b",".join(batch) + tail)

    def store_log_steps(self, pipeline_id: int, steps: Sequence[StoredLogStep]) -> None:
        """POST /v1/pipelines/{id}/log-steps, {"steps": [...]} with the blobs in base64, as
        few requests as keep each body within MAX_REQUEST_BYTES (a long step goes in parts)."""
        self._post_texts(f"/v1/pipelines/{int(pipeline_id)}/log-steps", b'{"steps": [', b"]}",
                         self._step_texts(steps))

    def _step_texts(self, steps: Sequence[StoredLogStep]) -> Iterator[bytes]:
        """Each record's JSON text, one at a time; a record too large for one body is split
        into parts."""
        budget = MAX_REQUEST_BYTES - 64
        pending = list(reversed(steps))
        while pending:
            record = pending.pop()
            estimate = record.nbytes * 4 // 3  # base64
            if estimate > budget and record.count > 1:
                # parts of about 3/4 of the budget, so that one encoding mostly suffices
                per = max(1, record.count * (budget * 3 // 4) // estimate)
                pending += reversed(record.parts(per))
                continue
            text = json.dumps(log_step_to_wire(record)).encode("utf-8")
            if len(text) <= budget:
                yield text
            elif record.count > 1:
                half = record.count // 2
                pending += [record.part(half, record.count), record.part(0, half)]
            else:
                raise ValueError(f"the log step of node {record.first_id} needs {len(text)} bytes,"
                                 f" more than one request may carry ({MAX_REQUEST_BYTES})")

    def _post_raw(self, path: str, body: bytes) -> Any:
        return request_json("POST", self.base + path, self.api_key, None, POST_TIMEOUT, data=body)

    def get_row_derivation(self, pipeline_id: int, row_key: Any,
                           output: Optional[str] = None) -> Any:
        """GET /v1/pipelines/{id}/rows/{key}/derivation[?output=]: the row's derivation (a
        RowDerivation), or None when the service has none."""
        path = (f"/v1/pipelines/{int(pipeline_id)}/rows/"
                f"{urllib.parse.quote(str(row_key), safe='')}/derivation")
        where = "GET " + self.base + path
        answer = _object(self._get(path, None if output is None else {"output": str(output)}),
                         where).get("derivation")
        if answer is None:
            return None
        if not isinstance(answer, dict):
            raise RuntimeError(f"{where} answered 'derivation' as a JSON {json_kind(answer)}, "
                               "not an object")
        try:
            return derivation_from_wire(answer)
        except (KeyError, TypeError, ValueError) as e:
            raise RuntimeError(f"{where} answered a derivation of the wrong shape: {e!r:.200}") from None

    def get_fingerprint_node_map(self, pipeline_id: int) -> Mapping[int, int]:
        path = f"/v1/pipelines/{int(pipeline_id)}/fingerprints"
        where = "GET " + self.base + path
        by_word = _object(self._get(path), where).get("fingerprints")
        if by_word is None:
            return {}
        if not isinstance(by_word, dict):
            raise RuntimeError(f"{where} answered 'fingerprints' as a JSON {json_kind(by_word)}, "
                               "not an object")
        try:
            return {int(fp): _integer(node_id) for fp, node_id in by_word.items()}
        except (TypeError, ValueError) as e:
            raise RuntimeError(f"{where} answered a fingerprint map that is not integers to "
                               f"integers: {e}") from None

    # -- read-back --

    def list_pipelines(self) -> List[Dict[str, Any]]:
        return self._get_records("/v1/pipelines", "pipelines")

    def get_nodes(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return self._get_records(f"/v1/pipelines/{int(pipeline_id)}/nodes", "nodes")

    def get_edges(self, pipeline_id: int) -> List[Dict[str, Any]]:
        return self._get_records(f"/v1/pipelines/{int(pipeline_id)}/edges", "edges")

    def get_row_values(self, pipeline_id: int, row_index: Optional[int] = None) -> List[Dict[str, Any]]:
        query = {} if row_index is None else {"row_index": int(row_index)}
        return self._get_records(f"/v1/pipelines/{int(pipeline_id)}/values", "values", query)

    def get_results(self, row_key: str) -> List[Dict[str, Any]]:
        return self._get_records("/v1/results", "results", {"row_key": str(row_key)})
