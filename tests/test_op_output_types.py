"""Every pandas path users take on tracked frames and Series, on both layers and two indexes.

Each case runs one operation on tracked objects and on plain pandas copies, through the oracle
(provenance_oracle.py): the result must have the tracked type, pandas' values, index, names and
dtypes, and in every cell the word (and, for the DAG layer, the node id) of the row it came from,
by the rules of each kind of operation. The case tables are shared with test_provenance_oracle.py,
which checks the oracle's own expectations against pandas alone.
"""

from __future__ import annotations

import inspect
import operator
import os
import subprocess
import sys
import textwrap
from types import SimpleNamespace
from typing import Any, Callable, List, Tuple

import numpy as np
import pandas as pd
import pytest

from provenance_oracle import NO_NODE, SERIES, Obj, Oracle
from tallyra.utilities import korval32, korval32_dag
from tallyra.utilities.korval32 import OpCode, ProvenanceTracker, wrap_dataframe
from tallyra.utilities.korval32_dag import DAGTracker, NodeType, wrap_dataframe_dag

LAYERS = ["tracked", "dag"]
INDEXES = ["range", "str"]

# ---- the frames ----------------------------------------------------------------------------------

# Shuffled string row labels: a unique index that is not a range and not in sorted order.
_LOAN_LABELS = ["r07", "r11", "r02", "r09", "r00", "r05", "r10", "r03", "r08", "r01", "r06", "r04"]


def loans_frame(index: str) -> pd.DataFrame:
    df = pd.DataFrame({
        "id": [f"A{i:02d}" for i in range(12)],
        "age": [23, 35, 47, 52, 61, 29, 38, 44, 57, 33, 33, 70],
        "sex": ["F", "M", "F", "M", "F", "M", "F", "M", "F", "M", "M", "F"],
        "region": ["north", "south", "east", "north", "west", "south", "east", "north", "south",
                   "east", "east", "west"],
        "income": [1200.0, 3400.0, 2800.0, 5100.0, 4300.0, 1900.0, 3900.0, 2500.0, 6100.0, 3100.0,
                   3100.0, 2200.0],
        "debt": [200.0, np.nan, 800.0, 1500.0, 300.0, np.nan, 1200.0, 400.0, 2500.0, 700.0, 700.0,
                 100.0],
        "score": [610, 720, 680, 750, 700, 590, 640, 660, 780, 700, 700, 630],
        "bonus": [50.0, np.nan, 0.0, 120.0, 80.0, np.nan, 10.0, 0.0, np.nan, 30.0, 30.0, 5.0],
    })  # rows 9 and 10 differ only in id; rows 1 and 5 lack both debt and bonus
    if index == "str":
        df.index = pd.Index(_LOAN_LABELS)
    return df


def bureau_frame(index: str) -> pd.DataFrame:
    """Keyed by region, not uniquely (two north, two south rows); one region loans lack
    (central), and one of loans' regions (west) missing."""
    df = pd.DataFrame({
        "region": ["north", "north", "south", "east", "central", "south"],
        "sex": ["F", "M", "F", "M", "F", "M"],
        "rate": [0.05, 0.07, 0.04, 0.06, 0.09, 0.03],
        "score": [1, 2, 3, 4, 5, 6],
    })
    if index == "str":
        df.index = pd.Index(["b3", "b0", "b5", "b1", "b4", "b2"])
    return df


def extra_frame(index: str) -> pd.DataFrame:
    """Rows some of whose labels loans has (in another order) and some it lacks."""
    df = pd.DataFrame({"limit": [10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0],
                       "score": [7, 6, 5, 4, 3, 2, 1]})
    if index == "str":
        df.index = pd.Index(["r03", "r90", "r00", "r11", "r05", "r91", "r08"])
    else:
        df.index = pd.RangeIndex(6, 13)
    return df


def sources(o: Oracle, index: str) -> SimpleNamespace:
    return SimpleNamespace(
        loans=o.source("loans", loans_frame(index), protected=["age", "sex"]),
        bureau=o.source("bureau", bureau_frame(index)),
        extra=o.source("extra", extra_frame(index), protected=["limit"]),
    )


def new_label(df: Any) -> Any:
    """A row label the frame does not have, of the index's kind."""
    return "zz" if df.index.dtype == object or str(df.index.dtype).startswith("str") else 999


# ---- case tables -----------------------------------------------------------------------------------
# A case is (name, build): build(o, d) runs the operation through the oracle on the sources d and
# returns a list of (label, Obj) to check.

Case = Tuple[str, Callable[[Oracle, SimpleNamespace], List[Tuple[str, Obj]]]]


def _rows(fn: Callable[..., Any], src: str = "loans", **kw: Any) -> Callable[..., Any]:
    def build(o: Oracle, d: SimpleNamespace) -> List[Tuple[str, Obj]]:
        out = o.rows(getattr(d, src), fn, **kw)
        outs = out if isinstance(out, list) else [out]
        return [(f"output {k}", obj) for k, obj in enumerate(outs)]
    return build


