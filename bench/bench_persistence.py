"""Times persistence into SQLite files, and what the background writer costs a DAG-tracked step.

    python bench/bench_persistence.py [--rows 100000]

- persist_to_storage of a log of rows x 10 operations (1M nodes at the default);
- persist_results of rows x 2 outputs;
- the live route, the writer on a SQLite storage: 1M row values recorded and written;
- DAG-tracked steps with a writer on a SQLite storage, against the same steps without one (the
  baseline).
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag
from tallyra.utilities.persistence import AsyncWriter, SQLiteStorage, WriterConfig


def attach_writer(tracker, path, api_key=None):
    """Puts a tracker on the live route with a SQLite storage instead of the hosted service."""
    storage = SQLiteStorage(path)
    storage.connect()
    tracker._storage = storage
    tracker._pipeline_id = storage.create_pipeline(pipeline_name="bench")
    tracker._api_key = api_key
    tracker._writer = AsyncWriter(storage, WriterConfig(batch_size=100, flush_interval=1.0,
                                                        queue_size=10000))
    tracker._writer.start()
    return storage


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    args = parser.parse_args()
    n = args.rows
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.random(n), "b": rng.random(n) + 1})
    folder = Path(tempfile.mkdtemp(prefix="tallyra-bench-"))
    rows = []  # (what, seconds, records, unit)

    # A log of n x 10 operations.
    tracker = DAGTracker(pipeline_name="bench")
    tracker._max_nodes = 20 * n  # keep the whole log: no eviction
    tdf = wrap_dataframe_dag(frame, tracker, "bench")
    a, b = tdf["a"], tdf["b"]
    x = a
    for step in range(10):
        x = x + b if step % 2 == 0 else -x
    with SQLiteStorage(folder / "bulk.db") as storage:
        t0 = time.perf_counter()
        run = tracker.persist_to_storage(storage)
        rows.append((f"persist_to_storage ({storage.count('nodes', run)} distinct words)",
                     time.perf_counter() - t0, len(tracker._nodes), "log nodes"))
        t0 = time.perf_counter()
        DAGTracker.persist_results(storage, run, range(n), {"x": x, "a": a}, source_df=None)
        rows.append((f"persist_results, {n:,} rows x 2 outputs", time.perf_counter() - t0, 2 * n,
                     "results"))
        t0 = time.perf_counter()
        DAGTracker.persist_results(storage, run, range(n), {"x": x, "a": a}, source_df=frame)
        rows.append(("persist_results with input hashes", time.perf_counter() - t0, 2 * n,
                     "results"))

    # The live route: 1M row values through the writer into SQLite.
    live = DAGTracker()
    storage = attach_writer(live, folder / "live.db", api_key="bench")
    values = 1_000_000
    t0 = time.perf_counter()
    record = live.record_row_value
    for i in range(values):
        record(i % n, 7, "op", float(i), "col")
    live.flush()
    elapsed = time.perf_counter() - t0
    assert storage.count("row_values") == values
    rows.append((f"live route, {values:,} row values", elapsed, values, "row values"))
    live.disable_persistence()

    # What the writer costs a DAG-tracked step: a step on two source columns, whose rows share
    # their inputs, and one on derived inputs, whose rows each have inputs of their own; every
    # node is handed over with its edges, in one call per step. With a key (the live route as
    # the constructor opens it) each row's value is recorded and written too. Each is timed
    # against the same tracker without a writer (with a key, the values then stay in memory).
    def timed_step(with_writer, derived, keyed):
        times = []
        for k in range(3):
            tracker = DAGTracker()
            tracker._max_nodes = 20 * n
            if with_writer:
                attach_writer(tracker, folder / f"step{derived}{keyed}{k}.db",
                              api_key="bench" if keyed else None)
            elif keyed:
                tracker._api_key = "bench"  # the same per-element path, values kept in memory
            tdf = wrap_dataframe_dag(frame, tracker, "bench")
            a, b = tdf["a"], tdf["b"]
            c = a + b if derived else None
            if with_writer:
                tracker._writer.flush()
            t0 = time.perf_counter()
            (c * a) if derived else (a + b)
            times.append(time.perf_counter() - t0)
            tracker.disable_persistence()
        return min(times)

    steps = []
    for keyed in (False, True):
        for what, derived in (("a + b (source inputs)", False), ("c * a (derived inputs)", True)):
            label = ("with a key, values written: " if keyed else "no key, nodes only: ") + what
            steps.append((label, timed_step(False, derived, keyed), timed_step(True, derived, keyed)))
    print(f"{'operation':<46} {'seconds':>9} {'records':>11}  {'per second':>12}")
    print("-" * 84)
    for what, secs, records, unit in rows:
        print(f"{what:<46} {secs:>9.3f} {records:>11,}  {records / secs:>12,.0f} {unit}/s")
    print()

    print(f"{'DAG-tracked step, ' + format(n, ',') + ' rows (us/elem)':<60} {'no writer':>9} "
          f"{'writer':>9}  {'writer / baseline':>17}")
    for what, plain, written in steps:
        print(f"{'  ' + what:<60} {plain / n * 1e6:>9.3f} {written / n * 1e6:>9.3f}  "
              f"{written / plain:>16.2f}x")


if __name__ == "__main__":
    main()
