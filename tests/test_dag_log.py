"""The DAG tracker's log: column steps give exactly the nodes, words and indexes that logging one
node at a time gives; the notes beside the log; one row's derivation; many threads."""

import operator
import threading

import numpy as np
import pandas as pd
import pytest

from tallyra.utilities._dag_records import STORED_AS, UNRECORDED
from tallyra.utilities.korval32_dag import (NO_NODE, DAGTracker, NodeType, ScalarStep,
                                            derivation_of, get_dag_for_series, wrap_dataframe_dag)


class OneAtATime(DAGTracker):
    """Logs every node through the one-at-a-time operations (overriding them forces that path)."""

    def log_unary(self, *args, **kwargs):
        return super().log_unary(*args, **kwargs)

    def log_binary(self, *args, **kwargs):
        return super().log_binary(*args, **kwargs)

    def log_merge(self, *args, **kwargs):
        return super().log_merge(*args, **kwargs)

    def log_aggregate(self, *args, **kwargs):
        return super().log_aggregate(*args, **kwargs)


def _applicants(n=60):
    rng = np.random.default_rng(7)
    income = rng.lognormal(10, 0.4, n).round(2)
    income[::9] = np.nan
    return pd.DataFrame({"age": rng.integers(18, 80, n), "income": income,
                         "debt": rng.gamma(2, 500, n).round(2),
                         "region": rng.choice(["n", "s", "e"], n)},
                        index=pd.Index([f"A{i:03d}" for i in range(n)], name="application"))


def _arithmetic(tracker, df):
    t = wrap_dataframe_dag(df, tracker, "apps", protected=["age"])
    t["ratio"] = t["debt"] / t["income"].fillna(1.0)
    score = (t["ratio"] * 2 - t["age"]).clip(-50, 50)
    return [t["ratio"], score, score < 0.5]


def _merge_and_groups(tracker, df):
    t = wrap_dataframe_dag(df, tracker, "apps", protected=["age"])
    regions = wrap_dataframe_dag(pd.DataFrame({"region": ["n", "s", "w"], "rate": [0.1, 0.2, 0.3]}),
                                 tracker, "regions")
    merged = t.reset_index().merge(regions, on="region", how="outer")
    mean_debt = t.groupby("region")["debt"].mean()
    return [merged["rate"], merged["region"], merged["debt"] + merged["rate"], mean_debt]


def _rows_without_nodes(tracker, df):
    t = wrap_dataframe_dag(df, tracker, "apps")
    plain = t["debt"].copy()
    plain._node_ids = np.where(np.arange(len(plain)) % 3 == 0, NO_NODE, plain._node_ids)
    return [plain + t["income"], -(plain * 2)]


def _state(tracker, results):
    return ({i: n for i, n in tracker._nodes.items()}, dict(tracker._prov_to_nodes),
            tracker._next_node_id, dict(tracker._source_nodes), tracker.dag_stats(),
            [(r._prov.tolist(), r._node_ids.tolist()) for r in results])


@pytest.mark.parametrize("pipeline", [_arithmetic, _merge_and_groups, _rows_without_nodes])
@pytest.mark.parametrize("bound", [None, 120, 37, 10])
def test_column_steps_log_what_one_node_at_a_time_logs(pipeline, bound):
    states = []
    for cls in (DAGTracker, OneAtATime):
        tracker = cls()
        if bound is not None:
            tracker._max_nodes = bound
        states.append(_state(tracker, pipeline(tracker, _applicants())))
    assert states[0] == states[1]
    if bound is not None and states[0][2] > bound:  # evicted: within the bound, sources kept
        assert len(states[0][0]) - len(states[0][3]) <= bound
        assert set(states[0][3].values()) <= set(states[0][0])