FRAME_ROW_CASES: List[Case] = [
    ("mask", _rows(lambda df: df[df["income"] > 3000])),
    ("mask that drops the first row", _rows(lambda df: df[df["age"] > 30])),
    ("loc mask", _rows(lambda df: df.loc[df["age"] > 40])),
    ("loc mask and columns", _rows(lambda df: df.loc[df["age"] > 40, ["income", "age"]])),
    ("numpy mask", _rows(lambda df: df[(df["score"] > 650).to_numpy()])),
    ("combined mask", _rows(lambda df: df[(df["income"] > 2000) & (df["sex"] == "F")])),
    ("query", _rows(lambda df: df.query("income > 3000 and age < 60"))),
    ("isin", _rows(lambda df: df[df["region"].isin(["north", "east"])])),
    ("between", _rows(lambda df: df[df["age"].between(30, 50)])),
    ("loc labels", _rows(lambda df: df.loc[df.index[[3, 0, 5]]])),
    ("loc label slice", _rows(lambda df: df.loc[df.index[2]:df.index[6]])),
    ("loc labels and columns", _rows(lambda df: df.loc[df.index[[1, 4]], ["age", "income"]])),
    ("iloc slice", _rows(lambda df: df.iloc[2:9:2])),
    ("iloc negative slice", _rows(lambda df: df.iloc[-3:])),
    ("iloc list with repeats", _rows(lambda df: df.iloc[[5, 1, 1, 3]])),
    ("iloc mask", _rows(lambda df: df.iloc[(df["income"] < 3000).to_numpy()])),
    ("iloc rows and columns", _rows(lambda df: df.iloc[[4, 2], [1, 4]])),
    ("head", _rows(lambda df: df.head(5))),
    ("tail", _rows(lambda df: df.tail(4))),
    ("sample", _rows(lambda df: df.sample(n=6, random_state=3))),
    ("sample frac=1 (shuffle)", _rows(lambda df: df.sample(frac=1, random_state=1))),
    ("nlargest", _rows(lambda df: df.nlargest(4, "income"))),
    ("nsmallest two keys", _rows(lambda df: df.nsmallest(4, ["age", "income"]))),
    ("sort_values", _rows(lambda df: df.sort_values("income"))),
    ("sort_values descending stable", _rows(
        lambda df: df.sort_values("income", ascending=False, kind="mergesort"))),
    ("sort_values two keys, ascending list", _rows(
        lambda df: df.sort_values(["region", "income"], ascending=[True, False]))),
    ("sort_values na_position first", _rows(lambda df: df.sort_values("debt", na_position="first"))),
    ("sort_index", _rows(lambda df: df.sort_index())),
    ("sort_index descending", _rows(lambda df: df.sort_index(ascending=False))),
    ("dropna", _rows(lambda df: df.dropna())),
    ("dropna subset", _rows(lambda df: df.dropna(subset=["debt"]))),
    ("dropna thresh", _rows(lambda df: df.dropna(thresh=7))),
    ("dropna how=all", _rows(lambda df: df.dropna(how="all", subset=["debt", "bonus"]))),
    ("drop_duplicates subset", _rows(lambda df: df.drop_duplicates(subset=["region"]))),
    ("drop_duplicates keep last", _rows(
        lambda df: df.drop_duplicates(subset=["region", "sex"], keep="last"))),
    ("drop_duplicates keep False", _rows(
        lambda df: df.drop_duplicates(subset=["region", "sex"], keep=False))),
    ("drop_duplicates whole rows", _rows(lambda df: df[["age", "sex", "income"]].drop_duplicates())),
    ("drop rows", _rows(lambda df: df.drop(index=df.index[[0, 3]]))),
    ("drop columns", _rows(lambda df: df.drop(columns=["debt", "score"]))),
    ("take", _rows(lambda df: df.take([4, 0, 2]))),
    ("reindex with a new label", _rows(
        lambda df: df.reindex(list(df.index[[2, 0]]) + [new_label(df)]))),
    ("column subset", _rows(lambda df: df[["income", "age"]])),
    ("astype", _rows(lambda df: df[["age", "income"]].astype("float32"))),
    ("astype dict", _rows(lambda df: df.astype({"age": "float64", "score": "int32"}))),
    ("copy", _rows(lambda df: df.copy())),
    ("rename columns", _rows(lambda df: df.rename(columns={"income": "inc", "age": "years"}),
                             colmap={"inc": "income", "years": "age"})),
    ("where", _rows(lambda df: df[["age", "income"]].where(df[["age", "income"]] > 40, -1),
                    replaced=lambda df: ~(df[["age", "income"]] > 40))),
    ("mask method", _rows(lambda df: df[["age", "score"]].mask(df[["age", "score"]] > 600),
                   replaced=lambda df: df[["age", "score"]] > 600)),
    ("filter then sort then head", _rows(
        lambda df: df[df["age"] > 30].sort_values("income").head(5))),
    ("train_test_split", _rows(lambda df: _split(df, test_size=0.25, random_state=0))),
    ("train_test_split X, y", _rows(
        lambda df: _split(df[["age", "income"]], df["score"], test_size=0.3, random_state=4))),
]


