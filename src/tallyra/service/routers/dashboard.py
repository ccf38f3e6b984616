"""The dashboard's records: a run's summary, model and fairness, sent after its first flush."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from fastapi import APIRouter, Depends, Query

from ..deps import get_storage, get_tenant, own_run
from ..models import DashboardSyncIn, Id

router = APIRouter(prefix="/v1/dashboard", tags=["dashboard"])


@router.post("/sync")
def dashboard_sync(body: DashboardSyncIn, tenant: str = Depends(get_tenant),
                   storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    run = body.pipeline.provenance_pipeline_id
    if run is not None:
        run = own_run(storage, tenant, run)
    record = storage.store_dashboard_record(tenant, run, body.model_dump(mode="json"))
    return {"record_id": record}


@router.get("/records")
def dashboard_records(pipeline_id: Optional[Id] = Query(None),
                      tenant: str = Depends(get_tenant),
                      storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    if pipeline_id is not None:
        own_run(storage, tenant, pipeline_id)
    return {"records": storage.list_dashboard_records(tenant_id=tenant, pipeline_id=pipeline_id)}