def test_eviction_within_a_column_step_keeps_the_newest_nodes():
    tracker = DAGTracker()
    tracker._max_nodes = 25
    t = wrap_dataframe_dag(pd.DataFrame({"a": np.arange(40.0)}), tracker, "t")
    out = -t["a"]
    held = sorted(tracker._nodes)
    # 41 nodes made one at a time under a bound of 25: passes at 26 (2 dropped), 26 (2), ...
    assert held[0] == 0 and tracker._nodes[0].is_source
    assert held[1:] == list(range(41 - (len(held) - 1), 41))
    assert get_dag_for_series(out, 39).nodes.keys() == {40, 0}
    assert get_dag_for_series(out, 0).nodes == {}  # its node is gone


def test_the_default_bound_holds_ten_million_nodes():
    assert DAGTracker()._max_nodes == 10_000_000


def test_mappings_read_like_dicts():
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), tracker, "t")
    out = t["a"] * t["b"]
    ids = out._node_ids.tolist()
    assert list(tracker._nodes) == [0, 1, *ids] and len(tracker._nodes) == 4
    assert tracker._nodes[ids[0]].inputs == [0, 1] and ids[1] in tracker._nodes
    assert tracker._nodes.get(99) is None and 99 not in tracker._nodes and "0" not in tracker._nodes
    with pytest.raises(KeyError):
        tracker._nodes[99]
    word = int(out._prov[0])
    assert tracker._prov_to_nodes[word] == [n for n in ids if tracker._nodes[n].provenance == word]
    assert word in tracker._prov_to_nodes and 12345 not in tracker._prov_to_nodes
    assert len(tracker._prov_to_nodes) == len(set(tracker._prov_to_nodes))


def test_one_node_logged_at_a_time_is_the_callers_record():
    tracker = DAGTracker()
    inputs = [5, 6]
    node_id = tracker.log_aggregate("sum", inputs, 7, {"k": 1})
    assert tracker.get_node(node_id).inputs is inputs
    assert tracker.get_node(node_id) is tracker.get_node(node_id)


def _scored(tracker):
    df = _applicants(12)
    t = wrap_dataframe_dag(df, tracker, "apps", protected=["age"])
    t["risk_age"] = (67 - t["age"]) * 0.004
    t["debt_ratio"] = t["debt"] / t["income"].fillna(1000.0)
    t["score"] = (t["debt_ratio"] * 0.45 + t["risk_age"]).clip(0, 1e6)
    return df, t, t["score"] < 0.35


def test_constant_steps_and_names_are_noted_beside_the_log():
    tracker = DAGTracker()
    df, t, approved = _scored(tracker)
    assert approved._scalars == (ScalarStep("lt", 0.35),)
    stored = (ScalarStep("sub", 67, True), ScalarStep("mul", 0.004), ScalarStep(STORED_AS, "risk_age"))
    assert t["risk_age"]._scalars == stored  # read back from the column it was stored in
    add = tracker.get_node(int(t["score"]._node_ids[0])).inputs[0]
    notes, _ = tracker._notes_for(add)
    assert notes.scalars == ((ScalarStep("mul", 0.45),), stored)
    clip_notes, _ = tracker._notes_for(int(t["score"]._node_ids[0]))
    assert clip_notes.params == {"lower": 0, "upper": 1e6} and clip_notes.names == ["score"]
    assert tracker._notes_for(int(t["debt_ratio"]._node_ids[0]))[0].names == ["debt_ratio"]
    fill = tracker.get_node(int(t["debt_ratio"]._node_ids[0])).inputs[1]
    assert tracker._notes_for(fill)[0].params == {"value": 1000.0}
    # nothing about the constants enters the nodes themselves
    assert all(node.metadata == {} for node in tracker._nodes.values())