def _split(*arrays: Any, **kwargs: Any) -> Any:
    from sklearn.model_selection import train_test_split

    return train_test_split(*arrays, **kwargs)


FRAME_POS_CASES: List[Case] = [
    ("reset_index", _rows(lambda df: df.reset_index(), by="pos")),
    ("reset_index drop", _rows(lambda df: df.reset_index(drop=True), by="pos")),
    ("sort then reset_index drop", _rows(
        lambda df: df.sort_values("income").reset_index(drop=True), by="pos")),
    ("set_index", _rows(lambda df: df.set_index("id"), by="pos")),
    ("set_index then reset_index", _rows(
        lambda df: df.set_index("id").sort_values("age").reset_index(), by="pos",
        colmap={"id": None})),  # back from the index, which carries no words
]


def _series(col: str, fn: Callable[[Any], Any], **kw: Any) -> Callable[..., Any]:
    """fn on the column col of loans, taken with df[col] (itself checked)."""
    def build(o: Oracle, d: SimpleNamespace) -> List[Tuple[str, Obj]]:
        s = o.rows(d.loans, lambda df: df[col])
        return [("df[col]", s), ("result", o.rows(s, fn, **kw))]
    return build


SERIES_ROW_CASES: List[Case] = [
    ("df[col] keeps the name", _series("income", lambda s: s)),
    ("mask", _series("income", lambda s: s[s > 3000])),
    ("loc mask", _series("income", lambda s: s.loc[s < 3000])),
    ("loc labels", _series("income", lambda s: s.loc[s.index[[6, 2]]])),
    ("iloc list", _series("income", lambda s: s.iloc[[3, 0, 3]])),
    ("iloc slice", _series("income", lambda s: s.iloc[1:7:3])),
    ("head", _series("income", lambda s: s.head(3))),
    ("tail", _series("income", lambda s: s.tail(3))),
    ("sample", _series("income", lambda s: s.sample(5, random_state=2))),
    ("nlargest", _series("income", lambda s: s.nlargest(3))),
    ("nsmallest", _series("income", lambda s: s.nsmallest(3))),
    ("sort_values", _series("debt", lambda s: s.sort_values())),
    ("sort_values descending na first", _series(
        "debt", lambda s: s.sort_values(ascending=False, na_position="first"))),
    ("sort_index", _series("income", lambda s: s.sort_index())),
    ("dropna", _series("debt", lambda s: s.dropna())),
    ("drop_duplicates", _series("region", lambda s: s.drop_duplicates())),
    ("drop_duplicates keep last", _series("income", lambda s: s.drop_duplicates(keep="last"))),
    ("drop", _series("income", lambda s: s.drop(s.index[[1, 2]]))),
    ("take", _series("income", lambda s: s.take([2, 7]))),
    ("reindex with a new label", _series(
        "income", lambda s: s.reindex([s.index[4], new_label(s), s.index[0]]))),
    ("isin", _series("region", lambda s: s[s.isin(["west", "south"])])),
    ("between", _series("age", lambda s: s[s.between(30, 45)])),
    ("astype", _series("age", lambda s: s.astype("float64"))),
    ("copy", _series("income", lambda s: s.copy())),
    ("rename", _series("income", lambda s: s.rename("inc"))),
    ("where", _series("income", lambda s: s.where(s > 3000),
                      replaced=lambda s: ~(s > 3000))),
    ("mask method", _series("income", lambda s: s.mask(s > 3000, 0.0),
                     replaced=lambda s: s > 3000)),
    ("reset_index drop", _series("income", lambda s: s.reset_index(drop=True), by="same")),
    ("reset_index to a frame", _series("income", lambda s: s.reset_index(), by="same")),
    ("to_frame", _series("income", lambda s: s.to_frame())),
    ("to_frame named", _series("income", lambda s: s.to_frame("x"), colmap={"x": SERIES})),
]


# pandas 3.1 deprecates join's lsuffix/rsuffix for suffixes, which pandas 2.2 lacks
JOIN_SUFFIXES = (dict(suffixes=("_l", "_r"))
                 if "suffixes" in inspect.signature(pd.DataFrame.join).parameters
                 else dict(lsuffix="_l", rsuffix="_r"))


def _merge(form: str, right: str = "bureau", prepare: Callable[..., Any] = None,
           plain_right: bool = False, **kwargs: Any) -> Callable[..., Any]:
    def build(o: Oracle, d: SimpleNamespace) -> List[Tuple[str, Obj]]:
        r = getattr(d, right)
        out = []
        if plain_right:
            r = o.plain_input(r.plain)
        if prepare is not None:
            r = prepare(o, r)
            out.append(("prepared right", r))
        return out + [("merged", o.merge(d.loans, r, form=form, **kwargs))]
    return build


