"""Times the column-wise log in a SQLite file: writing a 20-step log and reading one row's
derivation back in a fresh connection.

    python bench/bench_rowstore.py [--rows 1000000] [--steps 20] [--tracker]

- store_log_steps of steps x rows nodes (20M at the default), each step's words, input ranges
  and float64 values, against writing the same bytes with plain sqlite3 executemany into a
  table of blobs (the baseline: what the bytes alone cost);
- get_row_derivation of one row (the mean of 50 rows, a fresh storage each), against reading
  that row's step records whole with plain sqlite3 (the baseline a reader without incremental
  blob reads would pay);
- with --tracker, the same log made by a DAG-tracked pipeline and written by persist_to_storage.
"""

from __future__ import annotations

import argparse
import sqlite3
import tempfile
import time
from pathlib import Path

import numpy as np

from tallyra.utilities.persistence import SQLiteStorage
from tallyra.utilities.persistence.sqlite import LOG_PART_NODES
from tallyra.utilities.persistence.storage import log_step
from tallyra.utilities._dag_records import ScalarStep


def made_log(rows: int, steps: int, run: int) -> list:
    """Two source nodes, then `steps` binary steps: step k adds source b to step k - 1."""
    rng = np.random.default_rng(0)
    records = [log_step(step=0, first_id=0, count=1, node_type="SOURCE", operation="t.a",
                        words=[1], table_name="t", column_name="a", pair_id=0, pipeline_id=run),
               log_step(step=1, first_id=1, count=1, node_type="SOURCE", operation="t.b",
                        words=[2], table_name="t", column_name="b", pair_id=1, pipeline_id=run)]
    first, previous = 2, ("same", 0)
    for k in range(steps):
        words = rng.integers(0, 1 << 30, rows, dtype=np.uint32)
        values = rng.random(rows)
        records.append(log_step(step=k + 2, first_id=first, count=rows, node_type="BINARY",
                                operation="add", words=words, inputs=[previous, ("same", 1)],
                                values=values, pipeline_id=run))
        previous = ("range", first)
        first += rows
    return records


def baseline_write(path: Path, records: list) -> None:
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE parts (id INTEGER PRIMARY KEY, first_id INTEGER, words BLOB,"
               " node_values BLOB)")
    db.execute("BEGIN")
    db.executemany("INSERT INTO parts (first_id, words, node_values) VALUES (?, ?, ?)",
                   ((p.first_id, p.words, p.values)
                    for r in records for p in r.parts(LOG_PART_NODES)))
    db.execute("CREATE INDEX parts_by_first_id ON parts (first_id)")
    db.execute("COMMIT")
    db.close()


def baseline_read(path: Path, ids: list) -> None:
    db = sqlite3.connect(path)
    for node_id in ids:
        db.execute("SELECT words, node_values FROM parts WHERE first_id <= ?"
                   " ORDER BY first_id DESC LIMIT 1", (node_id,)).fetchone()
    db.close()


def table(rows: list) -> None:
    print(f"{'operation':<62} {'ours':>12} {'baseline':>12} {'ratio':>8}")
    for what, ours, base, unit in rows:
        print(f"{what:<62} {ours:>9.2f} {unit:<2} {base:>9.2f} {unit:<2} {ours / base:>8.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--tracker", action="store_true")
    args = parser.parse_args()
    n, k = args.rows, args.steps
    folder = Path(tempfile.mkdtemp(prefix="tallyra-bench-"))
    results = []

    path = folder / "log.db"
    with SQLiteStorage(path) as storage:
        run = storage.create_pipeline("bench")
        records = made_log(n, k, run)
        nodes = sum(r.count for r in records)
        t0 = time.perf_counter()
        storage.store_log_steps(run, records)
        ours = time.perf_counter() - t0
        last = records[-1].first_id
        rows_read = np.random.default_rng(1).integers(0, n, 50).tolist()
        storage.store_result_nodes(
            run, [(str(r), "out", 0, None, None) for r in rows_read],
            [(last + r, (ScalarStep("lt", 0.35),)) for r in rows_read])
        storage.complete_pipeline(run)
    t0 = time.perf_counter()
    baseline_write(folder / "plain.db", records)
    base = time.perf_counter() - t0
    results.append((f"write {nodes / 1e6:.0f}M nodes (M nodes/s)", nodes / ours / 1e6,
                    nodes / base / 1e6, ""))

    t0 = time.perf_counter()
    for r in rows_read:
        with SQLiteStorage.open_for_reading(path) as storage:
            derivation = storage.get_row_derivation(run, str(r))
    ours = (time.perf_counter() - t0) / len(rows_read)
    assert len(derivation.dag.nodes) == k + 2, len(derivation.dag.nodes)
    t0 = time.perf_counter()
    for r in rows_read:
        baseline_read(folder / "plain.db", [last + r - j * n for j in range(k)])
    base = (time.perf_counter() - t0) / len(rows_read)
    results.append((f"get_row_derivation, {k + 2} nodes (ms)", ours * 1e3, base * 1e3, "ms"))
    if args.tracker:
        results += tracked(folder, n, k, records)
    table(results)


def tracked(folder: Path, n: int, k: int, records: list) -> list:
    """The same shape of log made by a DAG-tracked pipeline: persist_to_storage (the
    deduplicated nodes and edges, then the log column-wise), against the plain write of the
    hand-made log's bytes; get_row_derivation of its rows, against the hand-made log's."""
    import pandas as pd

    from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag

    rng = np.random.default_rng(0)
    tracker = DAGTracker(pipeline_name="bench")
    tracker._max_nodes = (k + 1) * n  # the whole log held: no eviction
    tdf = wrap_dataframe_dag(pd.DataFrame({"a": rng.random(n), "b": rng.random(n) + 1}),
                             tracker, "t", protected=["b"])
    x, b = tdf["a"], tdf["b"]
    for step in range(k):
        x = x + b if step % 2 == 0 else x * b
    nodes = tracker._log.held
    path = folder / "tracked.db"
    with SQLiteStorage(path) as storage:
        t0 = time.perf_counter()
        run = tracker.persist_to_storage(storage)
        ours = time.perf_counter() - t0
        rows_read = rng.integers(0, n, 50).tolist()
        storage.store_result_nodes(run, [(str(r), "x", 0, None, None) for r in rows_read],
                                   [(int(x._node_ids[r]), ()) for r in rows_read])
    t0 = time.perf_counter()
    baseline_write(folder / "plain2.db", records)
    base = time.perf_counter() - t0
    out = [(f"persist_to_storage of a tracked log, {nodes / 1e6:.0f}M nodes (M nodes/s)",
            nodes / ours / 1e6, sum(r.count for r in records) / base / 1e6, "")]
    t0 = time.perf_counter()
    for r in rows_read:
        with SQLiteStorage.open_for_reading(path) as storage:
            derivation = storage.get_row_derivation(run, str(r))
    ours = (time.perf_counter() - t0) / len(rows_read)
    assert len(derivation.dag.nodes) == len(derivation.values) == k + 2
    last = records[-1].first_id
    t0 = time.perf_counter()
    for r in rows_read:
        baseline_read(folder / "plain.db", [last + r - j * n for j in range(k)])
    base = (time.perf_counter() - t0) / len(rows_read)
    out.append((f"get_row_derivation of a tracked row, {k + 2} nodes (ms)", ours * 1e3,
                base * 1e3, "ms"))
    return out


if __name__ == "__main__":
    main()
