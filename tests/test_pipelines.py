"""Three realistic pipelines, every output cell checked against the oracle.

Each step runs on tracked frames and, through the oracle (provenance_oracle.py), on plain pandas
copies with hidden row ids: every cell's word must name its sources, carry its taint and
identify the source rows it came from, by the rules of each step. The data are seeded, a few
hundred to a few thousand rows, with protected columns.
"""

from __future__ import annotations

import operator
from typing import Any, Dict, Set, Tuple

import numpy as np
import pandas as pd
import pytest

from provenance_oracle import SERIES, Obj, Oracle
from tallyra.utilities.korval32 import OpCode


@pytest.fixture(params=["tracked", "dag"])
def o(request: Any) -> Oracle:
    return Oracle(request.param)


def step(o: Oracle, obj: Obj, label: str) -> Obj:
    """Check a step's result at once, so that a failure names the first wrong step; the
    oracle's own row mapping is checked against the source values too."""
    o.check_identity(obj)
    o.check(obj, label)
    return obj


Lineage = Dict[Any, Tuple[Set[Tuple[str, str]], bool]]  # column -> (source pairs, tainted)


def assert_column_lineage(o: Oracle, obj: Obj, expected: Lineage) -> None:
    """Hand-stated sources and taint of whole columns, held against the oracle's words: a coarse
    check of the oracle itself (the tracked words were already compared with them)."""
    for col, (sources, taint) in expected.items():
        words = [int(w) for w in obj.words[col] if w]
        assert words, f"{col}: no provenance expected at all?"
        seen = {pair for w in words for pair in o.tracker.explain(w)}
        assert seen == sources, f"{col}: sources {seen}, stated {sources}"
        assert {o.tracker.is_tainted(w) for w in words} == {taint}, f"{col}: taint"


# ---- (a) loan applications and a credit bureau ---------------------------------------------------

REGIONS = ["north", "south", "east", "west", "centre", "coast", "hills", "lakes"]


def applications(rng: np.random.Generator, n: int = 1500) -> pd.DataFrame:
    income = rng.lognormal(10.3, 0.45, n).round(0)
    income[rng.random(n) < 0.03] = np.nan
    return pd.DataFrame({
        "applicant_id": [f"APP{i:05d}" for i in range(n)],
        "age": rng.integers(18, 80, n),
        "sex": rng.choice(["F", "M"], n),
        "region": rng.choice(REGIONS, n),
        "income": income,
        "loan_amount": rng.integers(500, 40000, n).astype(np.float64),
        "employment_years": rng.integers(0, 40, n),
        "bureau_key": [f"C{k:04d}" for k in rng.integers(0, 900, n)],
    })


def bureau(rng: np.random.Generator, m: int = 1200) -> pd.DataFrame:
    # keys repeat (several records per customer) and some applications' keys are missing
    return pd.DataFrame({
        "bureau_key": [f"C{k:04d}" for k in rng.integers(0, 1000, m)],
        "credit_score": rng.integers(300, 850, m),
        "num_defaults": rng.poisson(0.4, m),
        "open_lines": rng.integers(0, 12, m),
    })