@pytest.mark.parametrize("row", [0, 5, 11])
def test_a_rows_derivation_holds_each_steps_value_for_that_row(row):
    tracker = DAGTracker()
    df, t, approved = _scored(tracker)
    d = derivation_of(approved, row)
    assert d.dag == get_dag_for_series(approved, row)
    assert d.label == df.index[row] and d.value == bool(approved.iloc[row])
    assert d.scalars == (ScalarStep("lt", 0.35),)
    by_op = {node.operation: node_id for node_id, node in d.dag.nodes.items()}
    assert d.values[by_op["clip"]] == t["score"].iloc[row]
    assert d.values[by_op["div"]] == t["debt_ratio"].iloc[row]
    assert d.values[tracker._source_nodes[("apps", "age")]] == df["age"].iloc[row]
    assert d.values[tracker._source_nodes[("apps", "debt")]] == df["debt"].iloc[row]
    income = df["income"].iloc[row]
    got = d.values[tracker._source_nodes[("apps", "income")]]
    assert got == income or (np.isnan(got) and np.isnan(income))
    assert d.notes[by_op["clip"]].names == ["score"]


def test_a_source_value_is_unknown_once_its_rows_changed_under_a_constant_step():
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]}), tracker, "t")
    shifted = (t["a"] * 2).iloc[::-1].reset_index(drop=True)  # new rows: the base no longer fits
    out = shifted + t["b"]
    d = derivation_of(out, 0)
    assert tracker._source_nodes[("t", "a")] not in d.values
    assert d.values[tracker._source_nodes[("t", "b")]] == 4.0


def test_many_threads_logging_into_one_tracker_lose_nothing():
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": np.arange(200.0), "b": np.arange(200.0)}), tracker, "t")
    a, b = t["a"], t["b"]
    outs, errors = [], []

    def work():
        try:
            for _ in range(20):
                outs.append((a + b)._node_ids)
                tracker.log_unary("one", 0, 5)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    ids = np.concatenate(outs)
    assert len(ids) == len(set(ids.tolist())) == 8 * 20 * 200
    assert len(tracker._nodes) == tracker._next_node_id == 2 + 8 * 20 * 201
    assert all(tracker.get_node(i).node_type is NodeType.BINARY for i in ids[:50].tolist())


@pytest.mark.parametrize("frame_result", [False, True])
def test_a_groups_aggregate_node_keeps_the_groups_value(frame_result):
    tracker = DAGTracker()
    df = _applicants(30)
    t = wrap_dataframe_dag(df, tracker, "apps")
    grouped = t.groupby("region")
    means = grouped[["debt", "income"]].mean()["debt"] if frame_result else grouped["debt"].mean()
    for g in range(len(means)):
        d = derivation_of(means, g)
        root = d.dag.nodes[d.dag.root_id]
        assert root.node_type is NodeType.AGGREGATE
        assert d.values[d.dag.root_id] == pytest.approx(means.iloc[g], rel=0, abs=0)
        assert d.value == means.iloc[g] and d.label == means.index[g]


@pytest.mark.parametrize(("make", "recorded"), [
    (lambda a, b: (a - b) * 2 + b, (ScalarStep("mul", 2),)),
    (lambda a, b: (a - b).abs() + b, (ScalarStep(UNRECORDED, "steps with no record"),)),
    (lambda a, b: ((a - b).round(0) * 2) + b,
     (ScalarStep(UNRECORDED, "steps with no record (recorded: mul 2)"),)),
    (lambda a, b: a * np.array([2.0, 3.0]) + b,
     (ScalarStep(UNRECORDED, "mul with values no tracker follows"),)),
    (lambda a, b: (a * 2).abs() + b,  # a source's values checked through the constant step
     (ScalarStep(UNRECORDED, "steps with no record (recorded: mul 2)"),)),
])
def test_constant_steps_are_checked_against_the_values(make, recorded):
    """Value changes the layer does not follow (abs, round, untracked operands) are never
    passed off as the recorded constant steps."""
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": [1.5, -5.0], "b": [2.0, 3.0]}), tracker, "t")
    out = make(t["a"], t["b"])
    notes, _ = tracker._notes_for(int(out._node_ids[1]))
    assert notes.scalars[0] == recorded


