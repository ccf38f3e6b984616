"""JSON over HTTP for the hosted service, on the package's one HTTP exchange (`tallyra._http`):
http and https only, no redirect followed (the bearer key only ever goes to the host it was
meant for), the time-out a deadline for the whole request, and answers of bounded size."""

from __future__ import annotations

import json
from typing import Any, Dict, Optional

from tallyra._http import MAX_ANSWER_BYTES, MAX_ERROR_TEXT, check_url, exchange, json_kind

__all__ = ["MAX_ANSWER_BYTES", "MAX_ERROR_TEXT", "USER_AGENT", "check_url", "json_kind",
           "request_json"]

USER_AGENT = "tallyra-python-client/1.0"


def request_json(method: str, url: str, api_key: str, payload: Any = None,
                 timeout: float = 120, data: Optional[bytes] = None) -> Any:
    """Sends `payload` as JSON (or `data`, a body already in JSON) with the service's headers
    and returns the decoded answer (None for an empty body). An error status, 3xx included, raises RuntimeError with the status, the
    URL and the start of the answer's text; so does an answer larger than MAX_ANSWER_BYTES.
    `timeout` seconds bound the whole exchange."""
    headers: Dict[str, str] = {
        "Authorization": "Bearer " + api_key,
        "Content-Type": "application/json",
        "Accept": "application/json",
        "User-Agent": USER_AGENT,
    }
    if payload is not None:
        data = json.dumps(payload, default=str).encode("utf-8")
    body = exchange(method, url, headers, data, timeout)
    if not body.strip():
        return None
    return json.loads(body.decode("utf-8"))