def loan_pipeline(o: Oracle) -> None:
    rng = np.random.default_rng(20240611)
    apps = step(o, o.source("apps", applications(rng), protected=["age", "sex"]), "apps")
    bur = step(o, o.source("bureau", bureau(rng)), "bureau")

    merged = step(o, o.merge(apps, bur, on="bureau_key", how="left"), "merge with the bureau")
    assert len(merged) > len(apps)  # the non-unique key repeats applications

    clean = step(o, o.rows(merged, lambda df: df.dropna(subset=["income", "credit_score"])),
                 "dropna")
    adults = step(o, o.rows(clean, lambda df: df[(df["age"] >= 21) & (df["loan_amount"] > 1000)]),
                  "filter")
    ordered = step(o, o.rows(adults, lambda df: df.sort_values(["region", "income"],
                                                               ascending=[True, False])), "sort")

    by_region = step(o, o.groupby(ordered, "region",
                                  lambda g: g.agg(region_income=("income", "mean"),
                                                  region_age=("age", "mean")),
                                  colmap={"region_income": "income", "region_age": "age"},
                                  as_index=False), "group means per region")
    featured = step(o, o.merge(ordered, by_region, on="region", how="left"),
                    "group feature merged back")

    amount = o.rows(featured, lambda df: df["loan_amount"])
    income = o.rows(featured, lambda df: df["income"])
    featured = step(o, o.setitem(featured, "dti", o.binop(amount, income, operator.truediv,
                                                          OpCode.DIV)), "debt-to-income")
    region_income = o.rows(featured, lambda df: df["region_income"])
    featured = step(o, o.setitem(featured, "income_rel", o.binop(income, region_income,
                                                                 operator.sub, OpCode.SUB)),
                    "income against the region")
    region_age = o.rows(featured, lambda df: df["region_age"])
    featured = step(o, o.setitem(featured, "young_region", o.binop(
        region_age, 45, operator.lt, OpCode.CMP)), "label from a protected group mean")
    score = o.rows(featured, lambda df: df["credit_score"])
    featured = step(o, o.setitem(featured, "approved", o.binop(score, 650, operator.gt,
                                                               OpCode.CMP)), "label")

    features = ["age", "income", "dti", "income_rel", "num_defaults", "young_region"]

    def split(df: Any) -> Any:
        from sklearn.model_selection import train_test_split

        return train_test_split(df[features], df["approved"], test_size=0.25, random_state=42)

    parts = o.rows(featured, split)
    for name, part in zip(["X_train", "X_test", "y_train", "y_test"], parts):
        step(o, part, name)

    assert_column_lineage(o, featured, {
        "dti": ({("apps", "loan_amount"), ("apps", "income")}, False),
        "region_income": ({("apps", "income"), ("apps", "region")}, False),
        "young_region": ({("apps", "age"), ("apps", "region")}, True),
        "num_defaults": ({("bureau", "num_defaults")}, False),
        "bureau_key": ({("apps", "bureau_key"), ("bureau", "bureau_key")}, False),
        "approved": ({("bureau", "credit_score")}, False),
    })


# ---- (b) patient records and visit histories -------------------------------------------------------

def patients(rng: np.random.Generator, n: int = 600) -> pd.DataFrame:
    df = pd.DataFrame({
        "patient_id": rng.permutation(np.arange(10000, 10000 + n)),
        "age": rng.integers(0, 95, n),
        "sex": rng.choice(["F", "M", "X"], n, p=[0.5, 0.48, 0.02]),
        "ethnicity": rng.choice(["a", "b", "c", "d"], n),
        "bmi": rng.normal(26, 4, n).round(1),
    })
    df.index = pd.Index([f"p{i:04d}" for i in rng.permutation(n)])  # unique, unordered labels
    return df


def visits(rng: np.random.Generator, pats: pd.DataFrame, m: int = 2500) -> pd.DataFrame:
    ids = pats["patient_id"].to_numpy()
    bp = rng.normal(128, 15, m).round(0)
    bp[rng.random(m) < 0.05] = np.nan
    return pd.DataFrame({
        "patient_id": rng.choice(np.concatenate([ids, [99999, 99998]]), m),  # a few unknown
        "visit_day": rng.integers(0, 365, m),
        "systolic_bp": bp,
        "cost": rng.gamma(2.0, 80.0, m).round(2),
    })


def patient_pipeline(o: Oracle) -> None:
    rng = np.random.default_rng(7)
    pats_df = patients(rng)
    pats = step(o, o.source("patients", pats_df, protected=["age", "sex", "ethnicity"]),
                "patients")
    vis = step(o, o.source("visits", visits(rng, pats_df)), "visits")

    joined = step(o, o.merge(vis, pats, form="function", on="patient_id", how="inner"),
                  "visits joined with patients")
    adults = step(o, o.rows(joined, lambda df: df[df["age"] >= 18]), "adults")
    ordered = step(o, o.rows(adults, lambda df: df.sort_values(["patient_id", "visit_day"])),
                   "sorted by patient and day")
    mean_bp = step(o, o.groupby(ordered, "patient_id", lambda g: g["systolic_bp"].transform("mean"),
                                kind="transform"), "mean blood pressure per patient")
    ordered = step(o, o.setitem(ordered, "mean_bp", mean_bp), "assigned")
    bp = o.rows(ordered, lambda df: df["systolic_bp"])
    ordered = step(o, o.setitem(ordered, "bp_delta", o.binop(bp, mean_bp, operator.sub,
                                                             OpCode.SUB)), "delta")

    cost = step(o, o.groupby(ordered, "patient_id", lambda g: g["cost"].sum()), "cost per patient")
    cost_frame = step(o, o.rows(cost, lambda s: s.rename("total_cost").reset_index(), by="same",
                                colmap={"total_cost": SERIES}), "cost as a frame")
    summary = step(o, o.merge(pats, cost_frame, on="patient_id", how="left"),
                   "patients with their cost")
    by_sex = step(o, o.groupby(summary, "sex", lambda g: g[["total_cost", "bmi"]].mean()),
                  "mean cost per sex")
    assert len(by_sex) == 3

    assert_column_lineage(o, ordered, {
        "mean_bp": ({("visits", "systolic_bp"), ("visits", "patient_id"),
                     ("patients", "patient_id")}, False),
        "bp_delta": ({("visits", "systolic_bp"), ("visits", "patient_id"),
                      ("patients", "patient_id")}, False),
        "ethnicity": ({("patients", "ethnicity")}, True),
    })
    assert_column_lineage(o, by_sex, {
        "total_cost": ({("visits", "cost"), ("visits", "patient_id"), ("patients", "patient_id"),
                        ("patients", "sex")}, True),
    })


