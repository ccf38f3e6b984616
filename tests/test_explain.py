"""The explanation of one row's result: formulas with operand order and constants, values
shown or said to be unknown, summaries of wide steps, and the text, JSON, DOT, SVG and HTML
renders with hostile names."""

import json
import math
import re
import shutil
from html.parser import HTMLParser

import pandas as pd
import pytest

from tallyra.utilities._dag_records import NodeNote, RowDerivation, ScalarStep
from tallyra.utilities._explain import GraphvizNotFoundError, explain_derivation
from tallyra.utilities.korval32_dag import (ComputationDAG, DAGEdge, DAGNode, DAGTracker, NodeType,
                                            RowExplanation, derivation_of, explain_value,
                                            wrap_dataframe_dag)

TAINTED = 1 << 29
HAS_DOT = shutil.which("dot") is not None


def src(node_id, column, table="t", protected=False):
    return DAGNode(node_id, NodeType.SOURCE, f"{table}.{column}", [], TAINTED if protected else 0,
                   table=table, column=column, pair_id=node_id, is_protected=protected)


def step(node_id, op, inputs, kind=NodeType.BINARY, word=0):
    return DAGNode(node_id, kind, op, inputs, word)


def derive(root, nodes, notes=None, values=None, scalars=(), output=None, value=1.0,
           label="row-1"):
    by_id = {n.node_id: n for n in nodes}
    edges = [DAGEdge(i, n.node_id, k) for n in nodes for k, i in enumerate(n.inputs)]
    return RowDerivation(ComputationDAG(root, by_id, edges), label, value, values or {},
                         notes or {}, tuple(scalars), output)


def S(op, constant, reflected=False):
    return ScalarStep(op, constant, reflected)


A, B = src(0, "a"), src(1, "b")

# (derivation, the result step's formula)
FORMULAS = {
    "reflected scalar": (derive(0, [A], scalars=[S("sub", 67, True)]), "67 - a"),
    "a table and column": (derive(0, [src(0, "x", "loans")], scalars=[S("mul", 2)], output="x"),
                           "loans.x * 2"),
    "plain scalar": (derive(0, [A], scalars=[S("div", 2)]), "a / 2"),
    "reflected chain": (derive(0, [A], scalars=[S("sub", 67, True), S("mul", 0.004, True)]),
                        "0.004 * (67 - a)"),
    "plain chain": (derive(0, [A], scalars=[S("sub", 67, True), S("mul", 0.004)]),
                    "(67 - a) * 0.004"),
    "comparison after arithmetic": (derive(0, [A], scalars=[S("add", 1), S("lt", 0.35)]),
                                    "a + 1 < 0.35"),
    "negative constant": (derive(0, [A], scalars=[S("mul", -0.01)]), "a * -0.01"),
    "negative exponent": (derive(0, [A], scalars=[S("pow", -1)]), "a ** (-1)"),
    "power of a power": (derive(0, [A], scalars=[S("pow", 2), S("pow", 3)]), "(a ** 2) ** 3"),
    "reflected power": (derive(0, [A], scalars=[S("pow", 2, True)]), "2 ** a"),
    "reflected division of a sum": (derive(0, [A], scalars=[S("add", 1), S("div", 1, True)]),
                                    "1 / (a + 1)"),
    "subtraction keeps its order": (derive(2, [step(2, "sub", [1, 0]), A, B]), "b - a"),
    "division keeps its order": (derive(2, [step(2, "div", [1, 0]), A, B]), "b / a"),
    "right operand bracketed": (derive(2, [step(2, "sub", [0, 1]), A, B],
                                       notes={2: NodeNote(scalars=((), (S("sub", 1),)))}),
                                "a - (b - 1)"),
    "scalars per operand": (derive(2, [step(2, "add", [0, 1]), A, B],
                                   notes={2: NodeNote(scalars=((S("mul", 0.45, True),),
                                                               (S("mul", 0.35, True),)))}),
                            "0.45 * a + 0.35 * b"),
    "comparisons never chain": (derive(2, [step(2, "lt", [0, 1]), A, B],
                                       notes={2: NodeNote(scalars=((S("gt", 1),), ()))}),
                                "(a > 1) < b"),
    "clip bounds": (derive(2, [step(2, "clip", [0], NodeType.UNARY), A],
                           notes={2: NodeNote(params={"lower": 0, "upper": 400000})}),
                    "clip(a, 0, 400000)"),
    "clip upper bound only": (derive(2, [step(2, "clip", [0], NodeType.UNARY), A],
                                     notes={2: NodeNote(params={"upper": 1e6})}),
                              "clip(a, upper=1000000.0)"),
    "fillna value": (derive(2, [step(2, "fillna", [0], NodeType.UNARY), A],
                            notes={2: NodeNote(params={"value": 0})}), "fillna(a, 0)"),
    "clip of a scaled input": (derive(2, [step(2, "clip", [0], NodeType.UNARY), A],
                                      notes={2: NodeNote(params={"lower": 0, "upper": 1},
                                                         scalars=((S("div", 100),),))}),
                               "clip(a / 100, 0, 1)"),
    "negation of a sum": (derive(3, [step(3, "neg", [2], NodeType.UNARY), step(2, "add", [0, 1]),
                                     A, B], notes={2: NodeNote(names=["s"])}), "-s"),
    "merge key": (derive(2, [step(2, "merge_inner", [0, 1], NodeType.MERGE), A, B]),
                  "merge_inner(a, b)"),
    "aggregate over repeated inputs": (derive(2, [step(2, "mean", [0] * 5 + [1],
                                                       NodeType.AGGREGATE), A, B]),
                                       "mean(a x5, b)"),
    "name that is no identifier": (derive(0, [src(0, "debt ratio")], scalars=[S("mul", 2)]),
                                   "`debt ratio` * 2"),
}