def _renamed(o: Oracle, r: Obj) -> Obj:
    return o.rows(r, lambda df: df.rename(columns={"region": "area"}), colmap={"area": "region"})


def _keyed(o: Oracle, r: Obj) -> Obj:
    return o.rows(r, lambda df: df.set_index("region"), by="pos")


MERGE_CASES: List[Case] = [
    *[(f"merge on, {how}", _merge("method", on="region", how=how))
      for how in ("inner", "left", "right", "outer")],
    *[(f"pd.merge on, {how}", _merge("function", on="region", how=how))
      for how in ("inner", "left", "right", "outer")],
    ("merge on two keys", _merge("method", on=["region", "sex"], how="outer")),
    ("merge sort=True", _merge("method", on="region", how="left", sort=True)),
    ("merge suffixes", _merge("method", on="region", how="inner", suffixes=("_l", "_r"))),
    ("merge cross", _merge("method", how="cross")),
    ("pd.merge cross", _merge("function", how="cross")),
    *[(f"merge left_on/right_on, {how}", _merge("method", prepare=_renamed, left_on="region",
                                                right_on="area", how=how))
      for how in ("inner", "left", "right", "outer")],
    ("pd.merge left_on/right_on", _merge("function", prepare=_renamed, left_on="region",
                                         right_on="area", how="outer", sort=True)),
    *[(f"merge left_index/right_index, {how}", _merge("method", right="extra", left_index=True,
                                                      right_index=True, how=how))
      for how in ("inner", "left", "right", "outer")],
    ("merge left_on/right_index", _merge("method", prepare=_keyed, left_on="region",
                                         right_index=True, how="left")),
    ("merge with a plain right frame, inner", _merge("method", plain_right=True, on="region")),
    ("merge with a plain right frame, left", _merge("method", plain_right=True, on="region",
                                                    how="left")),
    *[(f"join on the index, {how}", _merge("join", right="extra", how=how, **JOIN_SUFFIXES))
      for how in ("left", "inner", "right", "outer")],
    ("join on a column", _merge("join", prepare=_keyed, on="region", **JOIN_SUFFIXES)),
]


def _concat(parts: Callable[..., List[Obj]], **kwargs: Any) -> Callable[..., Any]:
    def build(o: Oracle, d: SimpleNamespace) -> List[Tuple[str, Obj]]:
        objs = parts(o, d)
        return [(f"part {k}", p) for k, p in enumerate(objs)] + [("concat", o.concat(objs, **kwargs))]
    return build


def _halves(o: Oracle, d: SimpleNamespace) -> List[Obj]:
    return [o.rows(d.loans, lambda df: df.iloc[7:]), o.rows(d.loans, lambda df: df.iloc[:5])]


def _columns(o: Oracle, d: SimpleNamespace) -> List[Obj]:
    return [o.rows(d.loans, lambda df: df.iloc[:8][["age", "sex"]]),
            o.rows(d.loans, lambda df: df.sort_values("income").iloc[4:][["income"]])]


def _series_parts(o: Oracle, d: SimpleNamespace) -> List[Obj]:
    return [o.rows(d.loans, lambda df: df["income"].iloc[:6]),
            o.rows(d.loans, lambda df: df["age"].iloc[3:])]


CONCAT_CASES: List[Case] = [
    ("rows", _concat(_halves)),
    ("rows, ignore_index", _concat(_halves, ignore_index=True)),
    ("rows, keys", _concat(_halves, keys=["late", "early"])),
    ("rows, a column one part lacks", _concat(lambda o, d: [
        o.rows(d.loans, lambda df: df.iloc[:4]),
        o.rows(d.loans, lambda df: df.iloc[6:][["age", "income"]])])),
    ("rows of two tables", _concat(lambda o, d: [
        o.rows(d.loans, lambda df: df[["score"]].iloc[:3]),
        o.rows(d.bureau, lambda df: df[["score"]])], ignore_index=True)),
    ("columns", _concat(_columns, axis=1)),
    ("columns, inner", _concat(_columns, axis=1, join="inner")),
    ("columns, keys", _concat(_columns, axis=1, keys=["p", "q"])),
    ("columns, ignore_index", _concat(_columns, axis=1, ignore_index=True)),
    ("series along rows", _concat(_series_parts)),
    ("series along rows, keys", _concat(_series_parts, keys=["inc", "age"])),
    ("series along columns", _concat(_series_parts, axis=1)),
    ("series along columns, ignore_index", _concat(_series_parts, axis=1, ignore_index=True)),
]


