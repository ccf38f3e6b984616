"""Tracked Dask frames against the tracked pandas layer on the same data, cell by cell, on a
distributed.LocalCluster of two worker processes on 127.0.0.1 (and, for a few cases, Dask's
single-process scheduler). Words are compared decoded on the client: the sources, entity,
chain, taint and depth each says, through the client's own registry."""

from __future__ import annotations

import os
import signal
import threading
import time

import numpy as np
import pandas as pd
import pytest

dask = pytest.importorskip("dask")
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

# Dask's own conversion of text columns to Arrow strings is Dask's: off here, so that values
# and dtypes compare with pandas' exactly
@pytest.fixture(autouse=True)
def plain_strings():
    with dask.config.set({"dataframe.convert-string": False}):
        yield

from tallyra.dask import (audit, audit_series_diversity, column_risk_report, concat,  # noqa: E402
                          provenance_entropy)
from tallyra.dask import wrap_dataframe as wrap_dask  # noqa: E402
from tallyra.utilities import korval32 as k  # noqa: E402
from tallyra.utilities.korval32 import ProvenanceTracker, TrackedSeries  # noqa: E402
from tallyra.utilities.korval32 import wrap_dataframe as wrap_pandas  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=40) as cluster:
        yield cluster


@pytest.fixture
def client(cluster):
    with distributed.Client(cluster) as client:
        yield client


def applications(n=400, seed=3):
    rng = np.random.default_rng(seed)
    income = rng.normal(4000, 1500, n).round(2)
    income[rng.random(n) < 0.1] = np.nan
    return pd.DataFrame({
        "age": rng.integers(18, 80, n), "income": income, "debt": rng.random(n).round(4) * 2000,
        "years": rng.integers(0, 40, n).astype(float), "loan": rng.choice([5e3, 1e4, 2.5e4], n),
        "region": rng.integers(0, 6, n), "sex": rng.choice(["F", "M"], n)})


REGIONS = pd.DataFrame({"region": np.arange(8), "risk": np.linspace(0.1, 0.8, 8),
                        "name": [f"r{i}" for i in range(8)]})


def both(frame=None, partitions=4, regions_partitions=1):
    """The same data wrapped by the pandas layer and by the Dask route, each with a tracker of
    its own (pairs registered in the same order)."""
    frame = applications() if frame is None else frame
    tp, td = ProvenanceTracker(), ProvenanceTracker()
    p = wrap_pandas(frame, tp, "apps", protected=["age", "sex"])
    pr = wrap_pandas(REGIONS, tp, "regions")
    d = wrap_dask(dd.from_pandas(frame, npartitions=partitions), td, "apps", protected=["age", "sex"])
    dr = wrap_dask(dd.from_pandas(REGIONS, npartitions=regions_partitions), td, "regions")
    return (p, pr, tp), (d, dr, td)


def decoded(tracker, words):
    out = []
    for w in np.asarray(words, dtype=np.uint32).tolist():
        info = tracker.decode_full(w)
        out.append((tuple(sorted(tracker.explain(w))), info.entity, info.chain, info.taint,
                    info.depth))
    return out


def cells(obj, tracker, order=True, index=True):
    """The values and decoded words of a tracked pandas object, as one plain frame; rows put in
    one order (by every cell) when `order`, for results whose row order Dask may change."""
    if isinstance(obj, TrackedSeries):
        table = pd.DataFrame({"value": pd.Series(obj.values, index=obj.index)})
        table["word"] = decoded(tracker, obj._prov)
    else:
        table = pd.DataFrame(index=obj.index)
        for c in obj.columns:
            table[c] = pd.DataFrame.__getitem__(obj, c).values
            words = obj._column_arrays(c)[0]
            # a column without provenance (a constant one) carries words 0 in a Dask partition
            table["word " + c] = decoded(tracker, np.zeros(len(obj)) if words is None else words)
    table = table.reset_index(drop=not index)
    if order:
        key = np.array([repr(row) for row in table.itertuples(index=False)])
        table = table.iloc[np.argsort(key, kind="stable")].reset_index(drop=True)
    return table


def check_same(pandas_result, pandas_tracker, dask_result, dask_tracker, order=True, index=None):
    computed = dask_result.compute()
    # a fresh index (a merge's) is left out: Dask numbers each partition's rows from 0
    if index is None:
        index = not (order and isinstance(pandas_result.index, pd.RangeIndex))
    want = cells(pandas_result, pandas_tracker, order, index)
    got = cells(computed, dask_tracker, order, index)
    if isinstance(pandas_result, TrackedSeries):
        assert computed.name == pandas_result.name
    pd.testing.assert_frame_equal(got, want, check_index_type=False)


