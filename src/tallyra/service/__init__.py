"""The reference service: runs, DAG logs, values, results, row derivations, uploads and
dashboard records over HTTP/JSON, per tenant, on a storage of the persistence package.

Installed with `pip install "tallyra[service]"`; started with `python -m tallyra.service`. The
library itself never imports it."""

from .app import create_app
from .auth import KeyRing

__all__ = ["KeyRing", "create_app"]
