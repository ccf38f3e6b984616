"""Runs and their sources: create, complete, keep alive, list, read."""

from __future__ import annotations

from typing import Any, Dict, List

from fastapi import APIRouter, Depends, HTTPException

from ..deps import RunId, get_storage, get_tenant, own_run, record_run
from ..models import Health, PipelineCreated, PipelineIn, SourceIn, StatusIn

router = APIRouter(prefix="/v1", tags=["runs"])


@router.get("/health", response_model=Health)
def health(tenant: str = Depends(get_tenant)) -> Dict[str, Any]:
    """The service answers, and the key is valid (a client's connect() checks both)."""
    return {"status": "ok", "tenant": tenant}


@router.post("/pipelines", response_model=PipelineCreated)
def create_pipeline(body: PipelineIn, tenant: str = Depends(get_tenant),
                    storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    """A new run of the key's tenant, written by the process the body names (`writer`), so that
    a run whose writer died reads back "abandoned"."""
    run = storage.create_pipeline(body.pipeline_name, config=body.config,
                                  git_commit=body.git_commit, tenant_id=tenant,
                                  writer=None if body.writer is None else body.writer.model_dump())
    return {"pipeline_id": run}


@router.patch("/pipelines/{pipeline_id}")
def complete_pipeline(pipeline_id: RunId, body: StatusIn, tenant: str = Depends(get_tenant),
                      storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    run = own_run(storage, tenant, pipeline_id)
    storage.complete_pipeline(run, body.status)
    return {"pipeline_id": run, "status": body.status}


@router.post("/pipelines/{pipeline_id}/heartbeat")
def heartbeat(pipeline_id: RunId, tenant: str = Depends(get_tenant),
              storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    """The run's writer lives, though it wrote nothing lately."""
    run = own_run(storage, tenant, pipeline_id)
    storage.heartbeat([run])
    return {}


@router.get("/pipelines")
def list_pipelines(tenant: str = Depends(get_tenant),
                   storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    """The tenant's runs, oldest first; "status" as judged now ("abandoned" for a run left
    running by a writer that is gone), "stored_status" as written."""
    return {"pipelines": storage.list_pipelines(tenant_id=tenant)}


@router.get("/pipelines/{pipeline_id}")
def get_pipeline(pipeline_id: RunId, tenant: str = Depends(get_tenant),
                 storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    run = own_run(storage, tenant, pipeline_id)
    found = storage.get_pipeline(run)
    if found is None:
        raise HTTPException(404, f"no run {pipeline_id}")
    return found


@router.post("/sources")
def register_source(body: SourceIn, tenant: str = Depends(get_tenant),
                    storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    """A source column of the run named, or else of the tenant's newest open run."""
    run = record_run(storage, tenant, body.pipeline_id)
    storage.register_source(body.pair_id, body.table_name, body.column_name, body.is_protected,
                            pipeline_id=run)
    return {"pipeline_id": run}


@router.get("/pipelines/{pipeline_id}/sources")
def get_sources(pipeline_id: RunId, tenant: str = Depends(get_tenant),
                storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    return {"sources": storage.get_sources(own_run(storage, tenant, pipeline_id))}
