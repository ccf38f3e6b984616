"""What every route depends on: the storage (injected, so that a back end can be swapped) and
the tenant that the request's bearer key names."""

from __future__ import annotations

from typing import Annotated, Any, Optional

from fastapi import Depends, HTTPException, Path, Request
from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer

_bearer = HTTPBearer(auto_error=False, description="An API key made with `add-key`.")


def get_storage(request: Request) -> Any:
    return request.app.state.storage


def get_tenant(request: Request,
               credentials: Optional[HTTPAuthorizationCredentials] = Depends(_bearer)) -> str:
    """The tenant of the request's key; 401 without a key or with one that is not known."""
    tenant = None if credentials is None else request.app.state.keys.tenant(credentials.credentials)
    if tenant is None:
        raise HTTPException(401, "a valid API key is needed (Authorization: Bearer <key>)",
                            headers={"WWW-Authenticate": "Bearer"})
    return tenant


# A run id in a path: what a store's INTEGER column holds.
RunId = Annotated[int, Path(ge=0, le=2 ** 53 - 1, description="a run id")]


def record_run(storage: Any, tenant: str, pipeline_id: Optional[int]) -> int:
    """The run of a record: as own_run, but a record that names no run (None, or 0 for a value
    recorded before its run existed; the validation's sources and edges name none) belongs to
    the tenant's newest open run."""
    if not pipeline_id:
        run = storage.latest_open_pipeline(tenant)
        if run is None:
            raise HTTPException(404, "the record names no run and the tenant has no open run")
        return run
    return own_run(storage, tenant, pipeline_id)


def own_run(storage: Any, tenant: str, pipeline_id: int) -> int:
    """`pipeline_id` when it is a run of the tenant; 404 otherwise, for another tenant's run as
    for one that does not exist."""
    exists, owner = storage.pipeline_tenant(pipeline_id)
    if not exists or owner != tenant:
        raise HTTPException(404, f"no run {pipeline_id}")
    return int(pipeline_id)