# ---- (c) cleaning two batches of census records ----------------------------------------------------

def census_batch(rng: np.random.Generator, ids: np.ndarray, first: int) -> pd.DataFrame:
    n = len(ids)
    hours = rng.integers(5, 80, n).astype(np.float64)
    hours[rng.random(n) < 0.06] = np.nan
    label = rng.choice(["<=50K", ">50K", "?"], n, p=[0.7, 0.25, 0.05])
    df = pd.DataFrame({
        "person_id": ids,
        "age": rng.integers(17, 90, n),
        "race": rng.choice(["w", "b", "a", "o"], n),
        "education": rng.choice(["hs", "college", "masters", "?"], n, p=[0.4, 0.35, 0.2, 0.05]),
        "hours_per_week": hours,
        "capital_gain": rng.integers(0, 5000, n),
        "income_label": label,
    })
    df.index = pd.RangeIndex(first, first + n)
    return df


def cleaning_pipeline(o: Oracle) -> None:
    rng = np.random.default_rng(99)
    first = census_batch(rng, rng.choice(np.arange(2000), 700, replace=False), 0)
    # the second batch repeats some people of the first
    second = census_batch(rng, rng.choice(np.arange(1500, 2600), 500, replace=False), 700)
    batches = [step(o, o.source("batch1", first, protected=["age", "race"]), "batch 1"),
               step(o, o.source("batch2", second, protected=["age", "race"]), "batch 2")]
    cleaned = []
    for k, batch in enumerate(batches):
        for col in ("education", "income_label"):
            missing = o.unop(o.rows(batch, lambda df, col=col: df[col]),
                             lambda s: s.replace("?", np.nan), OpCode.MAP)
            batch = step(o, o.setitem(batch, col, missing), f"batch {k}: '?' as missing in {col}")
        batch = step(o, o.rows(batch, lambda df: df.dropna(subset=["hours_per_week",
                                                                  "income_label"])),
                     f"batch {k}: dropna")
        cleaned.append(batch)

    combined = step(o, o.concat(cleaned, ignore_index=True), "concat of the batches")
    deduped = step(o, o.rows(combined, lambda df: df.drop_duplicates(subset=["person_id"],
                                                                       keep="last")),
                   "drop_duplicates")
    assert len(deduped) < len(combined)
    label = o.unop(o.rows(deduped, lambda df: df["income_label"]),
                   lambda s: s.map({">50K": 1, "<=50K": 0}), OpCode.MAP)
    deduped = step(o, o.setitem(deduped, "high_income", label), "label")
    hours = o.unop(o.rows(deduped, lambda df: df["hours_per_week"]),
                   lambda s: s.clip(10, 60), OpCode.CLIP)
    deduped = step(o, o.setitem(deduped, "hours_clipped", hours), "clipped hours")
    education = o.unop(o.rows(deduped, lambda df: df["education"]),
                       lambda s: s.fillna("unknown"), OpCode.FILL)
    deduped = step(o, o.setitem(deduped, "education", education), "education filled")
    final = step(o, o.rows(deduped, lambda df: df.sort_values("person_id").reset_index(drop=True),
                           by="pos"), "sorted and renumbered")

    for col, (table_cols, taint) in {
        "age": ({("batch1", "age"), ("batch2", "age")}, True),
        "high_income": ({("batch1", "income_label"), ("batch2", "income_label")}, False),
    }.items():
        seen = {pair for w in final.words[col].tolist() if w for pair in o.tracker.explain(w)}
        assert seen == table_cols
        assert all(o.tracker.is_tainted(int(w)) == taint for w in final.words[col] if w)
    # a row of each batch survives, each still naming its own batch
    tables = {t for t, rows in final.rows.items() if any(rows)}
    assert tables == {"batch1", "batch2"}


PIPELINES = [loan_pipeline, patient_pipeline, cleaning_pipeline]


@pytest.mark.parametrize("pipeline", PIPELINES, ids=lambda p: p.__name__)
def test_pipeline(o: Oracle, pipeline: Any) -> None:
    pipeline(o)
