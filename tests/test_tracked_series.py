"""TrackedSeries: how each operation moves the provenance words."""

import operator

import numpy as np
import pandas as pd
import pytest

from tallyra.utilities.korval32 import OpCode, ProvenanceTracker, TrackedSeries, wrap_dataframe


@pytest.fixture
def pair():
    """Two tracked columns of single-pair words, pairs 3 and 5, the second one protected."""
    tracker = ProvenanceTracker()
    tracker.register_table("pad", ["p0", "p1", "p2"])
    df = pd.DataFrame({"x": [1.0, -2.0, np.nan, 4.0], "y": [2.0, 3.0, 4.0, 5.0]},
                      index=[10, 11, 12, 13])
    tdf = wrap_dataframe(df[["x"]], tracker, "t")
    tracker.register("t", "gap")  # x is 3, gap 4, y 5
    s = tdf["x"]
    t5 = wrap_dataframe(df[["y"]], tracker, "t", protected=["y"])["y"]
    return tracker, s, t5


def words(series):
    return series._prov.tolist()


def test_fixture_pairs(pair):
    tracker, s, t = pair
    assert {tracker.decode(w).pop() for w in words(s)} == {3}
    assert {tracker.decode(w).pop() for w in words(t)} == {5}


def test_binary_operation_of_two_tracked_series(pair):
    tracker, s, t = pair
    r = s + t
    assert type(r) is TrackedSeries and r.name is None
    assert r.index.equals(s.index)
    np.testing.assert_array_equal(r.values, s.values + t.values)
    for w, a, b in zip(words(r), words(s), words(t)):
        info = tracker.decode_full(w)
        assert info.pairs == {3, 5} and info.depth == 1 and info.mode == "EXACT-2" and info.taint
        assert w == tracker.combine(a, b, OpCode.ADD)


