"""Times a tracked Dask pipeline against the same untracked Dask pipeline (the baseline), in the
same run, on a LocalCluster of two worker processes; and the tracked pandas pipeline in one
process on the same data, for scale.

    python bench/bench_dask.py [--rows 10000000] [--partitions 40] [--right 1000000]

The pipeline: `rows` rows of 8 columns; arithmetic making a score from five of them (dense words:
five sources), a filter, a merge with a table of `right` rows on a key, and a groupby-agg by a
column of the merged table. Each is run to the end (compute of the aggregate, whose rows are few),
the frames made from pandas frames held by the client.
"""

from __future__ import annotations

import argparse

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster, wait

from timing import best

from tallyra.dask import wrap_dataframe as wrap_dask
from tallyra.utilities.korval32 import ProvenanceTracker
from tallyra.utilities.korval32 import wrap_dataframe as wrap_pandas


def data(rows: int, right: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    left = pd.DataFrame({
        "age": rng.integers(18, 80, rows), "income": rng.normal(4000, 1500, rows),
        "debt": rng.random(rows) * 2000, "years": rng.integers(0, 40, rows).astype(float),
        "loan": rng.choice([5e3, 1e4, 2.5e4], rows), "rate": rng.random(rows) * 0.2,
        "term": rng.choice([12, 24, 36, 60], rows), "key": rng.integers(0, right, rows)})
    table = pd.DataFrame({"key": np.arange(right), "segment": rng.integers(0, 50, right),
                          "risk": rng.random(right)})
    return left, table


def pipeline(frame, table):
    """The same steps on any of the three kinds of frame."""
    frame["score"] = (0.45 * frame["debt"] / frame["income"] + 0.35 * frame["loan"] / frame["income"]
                      - 0.01 * frame["years"] + 0.004 * (67 - frame["age"]) + frame["rate"])
    kept = frame[frame["score"] < 1.0]
    merged = kept.merge(table, on="key", how="inner")
    merged["weighted"] = merged["score"] * merged["risk"]
    return merged.groupby("segment").agg(mean_weighted=("weighted", "mean"), n=("term", "count"))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--right", type=int, default=1_000_000)
    parser.add_argument("--partitions", type=int, default=40)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    left, table = data(args.rows, args.right)

    with dask.config.set({"dataframe.convert-string": False}), \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address=None, silence_logs=40, memory_limit="8GiB") as cluster, \
            Client(cluster) as client:
        # the inputs held by the workers, as a cluster holds data it read
        plain_left = dd.from_pandas(left, npartitions=args.partitions).persist()
        plain_table = dd.from_pandas(table, npartitions=max(1, args.partitions // 4)).persist()
        wait([plain_left, plain_table])

        def untracked():
            return pipeline(plain_left.copy(), plain_table).compute()

        def tracked():
            tracker = ProvenanceTracker()
            frame = wrap_dask(plain_left, tracker, "applications", protected=["age"])
            other = wrap_dask(plain_table, tracker, "segments")
            return pipeline(frame, other).compute()

        want = untracked()
        got = tracked()
        pd.testing.assert_frame_equal(pd.DataFrame(got).sort_index()[list(want.columns)],
                                      pd.DataFrame(want).sort_index(), check_exact=False,
                                      check_frame_type=False)
        t_plain = best(untracked, args.repeat)
        t_tracked = best(tracked, args.repeat)
        workers = len(client.scheduler_info()["workers"])

    def tracked_pandas():
        tracker = ProvenanceTracker()
        frame = wrap_pandas(left, tracker, "applications", protected=["age"])
        other = wrap_pandas(table, tracker, "segments")
        return pipeline(frame, other)

    t_pandas = best(tracked_pandas, 1)
    print(f"{args.rows:,} rows x 8 columns in {args.partitions} partitions, merged with "
          f"{args.right:,} rows, on {workers} worker processes")
    print(f"{'pipeline':<44} {'seconds':>9}  {'ratio to untracked Dask':>24}")
    print(f"{'  untracked Dask (baseline)':<44} {t_plain:>9.2f}  {1.0:>23.2f}x")
    print(f"{'  tracked Dask':<44} {t_tracked:>9.2f}  {t_tracked / t_plain:>23.2f}x")
    print(f"{'  tracked pandas, one process (for scale)':<44} {t_pandas:>9.2f}  "
          f"{t_pandas / t_plain:>23.2f}x")


if __name__ == "__main__":
    main()
