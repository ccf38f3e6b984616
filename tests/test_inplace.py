"""In place is the same as not: after `obj.method(..., inplace=True)` or `obj op= other`, the
object holds what `obj.method(...)` or `obj op other` returns, values and each cell's words
(and node ids) alike, on both tracked layers and under both pandas lines."""

import operator
import warnings

import numpy as np
import pandas as pd
import pytest

from tallyra.utilities.korval32 import ProvenanceTracker, wrap_dataframe
from tallyra.utilities.korval32_dag import DAGTracker, wrap_dataframe_dag

LAYERS = {"tracked": (ProvenanceTracker, wrap_dataframe), "dag": (DAGTracker, wrap_dataframe_dag)}


def _frame(layer):
    tracker_type, wrap = LAYERS[layer]
    df = pd.DataFrame({"a": [1.0, np.nan, 3.0, 3.0, 5.0], "b": [3.0, 4.0, 5.0, 5.0, 1.0]},
                      index=pd.Index(list("vwxyz"), name="row"))
    return wrap(df, tracker_type(), "t", protected=["b"])


def _arrays(obj):
    if isinstance(obj, pd.Series):
        return [np.asarray(getattr(obj, name)).tolist()
                for name in ("_prov", "_node_ids") if hasattr(obj, name)]
    return [{c: np.asarray(a).tolist() for c, a in getattr(obj, name).items()}
            for name in ("_col_prov", "_col_nodes") if hasattr(obj, name)]


SERIES_METHODS = {
    "dropna": {}, "drop_duplicates": {}, "reset_index": {"drop": True},
    "sort_values": {"ascending": False}, "interpolate": {}, "ffill": {}, "bfill": {},
    "rename": {"index": str.upper}, "rename_axis": {"mapper": "id"}, "drop": {"labels": ["w"]},
}
FRAME_METHODS = {**SERIES_METHODS, "sort_values": {"by": "b"}, "query": {"expr": "b > 3"},
                 "rename": {"columns": {"a": "b", "b": "a"}}, "set_index": {"keys": "a"}}


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize(("kind", "method"), [("series", m) for m in SERIES_METHODS]
                         + [("frame", m) for m in FRAME_METHODS])
def test_an_in_place_method_leaves_what_the_method_returns(layer, kind, method):
    frame = _frame(layer)
    obj = frame["b"] + frame["a"] if kind == "series" else frame
    kwargs = (SERIES_METHODS if kind == "series" else FRAME_METHODS)[method]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # provenance said lost, pandas' inplace notices
        expected = getattr(obj, method)(**kwargs)
        target = obj.copy()
        getattr(target, method)(**kwargs, inplace=True)
    if kind == "series":
        pd.testing.assert_series_equal(pd.Series(target), pd.Series(expected))
    else:
        pd.testing.assert_frame_equal(pd.DataFrame(target), pd.DataFrame(expected))
    assert _arrays(target) == _arrays(expected)


@pytest.mark.parametrize("layer", LAYERS)
@pytest.mark.parametrize("op", [operator.iadd, operator.isub, operator.imul, operator.itruediv])
@pytest.mark.parametrize("operand", ["tracked", "scalar"])
def test_an_in_place_operator_leaves_what_the_operator_returns(layer, op, operand):
    frame = _frame(layer)
    plain_op = getattr(operator, op.__name__.replace("i", "", 1))
    left = frame["a"] * 1.0
    right = frame["b"] if operand == "tracked" else 2.0
    expected = plain_op(left, right)
    target = left.copy()
    assert op(target, right) is target
    # in place, pandas keeps the Series' own name
    pd.testing.assert_series_equal(pd.Series(target), pd.Series(expected), check_names=False)
    assert target._prov.tolist() == expected._prov.tolist()
    if layer == "dag":  # each operation logged its own nodes: the same ones, by what they are
        nodes = frame._tracker.get_node
        assert [(nodes(i).operation, nodes(i).inputs) if i >= 0 else None
                for i in target._node_ids.tolist()] == \
            [(nodes(i).operation, nodes(i).inputs) if i >= 0 else None
             for i in expected._node_ids.tolist()]
    frame_expected = plain_op(frame, 2.0)
    frame_target = frame.copy()
    frame_target = op(frame_target, 2.0)
    pd.testing.assert_frame_equal(pd.DataFrame(frame_target), pd.DataFrame(frame_expected))
    assert _arrays(frame_target) == _arrays(frame_expected)