# one step at a time: the same code on a tracked pandas frame and on a tracked Dask frame
SERIES_STEPS = {
    "add": lambda f, r: f["income"] + f["debt"],
    "sub-constant": lambda f, r: 67 - f["age"],
    "mul-constant": lambda f, r: f["debt"] * 0.45,
    "div": lambda f, r: f["debt"] / f["income"],
    "neg": lambda f, r: -f["years"],
    "compare": lambda f, r: f["debt"] < f["income"] * 0.2,
    "compare-constant": lambda f, r: f["age"] >= 40,
    "and": lambda f, r: (f["age"] > 30) & (f["debt"] < 900),
    "clip": lambda f, r: f["income"].clip(0, 5000),
    "fillna": lambda f, r: f["income"].fillna(1000.0),
    "map": lambda f, r: f["sex"].map({"F": 1, "M": 0}),
    "replace": lambda f, r: f["loan"].replace(5e3, 6e3),
    # five sources: a dense word, made on the workers
    "dense": lambda f, r: f["income"].fillna(0) + f["debt"] + f["years"] * 2 + f["loan"] - f["age"],
    "dense-deeper": lambda f, r: ((f["income"].fillna(0) + f["debt"] + f["years"] + f["loan"])
                                  / (f["age"] + 1)).clip(0, 100),
}

FRAME_STEPS = {
    "filter": lambda f, r: f[f["debt"] > 800],
    "filter-derived": lambda f, r: f[(f["income"].fillna(0) + f["debt"] + f["years"] + f["loan"]) > 9000],
    "columns": lambda f, r: f[["age", "loan"]],
    "sort_values": lambda f, r: f.sort_values("debt"),
    "set_index": lambda f, r: f.set_index("region"),
    "merge-left": lambda f, r: f.merge(r, on="region", how="left"),
    "merge-inner": lambda f, r: f.merge(r, on="region", how="inner"),
    "groupby-agg": lambda f, r: f.groupby("region").agg(mean_debt=("debt", "mean"),
                                                        n=("age", "count")),
    "groupby-mean": lambda f, r: f.groupby("region")[["debt", "years"]].mean(),
    "groupby-sum-two-keys": lambda f, r: f.groupby(["region", "sex"])[["loan"]].sum(),
    "groupby-max-series": lambda f, r: f.groupby("sex")["income"].max(),
    "groupby-count-every-column": lambda f, r: f.groupby("sex").count(),
    "groupby-size": lambda f, r: f.groupby(["region", "sex"]).size(),
    "groupby-dict-std-var": lambda f, r: f.groupby("region").agg({"debt": "std", "loan": "var"}),
    "groupby-nan-keys-kept": lambda f, r: f.groupby("income", dropna=False)[["debt"]].sum(),
    "groupby-nan-keys-dropped": lambda f, r: f.groupby("income")[["debt"]].sum(),
    "assign-constant-and-step": lambda f, r: f.assign(flag=1, ratio=lambda x: x["debt"] / x["income"]),
    # Dask computes no tree for these: each group's rows are shuffled to one partition
    "groupby-first-shuffled": lambda f, r: f.groupby("region")[["debt", "sex"]].first(),
    "groupby-median-shuffled": lambda f, r: f.groupby("region")["income"].median(),
}


@pytest.mark.parametrize("step", list(SERIES_STEPS), ids=list(SERIES_STEPS))
def test_series_steps_give_the_pandas_words_row_for_row(client, step):
    (p, pr, tp), (d, dr, td) = both()
    check_same(SERIES_STEPS[step](p, pr), tp, SERIES_STEPS[step](d, dr), td, order=False)


@pytest.mark.parametrize("step", list(FRAME_STEPS), ids=list(FRAME_STEPS))
def test_frame_steps_give_the_pandas_words_row_for_row(client, step):
    (p, pr, tp), (d, dr, td) = both()
    check_same(FRAME_STEPS[step](p, pr), tp, FRAME_STEPS[step](d, dr), td)


@pytest.mark.parametrize("broadcast,how", [(True, "inner"), (True, "left"), (False, "inner"),
                                           (False, "left"), (False, "right"), (False, "outer")],
                         ids=["broadcast-inner", "broadcast-left", "shuffle-inner", "shuffle-left",
                              "shuffle-right", "shuffle-outer"])
