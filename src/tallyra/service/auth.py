"""API keys: each names one tenant. A keys file holds one JSON object a line,
{"tenant": ..., "key_sha256": ..., "created_at": ...}; only the key's SHA-256 is kept.

Keys are 256 random bits, so a plain SHA-256 of one is as hard to reverse as the key is to
guess: a salt or a slow hash guards low-entropy secrets (passwords), which these are not, and
would make each request's look-up a search instead of one dictionary probe."""

from __future__ import annotations

import hashlib
import json
import os
import secrets
import threading
from datetime import datetime, timezone
from pathlib import Path
from typing import Dict, Mapping, Optional, Tuple, Union

KEY_PREFIX = "tly_"


def key_hash(key: str) -> str:
    return hashlib.sha256(key.encode("utf-8")).hexdigest()


def new_key() -> str:
    return KEY_PREFIX + secrets.token_urlsafe(32)


class KeyRing:
    """Tenants by key hash: from a mapping, or from a keys file read again whenever it changes
    (a key added while the service runs is valid at once)."""

    def __init__(self, hashes: Optional[Mapping[str, str]] = None,
                 path: Union[str, Path, None] = None) -> None:
        self._hashes: Dict[str, str] = dict(hashes or {})
        self.path = None if path is None else Path(path)
        self._state: Optional[Tuple[int, int, int]] = None
        self._lock = threading.Lock()
        if self.path is not None:
            self._reload()

    @classmethod
    def of_keys(cls, keys: Mapping[str, str]) -> "KeyRing":
        """A ring of plain keys -> tenants (for embedding and tests)."""
        return cls({key_hash(k): tenant for k, tenant in keys.items()})

    @classmethod
    def from_file(cls, path: Union[str, Path]) -> "KeyRing":
        return cls(path=path)

    def _reload(self) -> None:
        assert self.path is not None
        try:
            st = self.path.stat()
        except FileNotFoundError:
            self._hashes, self._state = {}, None
            return
        state = (st.st_ino, st.st_size, st.st_mtime_ns)
        if state == self._state:
            return
        self._hashes = read_keys_file(self.path)
        self._state = state

    def tenant(self, key: str) -> Optional[str]:
        """The tenant of `key`, or None for a key that is not known."""
        if self.path is not None:
            with self._lock:
                self._reload()
        return self._hashes.get(key_hash(key))

    def hashes_of(self, tenant: str) -> Tuple[str, ...]:
        """The key hashes of `tenant` now (none once its keys are removed from the file)."""
        if self.path is not None:
            with self._lock:
                self._reload()
        return tuple(h for h, t in self._hashes.items() if t == tenant)


def read_keys_file(path: Union[str, Path]) -> Dict[str, str]:
    hashes: Dict[str, str] = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                entry = json.loads(line)
                digest, tenant = entry["key_sha256"], entry["tenant"]
            except (ValueError, KeyError, TypeError) as e:
                raise ValueError(f"{path}, line {number}: not a key entry ({e})") from None
            if not (isinstance(digest, str) and len(digest) == 64 and isinstance(tenant, str)
                    and tenant):
                raise ValueError(f"{path}, line {number}: key_sha256 must be 64 hex digits and "
                                 "tenant a non-empty text")
            hashes[digest.lower()] = tenant
    return hashes


def add_key(path: Union[str, Path], tenant: str) -> str:
    """Makes a key for `tenant`, appends its hash to the keys file (made readable by its owner
    only) and returns the key, which is kept nowhere."""
    if not tenant:
        raise ValueError("a tenant must be named")
    key = new_key()
    entry = {"tenant": tenant, "key_sha256": key_hash(key),
             "created_at": datetime.now(timezone.utc).isoformat(timespec="seconds")}
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    with os.fdopen(fd, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")
    return key
