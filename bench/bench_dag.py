"""Times the DAG-tracked layer, persistence off, against the tracked pandas layer in the same run.

    python bench/bench_dag.py [--rows 1000000] [--steps 20] [--repeat 3]

- DAG-tracked a + b, -a and a.fillna(0) against the same TrackedSeries operations;
- wrap_dataframe_dag of rows x 5, against wrap_dataframe of the same frame;
- memory per logged node: tracemalloc over one DAG-tracked a + b (one node per row), the log's
  growth alone and with the result's own arrays (values, words, node ids);
- a pipeline of `--steps` column steps on all rows, every node held (no eviction): its time
  against the same pipeline on TrackedSeries, and the process's resident memory;
- get_dag_for_series and derivation_of of one row of that pipeline;
- one eviction pass over that log.
"""

from __future__ import annotations

import argparse
import gc
import resource
import time
import tracemalloc

import numpy as np
import pandas as pd
from timing import best

from tallyra.utilities.korval32 import ProvenanceTracker, wrap_dataframe
from tallyra.utilities.korval32_dag import (DAGTracker, derivation_of, get_dag_for_series,
                                            wrap_dataframe_dag)


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def pipeline(t, steps):
    """`steps` column steps over the frame's columns, binary and unary in turn."""
    x = t["c0"] + t["c1"]
    made = 1
    ops = [lambda x: x * t["c2"], lambda x: x.clip(0.0, 1.5), lambda x: x - t["c3"],
           lambda x: x.fillna(0.0), lambda x: x / (t["c4"] + 1.0), lambda x: -x]
    while made < steps:
        x = ops[made % len(ops)](x)
        made += 1
    return x


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--steps", type=int, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    n, rep = args.rows, args.repeat
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({f"c{i}": rng.random(n) for i in range(5)})
    frame.loc[frame.sample(frac=0.05, random_state=1).index, "c0"] = np.nan

    rows = []  # (operation, ours seconds, per-element?, baseline name, baseline seconds)
    plain = wrap_dataframe(frame, ProvenanceTracker(), "bench")
    pa, pb = plain["c0"], plain["c1"]
    for name, dag_op, tracked_op in [
        ("a + b", lambda a, b: a + b, lambda: pa + pb),
        ("-a", lambda a, b: -a, lambda: -pa),
        ("a.fillna(0)", lambda a, b: a.fillna(0), lambda: pa.fillna(0)),
    ]:
        times = []
        for _ in range(rep):  # a fresh tracker each time, so every run logs into the same state
            tracker = DAGTracker()
            tdf = wrap_dataframe_dag(frame, tracker, "bench")
            a, b = tdf["c0"], tdf["c1"]
            t0 = time.perf_counter()
            dag_op(a, b)
            times.append(time.perf_counter() - t0)
        rows.append((f"DAG {name}", min(times), True, "TrackedSeries", best(tracked_op, rep)))

    wrap = best(lambda: wrap_dataframe_dag(frame, DAGTracker(), "bench"), rep)
    rows.append((f"wrap_dataframe_dag {n:,} x 5", wrap, False, "wrap_dataframe",
                 best(lambda: wrap_dataframe(frame, ProvenanceTracker(), "bench"), rep)))

    tracker = DAGTracker()
    tdf = wrap_dataframe_dag(frame, tracker, "bench")
    a, b = tdf["c0"], tdf["c1"]
    memory = []
    for keep in (True, False):
        tracker._keep_values = keep
        gc.collect()
        native_before = tracker._log.nbytes
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        result = a + b
        # tracemalloc sees NumPy's and Python's allocations; the native log's are counted apart
        grown = tracemalloc.get_traced_memory()[0] - before + tracker._log.nbytes - native_before
        tracemalloc.stop()
        own = result._prov.nbytes + result._node_ids.nbytes + result.values.nbytes
        kept = "values kept" if keep else "values not kept"
        memory += [(f"memory per logged node ({kept}), with the result's arrays", grown / n),
                   (f"  the log alone ({kept})", (grown - own) / n)]
        del result
    del tracker, tdf, a, b

    # the same pipeline on the tracked layer, then with every node held
    plain_time = best(lambda: pipeline(plain, args.steps), rep)
    del plain, pa, pb
    gc.collect()
    base_rss = rss_mb()
    tracker = DAGTracker()
    tracker._max_nodes = (args.steps + 1) * n  # hold the whole log
    tdf = wrap_dataframe_dag(frame, tracker, "bench")
    t0 = time.perf_counter()
    score = pipeline(tdf, args.steps)
    held = time.perf_counter() - t0
    nodes = len(tracker._nodes)
    rows.append((f"{args.steps}-step pipeline, {nodes:,} nodes held", held, False,
                 "TrackedSeries", plain_time))
    grown_rss = rss_mb() - base_rss
    peak_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    row = n // 2
    rows.append(("get_dag_for_series of one row", best(lambda: get_dag_for_series(score, row), 50),
                 False, "-", None))
    rows.append(("derivation_of that row", best(lambda: derivation_of(score, row), 50), False, "-",
                 None))
    with tracker._dag_lock:
        t0 = time.perf_counter()
        tracker._evict_oldest_nodes()
        eviction = time.perf_counter() - t0
    rows.append((f"eviction pass over {nodes:,} nodes", eviction, False, "-", None))

    header = f"{'operation':<40} {'ours':>14}  {'baseline':<15} {'baseline':>14} {'ours/base':>9}"
    print(header)
    print("-" * len(header))
    for op, ours, per_element, base_name, base in rows:
        shown = f"{ours / n * 1e6:8.3f} us/elem" if per_element else f"{ours * 1e3:11.3f} ms"
        if base is None:
            print(f"{op:<40} {shown:>14}  {base_name:<15}")
        else:
            base_shown = f"{base / n * 1e6:8.3f} us/elem" if per_element else f"{base * 1e3:11.3f} ms"
            print(f"{op:<40} {shown:>14}  {base_name:<15} {base_shown:>14} {ours / base:>8.1f}x")
    for label, value in memory:
        print(f"{label:<58} {value:>6.1f} bytes")
    print(f"{'resident memory grown by the pipeline':<40} {grown_rss:>8.0f} MB "
          f"({grown_rss * 2**20 / nodes:.1f} bytes a node; process peak {peak_rss:.0f} MB)")


if __name__ == "__main__":
    main()