def test_a_trailing_chain_that_does_not_give_the_value_is_said_to_be_unrecorded():
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": [3.0, -5.0], "b": [2.0, 3.0]}), tracker, "t")
    diff = t["a"] - t["b"]
    assert derivation_of(diff * 2, 1).scalars == (ScalarStep("mul", 2),)
    assert derivation_of(diff.abs() * 2, 1).scalars == (
        ScalarStep(UNRECORDED, "steps with no record (recorded: mul 2)"),)
    assert derivation_of(diff.abs(), 1).scalars == (ScalarStep(UNRECORDED, "steps with no record"),)
    assert derivation_of(diff.abs(), 0).scalars == ()  # |3 - 2| left this row's value as it was


@pytest.mark.parametrize(("make", "op"), [
    (lambda s: s.clip(0.2, 0.8), "clip"), (lambda s: s.clip(upper=0.5), "clip"),
    (lambda s: s.fillna(0.0), "fillna"), (lambda s: s.replace(0.5, 1.0), "replace"),
    (lambda s: s.map(lambda v: v * 2), "map"), (lambda s: -s, "neg"),
])
def test_a_unary_step_logs_one_node_per_row_and_nothing_of_what_pandas_does_inside(make, op):
    """clip runs comparisons and an `or` inside pandas: none of them is a step of the user's."""
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": [0.1, np.nan, 0.5, 0.9]}), tracker, "t")
    before = len(tracker._nodes)
    out = make(t["a"])
    assert len(tracker._nodes) - before == 4
    assert tracker.dag_stats()["operation_counts"] == {op: 4}
    assert [tracker.get_node(i).inputs for i in out._node_ids.tolist()] == [[0]] * 4


def test_a_source_changed_in_place_later_does_not_change_what_the_log_noted():
    tracker = DAGTracker()
    df = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    t = wrap_dataframe_dag(df, tracker, "t")
    a = t["a"]
    out = a + t["b"]
    values = a.to_numpy()
    if values.flags.writeable:  # pandas 2 hands out the frame's own memory
        values[0] = 99.0
    t.loc[0, "b"] = 77.0
    d = derivation_of(out, 0)
    assert d.values[tracker._source_nodes[("t", "a")]] == 1.0
    assert d.values[tracker._source_nodes[("t", "b")]] == 3.0
    assert d.values[d.dag.root_id] == 4.0


def test_a_source_changed_in_place_before_a_step_is_noted_as_the_step_read_it():
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), tracker, "t")
    t.loc[0, "b"] = 77.0
    out = t["a"] + t["b"]
    d = derivation_of(out, 0)
    assert d.values[tracker._source_nodes[("t", "b")]] == 77.0 and d.values[d.dag.root_id] == 78.0
    other = t["a"] * 2 + t["a"]  # both read the column as wrapped: one copy serves both steps
    first = tracker._notes_for(int(out._node_ids[0]))[0].source_values[0]
    assert tracker._notes_for(int(other._node_ids[0]))[0].source_values[1] is first


@pytest.mark.parametrize("op", [operator.iadd, operator.imul])
def test_an_in_place_operator_leaves_the_nodes_and_steps_the_operator_gives(op):
    tracker = DAGTracker()
    t = wrap_dataframe_dag(pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]}), tracker, "t")
    u = t["a"].copy()
    expected = getattr(operator, op.__name__.replace("i", "", 1))(t["a"], t["b"])
    op(u, t["b"])
    assert u._prov.tolist() == expected._prov.tolist()
    assert [tracker.get_node(i).inputs for i in u._node_ids.tolist()] == [[0, 1], [0, 1]]
    v = t["a"].copy()
    v *= 3  # a constant step in place: the explanation shows it
    assert v._scalars == (ScalarStep("mul", 3),)
    assert derivation_of(v + t["b"], 1).values[tracker._source_nodes[("t", "a")]] == 2.0