def test_a_merge_of_dense_words_by_both_joins(client, broadcast, how):
    (p, pr, tp), (d, dr, td) = both(regions_partitions=1 if broadcast else 3)
    for f in (p, d):
        f["score"] = f["income"].fillna(0) + f["debt"] + f["years"] + f["loan"] - f["age"]
    want = p.merge(pr, on="region", how=how)
    got = d.merge(dr, on="region", how=how, broadcast=broadcast)
    check_same(want, tp, got, td)


def both_with_debt(frame=None, regions_partitions=2):
    """`both`'s frames, the regions with a `debt` column too."""
    regions = REGIONS.assign(debt=np.arange(8) * 10.0)
    tp, td = ProvenanceTracker(), ProvenanceTracker()
    frame = applications() if frame is None else frame
    p, pr = wrap_pandas(frame, tp, "apps"), wrap_pandas(regions, tp, "regions")
    d = wrap_dask(dd.from_pandas(frame, npartitions=3), td, "apps")
    dr = wrap_dask(dd.from_pandas(regions, npartitions=regions_partitions), td, "regions")
    return (p, pr, tp), (d, dr, td)


@pytest.mark.parametrize("broadcast", [True, False], ids=["broadcast", "shuffle"])
def test_a_merge_of_columns_both_sides_have_suffixes_them_with_their_words(client, broadcast):
    """Both sides have a `risk` column and a `debt` one: each gets its suffix, and its words."""
    frame = applications()
    frame["risk"] = frame["debt"] / 1000
    (p, pr, tp), (d, dr, td) = both_with_debt(frame, regions_partitions=1 if broadcast else 2)
    got = d.merge(dr, on="region", how="left", broadcast=broadcast)
    assert list(got.columns) == ["age", "income", "debt_x", "years", "loan", "region", "sex",
                                 "risk_x", "risk_y", "name", "debt_y"]
    check_same(p.merge(pr, on="region", how="left"), tp, got, td)


def test_a_column_no_use_reads_is_never_computed(client):
    """A frame is built with the columns its use reads: a column set from a step that fails
    fails only the uses that read it."""
    (p, pr, tp), (d, dr, td) = both(partitions=3)

    def refuse(value):
        raise RuntimeError("this column was computed")

    d["unread"] = d["income"].map(refuse)  # (a local function: Dask sends it by value)
    d["score"] = d["debt"] + d["years"] * 2 + d["loan"] - d["age"] + d["income"].fillna(0)
    p["score"] = p["debt"] + p["years"] * 2 + p["loan"] - p["age"] + p["income"].fillna(0)
    merged = d[d["score"] > 9000].merge(dr, on="region", how="left", broadcast=False)
    want = p[p["score"] > 9000].merge(pr, on="region", how="left")
    check_same(want[["score", "risk"]], tp, merged[["score", "risk"]], td, index=False)
    check_same(want.groupby("name").agg(top=("score", "max")), tp,
               merged.groupby("name").agg(top=("score", "max")), td)
    with pytest.raises(RuntimeError, match="this column was computed"):
        merged.compute()


@pytest.mark.parametrize("read", [["debt_y", "region"], ["debt_x"], ["name", "debt_y", "age"]])
def test_a_join_read_in_part_keeps_the_suffixes_of_the_whole(client, read):
    """Both sides have `debt`: whichever of its columns is read, both keep it through the
    join, so that it has the name (and the words) that the whole merge gives it."""
    (p, pr, tp), (d, dr, td) = both_with_debt()
    check_same(p.merge(pr, on="region")[read], tp, d.merge(dr, on="region")[read], td,
               index=False)


def test_a_join_of_some_columns_suffixes_only_the_columns_both_frames_have(client):
    """The left frame is some columns of a frame that has `debt` too: the right side's `debt`
    is no column both have, so it keeps its name."""
    (p, pr, tp), (d, dr, td) = both_with_debt()
    got = d[["region", "age"]].merge(dr, on="region", how="inner")
    assert list(got.columns) == ["region", "age", "risk", "name", "debt"]
    check_same(p[["region", "age"]].merge(pr, on="region", how="inner"), tp, got, td,
               index=False)


def test_a_pipeline_whose_results_need_dense_words(client):
    (p, pr, tp), (d, dr, td) = both(applications(2_000), partitions=6)
    outs = []
    for f, r in ((p, pr), (d, dr)):
        f["income_clean"] = f["income"].clip(0, 400_000).fillna(3000.0)
        f["dti"] = f["debt"] / f["income_clean"]
        f["score"] = 0.45 * f["dti"] + 0.35 * f["loan"] / f["income_clean"] \
            - 0.01 * f["years"] + 0.004 * (67 - f["age"])
        m = f.merge(r, on="region", how="left")
        m["risky"] = m["score"] * m["risk"]
        outs.append(m[m["risky"] > 0.05])
    check_same(outs[0], tp, outs[1], td, index=False)  # the merge numbered the rows afresh
    words = outs[1].compute()._column_arrays("risky")[0]
    assert ((np.asarray(words) >> 30) == 3).any()  # dense words did reach the client