@pytest.mark.parametrize(("make", "code"), [
    (lambda s, t: s + t, 1), (lambda s, t: s - t, 2), (lambda s, t: s * t, 3),
    (lambda s, t: s / t, 4), (lambda s, t: s // t, 4), (lambda s, t: s ** t, 3),
    (lambda s, t: s > t, 9), (lambda s, t: s < t, 9), (lambda s, t: s >= t, 9),
    (lambda s, t: s <= t, 9)])
def test_operator_codes(pair, make, code):
    tracker, s, t = pair
    r = make(s, t)
    assert type(r) is TrackedSeries and r.name is None
    assert words(r) == [tracker.combine(a, b, code) for a, b in zip(words(s), words(t))]


@pytest.mark.parametrize("make", [
    lambda s: s + 1, lambda s: s * 2.5, lambda s: s + np.ones(len(s)), lambda s: 5 - s,
    lambda s: 2 * s, lambda s: 1 / s, lambda s: s > 0, lambda s: s == 1.0, lambda s: s % 3,
    lambda s: s + pd.Series(np.arange(4.0), index=s.index)])
def test_untracked_operand_copies_the_words(pair, make):
    _, s, _ = pair
    r = make(s)
    assert type(r) is TrackedSeries
    assert words(r) == words(s)
    assert r._prov is not s._prov and not np.shares_memory(r._prov, s._prov)


def by_label(series):
    return dict(zip(series.index, words(series)))


@pytest.mark.parametrize("make", [lambda s, p: s + p, lambda s, p: p + s, lambda s, p: s * p,
                                  lambda s, p: p - s, lambda s, p: s / p])
@pytest.mark.parametrize("index", [[13, 12, 11, 10], [12, 13, 20, 21], [0, 1, 2, 3]],
                         ids=["reordered", "overlapping", "disjoint"])
def test_values_align_by_label_as_pandas_does(pair, make, index):
    _, s, _ = pair
    plain = pd.Series([1.0, 2.0, 3.0, 4.0], index=index)
    r = make(s, plain)
    pd.testing.assert_series_equal(pd.Series(r), make(pd.Series(s), plain))
    assert type(r) is TrackedSeries  # the subclass's reflected method runs first, too
    own = by_label(s)
    assert by_label(r) == {label: own.get(label, 0) for label in r.index}


def test_two_tracked_operands_combine_the_words_of_each_label(pair):
    tracker, s, t = pair
    shuffled = t.sort_values(ascending=False)
    r = s + shuffled
    pd.testing.assert_series_equal(pd.Series(r), pd.Series(s) + pd.Series(shuffled))
    left, right = by_label(s), by_label(t)
    assert by_label(r) == {label: tracker.combine(left[label], right[label], OpCode.ADD)
                           for label in r.index}
    partial = t.iloc[:2]
    r = s - partial
    assert by_label(r) == {label: tracker.combine(left[label], by_label(partial).get(label, 0),
                                                  OpCode.SUB) for label in r.index}


def test_comparisons_refuse_differently_labelled_series_as_pandas_does(pair):
    _, s, t = pair
    with pytest.raises(ValueError, match="identically-labeled"):
        s.sort_values() > t
    with pytest.raises(ValueError, match="identically-labeled"):
        pd.Series(s).sort_values() > pd.Series(t)


def test_operands_with_repeated_labels_lose_their_provenance_loudly(pair):
    from tallyra.utilities.korval32 import ProvenanceLostWarning

    _, s, _ = pair
    twice = pd.concat([s, s])  # the labels 10..13 twice
    other = s.iloc[::-1]
    with pytest.warns(ProvenanceLostWarning):
        r = twice + other
    pd.testing.assert_series_equal(pd.Series(r), pd.Series(twice) + pd.Series(other))
    assert set(words(r)) == {0}


@pytest.mark.parametrize(("make", "code"), [
    (lambda s: -s, OpCode.NEG), (lambda s: s.clip(0, 1), OpCode.CLIP),
    (lambda s: s.fillna(), OpCode.FILL), (lambda s: s.map(lambda v: v * 2), OpCode.MAP),
    (lambda s: s.replace(1.0, 7.0), OpCode.MAP)])
def test_unary_operations_advance_every_word(pair, make, code):
    tracker, s, _ = pair
    r = make(s)
    assert type(r) is TrackedSeries and r.name == s.name == "x"
    assert words(r) == [tracker.update_chain(w, code) for w in words(s)]
    assert all(tracker.get_depth(w) == 1 for w in words(r))


def test_values_of_unary_operations(pair):
    _, s, _ = pair
    np.testing.assert_array_equal((-s).values, -s.values)
    np.testing.assert_array_equal(s.clip(0, 1).values, np.clip(s.values, 0, 1))
    assert s.fillna().tolist() == [1.0, -2.0, 0.0, 4.0]
    assert s.replace(1.0, 7.0).tolist()[0] == 7.0


def test_depth_saturates(pair):
    tracker, s, _ = pair
    r = s
    for _ in range(9):
        r = -r
    assert {tracker.get_depth(w) for w in words(r)} == {7}


def plain_result(method, *args, **kwargs):
    plain = pd.Series([1.0, -2.0, np.nan, 4.0])
    return plain, getattr(plain, method)(*args, **kwargs)


@pytest.mark.parametrize(("method", "args"), [
    ("fillna", (0,)), ("replace", (1.0, 2.0)), ("clip", (0, 1))])
def test_in_place_forms_return_what_pandas_returns_and_keep_the_words(pair, method, args):
    _, s, _ = pair
    before = s._prov
    snapshot = before.copy()
    plain, expected = plain_result(method, *args, inplace=True)
    result = getattr(s, method)(*args, inplace=True)
    if expected is None:
        assert result is None
    else:  # pandas 3 hands back the Series itself
        assert expected is plain and result is s
    assert s._prov is before
    np.testing.assert_array_equal(s._prov, snapshot)
    np.testing.assert_array_equal(s.values, plain.values)  # and the values did change


def test_series_without_provenance(pair):
    s = TrackedSeries([1.0, 2.0, 3.0])
    assert words(s) == [0, 0, 0] and s._tracker is None
    assert words(-s) == [0, 0, 0] and words(s + s) == [0, 0, 0] and words(s.fillna()) == [0, 0, 0]


def test_pandas_derived_series_keep_each_rows_words(pair):
    _, s, _ = pair
    head = s.head(2)
    assert type(head) is TrackedSeries and words(head) == words(s)[:2]
    assert words(s.iloc[[3, 1]]) == [words(s)[3], words(s)[1]]
    assert words(abs(s)) == words(s) and words(s.dropna()) == [words(s)[i] for i in (0, 1, 3)]


@pytest.mark.parametrize("dtype", ["str", "object"])
def test_text_columns(dtype):
    tracker = ProvenanceTracker()
    tdf = wrap_dataframe(pd.DataFrame({"name": pd.Series(["a", "b"], dtype=dtype),
                                       "code": pd.Series(["x", "y"], dtype=dtype)}), tracker, "t")
    joined = tdf["name"] + tdf["code"]
    assert joined.tolist() == ["ax", "by"]
    assert tracker.decode(int(joined._prov[0])) == {0, 1}
    mapped = tdf["name"].map({"a": "A", "b": "B"})
    assert mapped.tolist() == ["A", "B"] and tracker.get_depth(int(mapped._prov[0])) == 1
    assert (tdf["name"] + "!").tolist() == ["a!", "b!"]


@pytest.mark.parametrize("op", [operator.iadd, operator.isub, operator.imul, operator.itruediv])
@pytest.mark.parametrize("tracked_operand", [True, False])
def test_an_in_place_operator_leaves_the_words_the_operator_gives(op, tracked_operand):
    """u += v takes pandas' u + v into u: its cells take that result's words, never keep
    their old ones."""
    tracker = ProvenanceTracker()
    t = wrap_dataframe(pd.DataFrame({"a": [1.0, 2.0, 4.0], "b": [3.0, 5.0, 8.0]}), tracker, "t")
    other = t["b"] if tracked_operand else 2.0
    u = t["a"].copy()
    want = op.__name__.replace("i", "", 1)
    expected = getattr(operator, want)(t["a"], other)
    out = op(u, other)
    assert out is u and type(u) is TrackedSeries
    assert u.tolist() == expected.tolist() and u._prov.tolist() == expected._prov.tolist()
    frame = t.copy()
    frame_expected = getattr(operator, want)(t, 2.0)
    frame = op(frame, 2.0)
    assert frame.equals(frame_expected)
    assert {c: a.tolist() for c, a in frame._col_prov.items()} == \
        {c: a.tolist() for c, a in frame_expected._col_prov.items()}
