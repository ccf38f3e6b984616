"""The service's application: `create_app(storage, keys)`."""

from __future__ import annotations

import sqlite3
from typing import Any, Dict, Mapping, Optional, Union

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel
from starlette.exceptions import HTTPException
from starlette.types import ASGIApp, Message, Receive, Scope, Send

from .auth import KeyRing
from .deps import bulk_models
from .models import ResultsIn, RowValueIn
from .routers import dashboard, log, pages, results, runs, uploads
from .session import Sessions

# A log-steps request carries at most 16 MiB (the client splits larger steps); an upload holds
# the test set whole. Larger bodies are refused before they are read.
MAX_BODY_BYTES = 64 * 1024 * 1024


class Problem(BaseModel):
    detail: Any


# The answers every route may give besides its own (422 FastAPI describes itself).
ERRORS: Dict[Union[int, str], Dict[str, Any]] = {
    400: {"model": Problem, "description": "A Content-Length that is not a length"},
    401: {"model": Problem, "description": "No API key, or one that is not known"},
    404: {"model": Problem, "description": "No such run, node or upload of the key's tenant"},
    409: {"model": Problem, "description": "Records that conflict with the store"},
    413: {"model": Problem, "description": "A request body over the service's limit"},
}


class BodyLimit:
    """413 for a request body over `limit` bytes: at once when Content-Length says so, else
    when the bytes received pass it (a chunked body), before the route has it whole."""

    def __init__(self, app: ASGIApp, limit: int) -> None:
        self.app, self.limit = app, limit

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        for name, value in scope["headers"]:
            if name == b"content-length":
                try:
                    declared = int(value)
                except ValueError:
                    declared = -1
                if declared < 0 or declared > self.limit:
                    status = 400 if declared < 0 else 413
                    await JSONResponse({"detail": self._text(status)}, status)(scope, receive, send)
                    return
        received = 0

        async def counted() -> Message:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > self.limit:
                    # raised where the route reads its body, answered by the exception handler
                    raise HTTPException(413, self._text(413))
            return message

        await self.app(scope, counted, send)

    def _text(self, status: int) -> str:
        if status == 400:
            return "Content-Length is not a length"
        return f"the request body is larger than {self.limit} bytes"


def create_app(storage: Any, keys: Union[KeyRing, Mapping[str, str]], *,
               max_body_bytes: int = MAX_BODY_BYTES,
               session_secret: Optional[bytes] = None) -> FastAPI:
    """The service over a connected `storage` (SQLiteStorage, or another with its operations),
    with `keys` a KeyRing, or a mapping of plain keys to tenants. The dashboard's sessions are
    signed with `session_secret`, by default random per process."""
    # FastAPI's /docs and /redoc pages load their scripts from a CDN: not served.
    app = FastAPI(title="tallyra reference service", version="1", docs_url=None, redoc_url=None,
                  description="Runs, DAG logs, per-row values and results, row derivations, "
                              "model uploads and dashboard records, per tenant.")
    app.state.storage = storage
    app.state.keys = keys if isinstance(keys, KeyRing) else KeyRing.of_keys(keys)
    app.state.sessions = Sessions(app.state.keys, session_secret)
    for module in (runs, log, results, uploads, dashboard):
        app.include_router(module.router, responses=ERRORS)
    app.include_router(pages.router)
    # the bodies that bulk routes read themselves (deps.bulk_body), described beside the rest
    described = app.openapi

    def openapi() -> Dict[str, Any]:
        if app.openapi_schema is None:
            bulk_models(RowValueIn, ResultsIn)(described())
        return app.openapi_schema

    app.openapi = openapi  # type: ignore[method-assign]
    app.add_exception_handler(pages.SignInNeeded, pages.sign_in_needed)
    app.add_exception_handler(pages.PageMissing, pages.page_missing)

    @app.exception_handler(RequestValidationError)
    async def invalid(request: Request, exc: RequestValidationError) -> JSONResponse:
        # Where and why, without the input echoed back: it may be the whole body, or hold a
        # NaN that the answer's JSON could not carry.
        return JSONResponse({"detail": [{"loc": list(e.get("loc", ())), "msg": str(e.get("msg")),
                                         "type": str(e.get("type"))} for e in exc.errors()]},
                            422)

    @app.exception_handler(UnicodeEncodeError)
    async def unencodable(request: Request, exc: UnicodeEncodeError) -> JSONResponse:
        # a lone surrogate ("\ud800" in JSON) is valid JSON but no text a store can keep
        return JSONResponse({"detail": f"text that cannot be stored: {exc.reason}"}, 422)

    async def conflict(request: Request, exc: Exception) -> JSONResponse:
        return JSONResponse({"detail": f"the records conflict with the store: {exc}"}, 409)

    async def unstorable(request: Request, exc: Exception) -> JSONResponse:
        # PostgreSQL keeps no NUL in text, nor a number out of its column's range
        return JSONResponse({"detail": f"values that cannot be stored: {exc}"}, 422)

    app.add_exception_handler(sqlite3.IntegrityError, conflict)
    try:
        import psycopg
    except ImportError:  # only a PostgreSQL store needs it
        pass
    else:
        app.add_exception_handler(psycopg.IntegrityError, conflict)
        app.add_exception_handler(psycopg.DataError, unstorable)

    app.add_middleware(BodyLimit, limit=int(max_body_bytes))
    return app