def _group(by: Any, fn: Callable[[Any], Any], kind: str = "agg", colmap: dict = None,
           **gb_kwargs: Any) -> Callable[..., Any]:
    def build(o: Oracle, d: SimpleNamespace) -> List[Tuple[str, Obj]]:
        return [("grouped", o.groupby(d.loans, by, fn, kind=kind, colmap=colmap, **gb_kwargs))]
    return build


def _series_group(fn: Callable[[Any], Any], kind: str = "agg") -> Callable[..., Any]:
    def build(o: Oracle, d: SimpleNamespace) -> List[Tuple[str, Obj]]:
        values = o.rows(d.loans, lambda df: df["income"])
        key = o.rows(d.loans, lambda df: df["region"])
        return [("grouped", o.groupby(values, key, fn, kind=kind))]
    return build


NUMERIC = ["age", "income", "debt", "score", "bonus"]

GROUPBY_CASES: List[Case] = [
    ("agg named", _group("region", lambda g: g.agg(avg_income=("income", "mean"),
                                                    n=("age", "count")),
                         colmap={"avg_income": "income", "n": "age"})),
    ("aggregate named", _group("region", lambda g: g.aggregate(top=("score", "max")),
                               colmap={"top": "score"})),
    ("agg plain", _group("region", lambda g: g[["income", "debt"]].agg("sum"))),
    ("agg list", _group("region", lambda g: g["income"].agg(["mean", "max"]),
                        colmap={"mean": "income", "max": "income"})),
    ("agg dict of lists", _group("region", lambda g: g.agg({"income": ["mean", "max"],
                                                            "age": "min"}))),
    *[(name, _group("region", lambda g, name=name: getattr(g[NUMERIC], name)()))
      for name in ("mean", "sum", "min", "max", "count", "first", "last", "median", "std")],
    ("size", _group("region", lambda g: g.size())),
    ("size as_index=False", _group("region", lambda g: g.size(), as_index=False)),
    ("column mean", _group("region", lambda g: g["income"].mean())),
    ("as_index=False", _group("region", lambda g: g["income"].mean(), as_index=False)),
    ("as_index=False agg", _group("region", lambda g: g.agg(top=("score", "max")),
                                  colmap={"top": "score"}, as_index=False)),
    ("two keys", _group(["region", "sex"], lambda g: g["income"].mean())),
    ("sort=False", _group("region", lambda g: g[["income", "age"]].max(), sort=False)),
    ("transform", _group("region", lambda g: g["income"].transform("mean"), kind="transform")),
    ("transform frame", _group("region", lambda g: g[["income", "age"]].transform("max"),
                               kind="transform")),
    ("series groupby mean", _series_group(lambda g: g.mean())),
    ("series groupby agg", _series_group(lambda g: g.agg("sum"))),
    ("series groupby transform", _series_group(lambda g: g.transform("min"), kind="transform")),
]

ALL_CASES = [("rows: " + n, b) for n, b in FRAME_ROW_CASES] + \
    [("positions: " + n, b) for n, b in FRAME_POS_CASES] + \
    [("series: " + n, b) for n, b in SERIES_ROW_CASES] + \
    [("join: " + n, b) for n, b in MERGE_CASES] + \
    [("concat: " + n, b) for n, b in CONCAT_CASES] + \
    [("groupby: " + n, b) for n, b in GROUPBY_CASES]


@pytest.fixture(params=LAYERS)
def layer(request: Any) -> str:
    return request.param


@pytest.fixture(params=INDEXES)
def index(request: Any) -> str:
    return request.param


@pytest.mark.parametrize(("name", "build"), ALL_CASES, ids=[n for n, _ in ALL_CASES])
def test_operation(layer: str, index: str, name: str, build: Callable[..., Any]) -> None:
    o = Oracle(layer)
    for label, obj in build(o, sources(o, index)):
        o.check(obj, f"{name} [{label}]")


# ---- arithmetic and comparisons (section 2) --------------------------------------------------------

def _checked(o: Oracle, obj: Obj, label: str) -> Obj:
    """An operand, checked first: a wrong operand fails here, not as a wrong result later."""
    o.check(obj, label)
    return obj


def _income(df: Any) -> Any:
    return df["income"]


ARITH_CASES = [
    # (name, left operand from loans, right operand from loans, operator, op code)
    ("same index", _income, lambda df: df["debt"], operator.sub, OpCode.SUB),
    ("reordered", _income, lambda df: df.sort_values("income")["debt"], operator.sub, OpCode.SUB),
    ("subset", _income, lambda df: df[df["age"] > 40]["debt"], operator.truediv, OpCode.DIV),
    ("subset on the left", lambda df: df[df["age"] > 40]["debt"], _income, operator.truediv,
     OpCode.DIV),
    ("partly other labels", _income,
     lambda df: df.reindex(list(df.index[[1, 3]]) + [new_label(df)])["score"], operator.add,
     OpCode.ADD),
    ("multiply reordered", _income, lambda df: df.sample(frac=1, random_state=5)["age"],
     operator.mul, OpCode.MUL),
]


