"""The dashboard's sessions: a signed token in a cookie, never the key.

A token is `payload.mac`: the payload (base64url JSON) names the tenant, a tag of the key that
signed in and the expiry; the mac is HMAC-SHA256 of the payload under the service's secret. The
tag is an HMAC of the key's hash, so the cookie tells nothing of the key, and a session ends
when its key is removed from the keys file."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json
import secrets
import time
from typing import Any, Optional

COOKIE = "tallyra_session"
LIFETIME = 8 * 3600  # seconds a session lasts


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Sessions:
    """Issues and checks session tokens under `secret` (random per process unless given: a
    restart signs everyone out)."""

    def __init__(self, keys: Any, secret: Optional[bytes] = None,
                 lifetime: int = LIFETIME) -> None:
        self.keys = keys
        self.secret = secrets.token_bytes(32) if secret is None else bytes(secret)
        if len(self.secret) < 16:
            raise ValueError("a session secret needs at least 16 bytes")
        self.lifetime = int(lifetime)

    def _mac(self, data: bytes) -> bytes:
        return hmac.new(self.secret, data, hashlib.sha256).digest()

    def _tag(self, digest: str) -> str:
        return _b64(self._mac(b"key:" + digest.encode("ascii"))[:16])

    def issue(self, tenant: str, digest: str, now: Optional[float] = None) -> str:
        """A token for `tenant`, signed in with the key whose SHA-256 is `digest`."""
        expires = int((time.time() if now is None else now) + self.lifetime)
        payload = _b64(json.dumps({"t": tenant, "k": self._tag(digest), "e": expires},
                                  separators=(",", ":")).encode("utf-8"))
        return payload + "." + _b64(self._mac(payload.encode("ascii")))

    def tenant(self, token: Optional[str], now: Optional[float] = None) -> Optional[str]:
        """The tenant of a valid, unexpired token whose key is still known; else None."""
        if not token or token.count(".") != 1:
            return None
        payload, mac = token.split(".")
        try:
            given = _unb64(mac)
            if not hmac.compare_digest(given, self._mac(payload.encode("ascii"))):
                return None
            claims = json.loads(_unb64(payload))
            tenant, tag, expires = claims["t"], claims["k"], claims["e"]
        except (ValueError, KeyError, TypeError, UnicodeError):
            return None
        if not isinstance(tenant, str) or not isinstance(expires, int) or not isinstance(tag, str):
            return None
        if expires <= (time.time() if now is None else now):
            return None
        if not any(hmac.compare_digest(tag, self._tag(h)) for h in self.keys.hashes_of(tenant)):
            return None
        return tenant
