"""Per-row results, a row key's results and one row's derivation."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from fastapi import APIRouter, Depends, Query

from tallyra.utilities._dag_records import ScalarStep
from tallyra.utilities.persistence.storage import derivation_to_wire

from ..deps import RunId, bulk_body, get_storage, get_tenant, own_run
from ..models import Id, Name, ResultsIn, Stored

router = APIRouter(prefix="/v1", tags=["results"])


_RESULTS, _RESULTS_DOC = bulk_body(ResultsIn)


@router.post("/results", response_model=Stored, openapi_extra=_RESULTS_DOC)
def store_results(body: ResultsIn = _RESULTS, tenant: str = Depends(get_tenant),
                  storage: Any = Depends(get_storage)) -> Dict[str, int]:
    """A run's per-row results. Results of the DAG route name the node that produced each one
    and the scalar steps after it, so that the row's derivation can be read back."""
    run = own_run(storage, tenant, body["pipeline_id"])
    results = body["results"]
    rows = [(r["row_key"], r["output_name"], r["fingerprint"], r.get("output_value"),
             r.get("input_hash")) for r in results]
    if results and all("node_id" in r for r in results):
        # an output's rows arrive with the same steps: one list of them each, stored once
        shared: Dict[str, List[ScalarStep]] = {}

        def steps(raw: Optional[List[List[Any]]]) -> List[ScalarStep]:
            if not raw:
                return []
            key = repr(raw)
            found = shared.get(key)
            if found is None:
                found = shared[key] = [ScalarStep(*s) for s in raw]
            return found

        storage.store_result_nodes(run, rows, [(r["node_id"], steps(r.get("scalars")))
                                               for r in results])
    else:
        storage.store_results(run, rows)
    return {"stored": len(rows)}


@router.get("/results")
def get_results(row_key: Name = Query(..., description="a business key, as stored"),
                pipeline_id: Optional[Id] = Query(None, description="only this run's"),
                tenant: str = Depends(get_tenant),
                storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    """What the tenant's runs gave a row key, oldest first."""
    if pipeline_id is not None:
        own_run(storage, tenant, pipeline_id)
    return {"results": storage.get_results(row_key, tenant_id=tenant, pipeline_id=pipeline_id)}


@router.get("/pipelines/{pipeline_id}/rows/{row_key:path}/derivation")
def get_row_derivation(pipeline_id: RunId, row_key: str,
                       output: Optional[Name] = Query(None, description="the output's name"),
                       tenant: str = Depends(get_tenant),
                       storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    """The derivation of the row's result: its graph, each node's value for the row, the steps'
    constants; {"derivation": null} when the run has none for the key."""
    derivation = storage.get_row_derivation(own_run(storage, tenant, pipeline_id), row_key,
                                            output)
    return {"derivation": None if derivation is None else derivation_to_wire(derivation)}
