"""A run's DAG: nodes and edges (one per word), resolved edges, per-row values, the log's column
steps, the fingerprint map; and their read-back."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from fastapi import APIRouter, Depends, HTTPException, Query

from tallyra.utilities.persistence.storage import (StoredEdge, StoredNode, StoredRowValue,
                                                   log_step_from_wire)

from ..deps import RunId, bulk_body, get_storage, get_tenant, own_run, record_run
from ..models import EdgeIn, Int64, LogStepsIn, NodeIn, ResolvedEdgeIn, RowValueIn, Stored

router = APIRouter(prefix="/v1", tags=["log"])


class _Runs:
    """The run of each record, each run id checked once a request."""

    def __init__(self, storage: Any, tenant: str) -> None:
        self.storage, self.tenant = storage, tenant
        self._known: Dict[Optional[int], int] = {}

    def __call__(self, pipeline_id: Optional[int]) -> int:
        run = self._known.get(pipeline_id)
        if run is None:
            run = self._known[pipeline_id] = record_run(self.storage, self.tenant, pipeline_id)
        return run


@router.post("/nodes", response_model=Stored)
def store_nodes(body: List[NodeIn], tenant: str = Depends(get_tenant),
                storage: Any = Depends(get_storage)) -> Dict[str, int]:
    """Nodes, each of the run it names; a run keeps the first node written for a word."""
    run_of = _Runs(storage, tenant)
    nodes = [StoredNode(**{**n.model_dump(), "pipeline_id": run_of(n.pipeline_id)}) for n in body]
    storage.store_nodes(nodes)
    return {"stored": len(nodes)}


@router.post("/edges", response_model=Stored)
def store_edges(body: List[EdgeIn], tenant: str = Depends(get_tenant),
                storage: Any = Depends(get_storage)) -> Dict[str, int]:
    """Edges by the words of their nodes; an edge that names no run (the validation's) belongs
    to the tenant's newest open run."""
    run_of = _Runs(storage, tenant)
    edges = [StoredEdge(e.parent_fingerprint, e.child_fingerprint, e.input_position,
                        run_of(e.pipeline_id)) for e in body]
    storage.store_edges(edges)
    return {"stored": len(edges)}


@router.post("/edges/resolved", response_model=Stored)
def store_edges_resolved(body: List[ResolvedEdgeIn], tenant: str = Depends(get_tenant),
                         storage: Any = Depends(get_storage)) -> Dict[str, int]:
    """Edges by the service's node ids (from the fingerprint map): every node must be one of
    the tenant's."""
    ids = {e.parent_node_id for e in body} | {e.child_node_id for e in body}
    runs = storage.node_pipelines(ids)
    run_of = _Runs(storage, tenant)
    for node_id in sorted(ids):
        if node_id not in runs:
            raise HTTPException(404, f"no node {node_id}")
        try:
            run_of(runs[node_id])
        except HTTPException:
            raise HTTPException(404, f"no node {node_id}") from None
    storage.store_edges_resolved([(e.parent_node_id, e.child_node_id, e.input_position)
                                  for e in body])
    return {"stored": len(body)}


_VALUES, _VALUES_DOC = bulk_body(RowValueIn, many=True)


@router.post("/values", response_model=Stored, openapi_extra=_VALUES_DOC)
def store_row_values(body: List[RowValueIn] = _VALUES, tenant: str = Depends(get_tenant),
                     storage: Any = Depends(get_storage)) -> Dict[str, int]:
    """Per-row values, each of the run it names."""
    run_of = _Runs(storage, tenant)
    values = [StoredRowValue(run_of(v.get("pipeline_id")), v["row_index"], v["fingerprint"],
                             v["node_operation"], v.get("value"), v.get("column_name"), tenant,
                             v.get("text_value"))
              for v in body]
    storage.store_row_values(values)
    return {"stored": len(values)}


@router.post("/pipelines/{pipeline_id}/log-steps", response_model=Stored)
def store_log_steps(pipeline_id: RunId, body: LogStepsIn, tenant: str = Depends(get_tenant),
                    storage: Any = Depends(get_storage)) -> Dict[str, int]:
    """The log's column steps (blobs in base64), each checked whole before any is stored."""
    run = own_run(storage, tenant, pipeline_id)
    steps = []
    for i, wire in enumerate(body.steps):
        try:
            step = log_step_from_wire(wire)
        except ValueError as e:
            raise HTTPException(422, [{"loc": ["body", "steps", i], "msg": str(e),
                                       "type": "value_error"}]) from None
        step.pipeline_id = run
        steps.append(step)
    storage.store_log_steps(run, steps)
    return {"stored": len(steps)}


@router.get("/pipelines/{pipeline_id}/fingerprints")
def get_fingerprint_node_map(pipeline_id: RunId, tenant: str = Depends(get_tenant),
                             storage: Any = Depends(get_storage)) -> Dict[str, Dict[str, int]]:
    """The run's node id of each word stored: {"fingerprints": {word: node id}}."""
    by_word = storage.get_fingerprint_node_map(own_run(storage, tenant, pipeline_id))
    return {"fingerprints": {str(word): int(node) for word, node in by_word.items()}}


@router.get("/pipelines/{pipeline_id}/nodes")
def get_nodes(pipeline_id: RunId, tenant: str = Depends(get_tenant),
              storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    return {"nodes": storage.get_nodes(own_run(storage, tenant, pipeline_id))}


@router.get("/pipelines/{pipeline_id}/edges")
def get_edges(pipeline_id: RunId, tenant: str = Depends(get_tenant),
              storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    return {"edges": storage.get_edges(own_run(storage, tenant, pipeline_id))}


@router.get("/pipelines/{pipeline_id}/values")
def get_row_values(pipeline_id: RunId, row_index: Optional[Int64] = Query(None),
                   tenant: str = Depends(get_tenant),
                   storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    return {"values": storage.get_row_values(own_run(storage, tenant, pipeline_id), row_index)}