def _reused(f, r):
    total = f["income"].fillna(0) + f["debt"]
    return total * total - total  # one step read three times


def _older_column(f, r):
    debt = f["debt"]  # taken before the frame changes
    f["ratio"] = f["debt"] / f["income"]
    f["both"] = debt * 2 + f["ratio"]
    return f[f["both"] > 1]


def _persisted_operand(f, r):
    score = f["years"] * 3 - f["age"]
    score = score.persist() if hasattr(score, "persist") else score
    return score + f["loan"] + f["debt"] + f["income"].fillna(1)


# a Series' steps run in one task where it is used: plans that share steps, read an older
# version of the frame, or mix the frame's columns with a Series computed before
PLANS = {"reused-step": _reused, "older-column": _older_column,
         "persisted-operand": _persisted_operand}


@pytest.mark.parametrize("plan", list(PLANS), ids=list(PLANS))
def test_plans_of_several_steps_give_the_pandas_words(client, plan):
    (p, pr, tp), (d, dr, td) = both()
    want, got = PLANS[plan](p, pr), PLANS[plan](d, dr)
    check_same(want, tp, got, td, order=isinstance(want, pd.DataFrame))


@pytest.mark.parametrize("partitions", [1, 5])
def test_a_groupby_of_dense_words_folds_them_across_partitions(client, partitions):
    """Each group cell's word unites its rows' words from every partition (five sources and
    the key's) exactly as one process does; the values are those of Dask's own groupby of
    the untracked frame."""
    frame = applications(3_000)
    (p, _pr, tp), (d, _dr, td) = both(frame, partitions=partitions)
    for f in (p, d):
        f["score"] = f["income"].fillna(0) + f["debt"] + f["years"] + f["loan"] - f["age"]
    want = p.groupby(["region", "sex"]).agg(total=("score", "sum"), worst=("score", "max"),
                                            n=("debt", "count"))
    got = d.groupby(["region", "sex"]).agg(total=("score", "sum"), worst=("score", "max"),
                                           n=("debt", "count"))
    check_same(want, tp, got, td)
    computed = got.compute()
    assert ((np.asarray(computed._column_arrays("total")[0]) >> 30) == 3).all()
    plain = dd.from_pandas(frame, npartitions=partitions)
    plain["score"] = plain["income"].fillna(0) + plain["debt"] + plain["years"] + plain["loan"] \
        - plain["age"]
    untracked = plain.groupby(["region", "sex"]).agg(
        total=("score", "sum"), worst=("score", "max"), n=("debt", "count")).compute()
    pd.testing.assert_frame_equal(pd.DataFrame(computed), untracked, check_exact=True,
                                  check_frame_type=False)


@pytest.mark.parametrize("observed", [True, False])
def test_a_groupby_by_categories_folds_the_groups_that_have_rows(client, observed):
    """A category no row has is a group of no words (observed=False) or no group at all."""
    frame = applications()
    frame["sex"] = pd.Categorical(frame["sex"], categories=["F", "M", "X"])
    (p, _pr, tp), (d, _dr, td) = both(frame)
    check_same(p.groupby("sex", observed=observed)[["debt"]].sum(), tp,
               d.groupby("sex", observed=observed)[["debt"]].sum(), td)


def test_concat_keeps_every_rows_word(client):
    (p, _pr, tp), (d, _dr, td) = both()
    want = pd.concat([p[p["age"] < 30], p[p["age"] > 60]])
    got = concat([d[d["age"] < 30], d[d["age"] > 60]])
    check_same(want, tp, got, td)


def test_the_single_process_scheduler_gives_the_same_words():
    (p, pr, tp), (d, dr, td) = both()
    step = SERIES_STEPS["dense"]
    with dask.config.set(scheduler="sync"):
        check_same(step(p, pr), tp, step(d, dr), td, order=False)