@pytest.mark.parametrize("derivation, formula", FORMULAS.values(), ids=FORMULAS.keys())
def test_formula(derivation, formula):
    assert explain_derivation(derivation).steps[-1].formula == formula


def test_a_step_not_stored_is_named_by_its_number_and_the_root_by_the_output():
    d = derive(3, [step(3, "mul", [2, 0]), step(2, "add", [0, 1]), A, B], output="score")
    steps = explain_derivation(d).steps
    assert [(s.number, s.ref, s.formula) for s in steps] == [(1, "#1", "a + b"),
                                                             (2, "score", "#1 * a")]


def test_a_column_cleaned_in_place_keeps_source_and_step_apart():
    # income = income.fillna(0): the step and the source share the name income
    d = derive(2, [step(2, "fillna", [0], NodeType.UNARY), src(0, "income", "loans")],
               notes={2: NodeNote(names=["income"], params={"value": 0})}, output="income")
    e = explain_derivation(d)
    assert [s.ref for s in e.sources] == ["loans.income"]
    assert e.steps[-1].ref == "income#1"
    assert e.steps[-1].formula == "fillna(loans.income, 0)"


@pytest.mark.parametrize("op, labels", [("sub", {"left", "right"}), ("div", {"left", "right"}),
                                        ("lt", {"left", "right"}), ("pow", {"left", "right"}),
                                        ("add", set()), ("mul", set())])
def test_edges_name_the_operand_position_where_order_matters(op, labels):
    dot = explain_derivation(derive(2, [step(2, op, [0, 1]), A, B])).to_dot()
    edges = dict(re.findall(r'  (n\d+) -> n2(?: \[label="([^"]*)"\])?;', dot))
    assert set(edges) == {"n0", "n1"}
    assert {v for v in edges.values() if v} == labels
    if labels:
        assert (edges["n0"], edges["n1"]) == ("left", "right")


def test_an_edge_carries_the_constant_steps_on_the_way():
    d = derive(2, [step(2, "add", [0, 1]), A, B],
               notes={2: NodeNote(scalars=((), (S("sub", 67, True), S("mul", 0.004, True))))})
    assert '  n1 -> n2 [label="0.004 * (67 - b)"];' in explain_derivation(d).to_dot()


