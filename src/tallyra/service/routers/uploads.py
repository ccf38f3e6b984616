"""Uploaded model validations (POST /v1/uploads from tallyra.upload and tallyra.validate)."""

from __future__ import annotations

from typing import Any, Dict, List

from fastapi import APIRouter, Depends, HTTPException

from ..deps import get_storage, get_tenant
from ..models import Id, UploadCreated, UploadIn

router = APIRouter(prefix="/v1", tags=["uploads"])


@router.post("/uploads", response_model=UploadCreated)
def store_upload(body: UploadIn, tenant: str = Depends(get_tenant),
                 storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    """The validation whole: model, inputs, outputs, protected attributes, sources."""
    upload_id = storage.store_upload(tenant, body.model_name, body.model_version,
                                     body.model_dump(mode="json"))
    return {"upload_id": upload_id, "model_name": body.model_name,
            "model_version": body.model_version, "status": "received"}


@router.get("/uploads")
def list_uploads(tenant: str = Depends(get_tenant),
                 storage: Any = Depends(get_storage)) -> Dict[str, List[Dict[str, Any]]]:
    return {"uploads": storage.list_uploads(tenant_id=tenant)}


@router.get("/uploads/{upload_id}")
def get_upload(upload_id: Id, tenant: str = Depends(get_tenant),
               storage: Any = Depends(get_storage)) -> Dict[str, Any]:
    found = storage.get_upload(upload_id)
    if found is None or found["tenant_id"] != tenant:
        raise HTTPException(404, f"no upload {upload_id}")
    return found
