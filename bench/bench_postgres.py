"""Times the same writes and reads into PostgresStorage and into SQLiteStorage (the baseline), in
the same run.

    eval "$(bash scripts/postgres.sh start)"     # or give --url of a server of your own
    python bench/bench_postgres.py [--rows 1000000] [--steps 20] [--url postgresql://...]
    bash scripts/postgres.sh stop

- store_row_values of `rows` row values, in batches of 10,000 (row values/s);
- persist_results of rows/10 keys x 2 outputs (results/s);
- persist_to_storage of a tracked pipeline of rows/10 rows x 10 steps (M nodes/s);
- the live route: the same pipeline tracked with our writer on the storage, until flushed;
- store_log_steps of a hand-made log of steps x rows nodes (M nodes/s);
- get_row_derivation of one row of that log (the mean of 50 rows), with a storage opened for
  each row (PostgreSQL: a new session, password checked) and on one connected storage (ms).

The ratio is PostgreSQL's figure over SQLite's: above 1 PostgreSQL is faster (for times, slower).
The PostgreSQL server of scripts/postgres.sh runs without fsync; SQLite's file syncs at
checkpoints only (WAL, synchronous=NORMAL).
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
import uuid
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_rowstore import made_log  # noqa: E402

from tallyra.utilities._dag_records import ScalarStep  # noqa: E402
from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag  # noqa: E402
from tallyra.utilities.persistence import (AsyncWriter, PostgresStorage, SQLiteStorage,  # noqa: E402
                                           WriterConfig)
from tallyra.utilities.persistence.storage import StoredRowValue  # noqa: E402


def pipeline(tracker: DAGTracker, n: int, steps: int) -> dict:
    rng = np.random.default_rng(0)
    tdf = wrap_dataframe_dag(pd.DataFrame({"a": rng.random(n), "b": rng.random(n) + 1}),
                             tracker, "t", protected=["b"])
    x, b = tdf["a"], tdf["b"]
    for step in range(steps):
        x = x + b if step % 2 == 0 else x * b
    return {"x": x, "flag": x < 1.5}


class Stores:
    """Fresh stores of each kind: SQLite files in a temporary folder, PostgreSQL schemas."""

    def __init__(self, url: str) -> None:
        import psycopg

        self.url, self.folder, self.schemas = url, Path(tempfile.mkdtemp(prefix="tallyra-bench-")), []
        self._psycopg = psycopg

    def new(self, kind: str) -> object:
        name = uuid.uuid4().hex[:12]
        if kind == "sqlite":
            return SQLiteStorage(self.folder / f"{name}.db")
        schema = f"bench_{name}"
        with self._psycopg.connect(self.url, autocommit=True) as conn:
            conn.execute(f"CREATE SCHEMA {schema}")
        self.schemas.append(schema)
        sep = "&" if "?" in self.url else "?"
        return PostgresStorage(f"{self.url}{sep}options=-csearch_path%3D{schema}")

    def close(self) -> None:
        with self._psycopg.connect(self.url, autocommit=True) as conn:
            for schema in self.schemas:
                conn.execute(f"DROP SCHEMA {schema} CASCADE")


def timed(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def measure(stores: Stores, kind: str, n: int, k: int) -> dict:
    out = {}
    storage = stores.new(kind)
    with storage:
        run = storage.create_pipeline("values")
        values = [StoredRowValue(run, i, 7 + i % 13, "op", float(i), "c") for i in range(n)]
        batches = [values[i:i + 10_000] for i in range(0, n, 10_000)]
        out["values"] = n / timed(lambda: [storage.store_row_values(b) for b in batches])

    rows = max(1, n // 10)
    tracker = DAGTracker(pipeline_name="bench")
    outputs = pipeline(tracker, rows, 10)
    keys = [f"APP-{i}" for i in range(rows)]
    storage = stores.new(kind)
    with storage:
        box = {}
        seconds = timed(lambda: box.setdefault("run", tracker.persist_to_storage(storage)))
        out["bulk"] = tracker._log.held / seconds / 1e6
        out["results"] = 2 * rows / timed(
            lambda: DAGTracker.persist_results(storage, box["run"], keys, outputs))

    storage = stores.new(kind)
    storage.connect()
    live = DAGTracker(pipeline_name="live")
    live._storage, live._pipeline_id = storage, storage.create_pipeline("live")
    live._writer = AsyncWriter(storage, WriterConfig())
    live._writer.start()

    def live_route() -> None:
        pipeline(live, rows, 10)
        assert live.flush() is True

    out["live"] = timed(live_route)
    live.disable_persistence()

    storage = stores.new(kind)
    with storage:
        run = storage.create_pipeline("log")
        records = made_log(n, k, run)
        out["log"] = sum(r.count for r in records) / timed(
            lambda: storage.store_log_steps(run, records)) / 1e6
        last = records[-1].first_id
        rows_read = np.random.default_rng(1).integers(0, n, 50).tolist()
        storage.store_result_nodes(run, [(str(r), "out", 0, None, None) for r in rows_read],
                                   [(last + r, (ScalarStep("lt", 0.35),)) for r in rows_read])
    location = getattr(storage, "path", None) or storage.url

    def read_all() -> None:
        for r in rows_read:
            with type(storage).open_for_reading(location) as reader:
                derivation = reader.get_row_derivation(run, str(r))
            assert len(derivation.dag.nodes) == k + 2

    out["derivation"] = timed(read_all) / len(rows_read) * 1e3
    with type(storage).open_for_reading(location) as reader:
        out["derivation connected"] = timed(
            lambda: [reader.get_row_derivation(run, str(r)) for r in rows_read]
        ) / len(rows_read) * 1e3
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--url", default=os.environ.get("TALLYRA_TEST_POSTGRES_URL"))
    args = parser.parse_args()
    if not args.url:
        parser.error("no server: give --url, or start one with "
                     '`eval "$(bash scripts/postgres.sh start)"`')
    n, k = args.rows, args.steps
    stores = Stores(args.url)
    try:
        pg = measure(stores, "postgres", n, k)
        lite = measure(stores, "sqlite", n, k)
    finally:
        stores.close()
    rows = max(1, n // 10)
    lines = [
        (f"store_row_values, {n:,} values (values/s)", "values", ""),
        (f"persist_results, {2 * rows:,} results (results/s)", "results", ""),
        (f"persist_to_storage, {rows:,} rows x 10 steps (M nodes/s)", "bulk", ""),
        (f"live route, {rows:,} rows x 10 steps, until flushed (s)", "live", "s"),
        (f"store_log_steps, {k} steps x {n:,} rows (M nodes/s)", "log", ""),
        (f"get_row_derivation, {k + 2} nodes, storage opened for it (ms)", "derivation", "ms"),
        (f"get_row_derivation, {k + 2} nodes, storage connected (ms)", "derivation connected",
         "ms"),
    ]
    print(f"{'operation':<60} {'PostgreSQL':>12} {'SQLite':>12} {'ratio':>8}")
    for what, key, unit in lines:
        ours, base = pg[key], lite[key]
        print(f"{what:<60} {ours:>10.4g} {unit:<1} {base:>10.4g} {unit:<1} {ours / base:>8.2f}")


if __name__ == "__main__":
    main()