def test_the_audits_are_those_of_the_computed_objects(client):
    (p, pr, tp), (d, dr, td) = both()
    for f in (p, d):
        f["score"] = f["income"].fillna(0) + f["debt"] + f["years"] + f["loan"] - f["age"]
        f["ratio"] = f["debt"] / f["income"]
    assert audit(d["score"]) == k.audit(p["score"])
    assert audit_series_diversity(d["ratio"]) == k.audit_series_diversity(p["ratio"])
    assert provenance_entropy(d["score"]) == k.provenance_entropy(p["score"])
    assert provenance_entropy(d["age"]) == k.provenance_entropy(p["age"])
    assert column_risk_report(d) == k.column_risk_report(p)


def test_wrapping_checks_its_arguments():
    tracker = ProvenanceTracker()
    with pytest.raises(TypeError, match="Dask DataFrame"):
        wrap_dask(applications(), tracker, "apps")
    with pytest.raises(ValueError, match="protected names no column"):
        wrap_dask(dd.from_pandas(applications(), npartitions=2), tracker, "apps", protected=["agee"])
    frame = pd.DataFrame({0: [1.0], "b": [2.0]})
    with pytest.raises(TypeError, match="text column labels"):
        wrap_dask(dd.from_pandas(frame, npartitions=1), tracker, "t")


def test_a_worker_killed_during_a_computation(client):
    """The killed worker's tasks run again elsewhere: the words are still right."""
    (p, pr, tp), (d, dr, td) = both(applications(1_200), partitions=8)
    # (a lambda: Dask sends it by value; the workers cannot import this test module)
    _slow = lambda value: (time.sleep(0.002), value * 2)[1]  # noqa: E731
    want = (p["income"].fillna(0) + p["debt"] + p["years"] + p["loan"] - p["age"]).map(_slow)
    got = (d["income"].fillna(0) + d["debt"] + d["years"] + d["loan"] - d["age"]).map(_slow)
    pids = client.run(os.getpid)

    def kill_one():
        time.sleep(0.6)
        os.kill(next(iter(pids.values())), signal.SIGKILL)

    killer = threading.Thread(target=kill_one)
    killer.start()
    try:
        check_same(want, tp, got, td, order=False)
    finally:
        killer.join()
    assert set(client.run(os.getpid).values()) != set(pids.values())  # it was replaced


def test_a_worker_entry_placed_elsewhere_by_the_official_registry_is_rewritten(monkeypatch):
    """Entries whose first signatures coincide: the client's registry holds one; a worker's own
    tracker gives the other that same signature; the official registry places it elsewhere,
    and the worker's words are rewritten to decode in the client's tracker as they did there.
    (The scheduler's calls run in this process: the collision cannot be provoked through data.)"""
    import dataclasses

    from tallyra.dask import _trackers

    pairs = [1, 2, 3, 5]
    first, second = (pairs, 10, 200), (pairs, 11, 169)  # the same first hash
    client_tracker = ProvenanceTracker()
    for c in "abcdef":
        client_tracker.register("t", c)
    taken = client_tracker._native.encode(*second, False, 0)
    state = dataclasses.replace(_trackers.TrackerState.of(client_tracker), pid=-1)  # a worker's
    monkeypatch.setattr(_trackers, "_scheduler_call", lambda fn, *args: fn(*args))
    _trackers.seed_official(state, client_tracker._native.dense_entries())

    task = _trackers.Task(state)
    assert task.local and task.tracker is not client_tracker
    words = np.array([task.tracker._native.encode(*first, True, 3),
                      task.tracker._native.encode(*second, False, 2)], dtype=np.uint32)
    assert words[0] & 0x3FFFFFF == taken & 0x3FFFFFF  # the worker gave `first` the taken one
    (out,) = task.finish([words])
    assert out[0] & 0x3FFFFFF != taken & 0x3FFFFFF and out[0] >> 26 == words[0] >> 26
    (out,) = _trackers.adopt_official(state, client_tracker, type("C", (), {
        "run_on_scheduler": staticmethod(lambda fn, *args: fn(*args))})(), [out])
    for word, (p, entity, chain) in zip(out.tolist(), (first, second)):
        info = client_tracker.decode_full(word)
        assert (sorted(info.pairs), info.entity, info.chain) == (p, entity, chain)


def test_a_result_keeps_the_columns_its_frame_had_when_it_was_made(client):
    """Columns added to a frame afterwards are not asked of the partitions of earlier results."""
    (p, pr, tp), (d, dr, td) = both()
    merged = d.merge(dr, on="region", how="left")
    grouped = d.groupby("region")[["debt"]].sum()
    d["extra"] = d["age"] * 2
    check_same(p.merge(pr, on="region", how="left"), tp, merged, td)
    check_same(p.groupby("region")[["debt"]].sum(), tp, grouped, td)