# ---- values ---------------------------------------------------------------------------------

def test_values_are_shown_where_known_and_said_unknown_elsewhere():
    d = derive(3, [step(3, "mul", [2, 0]), step(2, "add", [0, 1]), A, B],
               values={0: 0, 2: float("nan"), 1: None}, value=7.5, output="score")
    e = explain_derivation(d)
    text = e.to_text()
    # a known 0 is a value; None is none kept; NaN is a value too
    assert re.search(r"^  a += 0 ", text, re.M)
    assert re.search(r"^  b += unknown ", text, re.M)
    assert re.search(r"#1 = a \+ b +-> nan$", text, re.M)
    assert re.search(r"score = #1 \* a +-> 7\.5$", text, re.M)  # the root's value is the result
    data = e.to_dict()
    assert [(s["ref"], s["value"], s["value_known"]) for s in data["sources"]] == [
        ("a", 0, True), ("b", None, False)]
    assert (data["steps"][0]["value"], data["steps"][0]["value_known"]) == ("nan", True)


def test_the_json_is_strict_and_holds_the_dict():
    d = derive(2, [step(2, "clip", [0], NodeType.UNARY), A],
               notes={2: NodeNote(params={"lower": float("-inf"), "upper": 1})},
               values={0: float("inf")}, value=float("nan"), label=pd.Timestamp("2024-01-02"))

    def refuse(constant):
        raise ValueError(constant)

    data = json.loads(explain_derivation(d).to_json(), parse_constant=refuse)
    assert data == explain_derivation(d).to_dict()
    assert data["label"] == "2024-01-02 00:00:00" and data["value"] == "nan"
    assert data["steps"][0]["params"] == {"lower": "-inf", "upper": 1}


def test_risk_and_protection_come_from_the_result_word():
    depth3 = TAINTED | (3 << 26)
    d = derive(2, [step(2, "add", [0, 1], word=depth3), src(0, "age", protected=True), B])
    e = explain_derivation(d)
    assert (e.risk, e.tainted, e.depth) == (0.25, True, 3)
    assert e.protected_sources == ("t.age",) and e.derives_from_protected
    assert "PROTECTED" in e.to_text().split("Steps")[0]
    clean = explain_derivation(derive(2, [step(2, "add", [0, 1]), A, B]))
    assert (clean.risk, clean.derives_from_protected) == (0.0, False)
    assert "derives from protected data: no" in clean.to_text()


def test_a_wide_step_is_summarised_not_listed_input_by_input():
    rows = [step(10 + k, "div", [0, 1]) for k in range(200)]
    d = derive(5, [step(5, "sum", [r.node_id for r in rows], NodeType.AGGREGATE), *rows, A,
                   src(1, "age", protected=True)])
    e = explain_derivation(d)
    assert [s.ref for s in e.steps] == ["sum"] and e.sources == ()
    (only,) = e.steps
    assert only.formula == "sum(200 inputs)" and only.input_count == 200
    assert only.beneath == {"distinct": 200, "operations": {"div": 200},
                            "sources": [("t.a", False), ("t.age", True)]}
    assert e.protected_sources == ("t.age",)
    text = e.to_text()
    assert "200 inputs (200 distinct), from the steps div x200; sources t.a, t.age (protected)" \
        in text
    assert len(text.splitlines()) < 15
    assert "w5 -> n5" in e.to_dot()


def test_inputs_no_longer_held_are_named_and_noted():
    d = derive(2, [step(2, "add", [0, 9]), A])
    e = explain_derivation(d)
    assert e.steps[-1].formula == "a + `n9?`" and e.missing == (9,)
    assert "no longer held" in e.to_text()
    assert "n9 -> n2" in e.to_dot()


