"""Storage of computation DAGs, per-row values and per-row results.

- `SQLiteStorage`: the embedded store, one SQLite file;
- `PostgresStorage`: the same store in a PostgreSQL database (needs psycopg 3, imported only
  when this name is first used);
- `HostedStorage`: the same operations against the hosted service's HTTP/JSON API;
- `AsyncWriter` and `WriterConfig`: a background thread that batches writes to a storage;
- `storage`: the records (`StoredNode`, `StoredEdge`, `StoredRowValue`) and the
  `StorageBackend` protocol.
"""

from typing import Any

from .hosted import HostedStorage
from .sqlite import SQLiteStorage
from .storage import StorageBackend, StoredEdge, StoredNode, StoredRowValue
from .writer import AsyncWriter, WriterConfig

__all__ = ["AsyncWriter", "HostedStorage", "PostgresStorage", "SQLiteStorage", "StorageBackend",
           "StoredEdge", "StoredNode", "StoredRowValue", "WriterConfig"]


def __getattr__(name: str) -> Any:
    # Loaded on first use: the module itself imports psycopg only when a storage connects.
    if name == "PostgresStorage":
        from .postgres import PostgresStorage

        return PostgresStorage
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
