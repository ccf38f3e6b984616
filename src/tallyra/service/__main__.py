"""python -m tallyra.service --db PATH_OR_URL [--host 127.0.0.1] [--port 8765] [--keys FILE]
python -m tallyra.service add-key --keys FILE --tenant TENANT"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Any, List, Optional

from .app import MAX_BODY_BYTES
from .auth import add_key


def open_storage(db: str) -> Any:
    """A connected storage: PostgresStorage for a postgresql:// URL, else SQLiteStorage on the
    file (made when it is missing)."""
    if db.startswith(("postgresql://", "postgres://")):
        try:
            from tallyra.utilities.persistence.postgres import PostgresStorage
        except ImportError as e:
            raise SystemExit(f"a PostgreSQL database needs tallyra.utilities.persistence.postgres"
                             f" (PostgresStorage), which this installation cannot import: {e}")
        storage = PostgresStorage(db)
        try:
            storage.connect()
        except Exception as e:  # the URL may hold a password: it is not repeated
            raise SystemExit(f"cannot connect to the PostgreSQL database: {e}") from None
        return storage
    from tallyra.utilities.persistence import SQLiteStorage

    storage = SQLiteStorage(db)
    storage.connect()
    return storage


def _serve(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(prog="python -m tallyra.service",
                                     description="The tallyra reference service.")
    parser.add_argument("--db", required=True, help="a SQLite file, or a postgresql:// URL")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--keys", help="the keys file (default: the SQLite file's path + "
                                       "'.keys', made with one key for tenant 'default')")
    parser.add_argument("--max-body-mb", type=float, default=MAX_BODY_BYTES / 2 ** 20,
                        help="largest request body, in MiB")
    args = parser.parse_args(argv)
    keys = args.keys
    if keys is None:
        if "://" in args.db:
            parser.error("--keys is needed with a database URL")
        keys = args.db + ".keys"
        if not Path(keys).exists():
            key = add_key(keys, "default")
            print(f"made {keys} with a key for tenant 'default': {key}\n"
                  "(shown once; more with: python -m tallyra.service add-key --keys FILE "
                  "--tenant NAME)", flush=True)
    elif not Path(keys).is_file():
        parser.error(f"no keys file {keys}: make one with add-key")

    import uvicorn

    from .app import create_app
    from .auth import KeyRing

    storage = open_storage(args.db)
    try:
        app = create_app(storage, KeyRing.from_file(keys),
                         max_body_bytes=int(args.max_body_mb * 2 ** 20))
        uvicorn.run(app, host=args.host, port=args.port, log_level="warning")
    finally:
        storage.disconnect()
    return 0


def _add_key(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(prog="python -m tallyra.service add-key",
                                     description="Make an API key for a tenant; only its hash "
                                                 "is kept, the key is printed once.")
    parser.add_argument("--keys", required=True, help="the keys file (made when missing)")
    parser.add_argument("--tenant", required=True)
    args = parser.parse_args(argv)
    print(add_key(args.keys, args.tenant))
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["add-key"]:
        return _add_key(argv[1:])
    return _serve(argv)


if __name__ == "__main__":
    sys.exit(main())