def test_a_result_whose_node_is_gone_explains_what_it_can():
    e = explain_derivation(derive(4, [A], value=3))
    assert e.word is None and e.risk is None and e.missing == (4,)
    assert "risk unknown" in e.to_text()


# ---- hostile names ------------------------------------------------------------------------------

HOSTILE = ['q"uote', "back\\slash\\N", "<script>alert(1)</script>", "new\nline", "\\\"}; x [",
           "tab\there"]


def hostile_derivation():
    nodes = [step(10, "add", [0, 1]), src(0, HOSTILE[0], table=HOSTILE[2], protected=True),
             src(1, HOSTILE[1], table=HOSTILE[4])]
    return derive(10, nodes, notes={10: NodeNote(names=[HOSTILE[3]])},
                  values={0: HOSTILE[5], 1: "</td><script>x</script>"}, label=HOSTILE[2],
                  output=HOSTILE[4] + HOSTILE[5])


DOT_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def test_dot_escapes_every_name():
    dot = explain_derivation(hostile_derivation()).to_dot()
    labels = []
    for line in dot.splitlines():
        # every double quote of a line opens or closes a string, or is escaped inside one
        assert '"' not in DOT_STRING.sub("", line), line
        labels += [re.sub(r"\\(.)", r"\1", s) for s in DOT_STRING.findall(line)]
    shown = "\n".join(labels)
    for name in (HOSTILE[0], HOSTILE[2], HOSTILE[4]):
        assert name in shown
    assert "back\\slash\\N" in shown       # the backslashes are the name's own
    assert "tab here" in shown              # a control character is no line break
    assert "new" in shown and "line" in shown
    assert "subgraph cluster_legend {" in dot and "protected source" in shown


@pytest.mark.skipif(not HAS_DOT, reason="Graphviz's dot is not installed")
def test_dot_reads_the_hostile_graph_and_its_svg_holds_no_markup_of_the_names():
    svg = explain_derivation(hostile_derivation()).to_svg()
    assert svg.lstrip().startswith("<?xml") or "<svg" in svg
    assert "<script" not in svg.lower()
    assert "&lt;script&gt;" in svg


class Collect(HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags, self.text = [], []

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)

    def handle_data(self, data):
        self.text.append(data)


@pytest.mark.parametrize("svg", [False, pytest.param(True, marks=pytest.mark.skipif(
    not HAS_DOT, reason="Graphviz's dot is not installed"))])
def test_html_escapes_everything(svg):
    page = explain_derivation(hostile_derivation()).to_html(svg=svg)
    parsed = Collect()
    parsed.feed(page)
    assert "script" not in parsed.tags
    text = "".join(parsed.text)
    assert HOSTILE[2] in text and "</td><script>x</script>" in text
    assert ("svg" in parsed.tags) == svg
    assert "Legend" in text and "protected source" in text


def test_without_dot_the_svg_is_refused_with_a_reason(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))  # a folder without Graphviz
    e = explain_derivation(derive(2, [step(2, "add", [0, 1]), A, B]))
    with pytest.raises(GraphvizNotFoundError, match="Graphviz's dot was not found"):
        e.to_svg()
    assert "<svg" not in e.to_html()  # the page is still made, with a note instead
    assert "needs Graphviz" in e.to_html()


# ---- a real pipeline ----------------------------------------------------------------------------

@pytest.fixture
def scored():
    """A small scoring pipeline on applications labelled by id, age protected."""
    tracker = DAGTracker()
    df = pd.DataFrame({"age": [30, 52, 41], "income": [1000.0, None, 3000.0],
                       "debt": [200.0, 500.0, 100.0]},
                      index=pd.Index(["APP-1", "APP-2", "APP-3"], name="application_id"))
    frame = wrap_dataframe_dag(df, tracker, "applications", protected=["age"])
    frame["income_clean"] = frame["income"].clip(0, 400_000).fillna(900.0)
    frame["debt_to_income"] = frame["debt"] / frame["income_clean"]
    frame["score"] = 0.45 * frame["debt_to_income"] + 0.004 * (67 - frame["age"])
    frame["approved"] = frame["score"] < 0.35
    return tracker, frame