@pytest.mark.parametrize(("name", "left", "right", "op", "code"), ARITH_CASES,
                         ids=[c[0] for c in ARITH_CASES])
def test_arithmetic_aligns_values_and_words(layer: str, index: str, name: str, left: Any,
                                            right: Any, op: Any, code: int) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    a, b = o.rows(d.loans, left), o.rows(d.loans, right)
    _checked(o, a, "left operand")
    _checked(o, b, "right operand")
    o.check(o.binop(a, b, op, code, label=name), name)


SCALAR_CASES = [
    ("add a scalar", lambda s: s + 1),
    ("multiply by a float", lambda s: s * 2.5),
    ("reflected subtract", lambda s: 5000 - s),
    ("compare with a scalar", lambda s: s > 3000),
]


@pytest.mark.parametrize(("name", "fn"), SCALAR_CASES, ids=[c[0] for c in SCALAR_CASES])
def test_scalar_operand_keeps_words(layer: str, index: str, name: str, fn: Any) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    s = _checked(o, o.rows(d.loans, lambda df: df[df["age"] > 30]["income"]), "operand")
    o.check(o.binop(s, None, lambda a, _b: fn(a), OpCode.ADD, label=name), name)


UNARY_CASES = [
    # (name, column, rows taken first, step, op code)
    ("fillna keeps the name", "debt", None, lambda s: s.fillna(0), OpCode.FILL),
    ("fillna on sorted rows", "debt", lambda s: s.sort_values(na_position="first"),
     lambda s: s.fillna(-1.0), OpCode.FILL),
    ("negation", "income", None, lambda s: -s, OpCode.NEG),
    ("clip on filtered rows", "income", lambda s: s[s > 2000], lambda s: s.clip(2000, 5000),
     OpCode.CLIP),
    ("map", "region", None, lambda s: s.map({"north": 1, "south": 2, "east": 3, "west": 4}),
     OpCode.MAP),
    ("replace", "sex", lambda s: s.iloc[::-1], lambda s: s.replace("F", "W"), OpCode.MAP),
]


@pytest.mark.parametrize(("name", "col", "first", "fn", "code"), UNARY_CASES,
                         ids=[c[0] for c in UNARY_CASES])
def test_unary_steps(layer: str, index: str, name: str, col: str, first: Any, fn: Any,
                     code: int) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    s = _checked(o, o.rows(d.loans, lambda df: df[col]), "df[col]")
    if first is not None:
        s = _checked(o, o.rows(s, first), "operand")
    o.check(o.unop(s, fn, code, label=name), name)


COMPARISONS = [operator.gt, operator.lt, operator.ge, operator.le]


@pytest.mark.parametrize("op", COMPARISONS, ids=lambda op: op.__name__)
def test_comparison_of_differently_labelled_series_raises(layer: str, index: str, op: Any) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    a = o.rows(d.loans, lambda df: df.sort_values("income")["income"])
    b = o.rows(d.loans, lambda df: df["debt"])
    assert o.raises(a, b, op) is ValueError


@pytest.mark.parametrize("op", COMPARISONS, ids=lambda op: op.__name__)
def test_comparison_of_equally_labelled_series(layer: str, index: str, op: Any) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    a = _checked(o, o.rows(d.loans, lambda df: df["income"]), "left operand")
    b = _checked(o, o.rows(d.loans, lambda df: df["debt"]), "right operand")
    o.check(o.binop(a, b, op, OpCode.CMP), op.__name__)


# ---- assignment ------------------------------------------------------------------------------------

PLAIN_VALUES = [
    ("scalar", lambda df: 5.0),
    ("list", lambda df: [float(i) for i in range(len(df))]),
    ("array", lambda df: np.arange(len(df), dtype=np.float64)),
    ("plain series", lambda df: pd.Series(np.arange(len(df), dtype=np.float64), index=df.index)),
]


@pytest.mark.parametrize(("name", "value"), PLAIN_VALUES, ids=[c[0] for c in PLAIN_VALUES])
@pytest.mark.parametrize("col", ["income", "new"])
def test_assigning_a_plain_value_gives_word_zero(layer: str, index: str, name: str, value: Any,
                                                 col: str) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    frame = _checked(o, o.rows(d.loans, lambda df: df.copy()), "copy")
    o.check(o.setitem(frame, col, value(frame.plain)), f"df[{col!r}] = {name}")


def test_assigning_a_tracked_series_aligns_its_words(layer: str, index: str) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    frame = _checked(o, o.rows(d.loans, lambda df: df.copy()), "copy")
    shuffled = _checked(o, o.rows(d.loans, lambda df: df.sample(frac=1, random_state=7)["score"]),
                        "a reordered Series")
    subset = _checked(o, o.rows(d.loans, lambda df: df[df["age"] > 40]["debt"]),
                      "a Series of some rows")
    frame = o.setitem(frame, "score2", shuffled)
    o.check(frame, "df['score2'] = a reordered tracked Series")
    frame = o.setitem(frame, "income", subset)
    o.check(frame, "df['income'] = a tracked Series of some rows")


