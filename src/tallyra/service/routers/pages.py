"""The dashboard: server-rendered pages for people, signed in with an API key and kept in by a
session cookie (the JSON API keeps its bearer keys). Every page shows the signed-in tenant's
records only; another tenant's run or upload is the same 404 page as one that does not exist."""

from __future__ import annotations

from importlib import resources
from typing import Any, Dict, List, Optional
from urllib.parse import parse_qs, quote, urlencode

from fastapi import APIRouter, Depends, Request
from fastapi.responses import HTMLResponse, RedirectResponse, Response
from jinja2 import ChainableUndefined, Environment, PackageLoader, select_autoescape

from tallyra.utilities._dag_records import STORED_AS, UNRECORDED
from tallyra.utilities._explain import (GraphvizNotFoundError, _inline_svg, _show,
                                        explain_derivation)

from ..auth import key_hash
from ..deps import get_storage
from ..session import COOKIE
from ..summaries import column_risks, run_counts, upload_summary

router = APIRouter(include_in_schema=False)

_templates = Environment(loader=PackageLoader("tallyra.service", "templates"),
                         autoescape=select_autoescape(default=True, default_for_string=True),
                         # a stored record that lacks a field shows it empty, never a 500
                         undefined=ChainableUndefined, trim_blocks=True, lstrip_blocks=True)

# Pages load nothing from elsewhere, run no inline script and cannot be framed.
_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; style-src 'self'; script-src 'self'; "
                               "img-src 'self' data:; form-action 'self'; base-uri 'none'; "
                               "frame-ancestors 'none'",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
_STATIC = {"dashboard.css": "text/css; charset=utf-8",
           "dashboard.js": "text/javascript; charset=utf-8"}
MAX_SIGN_IN_BODY = 4096


class SignInNeeded(Exception):
    """A page asked for without a valid session: answered by a redirect to the sign-in page."""

    def __init__(self, back: str) -> None:
        self.back = back


class PageMissing(Exception):
    """A page of a record the tenant does not have: answered by the 404 page."""

    def __init__(self, message: str, tenant: Optional[str] = None) -> None:
        self.message, self.tenant = message, tenant


def render(name: str, status: int = 200, **context: Any) -> HTMLResponse:
    context.setdefault("tenant", None)
    return HTMLResponse(_templates.get_template(name).render(**context), status,
                        headers=_HEADERS)


def _safe_back(path: Optional[str]) -> str:
    """A path on this site to return to after signing in: never another site's address."""
    if not path or not path.startswith("/") or path.startswith(("//", "/\\")) \
            or any(c in path for c in "\r\n\\"):
        return "/runs"
    return path


def page_tenant(request: Request) -> str:
    tenant = request.app.state.sessions.tenant(request.cookies.get(COOKIE))
    if tenant is None:
        back = request.url.path + (("?" + request.url.query) if request.url.query else "")
        raise SignInNeeded(back)
    return tenant


async def sign_in_needed(request: Request, exc: SignInNeeded) -> Response:
    return RedirectResponse("/sign-in?" + urlencode({"next": exc.back}), 303, headers=_HEADERS)


async def page_missing(request: Request, exc: PageMissing) -> Response:
    return render("missing.html", 404, message=exc.message, tenant=exc.tenant)


def _number(text: str, what: str, tenant: str) -> int:
    """An id in a page's path; the 404 page for anything that is not one."""
    if not (text.isascii() and text.isdigit()) or len(text) > 16 or int(text) > 2 ** 53 - 1:
        raise PageMissing(f"There is no {what} {text!r} among your {what}s.", tenant)
    return int(text)


def _own_run(storage: Any, tenant: str, run: int) -> Dict[str, Any]:
    exists, owner = storage.pipeline_tenant(run)
    found = storage.get_pipeline(run) if exists and owner == tenant else None
    if found is None:
        raise PageMissing(f"There is no run {run} among your runs.", tenant)
    return found


# ---- sign-in ----------------------------------------------------------------------------------

@router.get("/", response_class=HTMLResponse)
def home() -> Response:
    return RedirectResponse("/runs", 303)


@router.get("/static/{name}")
def static(name: str) -> Response:
    media = _STATIC.get(name)
    if media is None:
        raise PageMissing("There is no such file.")
    data = (resources.files("tallyra.service") / "static" / name).read_bytes()
    return Response(data, media_type=media, headers={"X-Content-Type-Options": "nosniff"})


@router.get("/sign-in", response_class=HTMLResponse)
def sign_in_page(next: Optional[str] = None) -> Response:  # noqa: A002 - the query's name
    return render("sign_in.html", back=_safe_back(next), error=None)


@router.post("/sign-in", response_class=HTMLResponse)
async def sign_in(request: Request) -> Response:
    body = await request.body()
    form = parse_qs(body[:MAX_SIGN_IN_BODY].decode("utf-8", "replace"), max_num_fields=4) \
        if len(body) <= MAX_SIGN_IN_BODY else {}
    key = (form.get("key") or [""])[0].strip()
    back = _safe_back((form.get("next") or [None])[0])
    tenant = request.app.state.keys.tenant(key) if key else None
    if tenant is None:
        return render("sign_in.html", 401, back=back, error="That API key is not known.")
    token = request.app.state.sessions.issue(tenant, key_hash(key))
    answer = RedirectResponse(back, 303, headers=_HEADERS)
    answer.set_cookie(COOKIE, token, max_age=request.app.state.sessions.lifetime, path="/",
                      httponly=True, samesite="strict",
                      secure=request.url.scheme == "https")
    return answer


