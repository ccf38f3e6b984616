"""What every route depends on: the storage (injected, so that a back end can be swapped) and
the tenant that the request's bearer key names."""

from __future__ import annotations

from typing import Annotated, Any, Callable, Dict, Optional

from fastapi import Depends, HTTPException, Path, Request
from fastapi.exceptions import RequestValidationError
from fastapi.security import HTTPAuthorizationCredentials, HTTPBearer
from pydantic import TypeAdapter, ValidationError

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


def bulk_body(model: type, many: bool = False) -> Any:
    """A dependency that reads a bulk request's body as `model` (a list of them with `many`)
    straight from its JSON text, and the OpenAPI description of that body (for the route's
    openapi_extra). FastAPI's own path decodes the JSON into Python objects first and then
    validates them: twice the time per record on the routes that carry a run's rows. The same
    422 answers, naming the field under "body"."""
    adapter: TypeAdapter[Any] = TypeAdapter(list[model] if many else model)  # type: ignore[valid-type]

    async def body(request: Request) -> Any:
        try:
            return adapter.validate_json(await request.body())
        except ValidationError as e:
            raise RequestValidationError([{**err, "loc": ("body", *err["loc"])}
                                          for err in e.errors(include_url=False)]) from None

    schema: Dict[str, Any] = {"$ref": f"#/components/schemas/{model.__name__}"}
    if many:
        schema = {"type": "array", "items": schema}
    extra = {"requestBody": {"required": True, "content": {"application/json": {"schema": schema}}}}
    return Depends(body), extra


def bulk_models(*models: type) -> Callable[[Dict[str, Any]], None]:
    """Adds the models of bulk bodies to an OpenAPI document's components."""
    def add(document: Dict[str, Any]) -> None:
        schemas = document.setdefault("components", {}).setdefault("schemas", {})
        for model in models:
            found = TypeAdapter(model).json_schema(ref_template="#/components/schemas/{model}")
            schemas.update(found.pop("$defs", {}))
            schemas[model.__name__] = found
    return add