ASSIGN_CASES = [
    ("a tracked series", lambda o, f: {"inc2": o.rows(f, lambda df: df["income"])}),
    ("a reordered tracked series", lambda o, f: {
        "s": o.rows(f, lambda df: df.sort_values("age")["score"])}),
    ("a computed series", lambda o, f: {
        "ratio": o.binop(o.rows(f, lambda df: df["debt"]), o.rows(f, lambda df: df["income"]),
                         operator.truediv, OpCode.DIV)}),
    ("a scalar", lambda o, f: {"flag": 1}),
    ("an existing column from a scalar", lambda o, f: {"income": 0.0}),
]


@pytest.mark.parametrize(("name", "values"), ASSIGN_CASES, ids=[c[0] for c in ASSIGN_CASES])
def test_assign(layer: str, index: str, name: str, values: Any) -> None:
    o = Oracle(layer)
    d = sources(o, index)
    frame = _checked(o, o.rows(d.loans, lambda df: df.copy()), "copy")
    new = values(o, frame)
    for key, value in new.items():
        if isinstance(value, Obj):
            _checked(o, value, f"the value of {key}")
    o.check(o.assign(frame, label=name, **new), f"assign {name}")


# ---- windows: word 0 and one warning ----------------------------------------------------------------

WINDOWS = [
    ("rolling mean", lambda s: s.rolling(3).mean()),
    ("rolling sum, min_periods", lambda s: s.rolling(4, min_periods=1).sum()),
    ("expanding max", lambda s: s.expanding().max()),
]


@pytest.mark.parametrize(("name", "fn"), WINDOWS, ids=[c[0] for c in WINDOWS])
def test_windows_lose_provenance_with_one_warning(layer: str, index: str, name: str,
                                                  fn: Any) -> None:
    lost = getattr(korval32, "ProvenanceLostWarning", None)
    assert lost is not None, "korval32 exports no ProvenanceLostWarning"
    assert issubclass(lost, UserWarning)
    assert getattr(korval32_dag, "ProvenanceLostWarning", None) is lost
    o = Oracle(layer)
    d = sources(o, index)
    s = _checked(o, o.rows(d.loans, lambda df: df["income"]), "df[col]")
    o.check(o.lost(s, fn, label=name), name)


# ---- wrapping ----------------------------------------------------------------------------------------

WRAPPERS = {"tracked": (ProvenanceTracker, wrap_dataframe), "dag": (DAGTracker, wrap_dataframe_dag)}


@pytest.mark.parametrize("protected", [["Age"], ["age", "gender"], ("income", "nope")])
def test_wrap_refuses_a_protected_name_that_is_not_a_column(layer: str, protected: Any) -> None:
    make_tracker, wrap = WRAPPERS[layer]
    missing = [p for p in protected if p not in ("age", "income")][0]
    df = pd.DataFrame({"age": [30, 40], "income": [1.0, 2.0]})
    with pytest.raises(ValueError, match=missing):
        wrap(df, make_tracker(), "loans", protected=protected)


_WORDS_SCRIPT = textwrap.dedent("""
    import sys
    import pandas as pd
    from tallyra.utilities.korval32 import ProvenanceTracker, wrap_dataframe
    from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag
    make, wrap = {"tracked": (ProvenanceTracker, wrap_dataframe),
                  "dag": (DAGTracker, wrap_dataframe_dag)}[sys.argv[1]]
    index = pd.Index(["loan-17", "b", "", "Zürich", "r07"], dtype=object)
    index2 = pd.Index([b"loan-17", b"\\x00\\xff", b"", b"r", b"xyz"], dtype=object)
    for idx in (index, index2):
        df = pd.DataFrame({"age": [30, 40, 50, 60, 70]}, index=idx)
        tdf = wrap(df, make(), "loans", protected=["age"])
        print(",".join(str(w) for w in tdf._col_prov["age"].tolist()))
""")