def test_a_real_pipeline_explained_end_to_end(scored):
    tracker, frame = scored
    e = explain_value(frame["approved"], 1)
    assert isinstance(e, RowExplanation)
    score = 0.45 * (500.0 / 900.0) + 0.004 * (67 - 52)
    assert (e.label, e.output, e.value) == ("APP-2", "approved", score < 0.35)
    assert [(s.ref, s.formula) for s in e.steps] == [
        ("#1", "clip(income, 0, 400000)"), ("income_clean", "fillna(#1, 900.0)"),
        ("debt_to_income", "debt / income_clean"),
        ("score", "0.45 * debt_to_income + 0.004 * (67 - age)"),
        ("approved", "score < 0.35")]
    assert [(s.ref, s.value, s.protected) for s in e.sources[::2]] == [("debt", 500.0, False),
                                                                       ("age", 52, True)]
    assert e.sources[1].ref == "income" and math.isnan(e.sources[1].value)  # missing, as read
    values = {s.ref: (s.value, s.known) for s in e.steps}
    assert values["income_clean"] == (900.0, True)
    assert values["debt_to_income"][0] == pytest.approx(500.0 / 900.0)
    assert values["score"][0] == pytest.approx(score)
    assert math.isnan(values["#1"][0]) and values["#1"][1]  # a NaN clipped is NaN, not unknown
    word = int(frame["approved"]._prov[1])
    assert (e.word, e.risk) == (word, tracker.risk_score(word)) and e.derives_from_protected
    assert e.protected_sources == ("applications.age",)
    text = e.to_text()
    assert text.startswith(f"Explanation of approved for row APP-2 = {score < 0.35}")
    assert re.search(r"^  age += 52 +applications\.age  PROTECTED$", text, re.M)


def test_explain_value_of_an_element_no_node_produced_is_none(scored):
    _tracker, frame = scored
    assert explain_value(frame["approved"], 3) is None
    assert explain_value(pd.Series([1.0]), 0) is None  # not DAG-tracked


def test_the_explanation_from_a_derivation_equals_the_one_from_memory(scored):
    _tracker, frame = scored
    series = frame["approved"]
    assert explain_derivation(derivation_of(series, 2)) == explain_value(series, 2)


def test_a_result_that_is_a_source_value_has_no_steps():
    e = explain_derivation(derive(0, [src(0, "age", protected=True)], values={0: 41}, value=41))
    assert e.steps == () and e.title() == "age for row row-1 = 41"
    assert "(none: the result is a source's own value)" in e.to_text()
    assert e.derives_from_protected and e.risk == 1.0


def test_a_column_made_by_constant_steps_alone_is_named_with_its_value():
    tracker = DAGTracker()
    df = pd.DataFrame({"age": [30, 52], "debt": [0.5, 0.2]},
                      index=pd.Index(["APP-1", "APP-2"], name="application"))
    t = wrap_dataframe_dag(df, tracker, "applications", protected=["age"])
    t["years_to_retirement"] = 67 - t["age"]
    t["score"] = t["debt"] + 0.004 * t["years_to_retirement"]
    t["approved"] = t["score"] < 0.35
    explanation = explain_value(t["approved"], 1)
    text = explanation.to_text()
    assert "years_to_retirement = 67 - age" in text and "-> 15" in text
    assert "score = debt + 0.004 * years_to_retirement" in text
    assert explanation.steps[-1].ref == "approved" and explanation.steps[-1].formula == "score < 0.35"
    stored = [s for s in explanation.to_dict()["steps"] if s["stored"]]
    assert stored[0]["stored"] == [{"name": "years_to_retirement", "formula": "67 - age",
                                    "value": 15, "value_known": True}]
    assert "years_to_retirement = 67 - age = 15" in explanation.to_dot()


