"""Times row-moving pandas operations on tracked frames against plain pandas, in the same run.

    python bench/bench_pipelines.py [--rows 1000000] [--repeat 5]

Data (numpy default_rng(0)): an applications table of `rows` rows (customer key, region, age,
sex, income, debt with 3% missing, label) and a bureau table of rows / 10 rows whose customer key
repeats, as the applications' key does. Tracked frames come from wrap_dataframe (age and sex
protected) and are used through ordinary pandas calls; plain is the same call on the plain
frames. Wrapping is outside every timed call and is timed on its own, against DataFrame.copy().

- a boolean filter, sort_values, merge rows x rows/10 on the non-unique key, groupby with named
  aggregations over ~1k groups (region) and ~rows/10 groups (customer), concat of two frames;
- a whole pipeline: left merge with the bureau, filters, dropna, a per-region groupby feature
  merged back, column arithmetic, and sklearn's train_test_split, end to end.

Every tracked result is compared, outside the timed calls, with the plain result: values, index,
columns, names and dtypes must be exactly equal, and the result must keep the tracked type and its
tracker, or its line meets no target. Any difference is printed under the table and the run exits
with status 1, so a fast but wrong path cannot pass. The words themselves are checked by the
tests, not here. The DAG-tracked layer logs per element; bench_dag.py times it.
"""

from __future__ import annotations

import argparse
import sys

import numpy as np
import pandas as pd
import timing
from sklearn.model_selection import train_test_split

from tallyra.utilities.korval32 import (ProvenanceTracker, TrackedDataFrame, TrackedSeries,
                                        wrap_dataframe)

OP_TARGET = 2.0        # each operation: at most 2x plain pandas
PIPELINE_TARGET = 1.5  # the whole pipeline: at most 1.5x plain pandas
PEER_RATIO = 8         # the row-lineage peer on such pipelines, about 8x plain pandas
PROTECTED = ["age", "sex"]
FEATURES = ["age", "sex", "income", "dti", "income_vs_region", "score", "n_loans"]


def best(fn, repeat):
    """Best wall time of `repeat` calls, in seconds, and the last result."""
    last = []

    def call():
        last[:] = [fn()]  # only the last result stays alive: a pipeline's outputs are large

    return timing.best(call, repeat), last[0]