def _words_in_a_process(layer: str, seed: str, tmp_path: Any) -> str:
    env = {**os.environ, "PYTHONHASHSEED": seed}
    done = subprocess.run([sys.executable, "-c", _WORDS_SCRIPT, layer], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_str_and_bytes_labels_give_the_same_words_in_every_process(layer: str, tmp_path: Any) -> None:
    first = _words_in_a_process(layer, "1", tmp_path)
    second = _words_in_a_process(layer, "2", tmp_path)
    assert first == second, "the words of str/bytes row labels depend on the hash seed"
    # and the entity bits still tell rows apart
    words = [int(w) for w in first.split()[0].split(",")]
    assert len(set(words)) > 1


def test_int_labels_keep_their_entity_bits(layer: str) -> None:
    make_tracker, wrap = WRAPPERS[layer]
    df = pd.DataFrame({"x": np.arange(5)}, index=[0, 1, 255, 256, 1000])
    words = wrap(df, make_tracker(), "t")._col_prov["x"]
    assert ((words >> 8) & 0xFF).tolist() == [0, 1, 255, 0, 1000 % 256]


# ---- DAG node types and inputs on small examples ------------------------------------------------------

def _small(o: Oracle) -> SimpleNamespace:
    left = pd.DataFrame({"k": ["a", "b", "b", "c"], "x": [1.0, 2.0, 3.0, 4.0]},
                        index=["l0", "l1", "l2", "l3"])
    right = pd.DataFrame({"k": ["b", "c", "c", "d"], "y": [10, 20, 30, 40]},
                         index=["r0", "r1", "r2", "r3"])
    return SimpleNamespace(left=o.source("left", left, protected=["x"]),
                           right=o.source("right", right))


@pytest.mark.parametrize("how", ["inner", "left", "right", "outer"])
def test_dag_merge_logs_a_node_per_result_cell(how: str) -> None:
    o = Oracle("dag")
    d = _small(o)
    tracker = o.tracker
    before = set(tracker._nodes)
    merged = o.merge(d.left, d.right, on="k", how=how)
    o.check(merged, f"merge {how}")
    t = merged.tracked
    pl, pr = merged.merge_positions
    source_node = {(s, c): int(getattr(d, s).nodes[c][0]) for s in ("left", "right")
                   for c in ("k", "x", "y") if c in getattr(d, s).nodes}
    new = {i for i in tracker._nodes if i not in before}
    logged = set()
    for i in range(len(t)):
        for col, side, pos in (("x", "left", pl[i]), ("y", "right", pr[i])):
            node_id = int(t._col_nodes[col][i])
            if pos < 0:
                assert node_id == NO_NODE, f"{col} of row {i}: a side without a partner has no node"
                continue
            node = tracker.get_node(node_id)
            assert node.node_type is NodeType.UNARY and node.operation == "merge"
            assert node.inputs == [source_node[(side, col)]]
            assert node.provenance == int(t._col_prov[col][i])
            logged.add(node_id)
        node_id = int(t._col_nodes["k"][i])
        node = tracker.get_node(node_id)
        if pl[i] >= 0 and pr[i] >= 0:
            assert node is not None and node.provenance == int(t._col_prov["k"][i])
            assert node.node_type is NodeType.MERGE and node.operation == f"merge_{how}"
            assert node.metadata.get("merge_type") == how
            assert node.inputs == [source_node[("left", "k")], source_node[("right", "k")]]
        elif node_id == NO_NODE:  # a key of one side only: how it is logged is left open
            continue
        else:
            assert node is not None and node.provenance == int(t._col_prov["k"][i])
        logged.add(node_id)
    assert logged == new, "the merge logs one node per result cell and nothing else"


def test_dag_groupby_logs_an_aggregate_node_per_group_cell() -> None:
    o = Oracle("dag")
    d = _small(o)
    tracker = o.tracker
    # a step of its own per row first, so that each row's cell has a node of its own
    x = o.unop(o.rows(d.left, lambda df: df["x"]), lambda s: s.fillna(0), OpCode.FILL)
    left = o.setitem(o.rows(d.left, lambda df: df.copy()), "x", x)
    o.check(left, "left with x filled")
    before = set(tracker._nodes)
    grouped = o.groupby(left, "k", lambda g: g["x"].sum())
    o.check(grouped, "group sum")
    t = grouped.tracked
    key_node = int(d.left.nodes["k"][0])
    new = {i for i in tracker._nodes if i not in before}
    assert len(new) == len(t), "one AGGREGATE node per group cell"
    for g, rows in enumerate(grouped.members):
        node = tracker.get_node(int(t._node_ids[g]))
        assert node is not None and node.node_type is NodeType.AGGREGATE
        assert node.provenance == int(t._prov[g])
        want = {int(left.tracked._col_nodes["x"][r]) for r in rows} | {key_node}
        assert set(node.inputs) == want


def test_dag_rows_carry_their_node_ids() -> None:
    o = Oracle("dag")
    d = _small(o)
    s = o.binop(o.rows(d.left, lambda df: df["x"]), None, lambda v, _: v * 2, OpCode.MUL)
    o.check(s, "x * 2 is a scalar step: words and nodes carried")
    filled = o.unop(o.rows(d.left, lambda df: df["x"]), lambda v: v.fillna(0), OpCode.FILL)
    o.check(filled, "fillna: a node per cell")
    moved = o.rows(filled, lambda v: v.sort_values(ascending=False).iloc[:3])
    o.check(moved, "sorted and sliced")
    ids = moved.tracked._node_ids.tolist()
    want = [int(filled.tracked._node_ids[filled.plain.index.get_loc(label)])
            for label in moved.plain.index]
    assert ids == want