@pytest.mark.parametrize("how", ["left", "inner", "right"])
def test_a_merge_keeps_each_columns_constant_steps_values_and_sources(how):
    """Columns carried through a merge: the merge step of a column stored by steps with a
    constant shows those steps, and every merge step its value in the row; checked against
    plain pandas."""
    tracker = DAGTracker()
    apps = pd.DataFrame({"region": [2, 1, 2, 9], "age": [30, 52, 41, 25],
                         "debt": [0.5, 0.2, 0.4, 0.3]},
                        index=pd.Index(["APP-1", "APP-2", "APP-3", "APP-4"], name="application"))
    regions = pd.DataFrame({"region": [1, 2, 3], "risk": [0.1, 0.7, 0.3]})
    a = wrap_dataframe_dag(apps, tracker, "applications", protected=["age"])
    r = wrap_dataframe_dag(regions, tracker, "regions")
    a["age_term"] = 67 - a["age"]
    m = a.merge(r, on="region", how=how)
    m["score"] = m["debt"] + m["risk"] * 0.35 - m["age_term"] * 0.01
    plain = apps.assign(age_term=67 - apps["age"]).merge(regions, on="region", how=how)
    plain["score"] = plain["debt"] + plain["risk"] * 0.35 - plain["age_term"] * 0.01
    for i in range(len(plain)):
        e = explain_value(m["score"], i)
        if pd.isna(plain["score"].iloc[i]):
            continue
        row = plain.iloc[i]
        assert e.value == pytest.approx(row["score"])
        text = e.to_text()
        assert re.search(rf"^ +age_term = 67 - age +-> {int(row['age_term'])}$", text, re.M), text
        assert re.search(r"= merge\(age_term\) +-> " + str(int(row["age_term"])), text), text
        sources = {s.ref: s.value for s in e.sources}
        assert (sources["age"], sources["risk"], sources["debt"]) == (
            row["age"], row["risk"], row["debt"])
        assert all(s.known for s in e.steps)


def _chain_frames():
    tracker = DAGTracker()
    apps = pd.DataFrame({"age": [30, 52, 41, 25], "debt": [0.5, 0.2, 0.4, 0.3]},
                        index=pd.Index(["A1", "A2", "A3", "A4"], name="application"))
    a = wrap_dataframe_dag(apps, tracker, "applications", protected=["age"])
    a["age_term"] = 67 - a["age"]
    return a


@pytest.mark.parametrize("select", [
    lambda a: a[a["debt"] > 0.25],
    lambda a: a.sort_values("debt"),
    lambda a: a.iloc[[3, 1]],
    lambda a: a.reset_index(drop=True),
    lambda a: a.loc[["A3", "A1"]].copy(),
    lambda a: pd.concat([a, a]),
], ids=["mask", "sort_values", "iloc", "reset_index", "loc-copy", "concat-same"])
def test_a_column_of_constant_steps_keeps_them_through_row_selections(select):
    """A reviewer is never shown a derived value as the protected source's own: the column
    stored by `67 - age` stays `67 - age` in frames whose rows were selected or reordered."""
    picked = select(_chain_frames())
    score = picked["debt"] - picked["age_term"] * 0.01
    for i in range(len(score)):
        e = explain_value(score, i)
        assert e.steps[-1].formula == "debt - age_term * 0.01"
        assert "age_term = 67 - age" in e.to_text()
        (age,) = [s for s in e.sources if s.ref == "age"]
        assert not age.known or age.value == 67 - picked["age_term"].iloc[i]


def test_a_concat_of_columns_made_differently_says_its_steps_are_not_recorded():
    a = _chain_frames()
    b = a.copy()
    b["age_term"] = b["age"]  # the same source, no constant step
    both = pd.concat([a, b])
    e = explain_value(both["debt"] - both["age_term"] * 0.01, 5)
    (age,) = [s for s in e.sources if s.ref == "age"]
    assert not age.known  # not 52, the value shown by a column that only looks like it
    assert "steps with no record" in e.to_text() or "differ between" in e.to_text()