@router.post("/sign-out")
def sign_out() -> Response:
    answer = RedirectResponse("/sign-in", 303, headers=_HEADERS)
    answer.delete_cookie(COOKIE, path="/", httponly=True, samesite="strict")
    return answer


# ---- runs ---------------------------------------------------------------------------------------

@router.get("/runs", response_class=HTMLResponse)
def runs_page(tenant: str = Depends(page_tenant), storage: Any = Depends(get_storage)) -> Response:
    runs = list(reversed(storage.list_pipelines(tenant_id=tenant)))
    for run in runs:
        run["nodes"], run["edges"] = run_counts(storage, run["id"])
    return render("runs.html", tenant=tenant, runs=runs)


@router.get("/runs/{run_id}", response_class=HTMLResponse)
def run_page(run_id: str, tenant: str = Depends(page_tenant),
             storage: Any = Depends(get_storage)) -> Response:
    run = _own_run(storage, tenant, _number(run_id, "run", tenant))
    run_id = run["id"]
    run["nodes"], run["edges"] = run_counts(storage, run_id)
    records = storage.list_dashboard_records(tenant_id=tenant, pipeline_id=run_id)
    return render("run.html", tenant=tenant, run=run,
                  record=records[-1]["body"] if records else None,
                  record_count=len(records), risks=column_risks(storage, run_id))


# ---- decisions ----------------------------------------------------------------------------------

def _constants(derivation: Any, explanation: Any) -> List[Dict[str, str]]:
    """The constants of the steps: each step's parameters, and the constant operands applied
    on the way into it (67 - age, * 0.45) and after the result's node."""
    refs = {st.node_id: st.ref for st in explanation.steps}
    out: List[Dict[str, str]] = []
    for st in explanation.steps:
        for name, value in st.params.items():
            out.append({"step": st.ref, "what": f"parameter {name}", "value": _show(value, True)})
        note = (derivation.notes or {}).get(st.node_id) if st.node_id is not None else None
        chains = note.scalars if note is not None else ()
        if st.node_id is None:
            chains = (tuple(derivation.scalars or ()),)
        for chain in chains:
            for step in chain:
                if step.op in (STORED_AS, UNRECORDED):
                    continue
                side = "left" if step.reflected else "right"
                out.append({"step": refs.get(st.node_id, st.ref),
                            "what": f"{step.op}, the {side} operand",
                            "value": _show(step.constant, True)})
    return out


@router.get("/rows", response_class=HTMLResponse)
def decision_page(request: Request, key: str = "", tenant: str = Depends(page_tenant),
                  storage: Any = Depends(get_storage)) -> Response:
    if not key:
        return RedirectResponse("/runs", 303)
    results = storage.get_results(key, tenant_id=tenant) if len(key) <= 1024 else []
    if not results:
        raise PageMissing(f"No run of yours has a result for the row key {key!r}.", tenant)
    runs: Dict[int, Any] = {}
    shown = []
    for result in results:
        run = result["pipeline_id"]
        if run not in runs:
            runs[run] = storage.get_pipeline(run)
        derivation = storage.get_row_derivation(run, key, result["output_name"])
        entry: Dict[str, Any] = {"result": result, "run": runs[run], "explanation": None,
                                 "svg": None, "svg_note": None, "constants": []}
        if derivation is not None:
            explanation = explain_derivation(derivation)
            entry["explanation"] = explanation
            entry["value"] = _show(explanation.value, True)
            # each step, after the columns stored on the way into it by steps with a constant
            # (years_to_retirement = 67 - age), which have no number of their own
            entry["steps"] = [row for st in explanation.steps for row in (
                *({"number": "", "ref": name, "formula": formula, "value": _show(value, known),
                   "tainted": st.tainted} for name, formula, value, known in st.stored),
                {"number": st.number, "ref": st.ref, "formula": st.formula,
                 "value": _show(st.value, st.known), "tainted": st.tainted})]
            entry["sources"] = [{"ref": s.ref, "where": f"{s.table}.{s.column}",
                                 "value": _show(s.value, s.known), "protected": s.protected}
                                for s in explanation.sources]
            entry["constants"] = _constants(derivation, explanation)
            try:
                # dot's SVG: every label it draws is XML-escaped by dot
                entry["svg"] = _inline_svg(explanation.to_svg())
            except GraphvizNotFoundError:
                entry["svg_note"] = "The picture needs Graphviz's dot, which is not installed."
        shown.append(entry)
    return render("decision.html", tenant=tenant, key=key, entries=shown)


# ---- uploads ------------------------------------------------------------------------------------

@router.get("/uploads", response_class=HTMLResponse)
def uploads_page(tenant: str = Depends(page_tenant),
                 storage: Any = Depends(get_storage)) -> Response:
    return render("uploads.html", tenant=tenant,
                  uploads=list(reversed(storage.list_uploads(tenant_id=tenant))))


@router.get("/uploads/{upload_id}", response_class=HTMLResponse)
def upload_page(upload_id: str, tenant: str = Depends(page_tenant),
                storage: Any = Depends(get_storage)) -> Response:
    number = _number(upload_id, "upload", tenant)
    found = storage.get_upload(number)
    if found is None or found["tenant_id"] != tenant:
        raise PageMissing(f"There is no upload {upload_id} among your uploads.", tenant)
    body = found["body"] if isinstance(found["body"], dict) else {}
    return render("upload.html", tenant=tenant, upload=found, body=body,
                  summary=upload_summary(body))


def row_link(key: str) -> str:
    return "/rows?" + urlencode({"key": key})


_templates.globals.update(row_link=row_link, quote=quote)