def make_tables(n):
    rng = np.random.default_rng(0)
    n_keys = max(n // 10, 1)
    debt = rng.gamma(2.0, 5_000.0, n)
    debt[rng.random(n) < 0.03] = np.nan
    apps = pd.DataFrame({
        "cust": rng.integers(0, n_keys, n),
        "region": rng.integers(0, 1_000, n),
        "age": rng.integers(18, 90, n),
        "sex": rng.integers(0, 2, n),
        "income": rng.lognormal(10.5, 0.6, n),
        "debt": debt,
        "label": rng.integers(0, 2, n),
    })
    # Drawn with replacement: about a third of the keys are missing and many repeat, so the
    # merge is many-to-many and drops and repeats rows.
    bureau = pd.DataFrame({
        "cust": rng.integers(0, n_keys, n_keys),
        "score": rng.normal(650.0, 80.0, n_keys),
        "n_loans": rng.integers(0, 8, n_keys),
        "limit": rng.gamma(2.0, 3_000.0, n_keys),
    })
    return apps, bureau


def pipeline(apps, bureau):
    df = apps.merge(bureau, on="cust", how="left")
    df = df[df["age"] >= 21]
    df = df.dropna(subset=["debt", "score"])
    df = df[df["income"] > 20_000]
    region = df.groupby("region").agg(region_income=("income", "mean"),
                                      region_debt=("debt", "median"))
    df = df.merge(region, left_on="region", right_index=True, how="left")
    df["dti"] = df["debt"] / df["income"]
    df["income_vs_region"] = df["income"] / df["region_income"]
    return tuple(train_test_split(df[FEATURES], df["label"], test_size=0.2, random_state=0))


def read_words(outputs):
    """Reads every provenance word of the outputs (tracked ones), and returns them as they are."""
    for out in outputs:
        if hasattr(out, "_col_prov"):
            for column in out.columns:
                words = out._col_prov.get(column)
                if words is not None:
                    words.sum()
        elif hasattr(out, "_prov"):
            out._prov.sum()
    return outputs


def difference(ours, plain):
    """Where ours differs from plain in values, index, columns, names or dtypes, or None.
    Whether ours is still tracked is reported apart."""
    if isinstance(plain, tuple):
        for i, (o, p) in enumerate(zip(ours, plain, strict=True)):
            why = difference(o, p)
            if why:
                return f"output {i}: {why}"
        return None
    kind = pd.DataFrame if isinstance(plain, pd.DataFrame) else pd.Series
    if not isinstance(ours, kind):
        return f"a {type(ours).__name__}"
    ours = kind(ours)  # the plain data, read without the tracked type's own paths
    if not ours.index.equals(plain.index):
        return "index labels"
    if list(ours.index.names) != list(plain.index.names):
        return f"index names {list(ours.index.names)}"
    if kind is pd.DataFrame:
        if not ours.columns.equals(plain.columns) or ours.columns.names != plain.columns.names:
            return "columns"
        if not ours.dtypes.equals(plain.dtypes):
            return "dtypes"
    elif ours.name != plain.name or ours.dtype != plain.dtype:
        return f"name {ours.name!r} dtype {ours.dtype}"
    # equals: same shape, dtypes and values, exactly, with NaNs in the same places
    return None if ours.equals(plain) else "values"


def is_tracked(result):
    if isinstance(result, tuple):
        return all(is_tracked(r) for r in result)
    # pandas can build the tracked type without its tracker (a concat does today): not tracked
    return (isinstance(result, (TrackedDataFrame, TrackedSeries))
            and getattr(result, "_tracker", None) is not None)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    n, rep = args.rows, args.repeat
    apps, bureau = make_tables(n)
    half = n // 2
    first, second = apps.iloc[:half].copy(), apps.iloc[half:].copy()

    tracker = ProvenanceTracker()
    t_apps = wrap_dataframe(apps, tracker, "applications", protected=PROTECTED)
    t_bureau = wrap_dataframe(bureau, tracker, "bureau", protected=[])
    t_first = wrap_dataframe(first, tracker, "applications_a", protected=PROTECTED)
    t_second = wrap_dataframe(second, tracker, "applications_b", protected=PROTECTED)

    n_bureau, n_cust = len(bureau), apps["cust"].nunique()
    ops = [  # (name, fn over (apps, bureau, first, second), target)
        ("filter df[df.income > 40k]", lambda a, b, f, s: a[a["income"] > 40_000], OP_TARGET),
        ("sort_values(income)", lambda a, b, f, s: a.sort_values("income"), OP_TARGET),
        (f"merge {n:,} x {n_bureau:,} on cust", lambda a, b, f, s: a.merge(b, on="cust"),
         OP_TARGET),
        (f"groupby(region).agg {apps['region'].nunique():,} groups",
         lambda a, b, f, s: a.groupby("region").agg(income=("income", "mean"),
                                                    debt=("debt", "sum"), age=("age", "max")),
         OP_TARGET),
        (f"groupby(cust).agg {n_cust:,} groups",
         lambda a, b, f, s: a.groupby("cust").agg(income=("income", "mean"),
                                                  debt=("debt", "sum"), age=("age", "max")),
         OP_TARGET),
        ("concat of two frames", lambda a, b, f, s: pd.concat([f, s]), OP_TARGET),
        ("pipeline end to end", lambda a, b, f, s: pipeline(a, b), PIPELINE_TARGET),
        # Row selections leave their words to be taken when first read: this row reads every
        # word of the pipeline's outputs too, the whole cost of knowing them (no target).
        ("pipeline, every output word read", lambda a, b, f, s: read_words(pipeline(a, b)), None),
    ]

    rows = []  # (operation, ours s, baseline name, baseline s, target, tracked?, difference)
    for name, fn, target in ops:
        ours_s, ours = best(lambda: fn(t_apps, t_bureau, t_first, t_second), rep)
        plain_s, plain = best(lambda: fn(apps, bureau, first, second), rep)
        rows.append((name, ours_s, "plain pandas", plain_s, target, is_tracked(ours),
                     difference(ours, plain)))
        del ours, plain

    wrap_s, _ = best(lambda: wrap_dataframe(apps, ProvenanceTracker(), "applications",
                                            protected=PROTECTED), rep)
    copy_s, _ = best(lambda: apps.copy(), rep)
    rows.append((f"wrap_dataframe {n:,} x {apps.shape[1]}", wrap_s, "DataFrame.copy()", copy_s,
                 None, None, None))

    header = (f"{'operation':<34} {'ours ms':>9}  {'baseline':<16} {'base ms':>9} "
              f"{'ours/base':>9} {'target':>7}  {'met':<7}  {'tracked':<7} {'same data':<9}")
    print(header)
    print("-" * len(header))
    for name, ours_s, base_name, base_s, target, tracked, why in rows:
        ratio = ours_s / base_s
        if target is None:
            shown_target = met = "-"
            shown_tracked = "-" if tracked is None else ("yes" if tracked else "NO")
            shown_same = "-" if tracked is None else ("yes" if why is None else "NO")
        else:
            # A result that lost the tracked type or differs from pandas meets no target.
            shown_target = f"<={target:g}x"
            met = "met" if ratio <= target and tracked and why is None else "not met"
            shown_tracked = "yes" if tracked else "NO"
            shown_same = "yes" if why is None else "NO"
        print(f"{name:<34} {ours_s * 1e3:>9.1f}  {base_name:<16} {base_s * 1e3:>9.1f} "
              f"{ratio:>8.2f}x {shown_target:>7}  {met:<7}  {shown_tracked:<7} {shown_same:<9}")

    _, ours_s, _, plain_s, *_ = rows[len(ops) - 2]
    print("\nsame data: the tracked result holds exactly the plain result's values, index, names"
          " and dtypes.\ntracked NO: the result lost the tracked type or its tracker, so its time"
          " says nothing about the cost of tracking.")
    print(f"The pipeline costs {ours_s / plain_s:.2f}x plain pandas here; the row-lineage peer"
          f" costs about {PEER_RATIO}x on such pipelines.")
    wrong = [(name, why) for name, *_, why in rows if why is not None]
    for name, why in wrong:
        print(f"DIFFERS from pandas: {name}: {why}")
    if wrong:
        sys.exit(1)


if __name__ == "__main__":
    main()
